#pragma once

#include <glib-object.h>

#include <utility>

namespace cm::shell::gtk {

// Owns one reference to a GObject and drops it when it goes away.
template<typename T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference that the caller already owns (a "transfer full" return value).
    static Ref adopt(T* object)
    {
        Ref ref;
        ref.m_object = object;
        return ref;
    }
    Ref(Ref&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }
    Ref& operator=(Ref&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    Ref(Ref const&) = delete;
    Ref& operator=(Ref const&) = delete;
    ~Ref() { reset(nullptr); }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

    void reset(T* object)
    {
        if (m_object)
            g_object_unref(m_object);
        m_object = object;
    }

private:
    T* m_object = nullptr;
};

}
