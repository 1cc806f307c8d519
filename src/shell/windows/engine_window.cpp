// The engine's window and its message loop.

#include "core/format.h"
#include "core/log.h"
#include "platform/executable.h"
#include "shell/windows/runtime_rules.h"
#include "shell/windows/webview_engine.h"
#include "shell/windows/win32_helpers.h"
#include "shell/windows/win_text.h"

namespace cm::shell {

Assets webview2_scripts();

}

namespace cm::shell::win {

namespace {

// The style constants declared elsewhere must match the Win32 values, and the compiler checks
// this.
static_assert(k_ws_caption == WS_CAPTION);
static_assert(k_ws_sysmenu == WS_SYSMENU);
static_assert(k_ws_thickframe == WS_THICKFRAME);
static_assert(k_ws_minimizebox == WS_MINIMIZEBOX);
static_assert(k_ws_maximizebox == WS_MAXIMIZEBOX);

// Posted to the window when the event queue goes from empty to not empty.
constexpr UINT k_drain_message = WM_APP + 1;
constexpr wchar_t k_window_class[] = L"CindermarkLauncherWindow";

}

WebViewEngine::WebViewEngine(WindowSettings& settings)
    : EngineBase(std::move(settings.assets), asset_text(webview2_scripts(), "ipc.js"), settings.language)
{
}

// Posting a message instead of draining here moves the drain onto the window thread, which calls
// drain() when handle sees k_drain_message.
void WebViewEngine::wake_for_events() { post(k_drain_message); }

void WebViewEngine::close_window() { post(WM_CLOSE); }

void WebViewEngine::post(UINT message)
{
    // The same mutex guards the point where window_destroyed clears m_posting_window, so posts
    // from other threads stop once destruction has begun.
    std::lock_guard lock(m_window_mutex);
    if (m_posting_window)
        ::PostMessageW(m_posting_window, message, 0, 0);
}

LRESULT CALLBACK WebViewEngine::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // The engine pointer given as CreateWindowExW's last argument arrives in lpCreateParams and is
    // stored in the window's user data. Messages that arrive before this go to DefWindowProcW.
    if (message == WM_NCCREATE) {
        auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* engine = reinterpret_cast<WebViewEngine*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!engine)
        return ::DefWindowProcW(window, message, wparam, lparam);
    return engine->handle(window, message, wparam, lparam);
}

LRESULT WebViewEngine::handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case k_drain_message:
        drain();
        return 0;
    case WM_SIZE:
        resize_view();
        return 0;
    case WM_TIMER:
        // Timers other than k_show_timer fall through to DefWindowProcW.
        if (wparam != k_show_timer)
            break;
        ::KillTimer(window, k_show_timer);
        show();
        return 0;
    case WM_MOVE:
    case WM_MOVING:
        // The controller is told the window moved, and the message still goes on to
        // DefWindowProcW.
        if (m_controller)
            m_controller->lpVtbl->NotifyParentWindowPositionChanged(m_controller.get());
        break;
    case WM_SETFOCUS:
        // Keyboard focus belongs to the page.
        if (m_controller)
            m_controller->lpVtbl->MoveFocus(m_controller.get(), 0);
        return 0;
    case WM_DPICHANGED: {
        // Per-monitor awareness: the system suggests the window's new outer rectangle.
        auto const* suggested = reinterpret_cast<RECT const*>(lparam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
            suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_CLOSE:
        // No confirmation and no hiding: closing the window quits.
        ::DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        // The events stop and the view is released before PostQuitMessage. The quit message then
        // makes GetMessageW return 0 and ends run_loop.
        window_destroyed();
        ::PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

void WebViewEngine::window_destroyed()
{
    {
        std::lock_guard lock(m_window_mutex);
        m_posting_window = nullptr;
    }
    stop_events();
    release_view();
    // Clearing the handle keeps fail_and_close and run from destroying the window a second time.
    m_window = nullptr;
}

void WebViewEngine::fail_and_close(Error error)
{
    // Only the first failure is kept. Destroying the window ends the loop, and run then returns
    // that failure.
    if (!m_failure)
        m_failure = std::move(error);
    if (m_window)
        ::DestroyWindow(m_window);
}

// Hidden until the page has loaded; placed once the window knows its monitor and DPI.
Status WebViewEngine::open_window(WindowSettings const& settings, HINSTANCE instance)
{
    auto const style = window_style(settings.resizable ? Sizing::Resizable : Sizing::Fixed);
    std::wstring const title = widen_lossy(settings.title);
    // The unscaled size is only a first guess; place_window replaces it once the window has a
    // monitor. Passing this lets window_proc find the engine.
    m_window = ::CreateWindowExW(0, k_window_class, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, m_size.width,
        m_size.height, nullptr, nullptr, instance, this);
    if (!m_window)
        return fail(errorf("create the window: %s", system_text(::GetLastError())));
    {
        std::lock_guard lock(m_window_mutex);
        // Posting from other threads is enabled only after the window exists.
        m_posting_window = m_window;
    }
    place_window();
    return {};
}

void WebViewEngine::place_window()
{
    HMONITOR monitor = ::MonitorFromWindow(m_window, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info {};
    info.cbSize = sizeof(info);
    // If the monitor's information can't be read, the window keeps its default position and its
    // unscaled size.
    if (!::GetMonitorInfoW(monitor, &info))
        return;
    Rect const work { info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom };
    // The requested size is scaled to the window's DPI and then centred in the monitor's work
    // area, which leaves out the taskbar.
    Size const outer = scale_for_dpi({ m_size.width, m_size.height }, window_dpi(m_window));
    Rect const placed = centre_in(work, outer);
    ::SetWindowPos(m_window, nullptr, placed.left, placed.top, placed.right - placed.left, placed.bottom - placed.top,
        SWP_NOZORDER | SWP_NOACTIVATE);
}

void WebViewEngine::resize_view()
{
    if (!m_controller || !m_window)
        return;
    RECT client {};
    ::GetClientRect(m_window, &client);
    // The web view always fills the whole client area; this runs on every WM_SIZE.
    m_controller->lpVtbl->put_Bounds(m_controller.get(), client);
}

void WebViewEngine::show()
{
    // m_shown makes show run only once, whichever caller arrives first, either the timer or
    // another path.
    if (m_shown || !m_window)
        return;
    m_shown = true;
    ::KillTimer(m_window, k_show_timer);
    ::ShowWindow(m_window, SW_SHOWNORMAL);
    ::UpdateWindow(m_window);
    ::SetForegroundWindow(m_window);
    if (m_controller)
        m_controller->lpVtbl->MoveFocus(m_controller.get(), 0);
}

void WebViewEngine::run_loop()
{
    MSG message;
    // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

Status WebViewEngine::run(WindowSettings& settings, InstalledRuntime const& runtime)
{
    m_size = { settings.width, settings.height };
    m_background = settings.background;
    m_on_start = std::move(settings.on_start);

    // The profile folder is built from AppData and the executable's path, and the path is empty
    // when it is unknown.
    auto const profile = profile_folder(environment(L"AppData"), platform::executable_path().value_or(""));
    if (!profile)
        return fail(errorf("the web view's profile folder: %w", profile.error()));
    auto const create = TRY(load_runtime(runtime));

    auto const window_class = TRY(WindowClass::register_class(k_window_class, &WebViewEngine::window_proc, m_background));
    TRY(open_window(settings, window_class.instance()));
    // When the environment fails, the window is destroyed (which runs window_destroyed through
    // WM_DESTROY) and the loop never runs.
    if (auto created = create_environment(create, *profile); !created) {
        ::DestroyWindow(m_window);
        return created;
    }

    run_loop();
    // If GetMessageW failed, the loop ended with the window still alive, so it is destroyed here.
    if (m_window)
        ::DestroyWindow(m_window);
    // The runtime's environment objects and handlers are released only after the window is gone
    // and before finish().
    m_script_done = {};
    m_create_environment = {};
    m_environment_handler = {};
    m_environment_options = {};
    m_environment = {};
    finish();
    // A failure recorded during the loop by fail_and_close makes run fail, even though the loop
    // itself ended normally.
    if (m_failure)
        return fail(*m_failure);
    return {};
}

}
