#pragma once

// Our own COM objects for the runtime's completion and event handlers: one reference-counted object
// per handler, whose vtable is the handler interface's (IUnknown's three slots and Invoke) and whose
// Invoke calls a C++ function object. The runtime may hold a handler after the call that registered
// it, so each object lives until its last Release.

#include "shell/windows/com_objects.h"
#include "shell/windows/webview2_abi.h"

#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace cm::shell::webview2 {

template<typename Interface, typename InvokePointer>
class HandlerObject;

template<typename Interface, typename... Args>
class HandlerObject<Interface, HRESULT(STDMETHODCALLTYPE*)(Interface*, Args...)>
    : public ComObject<HandlerObject<Interface, HRESULT(STDMETHODCALLTYPE*)(Interface*, Args...)>, Interface> {
    using Base = ComObject<HandlerObject, Interface>;
    friend Base;

public:
    using Vtbl = typename Base::Vtbl;
    using Function = std::function<HRESULT(Args...)>;

    // A new handler with one reference, which the caller owns (and releases once it has passed the
    // handler on); nullptr when memory ran out.
    static Interface* create(IID const& iid, Function function)
    {
        auto* self = new (std::nothrow) HandlerObject(iid, std::move(function));
        return self ? self->as_interface() : nullptr;
    }

private:
    HandlerObject(IID const& iid, Function function)
        : Base(&s_vtbl)
        , m_iid(iid)
        , m_function(std::move(function))
    {
    }

    bool implements(IID const& iid) const { return IsEqualIID(iid, m_iid); }

    static HRESULT STDMETHODCALLTYPE invoke(Interface* object, Args... args)
    {
        // Nothing may unwind into the runtime's frames.
        try {
            return Base::self(object)->m_function(args...);
        } catch (...) {
            return E_FAIL;
        }
    }

    static constexpr Vtbl s_vtbl { Base::s_unknown, &invoke };

    IID m_iid;
    Function m_function;
};

// make_handler<ICoreWebView2...Handler>(iid, [](...) -> HRESULT { ... })
template<typename Interface, typename Function>
Interface* make_handler(IID const& iid, Function function)
{
    using Invoke = decltype(std::declval<std::remove_const_t<std::remove_pointer_t<decltype(Interface::lpVtbl)>>>().Invoke);
    return HandlerObject<Interface, Invoke>::create(iid, std::move(function));
}

// Owns one reference to a COM interface of the declarations above.
template<typename Interface>
class Ref {
public:
    Ref() = default;
    // Takes over a reference that the caller owns.
    static Ref adopt(Interface* p)
    {
        Ref ref;
        ref.m_p = p;
        return ref;
    }
    ~Ref() { release(m_p); }
    Ref(Ref&& other) noexcept
        : m_p(std::exchange(other.m_p, nullptr))
    {
    }
    Ref& operator=(Ref&& other) noexcept
    {
        if (this != &other) {
            release(m_p);
            m_p = std::exchange(other.m_p, nullptr);
        }
        return *this;
    }
    Ref(Ref const&) = delete;
    Ref& operator=(Ref const&) = delete;

    Interface* get() const { return m_p; }
    Interface* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // For out-parameters: releases what is held and hands out the slot.
    Interface** put()
    {
        release(m_p);
        return &m_p;
    }

    // The same object through another of its interfaces, or an empty Ref when it has none.
    template<typename Other>
    Ref<Other> query(IID const& iid) const
    {
        Other* other = nullptr;
        if (m_p && SUCCEEDED(reinterpret_cast<IUnknown*>(m_p)->QueryInterface(iid, reinterpret_cast<void**>(&other))))
            return Ref<Other>::adopt(other);
        return {};
    }

private:
    Interface* m_p = nullptr;
};

// Adds a reference and wraps it, for a pointer that the runtime lends to a callback.
template<typename Interface>
Ref<Interface> retain(Interface* p)
{
    if (p)
        reinterpret_cast<IUnknown*>(p)->AddRef();
    return Ref<Interface>::adopt(p);
}

}
