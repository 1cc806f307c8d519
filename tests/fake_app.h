#pragma once

#include "shell/shell.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cm::test {

// A window shell without a window: records what the back end emits and delivers page events the way
// the real shells do, each handler call on a new thread of its own.
class FakeApp final : public shell::App {
public:
    struct Emitted {
        std::string name;
        std::vector<std::string> values;
    };

    ~FakeApp() override { join(); }

    void on(std::string_view name, shell::Handler handler) override
    {
        std::lock_guard lock(m_mutex);
        m_handlers[std::string(name)].push_back(std::move(handler));
    }

    void emit(std::string_view name, std::vector<std::string> values) override
    {
        std::lock_guard lock(m_mutex);
        m_emitted.push_back({ std::string(name), std::move(values) });
        m_changed.notify_all();
    }

    void quit() override
    {
        std::lock_guard lock(m_mutex);
        m_quit_at = std::chrono::steady_clock::now();
        ++m_quits;
        m_changed.notify_all();
    }

    // Delivers a page event with its data values (each JSON text) to every handler subscribed to it,
    // each on a new thread.
    void deliver(std::string const& name, std::vector<std::string> values = {})
    {
        std::vector<shell::Handler> handlers;
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_handlers.find(name); it != m_handlers.end())
                handlers = it->second;
        }
        for (auto& h : handlers) {
            std::lock_guard lock(m_mutex);
            m_threads.emplace_back([h, values] { h(values); });
        }
    }

    std::vector<std::string> subscriptions() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> names;
        for (auto const& [name, hs] : m_handlers)
            names.insert(names.end(), hs.size(), name);
        return names;
    }

    std::vector<Emitted> emitted() const
    {
        std::lock_guard lock(m_mutex);
        return m_emitted;
    }

    // Waits until `pred(emitted)` holds or the time runs out; returns whether it held.
    template<typename Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return pred(m_emitted); });
    }

    bool wait_for_quit(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_quits > 0; });
    }

    int quits() const
    {
        std::lock_guard lock(m_mutex);
        return m_quits;
    }
    std::chrono::steady_clock::time_point quit_at() const
    {
        std::lock_guard lock(m_mutex);
        return m_quit_at;
    }

    // Joins the handler threads started so far.
    void join()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (auto& t : threads)
            t.join();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::vector<shell::Handler>> m_handlers;
    std::vector<Emitted> m_emitted;
    std::vector<std::thread> m_threads;
    int m_quits = 0;
    std::chrono::steady_clock::time_point m_quit_at;
};

}
