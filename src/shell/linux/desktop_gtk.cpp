#include "shell/desktop.h"

#include "core/log.h"

#include <future>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace cm::shell {

namespace {

using Answer = Expected<std::optional<std::string>>;

// One folder question, owned by the thread that asked and waits for the answer.
struct FolderQuestion {
    std::string title;
    std::string start;
    std::promise<Answer> answer;
};

// The launcher's own window: the visible top-level window that is nobody's dialog.
GtkWindow* launcher_window()
{
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
        auto* window = GTK_WINDOW(w->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_get_transient_for(window) == nullptr)
            found = window;
    }
    g_list_free(windows);
    return found;
}

gboolean drop_dialog(gpointer dialog)
{
    g_object_unref(dialog);
    return G_SOURCE_REMOVE;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    auto* question = static_cast<FolderQuestion*>(data);
    std::optional<std::string> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
            folder = name;
            g_free(name);
        }
    }
    question->answer.set_value(std::move(folder));
    // The dialog goes once its own signal has returned.
    g_idle_add(drop_dialog, dialog);
}

// Window thread: shows the chooser, or answers at once that none can be shown.
gboolean show_chooser(gpointer data)
{
    auto* question = static_cast<FolderQuestion*>(data);
    GtkWindow* parent = launcher_window();
    if (parent == nullptr) {
        question->answer.set_value(fail(Error("seletor de pastas indisponivel: o launcher nao tem janela")));
        return G_SOURCE_REMOVE;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(question->title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!question->start.empty())
        (void)gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), question->start.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), question);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return G_SOURCE_REMOVE;
}

class GtkDesktop final : public Desktop {
public:
    Answer pick_folder(std::string const& title, std::string const& start) override
    {
        if (gdk_display_get_default() == nullptr)
            return fail(Error("seletor de pastas indisponivel: sem tela"));
        FolderQuestion question { title, start, {} };
        auto answer = question.answer.get_future();
        // GTK belongs to the window thread: the question is asked there, and this thread waits.
        g_main_context_invoke(nullptr, show_chooser, &question);
        return answer.get();
    }

    bool connection_metered() override
    {
        // The default monitor is the process's own and lives as long as it; reading one property of it
        // needs no main loop.
        GNetworkMonitor* monitor = g_network_monitor_get_default();
        return monitor != nullptr && g_network_monitor_get_network_metered(monitor);
    }
};

}

std::shared_ptr<Desktop> system_desktop() { return std::make_shared<GtkDesktop>(); }

}
