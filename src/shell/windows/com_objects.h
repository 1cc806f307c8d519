#pragma once

// The COM side of the window shell: the apartment of the window's thread and our own COM objects,
// which share one IUnknown half (reference counting and interface queries).

#include "shell/windows/webview2_abi.h"

#include <atomic>
#include <type_traits>

#include <objbase.h>

namespace cm::shell::webview2 {

// The IUnknown half of one of our COM objects that implements `Interface`. `Derived` passes its
// vtable, whose IUnknown slots are `s_unknown`, and answers `implements(iid)` for every interface but
// IUnknown. The object starts with one reference, owned by its creator, and deletes itself at the
// last Release.
template<typename Derived, typename Interface>
class ComObject {
public:
    using Vtbl = std::remove_const_t<std::remove_pointer_t<decltype(Interface::lpVtbl)>>;

    // What the runtime sees: this object as the interface.
    Interface* as_interface() { return reinterpret_cast<Interface*>(this); }

protected:
    explicit ComObject(Vtbl const* vtbl)
        : m_vtbl(vtbl)
    {
    }

    static Derived* self(Interface* object) { return static_cast<Derived*>(reinterpret_cast<ComObject*>(object)); }

    static HRESULT STDMETHODCALLTYPE query_interface(Interface* object, REFIID iid, void** out)
    {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || self(object)->implements(iid)) {
            add_ref(object);
            *out = object;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    static ULONG STDMETHODCALLTYPE add_ref(Interface* object) { return ++self(object)->m_references; }

    static ULONG STDMETHODCALLTYPE release(Interface* object)
    {
        ULONG const left = --self(object)->m_references;
        if (left == 0)
            delete self(object);
        return left;
    }

    static constexpr UnknownSlots<Interface> s_unknown { &query_interface, &add_ref, &release };

private:
    // The vtable pointer comes first: the runtime sees this object as the interface.
    Vtbl const* m_vtbl;
    std::atomic<ULONG> m_references { 1 };
};

// A single-threaded COM apartment on the calling thread for as long as this object lives.
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(ComApartment const&) = delete;
    ComApartment& operator=(ComApartment const&) = delete;

    HRESULT result() const { return m_result; }

private:
    HRESULT m_result;
};

// The environment options that we hand to the runtime: only the oldest runtime version that the shell
// works with; everything else at the runtime's defaults.
class EnvironmentOptions final : public ComObject<EnvironmentOptions, ICoreWebView2EnvironmentOptions> {
    friend ComObject;

public:
    // A new object with one reference, which the caller owns; nullptr when memory ran out.
    static ICoreWebView2EnvironmentOptions* create();

private:
    EnvironmentOptions();

    static bool implements(IID const& iid) { return IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions); }

    static HRESULT STDMETHODCALLTYPE get_empty(ICoreWebView2EnvironmentOptions*, LPWSTR* value);
    static HRESULT STDMETHODCALLTYPE put_ignored(ICoreWebView2EnvironmentOptions*, LPCWSTR);
    static HRESULT STDMETHODCALLTYPE get_target_version(ICoreWebView2EnvironmentOptions*, LPWSTR* value);
    static HRESULT STDMETHODCALLTYPE get_single_sign_on(ICoreWebView2EnvironmentOptions*, BOOL* value);
    static HRESULT STDMETHODCALLTYPE put_single_sign_on(ICoreWebView2EnvironmentOptions*, BOOL);

    static Vtbl const s_vtbl;
};

}
