/*
 * Implements the COM apartment guard and the environment options object that the WebView2 runtime
 * reads. The options vtable sends every string getter to an empty string except the target
 * version, which reports the shell's minimum runtime. Each setter accepts its value and drops it,
 * and single sign-on always reads as off. Strings are allocated with CoTaskMemAlloc because the
 * runtime frees them.
 */
#include "shell/windows/com_objects.h"

#include "shell/windows/runtime_rules.h"
#include "shell/windows/win_text.h"

#include <new>
#include <string_view>

namespace cm::shell::webview2 {

namespace {

// A copy of `text` that the caller frees with CoTaskMemFree, as COM's string out-parameters want.
wchar_t* task_string(std::wstring_view text)
{
    // The extra element holds the terminator. A failed allocation returns nullptr, which the
    // getters turn into E_OUTOFMEMORY.
    auto* out = static_cast<wchar_t*>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out) {
        text.copy(out, text.size());
        out[text.size()] = L'\0';
    }
    return out;
}

}

ComApartment::ComApartment()
    : m_result(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))
{
}

ComApartment::~ComApartment()
{
    // Only a successful CoInitializeEx, meaning S_OK or S_FALSE, is balanced; a failure such as
    // RPC_E_CHANGED_MODE initialised nothing that needs undoing.
    if (SUCCEEDED(m_result))
        ::CoUninitialize();
}

// The entries must follow the field order of the interface's vtable: IUnknown's three slots, then
// the getter and setter pairs.
constinit EnvironmentOptions::Vtbl const EnvironmentOptions::s_vtbl {
    s_unknown,
    &get_empty,
    &put_ignored,
    &get_empty,
    &put_ignored,
    &get_target_version,
    &put_ignored,
    &get_single_sign_on,
    &put_single_sign_on,
};

EnvironmentOptions::EnvironmentOptions()
    : ComObject(&s_vtbl)
{
}

ICoreWebView2EnvironmentOptions* EnvironmentOptions::create()
{
    auto* self = new (std::nothrow) EnvironmentOptions;
    return self ? self->as_interface() : nullptr;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_empty(ICoreWebView2EnvironmentOptions*, LPWSTR* value)
{
    if (!value)
        return E_POINTER;
    *value = task_string(L"");
    return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_ignored(ICoreWebView2EnvironmentOptions*, LPCWSTR) { return S_OK; }

HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_target_version(ICoreWebView2EnvironmentOptions*, LPWSTR* value)
{
    if (!value)
        return E_POINTER;
    *value = task_string(win::widen_lossy(win::to_string(win::k_minimum_runtime)));
    return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_single_sign_on(ICoreWebView2EnvironmentOptions*, BOOL* value)
{
    if (!value)
        return E_POINTER;
    *value = FALSE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_single_sign_on(ICoreWebView2EnvironmentOptions*, BOOL) { return S_OK; }

}
