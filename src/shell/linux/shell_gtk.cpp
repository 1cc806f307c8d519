#include "core/format.h"
#include "core/log.h"
#include "platform/executable.h"
#include "shell/bridge.h"
#include "shell/engine_base.h"
#include "shell/linux/gobject_ref.h"
#include "shell/linux/shortcuts.h"
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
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

class GtkEngine final : public EngineBase {
public:
    explicit GtkEngine(WindowSettings& settings)
        : EngineBase(std::move(settings.assets), asset_text(gtk_scripts(), "ipc.js"), settings.language)
        , m_loop(g_main_loop_new(nullptr, FALSE))
    {
    }

    ~GtkEngine() override { g_main_loop_unref(m_loop); }

    Status run(WindowSettings& settings);

private:
    // Runs `work` on the main thread at its next idle turn. The source keeps the engine alive.
    template<typename F>
    void on_main_thread(F work)
    {
        struct Call {
            std::shared_ptr<GtkEngine> engine;
            F work;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Call*>(data);
                call->work(*call->engine);
                return G_SOURCE_REMOVE;
            },
            new Call { self(), std::move(work) }, [](gpointer data) { delete static_cast<Call*>(data); });
    }

    std::shared_ptr<GtkEngine> self() { return std::static_pointer_cast<GtkEngine>(shared_from_this()); }

    void wake_for_events() override
    {
        on_main_thread([](GtkEngine& engine) { engine.drain(); });
    }

    // Quitting from inside the loop: a quit before the loop has started would otherwise be lost.
    void close_window() override
    {
        on_main_thread([](GtkEngine& engine) { g_main_loop_quit(engine.m_loop); });
    }

    void run_script(std::string const& script, std::string_view) override
    {
        if (m_view)
            webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                nullptr, nullptr, nullptr, nullptr);
    }

    // The steps of `run`, in their order.
    Ref<WebKitWebContext> create_context();
    Expected<Ref<WebKitUserContentManager>> create_content_manager();
    static GtkWidget* create_window(WindowSettings const& settings);
    static WebKitWebView* create_view(WindowSettings const& settings, WebKitWebContext* context,
        WebKitUserContentManager* content, bool devtools);
    static void block_browser_controls(GtkWidget* window, WebKitWebView* view);
    void show_when_decoded(WebKitWebView* view);
    void quit_when_destroyed(GtkWidget* window);
    void close(GtkWidget* window);

    void received(JSCValue* message);
    void show();
    void answer(WebKitURISchemeRequest* request);

    GMainLoop* m_loop;
    // Main thread only: the page's view while the window exists.
    WebKitWebView* m_view = nullptr;
    bool m_shown = false;
    bool m_showing = false;
};

// A message from the page: an array of strings, the event's name and then its values as JSON.
void GtkEngine::received(JSCValue* message)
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
    dispatch(std::move(name), std::move(parts));
}

// Main thread only: shows the window with the page, once; the page's view takes the keyboard focus, so
// the keys reach the page's focused button.
void GtkEngine::show()
{
    if (m_shown || !m_view)
        return;
    m_shown = true;
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(m_view));
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    gtk_widget_show_all(window);
}

void GtkEngine::answer(WebKitURISchemeRequest* request)
{
    char const* path = webkit_uri_scheme_request_get_path(request);
    Response response = EngineBase::answer(path && *path ? path : "/");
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

// The web view's profile lives in the executable's own data and cache folders, and the page's origin
// is served by `answer`.
Ref<WebKitWebContext> GtkEngine::create_context()
{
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
            (*static_cast<std::shared_ptr<GtkEngine>*>(self))->answer(request);
        },
        new std::shared_ptr<GtkEngine>(self()), [](gpointer self) { delete static_cast<std::shared_ptr<GtkEngine>*>(self); });
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context.get()), k_scheme);
    return context;
}

// The page's message channel to the back end, and the media script in every document.
Expected<Ref<WebKitUserContentManager>> GtkEngine::create_content_manager()
{
    Ref<WebKitUserContentManager> content = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    g_signal_connect(content.get(), "script-message-received::cindermark",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
            static_cast<GtkEngine*>(self)->received(webkit_javascript_result_get_js_value(result));
        }),
        this);
    if (!webkit_user_content_manager_register_script_message_handler(content.get(), k_channel))
        return fail("cannot register the page's message channel");
    std::string const media_js = asset_text(gtk_scripts(), "media.js");
    WebKitUserScript* media_script = webkit_user_script_new(media_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), media_script);
    webkit_user_script_unref(media_script);
    return content;
}

GtkWidget* GtkEngine::create_window(WindowSettings const& settings)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    set_window_background(window, settings.background);
    set_window_icons(GTK_WINDOW(window), settings.icons);
    return window;
}

WebKitWebView* GtkEngine::create_view(WindowSettings const& settings, WebKitWebContext* context,
    WebKitUserContentManager* content, bool devtools)
{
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

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
        content, "settings", web_settings.get(), "website-policies", policies.get(), nullptr));
    GdkRGBA background = rgba(settings.background);
    webkit_web_view_set_background_color(view, &background);
    if (!settings.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(view), settings.width, settings.height);
    return view;
}

// Without the developer tools, the page behaves as an application: no context menu, no browser keys,
// and the mouse's back and forward buttons do not walk the view's history.
void GtkEngine::block_browser_controls(GtkWidget* window, WebKitWebView* view)
{
    g_signal_connect(view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
            return TRUE;
        }),
        nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean {
        return gtk::is_browser_shortcut(event->keyval, event->state);
    }),
        nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer) -> gboolean {
        return event->button == 8 || event->button == 9;
    }),
        nullptr);
}

// The window appears once the page has loaded and its images are decoded, so that its first frame on
// screen already holds the artwork instead of the bare background. A decode that never ends holds the
// window back by k_decode_wait_ms at most.
void GtkEngine::show_when_decoded(WebKitWebView* view)
{
    g_signal_connect(view, "load-changed",
        G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
            auto* engine = static_cast<GtkEngine*>(self);
            if (event != WEBKIT_LOAD_FINISHED || engine->m_shown || engine->m_showing)
                return;
            engine->m_showing = true;
            webkit_web_view_call_async_javascript_function(
                view,
                "await Promise.all(Array.from(document.images, (image) => image.decode().catch(() => {})));", -1,
                nullptr, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer self) {
                    std::unique_ptr<std::shared_ptr<GtkEngine>> const engine(static_cast<std::shared_ptr<GtkEngine>*>(self));
                    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                        g_object_unref(value);
                    (*engine)->show();
                },
                new std::shared_ptr<GtkEngine>(engine->self()));
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, k_decode_wait_ms,
                +[](gpointer self) -> gboolean {
                    (*static_cast<std::shared_ptr<GtkEngine>*>(self))->show();
                    return G_SOURCE_REMOVE;
                },
                new std::shared_ptr<GtkEngine>(engine->self()),
                [](gpointer self) { delete static_cast<std::shared_ptr<GtkEngine>*>(self); });
        }),
        this);
}

// Closing the window ends the loop; the web view's own process ending is only logged.
void GtkEngine::quit_when_destroyed(GtkWidget* window)
{
    g_signal_connect(m_view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
            logf("the web view's process ended (reason %d)", int(reason));
        }),
        nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
        auto* engine = static_cast<GtkEngine*>(self);
        engine->m_view = nullptr;
        g_main_loop_quit(engine->m_loop);
    }),
        this);
}

// After the loop: the window goes, and so do the events still queued for its page.
void GtkEngine::close(GtkWidget* window)
{
    stop_events();
    if (m_view)
        gtk_widget_destroy(window);
    m_view = nullptr;
    finish();
    // Let the toolkit and the web view finish their own clean-up of the closed window.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) { }
}

Status GtkEngine::run(WindowSettings& settings)
{
    TRY(check_window_size(settings));
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the display");

    Ref<WebKitWebContext> context = create_context();
    Ref<WebKitUserContentManager> content = TRY(create_content_manager());
    bool const devtools = developer_tools_wanted();
    GtkWidget* window = create_window(settings);
    m_view = create_view(settings, context.get(), content.get(), devtools);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(m_view));
    if (!devtools)
        block_browser_controls(window, m_view);
    show_when_decoded(m_view);
    quit_when_destroyed(window);

    if (auto started = start(std::move(settings.on_start)); !started) {
        gtk_widget_destroy(window);
        return started;
    }
    webkit_web_view_load_uri(m_view, k_start_uri);

    g_main_loop_run(m_loop);
    close(window);
    return {};
}

}

Status run(WindowSettings settings)
{
    auto const running = TRY(RunGuard::take());
    auto engine = std::make_shared<GtkEngine>(settings);
    Status status = engine->run(settings);
    keep_until_exit(std::move(engine));
    return status;
}

}
