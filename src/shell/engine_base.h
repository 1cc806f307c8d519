#pragma once

// The half of a window shell that every platform shares: the page's event handlers and their threads,
// the queue of events on their way to the page, the start hook, quitting, and the page's origin. A
// platform's engine derives from `EngineBase` and fills in the few things only it can do: wake its
// window thread, run a script in the page and close its window.
//
// Threads: `on`, `emit` and `quit` are safe from any thread. `drain`, `answer` and `finish` belong to
// the window thread, and so do the engine's own calls into its toolkit.

#include "core/error.h"
#include "shell/bridge.h"
#include "shell/event_queue.h"
#include "shell/shell.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cm::shell {

class EngineBase : public App, public std::enable_shared_from_this<EngineBase> {
public:
    void on(std::string_view name, Handler handler) final;
    void emit(std::string_view name, std::vector<std::string> values) final;
    void quit() final;

    // Hands a message of the page (the event's name and its JSON values) to every handler subscribed
    // to `name`, each on a new thread of its own; the engine calls it for every message from its page.
    void dispatch(std::string name, std::vector<std::string> values);

protected:
    // `page` is what the page's origin serves; `ipc_js` is the platform's own bridge script and
    // `language` the player's language for the runtime bridge script.
    EngineBase(Assets page, std::string ipc_js, std::string_view language);

    // Any thread: asks the window thread to call `drain` soon. Called once per batch of events.
    virtual void wake_for_events() = 0;
    // Any thread: asks the window thread to close the window and leave its loop. Called at most once.
    virtual void close_window() = 0;
    // Window thread: runs `script` in the page; a failure is logged as the delivery of `event`'s.
    virtual void run_script(std::string const& script, std::string_view event) = 0;

    // Window thread: hands every queued event to the page, oldest first.
    void drain();

    // Window thread: the page origin's answer for `path` (see `serve`).
    Response answer(std::string_view path) const;

    // Runs `hook` with this application on a thread of its own. Fails only when no thread can start;
    // a hook that throws is logged.
    Status start(std::function<void(App&)> hook);

    // Window thread: the window is gone; later events are dropped.
    void stop_events();

    // Window thread, after the loop: drops what is queued and the page's assets. The engine itself stays
    // valid, and inert, for the back end's tasks that still hold it.
    void finish();

private:
    Assets m_page;
    std::string m_ipc_js;
    std::string m_runtime_js;

    EventQueue m_queue;
    std::atomic<bool> m_quit_requested { false };

    std::mutex m_handlers_mutex;
    std::map<std::string, std::vector<Handler>, std::less<>> m_handlers;
};

// The window shell's size rule, checked before any window exists.
Status check_window_size(WindowSettings const& settings);

// Only one window shell runs at a time in a process. Holding a `RunGuard` is being that one.
class RunGuard {
public:
    static Expected<RunGuard> take();
    RunGuard(RunGuard&& other) noexcept;
    RunGuard& operator=(RunGuard&&) = delete;
    ~RunGuard();

private:
    RunGuard() = default;
    bool m_held = true;
};

// Keeps an engine alive until the process ends: the back end may still hold it in tasks that outlive
// the window (an update that the process's end cuts short).
void keep_until_exit(std::shared_ptr<EngineBase> engine);

}
