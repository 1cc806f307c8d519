#pragma once

// The window shell's engine on Windows: one Win32 window hosting the WebView2 runtime's web view.
//
// Threads: `run` keeps the calling thread (a single-threaded COM apartment) for the window's message
// loop; every call into the web view happens there. The back end's threads only push to the event
// queue and post window messages; the page's messages reach the back end's handlers on new threads.
//
// engine_window.cpp holds the window and its loop, page_bridge.cpp the web view and the page's traffic
// in both directions.

#include "shell/engine_base.h"
#include "shell/windows/com_handler.h"
#include "shell/windows/runtime_windows.h"
#include "shell/windows/webview2_abi.h"
#include "shell/windows/window_rules.h"

#include <functional>
#include <mutex>
#include <optional>

#include <windows.h>

namespace cm::shell::win {

class WebViewEngine final : public EngineBase {
public:
    explicit WebViewEngine(WindowSettings& settings);

    Status run(WindowSettings& settings, InstalledRuntime const& runtime);

private:
    template<typename T>
    using Ref = webview2::Ref<T>;

    // Shows the window when the page's images take too long to decode.
    static constexpr UINT_PTR k_show_timer = 1;

    std::shared_ptr<WebViewEngine> self() { return std::static_pointer_cast<WebViewEngine>(shared_from_this()); }

    // EngineBase.
    void wake_for_events() override;
    void close_window() override;
    void run_script(std::string const& script, std::string_view event) override;

    // The window and its loop (engine_window.cpp).
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void post(UINT message);
    Status open_window(WindowSettings const& settings, HINSTANCE instance);
    void place_window();
    void resize_view();
    void show();
    void fail_and_close(Error error);
    void window_destroyed();
    void run_loop();

    // The web view and the page's traffic (page_bridge.cpp).
    static Expected<webview2::CreateWebViewEnvironmentWithOptionsInternal> load_runtime(InstalledRuntime const& runtime);
    Status create_environment(webview2::CreateWebViewEnvironmentWithOptionsInternal create, std::string const& profile);
    HRESULT environment_created(HRESULT result, webview2::ICoreWebView2Environment* environment);
    HRESULT controller_created(HRESULT result, webview2::ICoreWebView2Controller* controller);
    Status set_up_view();
    void configure(Ref<webview2::ICoreWebView2Settings> const& settings);
    HRESULT answer_request(webview2::ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT message_received(webview2::ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT navigation_completed(webview2::ICoreWebView2NavigationCompletedEventArgs* args);
    void release_view();

    Size m_size;
    Color m_background { 0, 0, 0, 255 };
    std::function<void(App&)> m_on_start;

    // Window thread only.
    HWND m_window = nullptr;
    Ref<webview2::ICoreWebView2Environment> m_environment;
    Ref<webview2::ICoreWebView2Controller> m_controller;
    Ref<webview2::ICoreWebView2> m_view;
    Ref<webview2::ICoreWebView2ExecuteScriptCompletedHandler> m_script_done;
    bool m_shown = false;
    std::optional<Error> m_failure;
    // Starts the environment's creation; kept, with what it hands to the runtime, so that a failed first
    // attempt can be repeated once.
    std::function<HRESULT()> m_create_environment;
    Ref<webview2::ICoreWebView2EnvironmentOptions> m_environment_options;
    Ref<webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> m_environment_handler;
    bool m_environment_retried = false;

    // Any thread: the window that messages go to, cleared when it is destroyed.
    std::mutex m_window_mutex;
    HWND m_posting_window = nullptr;
};

}
