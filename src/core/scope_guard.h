#pragma once

#include <utility>

// Clean-up on every way out of a scope, written once where the resource is taken instead of on each
// failure path.
namespace cm {

// Calls its function when the scope ends, however it ends.
template<typename F>
class ScopeGuard {
public:
    explicit ScopeGuard(F f)
        : m_f(std::move(f))
    {
    }
    ~ScopeGuard() { m_f(); }
    ScopeGuard(ScopeGuard const&) = delete;
    ScopeGuard& operator=(ScopeGuard const&) = delete;

private:
    F m_f;
};

// Calls its function when the scope ends unless disarmed first: the clean-up of a step that is undone
// on failure and kept on success.
template<typename F>
class ArmedScopeGuard {
public:
    explicit ArmedScopeGuard(F f)
        : m_f(std::move(f))
    {
    }
    ~ArmedScopeGuard()
    {
        if (m_armed)
            m_f();
    }
    ArmedScopeGuard(ArmedScopeGuard const&) = delete;
    ArmedScopeGuard& operator=(ArmedScopeGuard const&) = delete;

    void disarm() { m_armed = false; }
    bool is_armed() const { return m_armed; }

private:
    F m_f;
    bool m_armed = true;
};

}
