// The window shell on Windows: one Win32 window hosting the WebView2 runtime's web view.
//
// Threads: `run` keeps the calling thread (a single-threaded COM apartment) for the window's message
// loop; every call into the web view happens there. The back end's threads only push to the event
// queue and post window messages; the page's messages reach the back end's handlers on new threads.

#include "core/format.h"
#include "core/log.h"
#include "shell/bridge.h"
#include "shell/shell.h"
#include "shell/windows/com_handler.h"
#include "shell/windows/event_queue.h"
#include "shell/windows/page_channel.h"
#include "shell/windows/runtime_rules.h"
#include "shell/windows/runtime_windows.h"
#include "shell/windows/webview2_abi.h"
#include "shell/windows/win_text.h"
#include "shell/windows/window_rules.h"
#include "platform/executable.h"
#include "texts/language.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <windows.h>

#include <objbase.h>
#include <shlwapi.h>

namespace cm::shell {

Assets webview2_scripts();

namespace {

using namespace webview2;
using win::environment;
using win::narrow;
using win::widen_lossy;

static_assert(win::k_ws_caption == WS_CAPTION);
static_assert(win::k_ws_sysmenu == WS_SYSMENU);
static_assert(win::k_ws_thickframe == WS_THICKFRAME);
static_assert(win::k_ws_minimizebox == WS_MINIMIZEBOX);
static_assert(win::k_ws_maximizebox == WS_MAXIMIZEBOX);

// Posted to the window when the event queue goes from empty to not empty.
constexpr UINT k_drain_message = WM_APP + 1;
constexpr wchar_t k_window_class[] = L"CindermarkLauncherWindow";

// Shows the window once the page's images are decoded: the page's script tells the shell through its
// own channel, under a name that no page event uses.
constexpr char k_decoded_message[] = "__cindermark_decoded";
constexpr wchar_t k_decode_script[]
    = L"Promise.all(Array.from(document.images, (image) => image.decode().catch(() => {})))"
      L".then(() => window.chrome.webview.postMessage([\"__cindermark_decoded\"]));";
constexpr UINT_PTR k_show_timer = 1;
constexpr UINT k_decode_wait_ms = 1000;
// The executable's icon group (see the resource script).
constexpr WORD k_icon_group = 3;

std::atomic<bool> g_running { false };

// The window's DPI. The executable targets Windows 7, so the per-monitor calls of later systems are
// looked up at run time: GetDpiForWindow (Windows 10 1607), then GetDpiForMonitor (Windows 8.1), then
// the screen's DPI.
unsigned window_dpi(HWND window)
{
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static auto const get_dpi_for_window = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (get_dpi_for_window) {
        if (UINT dpi = get_dpi_for_window(window))
            return dpi;
    }

    // GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI = 0, &x, &y).
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    static auto const get_dpi_for_monitor = [] {
        HMODULE shcore = ::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return shcore ? reinterpret_cast<GetDpiForMonitorFn>(
                   reinterpret_cast<void*>(::GetProcAddress(shcore, "GetDpiForMonitor")))
                      : nullptr;
    }();
    if (get_dpi_for_monitor) {
        UINT x = 0;
        UINT y = 0;
        if (SUCCEEDED(get_dpi_for_monitor(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), 0, &x, &y)) && y)
            return y;
    }

    HDC screen = ::GetDC(nullptr);
    int const dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen)
        ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<unsigned>(dpi) : win::k_base_dpi;
}

wchar_t* task_string(std::wstring_view text)
{
    auto* out = static_cast<wchar_t*>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out) {
        text.copy(out, text.size());
        out[text.size()] = L'\0';
    }
    return out;
}

// The environment options that we hand to the runtime: only the oldest runtime version that the
// shell works with; everything else at the runtime's defaults.
class EnvironmentOptions {
public:
    static ICoreWebView2EnvironmentOptions* create()
    {
        auto* self = new (std::nothrow) EnvironmentOptions;
        return reinterpret_cast<ICoreWebView2EnvironmentOptions*>(self);
    }

private:
    using Self = ICoreWebView2EnvironmentOptions;
    static EnvironmentOptions* cast(Self* self) { return reinterpret_cast<EnvironmentOptions*>(self); }

    static HRESULT STDMETHODCALLTYPE query_interface(Self* self, REFIID iid, void** out)
    {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions)) {
            add_ref(self);
            *out = self;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG STDMETHODCALLTYPE add_ref(Self* self) { return ++cast(self)->m_references; }
    static ULONG STDMETHODCALLTYPE release(Self* self)
    {
        ULONG const left = --cast(self)->m_references;
        if (left == 0)
            delete cast(self);
        return left;
    }
    static HRESULT STDMETHODCALLTYPE get_empty(Self*, LPWSTR* value)
    {
        if (!value)
            return E_POINTER;
        *value = task_string(L"");
        return *value ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT STDMETHODCALLTYPE put_ignored(Self*, LPCWSTR) { return S_OK; }
    static HRESULT STDMETHODCALLTYPE get_target_version(Self*, LPWSTR* value)
    {
        if (!value)
            return E_POINTER;
        *value = task_string(widen_lossy(win::to_string(win::k_minimum_runtime)));
        return *value ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT STDMETHODCALLTYPE get_single_sign_on(Self*, BOOL* value)
    {
        if (!value)
            return E_POINTER;
        *value = FALSE;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_single_sign_on(Self*, BOOL) { return S_OK; }

    static constexpr ICoreWebView2EnvironmentOptionsVtbl s_vtbl {
        { &query_interface, &add_ref, &release },
        &get_empty,
        &put_ignored,
        &get_empty,
        &put_ignored,
        &get_target_version,
        &put_ignored,
        &get_single_sign_on,
        &put_single_sign_on,
    };

    ICoreWebView2EnvironmentOptionsVtbl const* m_vtbl = &s_vtbl;
    std::atomic<ULONG> m_references { 1 };
};

class ComApartment {
public:
    ComApartment()
        : m_result(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))
    {
    }
    ~ComApartment()
    {
        if (SUCCEEDED(m_result))
            ::CoUninitialize();
    }
    HRESULT result() const { return m_result; }

private:
    HRESULT m_result;
};

class WebViewApp final : public App, public std::enable_shared_from_this<WebViewApp> {
public:
    WebViewApp(Assets assets, std::string ipc_js, std::string runtime_js)
        : m_assets(std::move(assets))
        , m_ipc_js(std::move(ipc_js))
        , m_runtime_js(std::move(runtime_js))
    {
    }

    void on(std::string_view name, shell::Handler handler) override
    {
        std::lock_guard lock(m_handlers_mutex);
        m_handlers[std::string(name)].push_back(std::move(handler));
    }

    void emit(std::string_view name, std::vector<std::string> values) override
    {
        if (m_queue.push({ std::string(name), std::move(values) }) == win::EventQueue::Wake::Yes)
            post(k_drain_message);
    }

    void quit() override
    {
        bool expected = false;
        if (m_quit_requested.compare_exchange_strong(expected, true))
            post(WM_CLOSE);
    }

    Status run(WindowSettings& settings, win::InstalledRuntime const& runtime);

private:
    void post(UINT message)
    {
        std::lock_guard lock(m_window_mutex);
        if (m_posting_window)
            ::PostMessageW(m_posting_window, message, 0, 0);
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (message == WM_NCCREATE) {
            auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* app = reinterpret_cast<WebViewApp*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!app)
            return ::DefWindowProcW(window, message, wparam, lparam);
        return app->handle(window, message, wparam, lparam);
    }

    LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void fail_and_close(Error error);
    void place_window();
    void resize_view();
    void drain();
    void start_hook();

    HRESULT environment_created(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT controller_created(HRESULT result, ICoreWebView2Controller* controller);
    Status set_up_view();
    void configure(Ref<ICoreWebView2Settings> const& settings);
    HRESULT answer_request(ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT message_received(ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
    void show();

    Assets m_assets;
    std::string m_ipc_js;
    std::string m_runtime_js;
    win::Size m_size;
    shell::Color m_background { 0, 0, 0, 255 };
    std::function<void(App&)> m_on_start;

    // Window thread only.
    HWND m_window = nullptr;
    Ref<ICoreWebView2Environment> m_environment;
    Ref<ICoreWebView2Controller> m_controller;
    Ref<ICoreWebView2> m_view;
    Ref<ICoreWebView2ExecuteScriptCompletedHandler> m_script_done;
    bool m_shown = false;
    std::optional<Error> m_failure;
    // Starts the environment's creation; kept so that a failed first attempt can be repeated once.
    std::function<HRESULT()> m_create_environment;
    bool m_environment_retried = false;

    // Any thread: the window that messages go to, cleared when it is destroyed.
    std::mutex m_window_mutex;
    HWND m_posting_window = nullptr;
    std::atomic<bool> m_quit_requested { false };
    win::EventQueue m_queue;

    std::mutex m_handlers_mutex;
    std::map<std::string, std::vector<shell::Handler>, std::less<>> m_handlers;
};

LRESULT WebViewApp::handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case k_drain_message:
        drain();
        return 0;
    case WM_SIZE:
        resize_view();
        return 0;
    case WM_TIMER:
        if (wparam != k_show_timer)
            break;
        ::KillTimer(window, k_show_timer);
        show();
        return 0;
    case WM_MOVE:
    case WM_MOVING:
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
    case WM_DESTROY: {
        {
            std::lock_guard lock(m_window_mutex);
            m_posting_window = nullptr;
        }
        m_queue.close();
        if (m_controller)
            m_controller->lpVtbl->Close(m_controller.get());
        m_view = {};
        m_controller = {};
        m_window = nullptr;
        ::PostQuitMessage(0);
        return 0;
    }
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

void WebViewApp::fail_and_close(Error error)
{
    if (!m_failure)
        m_failure = std::move(error);
    if (m_window)
        ::DestroyWindow(m_window);
}

void WebViewApp::place_window()
{
    HMONITOR monitor = ::MonitorFromWindow(m_window, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info {};
    info.cbSize = sizeof(info);
    if (!::GetMonitorInfoW(monitor, &info))
        return;
    win::Rect const work { info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom };
    win::Size const outer = win::scale_for_dpi({ m_size.width, m_size.height }, window_dpi(m_window));
    win::Rect const placed = win::centre_in(work, outer);
    ::SetWindowPos(m_window, nullptr, placed.left, placed.top, placed.right - placed.left, placed.bottom - placed.top,
        SWP_NOZORDER | SWP_NOACTIVATE);
}

void WebViewApp::resize_view()
{
    if (!m_controller || !m_window)
        return;
    RECT client {};
    ::GetClientRect(m_window, &client);
    m_controller->lpVtbl->put_Bounds(m_controller.get(), client);
}

void WebViewApp::drain()
{
    auto events = m_queue.take();
    if (!m_view)
        return;
    for (auto const& event : events) {
        std::wstring const script = widen_lossy(delivery_script(event.name, event.values));
        HRESULT const hr = m_view->lpVtbl->ExecuteScript(m_view.get(), script.c_str(), m_script_done.get());
        if (FAILED(hr))
            log_line(win::hresult_text(format("deliver event %s", event.name), hr));
    }
}

void WebViewApp::start_hook()
{
    if (!m_on_start)
        return;
    try {
        std::thread([app = shared_from_this(), hook = std::move(m_on_start)] {
            try {
                hook(*app);
            } catch (std::exception const& error) {
                logf("start hook failed: %s", error.what());
            }
        }).detach();
    } catch (std::exception const& error) {
        fail_and_close(errorf("cannot start the start hook: %s", error.what()));
    }
}

HRESULT WebViewApp::environment_created(HRESULT result, ICoreWebView2Environment* environment)
{
    if (FAILED(result) || !environment) {
        HRESULT const reason = FAILED(result) ? result : E_POINTER;
        // A runtime that is updating or a browser process that is still exiting can fail the first
        // attempt; one more is worth it, more are not.
        if (!m_environment_retried && m_create_environment && m_window) {
            m_environment_retried = true;
            logf("%s; trying once more", win::hresult_text("create the WebView2 environment", reason));
            if (HRESULT const again = m_create_environment(); SUCCEEDED(again))
                return S_OK;
        }
        fail_and_close(Error(win::hresult_text("create the WebView2 environment", reason)));
        return S_OK;
    }
    if (!m_window)
        return S_OK;
    m_environment = retain(environment);
    auto self = shared_from_this();
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler
        = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::adopt(
            make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                [self](HRESULT hr, ICoreWebView2Controller* controller) { return self->controller_created(hr, controller); }));
    if (!handler) {
        fail_and_close(Error("create the web view: out of memory"));
        return S_OK;
    }
    HRESULT const hr = m_environment->lpVtbl->CreateCoreWebView2Controller(m_environment.get(), m_window, handler.get());
    if (FAILED(hr))
        fail_and_close(Error(win::hresult_text("create the web view", hr)));
    return S_OK;
}

HRESULT WebViewApp::controller_created(HRESULT result, ICoreWebView2Controller* controller)
{
    if (FAILED(result) || !controller) {
        fail_and_close(Error(win::hresult_text("create the web view", FAILED(result) ? result : E_POINTER)));
        return S_OK;
    }
    if (!m_window) {
        controller->lpVtbl->Close(controller);
        return S_OK;
    }
    m_controller = retain(controller);
    if (auto set_up = set_up_view(); !set_up) {
        fail_and_close(set_up.error());
        return S_OK;
    }
    start_hook();
    HRESULT const hr = m_view->lpVtbl->Navigate(m_view.get(), widen_lossy(win::k_start_url).c_str());
    if (FAILED(hr))
        fail_and_close(Error(win::hresult_text("open the page", hr)));
    return S_OK;
}

Status WebViewApp::set_up_view()
{
    HRESULT hr = m_controller->lpVtbl->get_CoreWebView2(m_controller.get(), m_view.put());
    if (FAILED(hr) || !m_view)
        return fail(win::hresult_text("get the web view", FAILED(hr) ? hr : E_POINTER));

    // The page's background until it paints, so that nothing flashes white.
    if (auto controller2 = m_controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
        WebViewColor const color { m_background.a, m_background.r, m_background.g, m_background.b };
        controller2->lpVtbl->put_DefaultBackgroundColor(controller2.get(), color);
    }

    Ref<ICoreWebView2Settings> settings;
    hr = m_view->lpVtbl->get_Settings(m_view.get(), settings.put());
    if (FAILED(hr) || !settings)
        return fail(win::hresult_text("get the web view's settings", FAILED(hr) ? hr : E_POINTER));
    configure(settings);

    auto self = shared_from_this();
    EventRegistrationToken token {};

    hr = m_view->lpVtbl->AddWebResourceRequestedFilter(
        m_view.get(), widen_lossy(win::k_request_filter).c_str(), k_web_resource_context_all);
    if (FAILED(hr))
        return fail(win::hresult_text("serve the page's origin", hr));
    auto requested = Ref<ICoreWebView2WebResourceRequestedEventHandler>::adopt(
        make_handler<ICoreWebView2WebResourceRequestedEventHandler>(IID_ICoreWebView2WebResourceRequestedEventHandler,
            [self](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return self->answer_request(args); }));
    hr = requested ? m_view->lpVtbl->add_WebResourceRequested(m_view.get(), requested.get(), &token) : E_OUTOFMEMORY;
    if (FAILED(hr))
        return fail(win::hresult_text("serve the page's origin", hr));

    auto received = Ref<ICoreWebView2WebMessageReceivedEventHandler>::adopt(
        make_handler<ICoreWebView2WebMessageReceivedEventHandler>(IID_ICoreWebView2WebMessageReceivedEventHandler,
            [self](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return self->message_received(args); }));
    hr = received ? m_view->lpVtbl->add_WebMessageReceived(m_view.get(), received.get(), &token) : E_OUTOFMEMORY;
    if (FAILED(hr))
        return fail(win::hresult_text("listen to the page", hr));

    auto completed = Ref<ICoreWebView2NavigationCompletedEventHandler>::adopt(
        make_handler<ICoreWebView2NavigationCompletedEventHandler>(IID_ICoreWebView2NavigationCompletedEventHandler,
            [self](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                return self->navigation_completed(args);
            }));
    hr = completed ? m_view->lpVtbl->add_NavigationCompleted(m_view.get(), completed.get(), &token) : E_OUTOFMEMORY;
    if (FAILED(hr))
        return fail(win::hresult_text("follow the page's loading", hr));

    auto failed = Ref<ICoreWebView2ProcessFailedEventHandler>::adopt(
        make_handler<ICoreWebView2ProcessFailedEventHandler>(IID_ICoreWebView2ProcessFailedEventHandler,
            [](ICoreWebView2*, IUnknown*) {
                log_line("a process of the web view failed");
                return S_OK;
            }));
    if (failed)
        m_view->lpVtbl->add_ProcessFailed(m_view.get(), failed.get(), &token);

    m_script_done = Ref<ICoreWebView2ExecuteScriptCompletedHandler>::adopt(
        make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
            IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; }));

    resize_view();
    m_controller->lpVtbl->put_IsVisible(m_controller.get(), TRUE);
    return {};
}

void WebViewApp::configure(Ref<ICoreWebView2Settings> const& settings)
{
    BOOL const devtools = developer_tools_wanted() ? TRUE : FALSE;
    auto* s = settings.get();
    s->lpVtbl->put_AreDefaultContextMenusEnabled(s, devtools);
    s->lpVtbl->put_AreDevToolsEnabled(s, devtools);
    s->lpVtbl->put_IsStatusBarEnabled(s, FALSE);

    // The newer settings come with newer runtimes; each is skipped when the runtime lacks it.
    if (auto s3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
        s3->lpVtbl->put_AreBrowserAcceleratorKeysEnabled(s3.get(), devtools);
    if (auto s6 = settings.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6))
        s6->lpVtbl->put_IsSwipeNavigationEnabled(s6.get(), FALSE);
    if (auto s8 = settings.query<ICoreWebView2Settings8>(IID_ICoreWebView2Settings8))
        s8->lpVtbl->put_IsReputationCheckingRequired(s8.get(), FALSE);
}

HRESULT WebViewApp::answer_request(ICoreWebView2WebResourceRequestedEventArgs* args)
{
    if (!args || !m_environment)
        return S_OK;
    Ref<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->lpVtbl->get_Request(args, request.put())) || !request)
        return S_OK;
    LPWSTR uri = nullptr;
    if (FAILED(request->lpVtbl->get_Uri(request.get(), &uri)) || !uri)
        return S_OK;
    std::string const url = narrow(uri);
    ::CoTaskMemFree(uri);

    auto path = win::request_path(url);
    if (!path)
        return S_OK;
    Response const response = serve(m_assets, m_ipc_js, m_runtime_js, *path);

    IStream* stream = ::SHCreateMemStream(reinterpret_cast<BYTE const*>(response.body.data()),
        static_cast<UINT>(response.body.size()));
    if (!stream)
        return E_OUTOFMEMORY;
    Ref<IStream> content = Ref<IStream>::adopt(stream);
    std::wstring const headers = widen_lossy("Content-Type: " + response.content_type + "\r\nCache-Control: no-store");
    wchar_t const* reason = response.status == 200 ? L"OK" : L"Not Found";
    Ref<ICoreWebView2WebResourceResponse> answer;
    HRESULT hr = m_environment->lpVtbl->CreateWebResourceResponse(
        m_environment.get(), content.get(), response.status, reason, headers.c_str(), answer.put());
    if (SUCCEEDED(hr))
        hr = args->lpVtbl->put_Response(args, answer.get());
    if (FAILED(hr))
        log_line(win::hresult_text(format("serve %s", *path), hr));
    return S_OK;
}

HRESULT WebViewApp::message_received(ICoreWebView2WebMessageReceivedEventArgs* args)
{
    if (!args)
        return S_OK;
    // Only our own page speaks to the back end.
    LPWSTR source = nullptr;
    if (FAILED(args->lpVtbl->get_Source(args, &source)) || !source)
        return S_OK;
    bool const own = win::request_path(narrow(source)).has_value();
    ::CoTaskMemFree(source);
    if (!own)
        return S_OK;

    LPWSTR json = nullptr;
    if (FAILED(args->lpVtbl->get_WebMessageAsJson(args, &json)) || !json)
        return S_OK;
    auto message = win::decode_page_message(narrow(json));
    ::CoTaskMemFree(json);
    if (!message)
        return S_OK;
    if (message->name == k_decoded_message) {
        show();
        return S_OK;
    }

    std::vector<shell::Handler> handlers;
    {
        std::lock_guard lock(m_handlers_mutex);
        auto it = m_handlers.find(message->name);
        if (it != m_handlers.end())
            handlers = it->second;
    }
    for (auto& handler : handlers) {
        try {
            std::thread([app = shared_from_this(), handler = std::move(handler), values = message->values,
                            name = message->name] {
                try {
                    handler(values);
                } catch (std::exception const& error) {
                    logf("handler of event %s failed: %s", name, error.what());
                }
            }).detach();
        } catch (std::exception const& error) {
            logf("cannot start the handler of event %s: %s", message->name, error.what());
        }
    }
    return S_OK;
}

HRESULT WebViewApp::navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args)
{
    BOOL success = TRUE;
    if (args)
        args->lpVtbl->get_IsSuccess(args, &success);
    if (!success)
        log_line("the page did not load");
    if (m_shown || !m_window)
        return S_OK;
    // The window appears once the page's images are decoded, so that its first frame on screen
    // already holds the artwork; a decode that never ends holds it back by the timer's wait at most.
    HRESULT const hr = m_view ? m_view->lpVtbl->ExecuteScript(m_view.get(), k_decode_script, m_script_done.get()) : E_POINTER;
    if (FAILED(hr) || ::SetTimer(m_window, k_show_timer, k_decode_wait_ms, nullptr) == 0)
        show();
    return S_OK;
}

void WebViewApp::show()
{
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

Status WebViewApp::run(WindowSettings& settings, win::InstalledRuntime const& runtime)
{
    m_size = { settings.width, settings.height };
    m_background = settings.background;
    m_on_start = std::move(settings.on_start);

    auto const profile = win::profile_folder(environment(L"AppData"), platform::executable_path().value_or(""));
    if (!profile)
        return fail(errorf("the web view's profile folder: %w", profile.error()));

    // The runtime stays loaded until the process ends: its threads outlive any window of ours.
    HMODULE const module = ::LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return fail(errorf("load %s: %s", narrow(runtime.dll), win::system_text(::GetLastError())));
    auto const create_environment = reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternal>(
        reinterpret_cast<void*>(::GetProcAddress(module, k_create_environment_export)));
    if (!create_environment)
        return fail(errorf("the WebView2 runtime %s has no %s", runtime.version, k_create_environment_export));

    HINSTANCE const instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &WebViewApp::window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(k_icon_group), IMAGE_ICON,
        ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR | LR_SHARED));
    window_class.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(k_icon_group), IMAGE_ICON,
        ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR | LR_SHARED));
    // The class owns the brush; unregistering the class deletes it.
    window_class.hbrBackground = ::CreateSolidBrush(RGB(m_background.r, m_background.g, m_background.b));
    window_class.lpszClassName = k_window_class;
    if (!::RegisterClassExW(&window_class)) {
        DWORD const error = ::GetLastError();
        if (window_class.hbrBackground)
            ::DeleteObject(window_class.hbrBackground);
        return fail(errorf("register the window class: %s", win::system_text(error)));
    }
    struct ClassRegistration {
        HINSTANCE instance;
        ~ClassRegistration() { ::UnregisterClassW(k_window_class, instance); }
    } const registration { instance };

    auto const style = win::window_style(settings.resizable ? win::Sizing::Resizable : win::Sizing::Fixed);
    std::wstring const title = widen_lossy(settings.title);
    // Hidden until the page has loaded; placed once the window knows its monitor and DPI.
    m_window = ::CreateWindowExW(0, k_window_class, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
        m_size.width, m_size.height, nullptr, nullptr, instance, this);
    if (!m_window)
        return fail(errorf("create the window: %s", win::system_text(::GetLastError())));
    {
        std::lock_guard lock(m_window_mutex);
        m_posting_window = m_window;
    }
    place_window();

    auto self = shared_from_this();
    auto options = Ref<ICoreWebView2EnvironmentOptions>::adopt(EnvironmentOptions::create());
    auto created = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::adopt(
        make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [self](HRESULT hr, ICoreWebView2Environment* environment) { return self->environment_created(hr, environment); }));
    if (!options || !created) {
        ::DestroyWindow(m_window);
        return fail("create the WebView2 environment: out of memory");
    }
    // The documented override of the profile folder wins over ours.
    std::string const user_data_override = win::runtime_overrides().user_data_folder;
    std::wstring const user_data = widen_lossy(user_data_override.empty() ? *profile : user_data_override);
    // The options and the handler live in this frame until the message loop below ends, and the retry
    // can only come from inside that loop.
    m_create_environment = [create_environment, user_data, options = options.get(), created = created.get()] {
        return create_environment(true, k_runtime_kind_installed, user_data.c_str(), reinterpret_cast<IUnknown*>(options), created);
    };
    HRESULT hr = m_create_environment();
    if (FAILED(hr)) {
        logf("%s; trying once more", win::hresult_text("create the WebView2 environment", hr));
        m_environment_retried = true;
        hr = m_create_environment();
    }
    if (FAILED(hr)) {
        ::DestroyWindow(m_window);
        return fail(win::hresult_text("create the WebView2 environment", hr));
    }

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    if (m_window)
        ::DestroyWindow(m_window);
    m_queue.close();
    m_script_done = {};
    m_create_environment = {};
    m_environment = {};
    m_assets.clear();
    if (m_failure)
        return fail(*m_failure);
    return {};
}

}

Status run(WindowSettings settings)
{
    bool expected = false;
    if (!g_running.compare_exchange_strong(expected, true))
        return fail("the window shell is already running");
    struct Running {
        ~Running() { g_running = false; }
    } const running;

    if (settings.width <= 0 || settings.height <= 0)
        return fail(errorf("window size %dx%d is not positive", settings.width, settings.height));

    // The installer is started through the shell, which wants COM on the calling thread; the web view
    // wants a single-threaded apartment on the window's thread.
    ComApartment const apartment;
    if (FAILED(apartment.result()))
        return fail(win::hresult_text("initialise COM", apartment.result()));

    // Before any window: without a usable runtime there is nothing to show.
    auto runtime = TRY(win::ensure_runtime(catalog(language_for(settings.language))));

    auto app = std::make_shared<WebViewApp>(
        std::move(settings.assets), asset_text(webview2_scripts(), "ipc.js"), runtime_script(settings.language));
    Status status = app->run(settings, runtime);
    // The back end may still hold the application in tasks that outlive the window. It stays valid,
    // and inert, until the process ends.
    static auto* const finished = new std::vector<std::shared_ptr<WebViewApp>>;
    finished->push_back(std::move(app));
    return status;
}

}
