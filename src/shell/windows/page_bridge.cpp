// The engine's web view: the runtime's environment and controller, the page's origin, and the page's
// traffic with the back end in both directions.

#include "core/format.h"
#include "core/log.h"
#include "shell/windows/com_objects.h"
#include "shell/windows/page_channel.h"
#include "shell/windows/runtime_rules.h"
#include "shell/windows/webview_engine.h"
#include "shell/windows/win_text.h"

#include <shlwapi.h>

namespace cm::shell::win {

namespace {

using namespace webview2;

// Shows the window once the page's images are decoded: the page's script tells the shell through its
// own channel, under a name that no page event uses.
constexpr char k_decoded_message[] = "__cindermark_decoded";
// Waits for every image in the document to decode, catching each rejection so that one broken
// image still lets Promise.all resolve. The posted array's single item must equal
// k_decoded_message, since message_received compares against it and hands any other name to
// dispatch.
constexpr wchar_t k_decode_script[]
    = L"Promise.all(Array.from(document.images, (image) => image.decode().catch(() => {})))"
      L".then(() => window.chrome.webview.postMessage([\"__cindermark_decoded\"]));";
// Passed to SetTimer with k_show_timer in navigation_completed.
constexpr UINT k_decode_wait_ms = 1000;

// Subscribes a new handler object that calls `function` to one of the view's events, through its vtable
// slot `add`. The view keeps the handler as long as it needs it.
template<typename Handler, typename Function>
HRESULT subscribe(ICoreWebView2* view, HRESULT (STDMETHODCALLTYPE* ICoreWebView2Vtbl::*add)(ICoreWebView2*, Handler*, EventRegistrationToken*),
    IID const& iid, Function function)
{
    // A null handler means make_handler could not allocate one. It is reported as E_OUTOFMEMORY
    // before the view is touched.
    auto handler = Ref<Handler>::adopt(make_handler<Handler>(iid, std::move(function)));
    if (!handler)
        return E_OUTOFMEMORY;
    // The token is dropped when this returns, so no subscription made here is ever removed through
    // it.
    EventRegistrationToken token {};
    return (view->lpVtbl->*add)(view, handler.get(), &token);
}

}

// The runtime stays loaded until the process ends: its threads outlive any window of ours.
Expected<CreateWebViewEnvironmentWithOptionsInternal> WebViewEngine::load_runtime(InstalledRuntime const& runtime)
{
    // For an absolute path this flag makes Windows resolve the DLL's own dependencies from the
    // DLL's folder rather than the executable's.
    HMODULE const module = ::LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return fail(errorf("load %s: %s", narrow(runtime.dll), system_text(::GetLastError())));
    // GetProcAddress yields an untyped function pointer; casting through void* gives it the entry
    // point's type.
    auto const create = reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternal>(
        reinterpret_cast<void*>(::GetProcAddress(module, k_create_environment_export)));
    if (!create)
        return fail(errorf("the WebView2 runtime %s has no %s", runtime.version, k_create_environment_export));
    return create;
}

// Starts the asynchronous creation, whose result arrives in environment_created through
// m_environment_handler. The call is kept in m_create_environment so the same arguments can be
// replayed, here after a synchronous failure or later from environment_created.
// m_environment_retried is shared by both paths, so at most one retry follows a first failure.
Status WebViewEngine::create_environment(CreateWebViewEnvironmentWithOptionsInternal create, std::string const& profile)
{
    auto engine = self();
    m_environment_options = Ref<ICoreWebView2EnvironmentOptions>::adopt(EnvironmentOptions::create());
    m_environment_handler = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::adopt(
        make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [engine](HRESULT hr, ICoreWebView2Environment* environment) { return engine->environment_created(hr, environment); }));
    // Both must exist before the stored call runs, because it hands their raw pointers to the
    // runtime.
    if (!m_environment_options || !m_environment_handler)
        return fail("create the WebView2 environment: out of memory");
    // The documented override of the profile folder wins over ours.
    std::string const user_data_override = runtime_overrides().user_data_folder;
    // An empty override counts as unset, so the profile argument is used instead.
    std::wstring const user_data = widen_lossy(user_data_override.empty() ? profile : user_data_override);
    // The options and the handler stay with the engine until its message loop ends, and the retry can
    // only come from inside that loop.
    m_create_environment = [create, user_data, options = m_environment_options.get(), created = m_environment_handler.get()] {
        return create(true, k_runtime_kind_installed, user_data.c_str(), reinterpret_cast<IUnknown*>(options), created);
    };
    // The flag is set before the replay so that environment_created does not retry again if this
    // second attempt later completes with an error.
    HRESULT hr = m_create_environment();
    if (FAILED(hr)) {
        logf("%s; trying once more", hresult_text("create the WebView2 environment", hr));
        m_environment_retried = true;
        hr = m_create_environment();
    }
    if (FAILED(hr))
        return fail(hresult_text("create the WebView2 environment", hr));
    return {};
}

// Always returns S_OK to the runtime; failures go through fail_and_close instead.
HRESULT WebViewEngine::environment_created(HRESULT result, ICoreWebView2Environment* environment)
{
    if (FAILED(result) || !environment) {
        // A success code with a null environment is treated as E_POINTER so that it takes the same
        // retry-or-fail path.
        HRESULT const reason = FAILED(result) ? result : E_POINTER;
        // A runtime that is updating or a browser process that is still exiting can fail the first
        // attempt; one more is worth it, more are not.
        if (!m_environment_retried && m_create_environment && m_window) {
            m_environment_retried = true;
            logf("%s; trying once more", hresult_text("create the WebView2 environment", reason));
            // When the replay starts, this call returns and waits. The second completion re-enters
            // with the flag set and, if it fails too, goes straight to fail_and_close. A replay
            // that fails at once falls through and reports the first reason.
            if (HRESULT const again = m_create_environment(); SUCCEEDED(again))
                return S_OK;
        }
        fail_and_close(Error(hresult_text("create the WebView2 environment", reason)));
        return S_OK;
    }
    // The window was destroyed while creation ran, so no view is built and the environment is not
    // stored.
    if (!m_window)
        return S_OK;
    // answer_request builds its responses from m_environment and ignores requests while it is
    // empty.
    m_environment = retain(environment);
    auto engine = self();
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler
        = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::adopt(
            make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                [engine](HRESULT hr, ICoreWebView2Controller* controller) { return engine->controller_created(hr, controller); }));
    if (!handler) {
        fail_and_close(Error("create the web view: out of memory"));
        return S_OK;
    }
    // The controller is hosted in m_window, and its completion continues in controller_created.
    HRESULT const hr = m_environment->lpVtbl->CreateCoreWebView2Controller(m_environment.get(), m_window, handler.get());
    if (FAILED(hr))
        fail_and_close(Error(hresult_text("create the web view", hr)));
    return S_OK;
}

// Final asynchronous step: store the controller, configure the view, run the start callback, then
// navigate.
HRESULT WebViewEngine::controller_created(HRESULT result, ICoreWebView2Controller* controller)
{
    if (FAILED(result) || !controller) {
        fail_and_close(Error(hresult_text("create the web view", FAILED(result) ? result : E_POINTER)));
        return S_OK;
    }
    // The window went away while the controller was being built, so the new controller is closed
    // instead of kept.
    if (!m_window) {
        controller->lpVtbl->Close(controller);
        return S_OK;
    }
    m_controller = retain(controller);
    // set_up_view registers the request filter and the handlers before the Navigate below, so the
    // first request for k_start_url already reaches answer_request.
    if (auto set_up = set_up_view(); !set_up) {
        fail_and_close(set_up.error());
        return S_OK;
    }
    // m_on_start is moved out, so the start callback is handed over only once.
    if (auto started = start(std::move(m_on_start)); !started) {
        fail_and_close(started.error());
        return S_OK;
    }
    HRESULT const hr = m_view->lpVtbl->Navigate(m_view.get(), widen_lossy(k_start_url).c_str());
    if (FAILED(hr))
        fail_and_close(Error(hresult_text("open the page", hr)));
    return S_OK;
}

Status WebViewEngine::set_up_view()
{
    HRESULT hr = m_controller->lpVtbl->get_CoreWebView2(m_controller.get(), m_view.put());
    if (FAILED(hr) || !m_view)
        return fail(hresult_text("get the web view", FAILED(hr) ? hr : E_POINTER));

    // The page's background until it paints, so that nothing flashes white.
    if (auto controller2 = m_controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
        // The background is copied channel by channel into the runtime's alpha-first colour. A
        // runtime without ICoreWebView2Controller2 keeps its default.
        WebViewColor const color { m_background.a, m_background.r, m_background.g, m_background.b };
        controller2->lpVtbl->put_DefaultBackgroundColor(controller2.get(), color);
    }

    Ref<ICoreWebView2Settings> settings;
    hr = m_view->lpVtbl->get_Settings(m_view.get(), settings.put());
    if (FAILED(hr) || !settings)
        return fail(hresult_text("get the web view's settings", FAILED(hr) ? hr : E_POINTER));
    configure(settings);

    auto engine = self();
    // The filter and the WebResourceRequested subscription succeed or fail together, and either
    // failure ends setup under the same message.
    hr = m_view->lpVtbl->AddWebResourceRequestedFilter(m_view.get(), widen_lossy(k_request_filter).c_str(),
        k_web_resource_context_all);
    if (SUCCEEDED(hr)) {
        hr = subscribe(m_view.get(), &ICoreWebView2Vtbl::add_WebResourceRequested, IID_ICoreWebView2WebResourceRequestedEventHandler,
            [engine](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return engine->answer_request(args); });
    }
    if (FAILED(hr))
        return fail(hresult_text("serve the page's origin", hr));

    hr = subscribe(m_view.get(), &ICoreWebView2Vtbl::add_WebMessageReceived, IID_ICoreWebView2WebMessageReceivedEventHandler,
        [engine](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return engine->message_received(args); });
    if (FAILED(hr))
        return fail(hresult_text("listen to the page", hr));

    hr = subscribe(m_view.get(), &ICoreWebView2Vtbl::add_NavigationCompleted, IID_ICoreWebView2NavigationCompletedEventHandler,
        [engine](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) { return engine->navigation_completed(args); });
    if (FAILED(hr))
        return fail(hresult_text("follow the page's loading", hr));

    // Only logged: a view without this handler still works.
    (void)subscribe(m_view.get(), &ICoreWebView2Vtbl::add_ProcessFailed, IID_ICoreWebView2ProcessFailedEventHandler,
        [](ICoreWebView2*, IUnknown*) {
            log_line("a process of the web view failed");
            return S_OK;
        });

    // One no-op completion handler is shared by every ExecuteScript call, so script results are
    // ignored.
    m_script_done = Ref<ICoreWebView2ExecuteScriptCompletedHandler>::adopt(
        make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
            IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; }));

    // The view is sized before it is made visible.
    resize_view();
    m_controller->lpVtbl->put_IsVisible(m_controller.get(), TRUE);
    return {};
}

void WebViewEngine::configure(Ref<ICoreWebView2Settings> const& settings)
{
    // One flag governs the developer features: default context menus, DevTools and, where
    // supported, browser accelerator keys are all on or all off together. The status bar, swipe
    // navigation and reputation checking are off in every case.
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

// Serves the requests that k_request_filter routes here. A request that cannot be read, or one
// whose URL is outside the origin, gets no response and S_OK.
HRESULT WebViewEngine::answer_request(ICoreWebView2WebResourceRequestedEventArgs* args)
{
    if (!args || !m_environment)
        return S_OK;
    Ref<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->lpVtbl->get_Request(args, request.put())) || !request)
        return S_OK;
    LPWSTR uri = nullptr;
    // The runtime allocates the URI; it is freed with CoTaskMemFree right after narrow copies it.
    if (FAILED(request->lpVtbl->get_Uri(request.get(), &uri)) || !uri)
        return S_OK;
    std::string const url = narrow(uri);
    ::CoTaskMemFree(uri);

    auto path = request_path(url);
    if (!path)
        return S_OK;
    // answer receives the path still percent-encoded and returns the body, content type and
    // status.
    Response const response = answer(*path);

    // SHCreateMemStream copies the body into a new stream, so the stream does not depend on
    // response. A null stream is the only error that this method reports back to the runtime.
    IStream* stream = ::SHCreateMemStream(reinterpret_cast<BYTE const*>(response.body.data()),
        static_cast<UINT>(response.body.size()));
    if (!stream)
        return E_OUTOFMEMORY;
    Ref<IStream> content = Ref<IStream>::adopt(stream);
    // no-store keeps the web view from reusing a cached copy, so each load is answered afresh.
    std::wstring const headers = widen_lossy("Content-Type: " + response.content_type + "\r\nCache-Control: no-store");
    // Only the reason phrase follows the status: 200 gets OK, and every other code is labelled Not
    // Found.
    wchar_t const* reason = response.status == 200 ? L"OK" : L"Not Found";
    Ref<ICoreWebView2WebResourceResponse> reply;
    HRESULT hr = m_environment->lpVtbl->CreateWebResourceResponse(
        m_environment.get(), content.get(), response.status, reason, headers.c_str(), reply.put());
    if (SUCCEEDED(hr))
        hr = args->lpVtbl->put_Response(args, reply.get());
    // A failed response is only logged, and the runtime is still told S_OK.
    if (FAILED(hr))
        log_line(hresult_text(format("serve %s", *path), hr));
    return S_OK;
}

// Checks the sender, decodes the JSON array, and then either shows the window or passes the event
// on.
HRESULT WebViewEngine::message_received(ICoreWebView2WebMessageReceivedEventArgs* args)
{
    if (!args)
        return S_OK;
    // Only our own page speaks to the back end.
    LPWSTR source = nullptr;
    if (FAILED(args->lpVtbl->get_Source(args, &source)) || !source)
        return S_OK;
    // request_path accepts any document URL at the page's origin, whatever its path. Any other
    // sender is dropped before the message body is read.
    bool const own = request_path(narrow(source)).has_value();
    ::CoTaskMemFree(source);
    if (!own)
        return S_OK;

    LPWSTR json = nullptr;
    if (FAILED(args->lpVtbl->get_WebMessageAsJson(args, &json)) || !json)
        return S_OK;
    // Example: ["__cindermark_decoded"] decodes to that name with no values and only shows the
    // window, while ["save","{}"] reaches dispatch as the name save with the one value {}.
    auto message = decode_page_message(narrow(json));
    ::CoTaskMemFree(json);
    if (!message)
        return S_OK;
    if (message->name == k_decoded_message) {
        show();
        return S_OK;
    }
    dispatch(std::move(message->name), std::move(message->values));
    return S_OK;
}

HRESULT WebViewEngine::navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args)
{
    BOOL success = TRUE;
    // Without args the load counts as successful, and the result of get_IsSuccess itself is not
    // checked.
    if (args)
        args->lpVtbl->get_IsSuccess(args, &success);
    if (!success)
        log_line("the page did not load");
    // A failed load is only logged and still leads to showing the window. The reveal runs only
    // while m_shown is unset and the window exists.
    if (m_shown || !m_window)
        return S_OK;
    // The window appears once the page's images are decoded, so that its first frame on screen
    // already holds the artwork; a decode that never ends holds it back by the timer's wait at most.
    HRESULT const hr = m_view ? m_view->lpVtbl->ExecuteScript(m_view.get(), k_decode_script, m_script_done.get()) : E_POINTER;
    // If the script cannot start or the timer cannot be set, the window is shown at once. It does
    // not wait on a signal that may never arrive.
    if (FAILED(hr) || ::SetTimer(m_window, k_show_timer, k_decode_wait_ms, nullptr) == 0)
        show();
    return S_OK;
}

void WebViewEngine::run_script(std::string const& script, std::string_view event)
{
    // Scripts sent before set_up_view has the view, or after release_view, are dropped silently;
    // event only names the script in the log.
    if (!m_view)
        return;
    std::wstring const text = widen_lossy(script);
    HRESULT const hr = m_view->lpVtbl->ExecuteScript(m_view.get(), text.c_str(), m_script_done.get());
    if (FAILED(hr))
        log_line(hresult_text(format("deliver event %s", event), hr));
}

void WebViewEngine::release_view()
{
    // Close runs while the controller is still held. Both references are then cleared, so
    // run_script and navigation_completed find no view.
    if (m_controller)
        m_controller->lpVtbl->Close(m_controller.get());
    m_view = {};
    m_controller = {};
}

}
