/*
 * Implements the window engine's shared half. dispatch copies the handlers for a name under the
 * lock and runs each on a detached thread that holds a shared_ptr to the engine. emit pushes into
 * the EventQueue and wakes the window thread only when the queue was empty; drain then turns each
 * event into a delivery script. quit reaches close_window once at most, and stop_events and finish
 * close the queue. A process-wide flag managed by RunGuard admits one running shell.
 * keep_until_exit parks engines in a list that is never freed.
 */
#include "shell/engine_base.h"

#include "core/log.h"

#include <exception>
#include <thread>
#include <utility>

namespace cm::shell {

namespace {

// Set by RunGuard::take and cleared only by the guard that set it.
std::atomic<bool> g_running { false };

// Runs `work` on a detached thread that keeps `owner` alive. Throws what std::thread throws when no
// thread can start; `work` itself throwing is logged as `what` failing.
template<typename Work>
void detach(std::shared_ptr<EngineBase> owner, std::string what, Work work)
{
    // The lambda owns its own shared_ptr, so the engine stays alive while work runs, whatever the
    // caller drops.
    std::thread([owner = std::move(owner), what = std::move(what), work = std::move(work)]() mutable {
        try {
            work(*owner);
        } catch (std::exception const& error) {
            logf("%s failed: %s", what, error.what());
        }
    }).detach();
}

}

EngineBase::EngineBase(Assets page, std::string ipc_js, std::string_view language)
    : m_page(std::move(page))
    , m_ipc_js(std::move(ipc_js))
    , m_runtime_js(runtime_script(language))
{
}

void EngineBase::on(std::string_view name, Handler handler)
{
    std::lock_guard lock(m_handlers_mutex);
    m_handlers[std::string(name)].push_back(std::move(handler));
}

void EngineBase::emit(std::string_view name, std::vector<std::string> values)
{
    // One wake-up per batch: the window thread takes the whole queue in order, so events from one
    // thread reach the page in the order they were emitted.
    if (m_queue.push({ std::string(name), std::move(values) }) == EventQueue::Wake::Yes)
        wake_for_events();
}

void EngineBase::quit()
{
    // A closed queue means the window is gone. The exchange lets only the first caller through to
    // close_window.
    if (m_queue.is_closed() || m_quit_requested.exchange(true))
        return;
    close_window();
}

void EngineBase::dispatch(std::string name, std::vector<std::string> values)
{
    std::vector<Handler> handlers;
    {
        // Handlers are copied under the lock so that none runs while it is held; a handler added
        // during this call misses this message.
        std::lock_guard lock(m_handlers_mutex);
        auto it = m_handlers.find(name);
        if (it != m_handlers.end())
            handlers = it->second;
    }
    for (auto& handler : handlers) {
        try {
            // Each handler gets its own copy of values. If one thread cannot start, that is logged
            // and the remaining handlers still run.
            detach(shared_from_this(), "handler of event " + name,
                [handler = std::move(handler), values](App&) { handler(values); });
        } catch (std::exception const& error) {
            logf("cannot start the handler of event %s: %s", name, error.what());
        }
    }
}

void EngineBase::drain()
{
    // take empties the queue under its lock, so these scripts run without blocking emitting
    // threads.
    for (auto const& event : m_queue.take())
        run_script(delivery_script(event.name, event.values), event.name);
}

Response EngineBase::answer(std::string_view path) const { return serve(m_page, m_ipc_js, m_runtime_js, path); }

Status EngineBase::start(std::function<void(App&)> hook)
{
    // An empty hook is not an error; nothing is started.
    if (!hook)
        return {};
    try {
        detach(shared_from_this(), "start hook", std::move(hook));
    } catch (std::exception const& error) {
        return fail(errorf("cannot start the start hook: %s", error.what()));
    }
    return {};
}

void EngineBase::stop_events() { m_queue.close(); }

void EngineBase::finish()
{
    m_queue.close();
    // After this, answer finds no page assets; only the bridge scripts remain served.
    m_page.clear();
}

Status check_window_size(WindowSettings const& settings)
{
    // Zero or negative in either dimension fails.
    if (settings.width <= 0 || settings.height <= 0)
        return fail(errorf("window size %dx%d is not positive", settings.width, settings.height));
    return {};
}

Expected<RunGuard> RunGuard::take()
{
    bool expected = false;
    // Of concurrent callers, only the one that sees false and stores true gets a guard.
    if (!g_running.compare_exchange_strong(expected, true))
        return fail("the window shell is already running");
    return RunGuard();
}

RunGuard::RunGuard(RunGuard&& other) noexcept
    : m_held(std::exchange(other.m_held, false))
{
}

RunGuard::~RunGuard()
{
    if (m_held)
        g_running = false;
}

void keep_until_exit(std::shared_ptr<EngineBase> engine)
{
    static std::mutex mutex;
    // Allocated with new and never deleted, so the kept engines are not destroyed even during
    // static destruction.
    static auto* const kept = new std::vector<std::shared_ptr<EngineBase>>;
    std::lock_guard lock(mutex);
    kept->push_back(std::move(engine));
}

}
