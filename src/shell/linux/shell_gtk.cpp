#include "core/format.h"
#include "core/log.h"
#include "platform/executable.h"
#include "shell/bridge.h"
#include "shell/linux/gobject_ref.h"
#include "shell/linux/shortcuts.h"
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>

namespace cm::shell {

Assets gtk_scripts();

namespace {

// How long the window waits, after the page has loaded, for its images to be decoded.
constexpr guint k_decode_wait_ms = 1000;

using gtk::Ref;

constexpr char k_scheme[] = "cindermark";
constexpr char k_start_uri[] = "cindermark://app/";
constexpr char k_channel[] = "cindermark";

std::atomic<bool> g_running { false };

// The executable's file name, which names the web view's profile folders.
std::string executable_name()
{
    if (auto path = platform::executable_path(); path && std::filesystem::path(*path).has_filename())
        return std::filesystem::path(*path).filename().string();
    char const* prgname = g_get_prgname();
    return prgname && *prgname ? prgname : "cindermark";
}

// An XDG base folder: the variable's value when it is an absolute path, else the fallback under home.
std::filesystem::path xdg_dir(char const* variable, char const* fallback)
{
    char const* value = std::getenv(variable);
    if (value && *value == '/')
        return value;
    char const* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : g_get_home_dir()) / fallback;
}

struct Event {
    std::string name;
    std::vector<std::string> values;
};

class GtkApp final : public App, public std::enable_shared_from_this<GtkApp> {
public:
    GtkApp(Assets assets, std::string ipc_js, std::string runtime_js)
        : m_assets(std::move(assets))
        , m_ipc_js(std::move(ipc_js))
        , m_runtime_js(std::move(runtime_js))
        , m_loop(g_main_loop_new(nullptr, FALSE))
    {
    }

    ~GtkApp() override { g_main_loop_unref(m_loop); }

    void on(std::string_view name, Handler handler) override
    {
        std::lock_guard lock(m_handlers_mutex);
        m_handlers[std::string(name)].push_back(std::move(handler));
    }

    void emit(std::string_view name, std::vector<std::string> values) override
    {
        std::lock_guard lock(m_queue_mutex);
        if (m_closed)
            return;
        bool const idle = m_queue.empty();
        m_queue.push_back({ std::string(name), std::move(values) });
        // One drain per batch: the main thread takes the whole queue in order, so events from one
        // thread reach the page in the order they were emitted.
        if (idle)
            on_main_thread([](GtkApp& app) { app.drain(); });
    }

    void quit() override
    {
        std::lock_guard lock(m_queue_mutex);
        if (m_closed || m_quit_requested)
            return;
        m_quit_requested = true;
        // Quitting from inside the loop: a quit before the loop has started would otherwise be lost.
        on_main_thread([](GtkApp& app) { g_main_loop_quit(app.m_loop); });
    }

    Status run(WindowSettings& settings);

private:
    // Runs `work` on the main thread at its next idle turn. The source keeps the application alive.
    template<typename F>
    void on_main_thread(F work)
    {
        struct Call {
            std::shared_ptr<GtkApp> app;
            F work;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Call*>(data);
                call->work(*call->app);
                return G_SOURCE_REMOVE;
            },
            new Call { shared_from_this(), std::move(work) }, [](gpointer data) { delete static_cast<Call*>(data); });
    }

    void drain()
    {
        std::deque<Event> events;
        {
            std::lock_guard lock(m_queue_mutex);
            events.swap(m_queue);
        }
        if (!m_view)
            return;
        for (auto const& event : events) {
            std::string script = delivery_script(event.name, event.values);
            webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                nullptr, nullptr, nullptr, nullptr);
        }
    }

    // A message from the page: an array of strings, the event's name and then its values as JSON.
    void received(JSCValue* message)
    {
        if (!jsc_value_is_array(message))
            return;
        Ref<JSCValue> length_value = Ref<JSCValue>::adopt(jsc_value_object_get_property(message, "length"));
        int const length = jsc_value_to_int32(length_value.get());
        if (length < 1)
            return;
        std::vector<std::string> parts;
        for (int i = 0; i < length; ++i) {
            Ref<JSCValue> item = Ref<JSCValue>::adopt(jsc_value_object_get_property_at_index(message, static_cast<guint>(i)));
            if (!jsc_value_is_string(item.get()))
                return;
            char* text = jsc_value_to_string(item.get());
            parts.emplace_back(text ? text : "");
            g_free(text);
        }
        std::string name = std::move(parts.front());
        parts.erase(parts.begin());

        std::vector<Handler> handlers;
        {
            std::lock_guard lock(m_handlers_mutex);
            auto it = m_handlers.find(name);
            if (it != m_handlers.end())
                handlers = it->second;
        }
        for (auto& handler : handlers) {
            try {
                std::thread([app = shared_from_this(), handler = std::move(handler), values = parts, name] {
                    try {
                        handler(values);
                    } catch (std::exception const& error) {
                        logf("handler of event %s failed: %s", name, error.what());
                    }
                }).detach();
            } catch (std::exception const& error) {
                logf("cannot start the handler of event %s: %s", name, error.what());
            }
        }
    }

    // Main thread only: shows the window with the page, once; the page's view takes the keyboard
    // focus, so the keys reach the page's focused button.
    void show()
    {
        if (m_shown || !m_view)
            return;
        m_shown = true;
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(m_view));
        gtk_widget_grab_focus(GTK_WIDGET(m_view));
        gtk_widget_show_all(window);
    }

    void answer(WebKitURISchemeRequest* request)
    {
        char const* path = webkit_uri_scheme_request_get_path(request);
        Response response = serve(m_assets, m_ipc_js, m_runtime_js, path && *path ? path : "/");
        gsize const size = response.body.size();
        // The stream owns a copy of the body, so the request may outlive this call. The response takes
        // over the headers.
        GBytes* bytes = g_bytes_new(response.body.data(), size);
        Ref<GInputStream> stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        Ref<WebKitURISchemeResponse> reply
            = Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
        webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
            response.status == 200 ? "OK" : "Not Found");
        webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Script code reads the type from the headers, so it goes there as well as on the response.
        soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, reply.get());
    }

    Assets m_assets;
    std::string m_ipc_js;
    std::string m_runtime_js;
    GMainLoop* m_loop;
    // Main thread only: the page's view while the window exists.
    WebKitWebView* m_view = nullptr;
    bool m_shown = false;
    bool m_showing = false;

    std::mutex m_queue_mutex;
    std::deque<Event> m_queue;
    bool m_closed = false;
    bool m_quit_requested = false;

    std::mutex m_handlers_mutex;
    std::map<std::string, std::vector<Handler>, std::less<>> m_handlers;
};

GdkRGBA rgba(Color c) { return GdkRGBA { c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0 }; }

void set_window_background(GtkWidget* window, Color c)
{
    Ref<GtkCssProvider> provider = Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
    std::string css = format("window { background-color: rgb(%d, %d, %d); }", int(c.r), int(c.g), int(c.b));
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void set_window_icons(GtkWindow* window, std::vector<std::string> const& icons)
{
    GList* list = nullptr;
    for (std::size_t i = 0; i < icons.size(); ++i) {
        Ref<GdkPixbufLoader> loader = Ref<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
        GError* error = nullptr;
        auto const* data = reinterpret_cast<guchar const*>(icons[i].data());
        if (!loader)
            break;
        bool const written = gdk_pixbuf_loader_write(loader.get(), data, icons[i].size(), &error);
        // A loader must be closed even after a failed write.
        bool const closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
        if (!written || !closed) {
            logf("window icon %d is not a usable PNG: %s", i, error ? error->message : "no PNG loader");
            g_clear_error(&error);
            continue;
        }
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
            list = g_list_append(list, g_object_ref(pixbuf));
    }
    if (list)
        gtk_window_set_icon_list(window, list);
    g_list_free_full(list, g_object_unref);
}

Status GtkApp::run(WindowSettings& settings)
{
    if (settings.width <= 0 || settings.height <= 0)
        return fail(errorf("window size %dx%d is not positive", settings.width, settings.height));
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the display");

    auto const profile = executable_name();
    auto const data_dir = (xdg_dir("XDG_DATA_HOME", ".local/share") / profile).string();
    auto const cache_dir = (xdg_dir("XDG_CACHE_HOME", ".cache") / profile).string();
    Ref<WebKitWebsiteDataManager> data_manager = Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    Ref<WebKitWebContext> context
        = Ref<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    webkit_web_context_register_uri_scheme(
        context.get(), k_scheme,
        [](WebKitURISchemeRequest* request, gpointer self) {
            (*static_cast<std::shared_ptr<GtkApp>*>(self))->answer(request);
        },
        new std::shared_ptr<GtkApp>(shared_from_this()),
        [](gpointer self) { delete static_cast<std::shared_ptr<GtkApp>*>(self); });
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context.get()), k_scheme);

    Ref<WebKitUserContentManager> content = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    g_signal_connect(content.get(), "script-message-received::cindermark",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
            static_cast<GtkApp*>(self)->received(webkit_javascript_result_get_js_value(result));
        }),
        this);
    if (!webkit_user_content_manager_register_script_message_handler(content.get(), k_channel))
        return fail("cannot register the page's message channel");
    std::string const media_js = asset_text(gtk_scripts(), "media.js");
    WebKitUserScript* media_script = webkit_user_script_new(media_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), media_script);
    webkit_user_script_unref(media_script);

    bool const devtools = developer_tools_wanted();
    // The page is one small, fixed-size document: drawn without GPU compositing it reaches the screen
    // complete in the window's first frame, where setting up the compositor would first show the bare
    // background (and, with software GL, take seconds longer).
    Ref<WebKitSettings> web_settings = Ref<WebKitSettings>::adopt(webkit_settings_new_with_settings(
        "enable-developer-extras", devtools, "enable-back-forward-navigation-gestures", FALSE,
        "enable-write-console-messages-to-stdout", devtools, "hardware-acceleration-policy",
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr));
    // The page is our own, so its sounds may start without a user gesture.
    Ref<WebKitWebsitePolicies> policies = Ref<WebKitWebsitePolicies>::adopt(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    set_window_background(window, settings.background);
    set_window_icons(GTK_WINDOW(window), settings.icons);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
        "user-content-manager", content.get(), "settings", web_settings.get(), "website-policies", policies.get(),
        nullptr));
    GdkRGBA background = rgba(settings.background);
    webkit_web_view_set_background_color(view, &background);
    if (!settings.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(view), settings.width, settings.height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    m_view = view;

    if (!devtools) {
        g_signal_connect(view, "context-menu",
            G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                return TRUE;
            }),
            nullptr);
        g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean {
            return gtk::is_browser_shortcut(event->keyval, event->state);
        }),
            nullptr);
        // The mouse's back and forward buttons would walk the view's history.
        g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer) -> gboolean {
            return event->button == 8 || event->button == 9;
        }),
            nullptr);
    }
    // The window appears once the page has loaded and its images are decoded, so that its first
    // frame on screen already holds the artwork instead of the bare background. A decode that never
    // ends holds the window back by k_decode_wait_ms at most.
    g_signal_connect(view, "load-changed",
        G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
            auto* app = static_cast<GtkApp*>(self);
            if (event != WEBKIT_LOAD_FINISHED || app->m_shown || app->m_showing)
                return;
            app->m_showing = true;
            webkit_web_view_call_async_javascript_function(
                view,
                "await Promise.all(Array.from(document.images, (image) => image.decode().catch(() => {})));", -1,
                nullptr, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer self) {
                    std::unique_ptr<std::shared_ptr<GtkApp>> const app(static_cast<std::shared_ptr<GtkApp>*>(self));
                    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                        g_object_unref(value);
                    (*app)->show();
                },
                new std::shared_ptr<GtkApp>(app->shared_from_this()));
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, k_decode_wait_ms,
                +[](gpointer self) -> gboolean {
                    (*static_cast<std::shared_ptr<GtkApp>*>(self))->show();
                    return G_SOURCE_REMOVE;
                },
                new std::shared_ptr<GtkApp>(app->shared_from_this()),
                [](gpointer self) { delete static_cast<std::shared_ptr<GtkApp>*>(self); });
        }),
        this);
    g_signal_connect(view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
            logf("the web view's process ended (reason %d)", int(reason));
        }),
        nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
        auto* app = static_cast<GtkApp*>(self);
        app->m_view = nullptr;
        g_main_loop_quit(app->m_loop);
    }),
        this);

    if (settings.on_start) {
        try {
            std::thread([app = shared_from_this(), hook = std::move(settings.on_start)] {
                try {
                    hook(*app);
                } catch (std::exception const& error) {
                    logf("start hook failed: %s", error.what());
                }
            }).detach();
        } catch (std::exception const& error) {
            gtk_widget_destroy(window);
            return fail(errorf("cannot start the start hook: %s", error.what()));
        }
    }
    webkit_web_view_load_uri(view, k_start_uri);

    g_main_loop_run(m_loop);

    {
        std::lock_guard lock(m_queue_mutex);
        m_closed = true;
        m_queue.clear();
    }
    if (m_view)
        gtk_widget_destroy(window);
    m_view = nullptr;
    m_assets.clear();
    // Let the toolkit and the web view finish their own clean-up of the closed window.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) { }
    return {};
}

}

Status run(WindowSettings settings)
{
    bool expected = false;
    if (!g_running.compare_exchange_strong(expected, true))
        return fail("the window shell is already running");

    auto app = std::make_shared<GtkApp>(std::move(settings.assets), asset_text(gtk_scripts(), "ipc.js"), runtime_script(settings.language));
    Status status = app->run(settings);
    // The back end may still hold the context in tasks that outlive the window (an update that the
    // process's end cuts short). It stays valid, and inert, until the process ends.
    static auto* const finished = new std::vector<std::shared_ptr<GtkApp>>;
    finished->push_back(std::move(app));
    g_running = false;
    return status;
}

}
