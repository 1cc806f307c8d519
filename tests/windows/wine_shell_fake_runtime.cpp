// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for the Wine tests of the window
// shell. It exports the environment-creation entry point and writes what the shell asks of it, one
// "name=value" line each, to the file that CM_FAKE_RUNTIME_LOG names.
//
// CM_FAKE_RUNTIME_MODE selects how it answers:
//   fail  (the default) like a runtime that cannot start its browser: the completion handler gets an
//         error and no environment;
//   page  like a working runtime, as far as the shell can tell: an environment, a controller and a web
//         view whose settings, filters and handlers are recorded. Navigating requests the document,
//         the bridge scripts, a missing file and a foreign URL through the shell's resource handler,
//         completes the navigation, then posts the page's "pronto" message (and one from a foreign
//         origin, which the shell must ignore). Scripts that the shell runs are recorded.
// Every callback into the shell happens later, from a timer on the shell's window thread, as the real
// runtime calls back from its message loop.

#include "shell/windows/webview2_abi.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

namespace {

using namespace cm::shell::webview2;

// Converts UTF-16 text to UTF-8 for the log. A null pointer is written as "(null)" rather than
// failing. The size that WideCharToMultiByte reports includes the terminating null, so the string
// is sized one less: for L"ab" the size is 3 and the result holds 2 bytes. If the conversion
// fails, the size is 0 and the result is empty.
std::string narrow(wchar_t const* text)
{
    if (!text)
        return "(null)";
    int const size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size - 1) : 0, '\0');
    if (size > 1)
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// Interface getters hand out strings that the caller frees with CoTaskMemFree, so the copy is made
// with CoTaskMemAlloc. The copy includes the terminating null, which is why both the allocation
// and the memcpy use size() + 1.
wchar_t* task_string(std::wstring const& text)
{
    auto* out = static_cast<wchar_t*>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return out;
}

// Text on one line: line breaks become "\n".
std::string one_line(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Opens, appends and closes the file for each line, so the log is complete on disk whenever a test
// reads it. The mutex keeps lines from interleaving if two threads record at once. With
// CM_FAKE_RUNTIME_LOG unset, nothing is recorded.
void record(std::string const& line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    wchar_t path[MAX_PATH] {};
    if (::GetEnvironmentVariableW(L"CM_FAKE_RUNTIME_LOG", path, MAX_PATH) == 0)
        return;
    if (FILE* log = _wfopen(path, L"ab")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
}

// Work for the shell's thread, run one item per timer tick.
std::deque<std::function<void()>> g_later;

// The timer is a thread timer with no window, so it fires on the thread that set it and only while
// that thread dispatches messages. Each tick runs at most one queued item. The tick that finds the
// queue empty kills the timer, so the queue always ends with one idle tick.
void CALLBACK tick(HWND, UINT, UINT_PTR timer, DWORD)
{
    if (g_later.empty()) {
        ::KillTimer(nullptr, timer);
        return;
    }
    // The item is moved out and popped before it runs, because the work may call later() and push
    // onto the same queue.
    auto work = std::move(g_later.front());
    g_later.pop_front();
    work();
}

// A timer is started only when the queue was empty. While items remain, the running timer keeps
// draining them, so queued work runs in order, about 20 ms apart.
void later(std::function<void()> work)
{
    bool const idle = g_later.empty();
    g_later.push_back(std::move(work));
    if (idle)
        ::SetTimer(nullptr, 0, 20, &tick);
}

// Takes no parameters, so it can stand in for any slot.
HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

// A vtable whose every slot answers E_NOTIMPL until the object fills in the slots it implements. The
// caller cleans the stack on x64, so a slot that ignores its arguments is safe to call with any.
template<typename Vtbl>
Vtbl unimplemented()
{
    // The vtable must consist only of pointer-sized slots, so that it can be filled as a flat
    // array of pointers.
    static_assert(sizeof(Vtbl) % sizeof(void*) == 0);
    // Every slot is filled through a void* array and copied in with memcpy, because the slots have
    // different function-pointer types that cannot be assigned one by one.
    void* slots[sizeof(Vtbl) / sizeof(void*)];
    for (auto& slot : slots)
        slot = reinterpret_cast<void*>(&not_implemented);
    Vtbl vtbl;
    std::memcpy(&vtbl, slots, sizeof(vtbl));
    return vtbl;
}

// Reference counting and QueryInterface for the fakes: each answers for IUnknown and its own IIDs.
template<typename Self, typename Interface>
struct Fake {
    Interface object;
    // The creator holds the first reference. Every place that creates a fake either keeps that
    // reference or releases it after handing the object out.
    ULONG references = 1;
    // IIDs answered in addition to IUnknown. The event args and the response leave this empty, so
    // they answer only IUnknown.
    std::vector<IID> iids;

    static Self* of(void* p) { return reinterpret_cast<Self*>(p); }
    static HRESULT STDMETHODCALLTYPE query(Interface* p, REFIID iid, void** out)
    {
        // Every known IID returns the same pointer. This works because each derived interface's
        // vtable begins with its bases' slots.
        bool known = IsEqualIID(iid, IID_IUnknown);
        for (auto const& own : of(p)->iids)
            known = known || IsEqualIID(iid, own);
        if (!known) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        ++of(p)->references;
        *out = p;
        return S_OK;
    }
    static ULONG STDMETHODCALLTYPE add_ref(Interface* p) { return ++of(p)->references; }
    static ULONG STDMETHODCALLTYPE release(Interface* p)
    {
        // At zero the object is deleted as Self, the most derived type, so destructors such as
        // ResourceArgs' run.
        ULONG const left = --of(p)->references;
        if (left == 0)
            delete of(p);
        return left;
    }
    Interface* get() { return &object; }
};

// Adds a reference through the IUnknown view, whatever the interface. Per the COM rule, a pointer
// that is stored or returned must carry its own reference.
void keep_alive(void* p) { reinterpret_cast<IUnknown*>(p)->AddRef(); }

// The base interface's IUnknown slots point at the derived object's functions: the same object.
template<typename To, typename From>
To slot(From function)
{
    // The fakes' functions take the derived interface pointer, while the base slots declare the
    // base type. The cast goes through void* so the same functions fill both.
    return reinterpret_cast<To>(reinterpret_cast<void*>(function));
}

// The shell's handlers, kept with a reference as the runtime does.
ICoreWebView2WebResourceRequestedEventHandler* g_requested = nullptr;
ICoreWebView2WebMessageReceivedEventHandler* g_received = nullptr;
ICoreWebView2NavigationCompletedEventHandler* g_completed = nullptr;
ICoreWebView2* g_view = nullptr;
ICoreWebView2Environment* g_environment = nullptr;

struct Response final : Fake<Response, ICoreWebView2WebResourceResponse> {
    // Filled by create_response from the stream, status and header text the shell supplies, and
    // read back by request() for the log.
    std::string body;
    int status = 0;
    std::string headers;
};

// Seeks to the start first, so the whole content is read wherever the stream's position was left.
// Reading stops at the first failed or empty read. A null stream gives an empty body.
std::string read_stream(IStream* stream)
{
    std::string out;
    if (!stream)
        return out;
    LARGE_INTEGER zero {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buffer[4096];
    ULONG n = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof(buffer), &n)) && n > 0)
        out.append(buffer, n);
    return out;
}

// A request answers only get_Uri. Every other slot returns E_NOTIMPL.
struct Request final : Fake<Request, ICoreWebView2WebResourceRequest> {
    std::wstring uri;
    static HRESULT STDMETHODCALLTYPE get_uri(ICoreWebView2WebResourceRequest* p, LPWSTR* out)
    {
        *out = task_string(of(p)->uri);
        return S_OK;
    }
    explicit Request(std::wstring u)
        : uri(std::move(u))
    {
        // The vtable is built once, on first construction, and shared by every request. Each
        // instance only points at it.
        static ICoreWebView2WebResourceRequestVtbl const vtbl = [] {
            auto v = unimplemented<ICoreWebView2WebResourceRequestVtbl>();
            v.unknown = { &query, &add_ref, &release };
            v.get_Uri = &get_uri;
            return v;
        }();
        object.lpVtbl = &vtbl;
        iids = { IID_ICoreWebView2WebResourceRequest };
    }
    // QueryInterface answers this IID for a request object.
    static constexpr IID IID_ICoreWebView2WebResourceRequest
        = { 0x97055cd4, 0x512c, 0x4264, { 0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5 } };
};

struct ResourceArgs final : Fake<ResourceArgs, ICoreWebView2WebResourceRequestedEventArgs> {
    // Created with its initial reference in the constructor and released in the destructor, so the
    // request lives at least as long as its args.
    Request* request;
    Response* response = nullptr;
    static HRESULT STDMETHODCALLTYPE get_request(ICoreWebView2WebResourceRequestedEventArgs* p, ICoreWebView2WebResourceRequest** out)
    {
        // Adds a reference before returning the pointer. The shell's release of what it received
        // then balances it.
        keep_alive(of(p)->request->get());
        *out = of(p)->request->get();
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE put_response(ICoreWebView2WebResourceRequestedEventArgs* p, ICoreWebView2WebResourceResponse* r)
    {
        // Keeps a reference to the response the shell sets, so the response outlives the handler
        // call and request() can read it afterwards. The destructor gives that reference back.
        keep_alive(r);
        of(p)->response = Response::of(r);
        return S_OK;
    }
    explicit ResourceArgs(std::wstring uri)
        : request(new Request(std::move(uri)))
    {
        static ICoreWebView2WebResourceRequestedEventArgsVtbl const vtbl = [] {
            auto v = unimplemented<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
            v.unknown = { &query, &add_ref, &release };
            v.get_Request = &get_request;
            v.put_Response = &put_response;
            return v;
        }();
        object.lpVtbl = &vtbl;
    }
    ~ResourceArgs()
    {
        if (response)
            Response::release(response->get());
        Request::release(request->get());
    }
};

struct MessageArgs final : Fake<MessageArgs, ICoreWebView2WebMessageReceivedEventArgs> {
    std::wstring source;
    std::wstring json;
    static HRESULT STDMETHODCALLTYPE get_source(ICoreWebView2WebMessageReceivedEventArgs* p, LPWSTR* out)
    {
        *out = task_string(of(p)->source);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE get_json(ICoreWebView2WebMessageReceivedEventArgs* p, LPWSTR* out)
    {
        *out = task_string(of(p)->json);
        return S_OK;
    }
    MessageArgs(std::wstring s, std::wstring j)
        : source(std::move(s))
        , json(std::move(j))
    {
        static ICoreWebView2WebMessageReceivedEventArgsVtbl const vtbl = [] {
            auto v = unimplemented<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
            v.unknown = { &query, &add_ref, &release };
            v.get_Source = &get_source;
            v.get_WebMessageAsJson = &get_json;
            return v;
        }();
        object.lpVtbl = &vtbl;
    }
};

struct NavigationArgs final : Fake<NavigationArgs, ICoreWebView2NavigationCompletedEventArgs> {
    // Every navigation is reported as successful.
    static HRESULT STDMETHODCALLTYPE is_success(ICoreWebView2NavigationCompletedEventArgs*, BOOL* out)
    {
        *out = TRUE;
        return S_OK;
    }
    NavigationArgs()
    {
        static ICoreWebView2NavigationCompletedEventArgsVtbl const vtbl = [] {
            auto v = unimplemented<ICoreWebView2NavigationCompletedEventArgsVtbl>();
            v.unknown = { &query, &add_ref, &release };
            v.get_IsSuccess = &is_success;
            return v;
        }();
        object.lpVtbl = &vtbl;
    }
};

// Calls the shell's resource handler synchronously, then logs what it answered. A line reads like
// "request URI -> 200 [headers] 1234 bytes", with "with-bridge" added only when the body holds the
// two bridge script tags adjacent and in that order. "webview-channel" is added when the body
// mentions chrome.webview. With no response set, the line ends in "none".
void request(std::wstring const& uri)
{
    if (!g_requested)
        return;
    auto* args = new ResourceArgs(uri);
    g_requested->lpVtbl->Invoke(g_requested, g_view, args->get());
    std::string line = "request " + narrow(uri.c_str()) + " ->";
    if (auto* response = args->response) {
        std::string const& body = response->body;
        line += " " + std::to_string(response->status) + " [" + one_line(response->headers) + "] "
            + std::to_string(body.size()) + " bytes";
        if (body.find("<script src=\"/_bridge/ipc.js\"></script><script src=\"/_bridge/runtime.js\"></script>")
            != std::string::npos)
            line += " with-bridge";
        if (body.find("chrome.webview") != std::string::npos)
            line += " webview-channel";
    } else {
        line += " none";
    }
    record(line);
    // Drops the creator's reference. The args are deleted here unless the shell kept one of its
    // own.
    ResourceArgs::release(args->get());
}

void message(std::wstring const& source, std::wstring const& json)
{
    if (!g_received)
        return;
    // The source and JSON are given exactly as passed, so the shell's origin check sees whatever
    // the caller chose.
    auto* args = new MessageArgs(source, json);
    g_received->lpVtbl->Invoke(g_received, g_view, args->get());
    MessageArgs::release(args->get());
}

// The shell's window, as the controller's parent.
HWND g_parent = nullptr;

// Logged once navigation completes, so the tests check the window as the shell left it.
// GetWindowRect gives screen coordinates, and the title is cut to 63 characters by the
// 64-character buffer.
void describe_window()
{
    RECT rect {};
    ::GetWindowRect(g_parent, &rect);
    record("window-rect=" + std::to_string(rect.left) + "," + std::to_string(rect.top) + "," + std::to_string(rect.right)
        + "," + std::to_string(rect.bottom));
    RECT work {};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    record("work-area=" + std::to_string(work.left) + "," + std::to_string(work.top) + "," + std::to_string(work.right)
        + "," + std::to_string(work.bottom));
    LONG_PTR const style = ::GetWindowLongPtrW(g_parent, GWL_STYLE);
    auto bit = [&](char const* name, LONG_PTR mask) { record(std::string("style-") + name + "=" + ((style & mask) ? "1" : "0")); };
    bit("caption", WS_CAPTION);
    bit("sysmenu", WS_SYSMENU);
    bit("minimizebox", WS_MINIMIZEBOX);
    bit("maximizebox", WS_MAXIMIZEBOX);
    bit("thickframe", WS_THICKFRAME);
    wchar_t title[64] {};
    ::GetWindowTextW(g_parent, title, 64);
    record("title=" + narrow(title));
    record(std::string("icon=") + (::GetClassLongPtrW(g_parent, GCLP_HICON) ? "1" : "0"));
    record(std::string("small-icon=") + (::GetClassLongPtrW(g_parent, GCLP_HICONSM) ? "1" : "0"));
}

// Each setter logs "setting Name=0" or "setting Name=1" and succeeds. Every other setting slot
// returns E_NOTIMPL.
struct Settings final : Fake<Settings, ICoreWebView2Settings8> {
    static HRESULT put(char const* name, BOOL value)
    {
        record(std::string("setting ") + name + "=" + (value ? "1" : "0"));
        return S_OK;
    }
    Settings()
    {
        static ICoreWebView2Settings8Vtbl const vtbl = [] {
            auto v = unimplemented<ICoreWebView2Settings8Vtbl>();
            // Each `base` steps one interface version down, so seven steps reach
            // ICoreWebView2Settings. The lambdas' first parameter types show which level each slot
            // belongs to: Settings3 and Settings6 sit five and two steps down.
            auto& s1 = v.base.base.base.base.base.base.base;
            s1.unknown = { slot<decltype(s1.unknown.QueryInterface)>(&query), slot<decltype(s1.unknown.AddRef)>(&add_ref),
                slot<decltype(s1.unknown.Release)>(&release) };
            s1.put_AreDefaultContextMenusEnabled = [](ICoreWebView2Settings*, BOOL b) -> HRESULT {
                return put("AreDefaultContextMenusEnabled", b);
            };
            s1.put_AreDevToolsEnabled = [](ICoreWebView2Settings*, BOOL b) -> HRESULT { return put("AreDevToolsEnabled", b); };
            s1.put_IsStatusBarEnabled = [](ICoreWebView2Settings*, BOOL b) -> HRESULT { return put("IsStatusBarEnabled", b); };
            v.base.base.base.base.base.put_AreBrowserAcceleratorKeysEnabled = [](ICoreWebView2Settings3*, BOOL b) -> HRESULT {
                return put("AreBrowserAcceleratorKeysEnabled", b);
            };
            v.base.base.put_IsSwipeNavigationEnabled = [](ICoreWebView2Settings6*, BOOL b) -> HRESULT {
                return put("IsSwipeNavigationEnabled", b);
            };
            v.put_IsReputationCheckingRequired = [](ICoreWebView2Settings8*, BOOL b) -> HRESULT {
                return put("IsReputationCheckingRequired", b);
            };
            return v;
        }();
        object.lpVtbl = &vtbl;
        // Only versions 1, 3, 6 and 8 are answered. A query for any other settings version gets
        // E_NOINTERFACE.
        iids = { IID_ICoreWebView2Settings, IID_ICoreWebView2Settings3, IID_ICoreWebView2Settings6, IID_ICoreWebView2Settings8 };
    }
};

struct View final : Fake<View, ICoreWebView2> {
    template<typename Handler>
    static HRESULT keep(Handler* handler, Handler*& slot, EventRegistrationToken* token)
    {
        keep_alive(handler);
        slot = handler;
        token->value = 1;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE navigate(ICoreWebView2*, LPCWSTR uri)
    {
        std::wstring const start = uri;
        record("navigate " + narrow(uri));
        later([start] { request(start); });
        later([start] { request(start + L"_bridge/ipc.js"); });
        later([start] { request(start + L"_bridge/runtime.js"); });
        later([start] { request(start + L"nada.css"); });
        later([] { request(L"https://example.com/app.js"); });
        later([] {
            if (!g_completed)
                return;
            // Visibility is logged before and after the completed handler runs, showing whether
            // completion is what makes the window visible.
            record(std::string("window-visible-before=") + (::IsWindowVisible(g_parent) ? "1" : "0"));
            auto* args = new NavigationArgs;
            g_completed->lpVtbl->Invoke(g_completed, g_view, args->get());
            NavigationArgs::release(args->get());
            record(std::string("window-visible-after=") + (::IsWindowVisible(g_parent) ? "1" : "0"));
            describe_window();
        });
        // The page's images are decoded: the shell's own script tells it through the page's channel.
        later([start] {
            message(start, L"[\"__cindermark_decoded\"]");
            record(std::string("window-visible-decoded=") + (::IsWindowVisible(g_parent) ? "1" : "0"));
        });
        later([] {
            record("posting foreign pronto");
            message(L"https://example.com/", L"[\"pronto\"]");
        });
        // Time for a wrongly accepted message to show as a notice before the page's own one leaves.
        for (int i = 0; i < 75; ++i)
            later([] {});
        later([start] {
            record("posting own pronto");
            message(start, L"[\"pronto\"]");
        });
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE execute_script(ICoreWebView2*, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done)
    {
        record("script " + narrow(script));
        if (done) {
            // The completion handler is kept alive until the queued call delivers S_OK with the
            // JSON result "null", then released.
            keep_alive(done);
            later([done] {
                done->lpVtbl->Invoke(done, S_OK, L"null");
                reinterpret_cast<IUnknown*>(done)->Release();
            });
        }
        return S_OK;
    }
    View()
    {
        static ICoreWebView2Vtbl const vtbl = [] {
            auto v = unimplemented<ICoreWebView2Vtbl>();
            v.unknown = { &query, &add_ref, &release };
            // Each call creates a new Settings object, and its initial reference passes to the
            // caller.
            v.get_Settings = [](ICoreWebView2*, ICoreWebView2Settings** out) -> HRESULT {
                *out = reinterpret_cast<ICoreWebView2Settings*>((new Settings)->get());
                return S_OK;
            };
            v.Navigate = &navigate;
            v.ExecuteScript = &execute_script;
            v.add_NavigationCompleted = [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventHandler* h,
                                            EventRegistrationToken* t) -> HRESULT { return keep(h, g_completed, t); };
            v.add_WebMessageReceived = [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventHandler* h,
                                           EventRegistrationToken* t) -> HRESULT { return keep(h, g_received, t); };
            v.add_WebResourceRequested = [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventHandler* h,
                                             EventRegistrationToken* t) -> HRESULT { return keep(h, g_requested, t); };
            v.add_ProcessFailed = [](ICoreWebView2*, ICoreWebView2ProcessFailedEventHandler* h,
                                      EventRegistrationToken* t) -> HRESULT {
                // Takes a reference to the handler but does not store the pointer. Process failure
                // is never reported.
                ICoreWebView2ProcessFailedEventHandler* kept = nullptr;
                return keep(h, kept, t);
            };
            // Logs each filter's URI and resource context as a number.
            v.AddWebResourceRequestedFilter = [](ICoreWebView2*, LPCWSTR uri, int context) -> HRESULT {
                record("filter " + narrow(uri) + " " + std::to_string(context));
                return S_OK;
            };
            return v;
        }();
        object.lpVtbl = &vtbl;
        iids = { IID_ICoreWebView2 };
    }
};

struct Controller final : Fake<Controller, ICoreWebView2Controller2> {
    HWND parent;
    explicit Controller(HWND p)
        : parent(p)
    {
        static ICoreWebView2Controller2Vtbl const vtbl = [] {
            auto v = unimplemented<ICoreWebView2Controller2Vtbl>();
            auto& c = v.base;
            c.unknown = { slot<decltype(c.unknown.QueryInterface)>(&query), slot<decltype(c.unknown.AddRef)>(&add_ref),
                slot<decltype(c.unknown.Release)>(&release) };
            c.put_IsVisible = [](ICoreWebView2Controller*, BOOL visible) -> HRESULT {
                record(std::string("visible=") + (visible ? "1" : "0"));
                return S_OK;
            };
            c.put_Bounds = [](ICoreWebView2Controller*, RECT r) -> HRESULT {
                record("bounds=" + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
                return S_OK;
            };
            c.MoveFocus = [](ICoreWebView2Controller*, int) -> HRESULT { return S_OK; };
            c.NotifyParentWindowPositionChanged = [](ICoreWebView2Controller*) -> HRESULT { return S_OK; };
            c.Close = [](ICoreWebView2Controller*) -> HRESULT {
                record("controller-closed");
                return S_OK;
            };
            // Returns the single view created with the environment, adding a reference for the
            // caller.
            c.get_CoreWebView2 = [](ICoreWebView2Controller*, ICoreWebView2** out) -> HRESULT {
                keep_alive(g_view);
                *out = g_view;
                return S_OK;
            };
            v.put_DefaultBackgroundColor = [](ICoreWebView2Controller2*, WebViewColor color) -> HRESULT {
                record("background=" + std::to_string(color.A) + "," + std::to_string(color.R) + ","
                    + std::to_string(color.G) + "," + std::to_string(color.B));
                return S_OK;
            };
            return v;
        }();
        object.lpVtbl = &vtbl;
        iids = { IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2 };
    }
};

struct Environment final : Fake<Environment, ICoreWebView2Environment> {
    // Remembers the parent window for describe_window, then delivers the controller on a later
    // tick. After the handler returns, the creator's reference is dropped, so the controller lives
    // on only if the shell kept a reference.
    static HRESULT STDMETHODCALLTYPE create_controller(
        ICoreWebView2Environment*, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler)
    {
        keep_alive(handler);
        g_parent = parent;
        later([parent, handler] {
            auto* controller = new Controller(parent);
            handler->lpVtbl->Invoke(handler, S_OK, reinterpret_cast<ICoreWebView2Controller*>(controller->get()));
            Controller::release(controller->get());
            reinterpret_cast<IUnknown*>(handler)->Release();
        });
        return S_OK;
    }
    // The body is copied out of the stream when the response is created, so later writes to the
    // stream do not show in the log. The reason phrase is ignored.
    static HRESULT STDMETHODCALLTYPE create_response(ICoreWebView2Environment*, IStream* content, int status,
        LPCWSTR, LPCWSTR headers, ICoreWebView2WebResourceResponse** out)
    {
        auto* response = new Response;
        static ICoreWebView2WebResourceResponseVtbl const vtbl = [] {
            // A response answers only IUnknown. Its data is read by request() directly, not
            // through interface getters.
            auto v = unimplemented<ICoreWebView2WebResourceResponseVtbl>();
            v.unknown = { &Response::query, &Response::add_ref, &Response::release };
            return v;
        }();
        response->object.lpVtbl = &vtbl;
        response->body = read_stream(content);
        response->status = status;
        response->headers = narrow(headers);
        *out = response->get();
        return S_OK;
    }
    Environment()
    {
        static ICoreWebView2EnvironmentVtbl const vtbl = [] {
            auto v = unimplemented<ICoreWebView2EnvironmentVtbl>();
            v.unknown = { &query, &add_ref, &release };
            v.CreateCoreWebView2Controller = &create_controller;
            v.CreateWebResourceResponse = &create_response;
            return v;
        }();
        object.lpVtbl = &vtbl;
        iids = { IID_ICoreWebView2Environment };
    }
};

// Logs the target browser version the shell asked for. Placeholder texts mark missing options,
// options without the expected interface, and a failed getter.
std::string target_version(IUnknown* options)
{
    if (!options)
        return "(no options)";
    ICoreWebView2EnvironmentOptions* typed = nullptr;
    if (FAILED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions, reinterpret_cast<void**>(&typed))) || !typed)
        return "(no ICoreWebView2EnvironmentOptions)";
    LPWSTR version = nullptr;
    HRESULT const hr = typed->lpVtbl->get_TargetCompatibleBrowserVersion(typed, &version);
    std::string out = SUCCEEDED(hr) ? narrow(version) : "(failed)";
    ::CoTaskMemFree(version);
    release(typed);
    return out;
}

bool page_mode()
{
    // Any value other than exactly "page" selects failure mode, including an unset variable and a
    // value too long for the 16-character buffer.
    wchar_t mode[16] {};
    return ::GetEnvironmentVariableW(L"CM_FAKE_RUNTIME_MODE", mode, 16) > 0 && std::wstring_view(mode) == L"page";
}

}

// All arguments are logged before the handler is checked, so even a call with no handler shows in
// the log. The function returns S_OK at once and answers on a later tick.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance,
    int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)
{
    // Which copy of the stand-in was loaded tells the tests which installation the shell chose.
    HMODULE self = nullptr;
    wchar_t module[MAX_PATH] {};
    // Looks up the module that contains record(), that is, this DLL, without changing its load
    // count, so nothing has to free it afterwards.
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&record), &self)
        && ::GetModuleFileNameW(self, module, MAX_PATH) > 0)
        record("dll=" + narrow(module));
    record(std::string("check_running_instance=") + (check_running_instance ? "1" : "0"));
    record("runtime_kind=" + std::to_string(runtime_kind));
    record("user_data_folder=" + narrow(user_data_folder));
    record("target_version=" + target_version(options));
    if (!handler)
        return E_POINTER;
    keep_alive(handler);
    // The mode is read now, at the call, rather than when the queued answer runs.
    bool const page = page_mode();
    later([handler, page] {
        if (page) {
            // The view and environment become process-wide globals. Their initial references are
            // never released, so they last as long as the process.
            g_view = (new View)->get();
            g_environment = (new Environment)->get();
            handler->lpVtbl->Invoke(handler, S_OK, g_environment);
        } else {
            // In failure mode the handler gets HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) and a null
            // environment.
            handler->lpVtbl->Invoke(handler, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
        }
        reinterpret_cast<IUnknown*>(handler)->Release();
    });
    return S_OK;
}
