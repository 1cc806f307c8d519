/*
 * Tests EngineBase, the shared core of the window shell, through RecordingEngine, an engine with
 * no window. It counts wake-ups and closes and stores the scripts it is asked to run, so each test
 * can act as the window thread by calling drain, answer or finish itself. Events sent to the page
 * queue up and need one wake-up per batch. Page events and the start hook run on threads of their
 * own, and a throw in one of them does not stop the others. Other tests cover quit running at most
 * once, asset serving that ends at finish, the single-run RunGuard, and the window-size check.
 */
#include "shell/engine_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using namespace cm::shell;
using namespace std::chrono_literals;

// An engine without a window: it counts wake-ups and closes, and keeps the scripts it was asked to run
// in the page, so a test can play the window thread by calling `drain` itself.
class RecordingEngine final : public EngineBase {
public:
    // The constructor is private, so std::make_shared cannot reach it and the pointer is built
    // with new. Tests use shared ownership because EngineBase may keep references to the engine
    // for its own threads.
    static std::shared_ptr<RecordingEngine> make(Assets page = {}, std::string_view language = "")
    {
        return std::shared_ptr<RecordingEngine>(new RecordingEngine(std::move(page), language));
    }

    using EngineBase::answer;
    using EngineBase::drain;
    using EngineBase::finish;
    using EngineBase::start;
    using EngineBase::stop_events;

    struct Script {
        std::string text;
        std::string event;
    };

    std::atomic<int> wakes { 0 };
    std::atomic<int> closes { 0 };
    // Filled only by run_script, which the base calls from drain. In these tests drain runs on the
    // test thread, so the vector needs no lock.
    std::vector<Script> scripts;

private:
    // "// ipc" is the bridge script the base serves at /_bridge/ipc.js. The answer test expects
    // exactly this text there.
    RecordingEngine(Assets page, std::string_view language)
        : EngineBase(std::move(page), "// ipc", language)
    {
    }

    void wake_for_events() override { ++wakes; }
    void close_window() override { ++closes; }
    void run_script(std::string const& script, std::string_view event) override
    {
        scripts.push_back({ script, std::string(event) });
    }
};

// Collects calls from other threads; `wait_for` returns once `count` have arrived or a generous
// deadline has passed.
class Calls {
public:
    struct Call {
        std::string what;
        std::vector<std::string> values;
        std::thread::id thread;
    };

    // Records the calling thread's id. Tests use it to check that handlers and hooks did not run
    // on the thread that dispatched them.
    void add(std::string what, std::vector<std::string> values = {})
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({ std::move(what), std::move(values), std::this_thread::get_id() });
        m_changed.notify_all();
    }

    std::vector<Call> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // On the 30 s deadline this returns whatever has arrived so far. Callers check the size
        // instead of assuming count was reached.
        m_changed.wait_for(lock, 30s, [&] { return m_calls.size() >= count; });
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

TEST(ShellEngineBase, EventsReachThePageInOrderWithOneWakeUpPerBatch)
{
    auto engine = RecordingEngine::make();
    engine->emit("progresso", { "1" });
    engine->emit("progresso", { "2" });
    engine->emit("pronto", {});
    // Only the first emit into the empty queue asks for a wake-up. The next two join the same
    // pending batch, so three emits give one wake.
    EXPECT_EQ(engine->wakes, 1);

    engine->drain();
    ASSERT_EQ(engine->scripts.size(), 3u);
    EXPECT_EQ(engine->scripts[0].text, delivery_script("progresso", { "1" }));
    EXPECT_EQ(engine->scripts[0].event, "progresso");
    EXPECT_EQ(engine->scripts[1].text, delivery_script("progresso", { "2" }));
    EXPECT_EQ(engine->scripts[2].text, delivery_script("pronto", {}));

    // The drained queue wakes the window thread again for the next event.
    engine->emit("erro", { "\"x\"" });
    // drain emptied the queue, so this emit is the first of a new batch and wakes again, making
    // two in total.
    EXPECT_EQ(engine->wakes, 2);

    // Once the window is gone, what was queued and what comes later never reaches a page.
    engine->stop_events();
    engine->emit("late", {});
    engine->drain();
    // After stop_events, neither the earlier "erro" nor the later "late" causes a wake or a
    // script.
    EXPECT_EQ(engine->wakes, 2);
    EXPECT_EQ(engine->scripts.size(), 3u);
}

TEST(ShellEngineBase, EveryHandlerOfAnEventRunsOnAThreadOfItsOwn)
{
    auto engine = RecordingEngine::make();
    Calls calls;
    // Each handler of "jogar" waits for the other one to have started: on one shared thread, or on the
    // caller's, they could never meet.
    Calls met;
    // Each handler logs itself and then waits for two calls. It is added to met only if the other
    // handler started while it was still waiting. If the two ran one after the other, the first
    // would time out seeing one call, and met would never reach two.
    auto meeting = [&](std::string name) {
        return [&, name](std::vector<std::string> const& values) {
            calls.add(name, values);
            if (calls.wait_for(2).size() >= 2)
                met.add(name);
        };
    };
    engine->on("jogar", meeting("first"));
    engine->on("jogar", meeting("second"));
    engine->on("fechar", [&](std::vector<std::string> const& values) { calls.add("fechar", values); });

    engine->dispatch("jogar", { "1", "\"a\"" });
    // No handler is subscribed to "unknown", so this adds nothing to calls. The size check of 2
    // below would catch a stray delivery. The "fechar" handler is never dispatched either.
    engine->dispatch("unknown", { "2" });

    ASSERT_EQ(met.wait_for(2).size(), 2u);
    auto got = calls.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    std::set<std::string> names;
    for (auto const& call : got) {
        SCOPED_TRACE(call.what);
        names.insert(call.what);
        EXPECT_EQ(call.values, (std::vector<std::string> { "1", "\"a\"" }));
        EXPECT_NE(call.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(names, (std::set<std::string> { "first", "second" }));
}

TEST(ShellEngineBase, AThrowingHandlerOrHookLeavesTheOthersRunning)
{
    auto engine = RecordingEngine::make();
    Calls calls;
    engine->on("x", [](std::vector<std::string> const&) { throw std::runtime_error("handler broke"); });
    engine->on("x", [&](std::vector<std::string> const&) { calls.add("handler"); });
    engine->dispatch("x", {});
    // start still reports success even though the hook throws. The throw stays on the hook's own
    // thread.
    ASSERT_TRUE(engine->start([](App&) { throw std::runtime_error("hook broke"); }));
    ASSERT_EQ(calls.wait_for(1).size(), 1u);

    // The engine still takes subscriptions and delivers to them.
    engine->on("y", [&](std::vector<std::string> const&) { calls.add("after"); });
    engine->dispatch("y", {});
    EXPECT_EQ(calls.wait_for(2).back().what, "after");
}

TEST(ShellEngineBase, StartHookGetsTheApplicationOnAThreadOfItsOwn)
{
    auto engine = RecordingEngine::make();
    Calls calls;
    App* seen = nullptr;
    ASSERT_TRUE(engine->start([&](App& app) {
        seen = &app;
        // The hook may use the application at once: this quit must reach the window.
        app.quit();
        calls.add("hook");
    }));
    auto got = calls.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
    // The engine itself is the App handed to the hook.
    EXPECT_EQ(seen, static_cast<App*>(engine.get()));
    EXPECT_EQ(engine->closes, 1);

    // No hook is no thread and no error.
    EXPECT_TRUE(engine->start({}));
}

TEST(ShellEngineBase, QuitClosesTheWindowOnceAndNotAfterItIsGone)
{
    auto engine = RecordingEngine::make();
    std::vector<std::thread> quitters;
    // Eight threads race to quit, and close_window must run exactly once.
    for (int i = 0; i < 8; ++i)
        quitters.emplace_back([&] { engine->quit(); });
    for (auto& quitter : quitters)
        quitter.join();
    EXPECT_EQ(engine->closes, 1);

    auto gone = RecordingEngine::make();
    // Once events are stopped, the window counts as gone, so quit does not close anything.
    gone->stop_events();
    gone->quit();
    EXPECT_EQ(gone->closes, 0);
}

TEST(ShellEngineBase, AnswersThePageAndItsBridgeUntilFinished)
{
    // The "es" language appears in the answer for /_bridge/runtime.js via runtime_script.
    auto engine = RecordingEngine::make({ { "index.html", "<head></head>" }, { "app.js", "go()" } }, "es");
    struct Row {
        char const* path;
        int status;
        std::string body;
    };
    Row const rows[] = {
        { "/", 200, inject_bridge("<head></head>") },
        { "/app.js", 200, "go()" },
        { "/_bridge/ipc.js", 200, "// ipc" },
        { "/_bridge/runtime.js", 200, runtime_script("es") },
        { "/missing.js", 404, "404 page not found\n" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        Response const response = engine->answer(row.path);
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.body, row.body);
    }

    engine->emit("pending", {});
    // finish stops both serving and event delivery. After it, known assets answer 404 and the
    // queued "pending" is never run.
    engine->finish();
    EXPECT_EQ(engine->answer("/app.js").status, 404);
    engine->drain();
    EXPECT_TRUE(engine->scripts.empty());
}

TEST(ShellEngineBase, OneRunAtATime)
{
    {
        // take returns an expected-like value. A second take fails while the first guard is alive.
        auto first = RunGuard::take();
        ASSERT_TRUE(first);
        auto second = RunGuard::take();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text(), "the window shell is already running");

        // A moved guard is released once, by its last holder.
        RunGuard moved = std::move(*first);
        EXPECT_FALSE(RunGuard::take());
    }
    auto again = RunGuard::take();
    EXPECT_TRUE(again);
}

TEST(ShellEngineBase, WindowSizeMustBePositive)
{
    struct Row {
        int width;
        int height;
        bool ok;
    };
    Row const rows[] = { { 800, 600, true }, { 1, 1, true }, { 0, 600, false }, { 800, 0, false }, { -1, 600, false } };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        WindowSettings settings;
        settings.width = row.width;
        settings.height = row.height;
        auto checked = check_window_size(settings);
        EXPECT_EQ(checked.has_value(), row.ok);
        if (!row.ok) {
            // For example, 0 x 600 gives "window size 0x600 is not positive". Both sizes are named
            // even when only one of them is bad.
            EXPECT_EQ(checked.error().text(), "window size " + std::to_string(row.width) + "x" + std::to_string(row.height) + " is not positive");
        }
    }
}

}
