// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for the Wine test of how the
// launcher finds and loads the runtime. It exports the environment-creation entry point, writes what
// it was given (one "name=value" line each) to the file that CM_FAKE_RUNTIME_LOG names, and answers
// like a runtime that cannot start its browser: the completion handler gets an error and no
// environment.

#include "shell/windows/webview2_abi.h"

#include <cstdio>
#include <string>

#include <windows.h>

namespace {

using namespace cm::shell::webview2;

constexpr HRESULT k_answer = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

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

}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance,
    int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)
{
    wchar_t log_path[MAX_PATH] {};
    if (::GetEnvironmentVariableW(L"CM_FAKE_RUNTIME_LOG", log_path, MAX_PATH) > 0) {
        if (FILE* log = _wfopen(log_path, L"wb")) {
            std::fprintf(log, "check_running_instance=%d\nruntime_kind=%d\nuser_data_folder=%s\ntarget_version=%s\n",
                check_running_instance ? 1 : 0, runtime_kind, narrow(user_data_folder).c_str(),
                target_version(options).c_str());
            std::fclose(log);
        }
    }
    if (!handler)
        return E_POINTER;
    handler->lpVtbl->Invoke(handler, k_answer, nullptr);
    return S_OK;
}
