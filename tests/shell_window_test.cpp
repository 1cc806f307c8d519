// The real window shell: a GTK window with a WebKitGTK view on a virtual display, driven from outside
// with xdotool, xprop and screenshots, and from inside through the page's own bridge.
#include "shell/shell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cm::shell {
Assets shell_test_page();
Assets shell_test_icons();
}

// Memory that the toolkit's own libraries keep for the life of the process (font caches, the
// accessibility bus, the script engine's atom table). Nothing of ours is matched by these.
extern "C" char const* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace {

using namespace std::chrono_literals;
using cm::shell::App;
using nlohmann::json;

constexpr char k_title[] = "Cindermark Teste";

struct Command {
    int status;
    std::string out;
};

Command sh(std::string const& command)
{
    Command result { -1, {} };
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        result.out.append(buffer, n);
    result.status = pclose(pipe);
    return result;
}

// What the page sent, by event name, with the thread each handler call ran on.
class Mailbox {
public:
    struct Message {
        std::vector<std::string> values;
        std::thread::id thread;
    };

    void put(std::string const& name, std::vector<std::string> values)
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back({ name, { std::move(values), std::this_thread::get_id() } });
        m_changed.notify_all();
    }

    // Takes the oldest message of `name`, waiting up to `timeout` for one.
    std::optional<Message> take(std::string const& name, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Message> found;
        m_changed.wait_for(lock, timeout, [&] {
            for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
                if (it->first == name) {
                    found = std::move(it->second);
                    m_messages.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<std::string, Message>> m_messages;
};

class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_home = std::filesystem::temp_directory_path() / ("shell_window_test." + std::to_string(getpid()));
        std::filesystem::remove_all(m_home);
        setenv("XDG_DATA_HOME", (m_home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_home / "cache").c_str(), 1);
        // No accessibility bus on the virtual display.
        setenv("NO_AT_BRIDGE", "1", 1);
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with-xvfb.sh";
    }

    void TearDown() override { std::filesystem::remove_all(m_home); }

    cm::shell::WindowSettings settings()
    {
        cm::shell::WindowSettings s;
        s.title = k_title;
        s.width = 760;
        s.height = 580;
        s.resizable = false;
        s.background = { 14, 11, 9, 255 };
        s.assets = cm::shell::shell_test_page();
        s.language = "es";
        for (auto const& [name, png] : cm::shell::shell_test_icons())
            s.icons.push_back(png);
        // A broken icon is left out with a log line; the others still apply.
        s.icons.push_back("not a PNG");
        return s;
    }

    // Runs the shell with the test page on this thread. Once the page has painted and reported
    // "pronto", `drive` runs on a thread of its own; the window is asked to quit when it returns.
    void run_page(std::function<void(App&, json const& page)> drive)
    {
        auto s = settings();
        std::thread driver;
        s.on_start = [&](App& app) {
            for (char const* name : { "pronto", "eco", "recebidos", "depois", "duas", "som" })
                app.on(name, [this, name](std::vector<std::string> const& values) { m_mail.put(name, values); });
            driver = std::thread([&] {
                auto ready = m_mail.take("pronto", 30s);
                EXPECT_TRUE(ready) << "the page never reported";
                if (ready && ready->values.size() == 2) {
                    json page = json::parse(ready->values[0]);
                    page["buscas"] = json::parse(ready->values[1]);
                    drive(app, page);
                }
                app.quit();
            });
        };
        m_main = std::this_thread::get_id();
        auto status = cm::shell::run(std::move(s));
        EXPECT_TRUE(status) << (status ? "" : status.error().text());
        if (driver.joinable())
            driver.join();
    }

    static std::string window_id()
    {
        auto found = sh(std::string("xdotool search --onlyvisible --name '^") + k_title + "$'");
        return found.out.substr(0, found.out.find('\n'));
    }

    std::filesystem::path m_home;
    Mailbox m_mail;
    std::thread::id m_main;
};

TEST_F(ShellWindow, ShowsOneFixedSizeWindowWithTitleIconAndBackground)
{
    run_page([&](App&, json const&) {
        std::string id = window_id();
        ASSERT_FALSE(id.empty()) << "no visible window titled " << k_title;

        auto geometry = sh("xwininfo -id " + id).out;
        EXPECT_NE(geometry.find("Width: 760\n"), std::string::npos) << geometry;
        EXPECT_NE(geometry.find("Height: 580\n"), std::string::npos) << geometry;
        // Centred on the 1280 x 1024 screen.
        EXPECT_NE(geometry.find("Absolute upper-left X:  260\n"), std::string::npos) << geometry;
        EXPECT_NE(geometry.find("Absolute upper-left Y:  222\n"), std::string::npos) << geometry;

        // A fixed size is a minimum equal to the maximum in the window manager's hints.
        auto hints = sh("xprop -id " + id + " WM_NORMAL_HINTS").out;
        EXPECT_NE(hints.find("program specified minimum size: 760 by 580"), std::string::npos) << hints;
        EXPECT_NE(hints.find("program specified maximum size: 760 by 580"), std::string::npos) << hints;

        auto icon = sh("xprop -id " + id + " _NET_WM_ICON").out;
        EXPECT_NE(icon.find("Icon (16 x 16)"), std::string::npos) << icon.substr(0, 60);
        EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 60);

        // The page has painted: its red band at the top, and below it the transparent body shows the
        // web view's own background colour.
        std::string shot = std::string(CM_SHELL_ARTIFACTS) + "/shell_window.png";
        ASSERT_EQ(sh("timeout 30 import -window " + id + " " + shot).status, 0);
        auto pixel = [&](int x, int y) {
            return sh("convert " + shot + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]' info:").out;
        };
        EXPECT_EQ(pixel(20, 20), "srgb(200,40,40)");
        EXPECT_EQ(pixel(20, 560), "srgb(14,11,9)");
    });

    // The web view's profile and cache live in folders named after the executable.
    EXPECT_TRUE(std::filesystem::is_directory(m_home / "data" / "shell_window_test"));
    EXPECT_TRUE(std::filesystem::is_directory(m_home / "cache" / "shell_window_test"));
}

TEST_F(ShellWindow, StaysHiddenUntilTheFirstLoadHasFinished)
{
    auto s = settings();
    // The head reports in and then holds up the load for a while.
    auto& index = s.assets["index.html"];
    index.insert(index.find("</head>"),
        "<script>window.bridge.emit('cedo'); for (const ate = performance.now() + 3000; performance.now() < ate;) {}</script>");
    // 0: not looked yet, 1: hidden, 2: visible.
    std::atomic<int> visible_early = 0;
    std::atomic<int> visible_after = 0;
    s.on_start = [&](App& app) {
        app.on("cedo", [&](std::vector<std::string> const&) { visible_early = window_id().empty() ? 1 : 2; });
        app.on("pronto", [&](std::vector<std::string> const&) {
            visible_after = window_id().empty() ? 1 : 2;
            app.quit();
        });
    };
    auto status = cm::shell::run(std::move(s));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(visible_early, 1) << "0: the page never reported, 2: the window was visible during the load";
    EXPECT_EQ(visible_after, 2);
}

TEST_F(ShellWindow, ServesTheAssetsAtTheRootOfItsOwnOrigin)
{
    run_page([&](App&, json const& page) {
        EXPECT_EQ(page["href"], "cindermark://app/");
        EXPECT_EQ(page["imagem"], 3) << "pixel.png did not load";
        EXPECT_EQ(page["cor"], "rgb(200, 40, 40)") << "style.css did not apply";
        EXPECT_EQ(page["pontes"], 2) << "the bridge scripts were not injected into the head";

        struct Row {
            char const* path;
            int status;
            char const* type;
        };
        Row const rows[] = {
            { "/", 200, "text/html; charset=utf-8" },
            { "index.html", 200, "text/html; charset=utf-8" },
            { "style.css", 200, "text/css; charset=utf-8" },
            { "app.js", 200, "text/javascript; charset=utf-8" },
            { "pixel.png", 200, "image/png" },
            { "som.mp3", 200, "audio/mpeg" },
            { "sub/com%20espa%C3%A7o.txt", 200, "text/plain; charset=utf-8" },
            { "/_bridge/ipc.js", 200, "text/javascript; charset=utf-8" },
            { "/_bridge/runtime.js", 200, "text/javascript; charset=utf-8" },
            { "nada.txt", 404, nullptr },
            { "sub/", 404, nullptr },
        };
        auto const& fetched = page["buscas"];
        ASSERT_EQ(fetched.size(), std::size(rows));
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(rows[i].path);
            EXPECT_EQ(fetched[i][0], rows[i].path);
            EXPECT_EQ(fetched[i][1], rows[i].status);
            if (rows[i].type) {
                EXPECT_EQ(fetched[i][2], rows[i].type);
            }
        }
    });
}

TEST_F(ShellWindow, NamesThePlayersLanguageToThePage)
{
    run_page([&](App&, json const& page) {
        // Both runs of the runtime script, the injected one and the page's own, name it.
        EXPECT_EQ(page["linguas"], json::parse(R"(["es", "es"])"));
    });
}

TEST_F(ShellWindow, CarriesEventsBothWays)
{
    run_page([&](App& app, json const&) {
        // Page to back end: each handler of the name runs once, on a thread that is not the window's.
        app.emit("eco", { "1", "\"dois\"", "{\"tres\":[3]}" });
        auto echo = m_mail.take("eco");
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->values, (std::vector<std::string> { "1", "\"dois\"", "{\"tres\":[3]}" }));
        EXPECT_NE(echo->thread, m_main);

        // Back end to page, from one thread: every event, in order.
        for (int n = 0; n < 300; ++n)
            app.emit("n", { std::to_string(n) });
        app.emit("fim", {});
        auto received = m_mail.take("recebidos");
        ASSERT_TRUE(received);
        ASSERT_EQ(received->values.size(), 1u);
        json numbers = json::parse(received->values[0]);
        ASSERT_EQ(numbers.size(), 300u);
        for (int n = 0; n < 300; ++n)
            ASSERT_EQ(numbers[n], n) << "at position " << n;

        // An event with no subscriber is dropped, not kept for a later subscriber.
        app.emit("depois", { "1" });
        app.emit("liga", {});
        app.emit("depois", { "2" });
        auto later = m_mail.take("depois");
        ASSERT_TRUE(later);
        EXPECT_EQ(later->values, (std::vector<std::string> { "2" }));
        EXPECT_FALSE(m_mail.take("depois", 300ms));

        // A handler subscribed on the bridge object of the injected run and one on the page's own both
        // receive the delivery, once each.
        app.emit("duas", {});
        std::vector<std::string> got;
        for (int i = 0; i < 2; ++i) {
            if (auto m = m_mail.take("duas"))
                got.push_back(m->values.at(0));
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string> { "\"primeira\"", "\"segunda\"" }));
        EXPECT_FALSE(m_mail.take("duas", 300ms));
    });
}

TEST_F(ShellWindow, EveryBackEndHandlerOfAnEventRunsOnAThreadOfItsOwn)
{
    auto s = settings();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> threads;
    std::thread::id main = std::this_thread::get_id();
    s.on_start = [&](App& app) {
        for (int i = 0; i < 2; ++i) {
            app.on("pronto", [&](std::vector<std::string> const&) {
                std::unique_lock lock(mutex);
                threads.push_back(std::this_thread::get_id());
                changed.notify_all();
                // Both handlers must be running at once: neither returns until the other has started.
                changed.wait_for(lock, 10s, [&] { return threads.size() == 2; });
                if (threads.size() == 2)
                    app.quit();
            });
        }
    };
    auto status = cm::shell::run(std::move(s));
    ASSERT_TRUE(status) << status.error().text();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_NE(threads[0], main);
    EXPECT_NE(threads[1], main);
}

TEST_F(ShellWindow, QuitEndsRunFromAnyThreadAndAtAnyTime)
{
    struct Case {
        char const* label;
        std::function<void(App&)> on_start;
    };
    Case const cases[] = {
        { "quit from the start hook, before the loop runs", [](App& app) { app.quit(); } },
        { "quit from another thread while the page loads",
            [](App& app) { std::thread([&app] { app.quit(); }).detach(); } },
        { "quit twice", [](App& app) {
             app.quit();
             app.quit();
         } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto s = settings();
        s.on_start = c.on_start;
        auto status = cm::shell::run(std::move(s));
        EXPECT_TRUE(status) << (status ? "" : status.error().text());
    }
}

TEST_F(ShellWindow, ClosingTheWindowQuits)
{
    auto s = settings();
    s.on_start = [&](App& app) {
        app.on("pronto", [](std::vector<std::string> const&) {
            // What a window manager sends when the user closes the window.
            std::string id = window_id();
            Display* display = XOpenDisplay(nullptr);
            ASSERT_TRUE(display);
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = std::stoul(id);
            event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
            XCloseDisplay(display);
        });
    };
    // Nothing else ends this run; the test's time-out catches a window that stays.
    auto status = cm::shell::run(std::move(s));
    EXPECT_TRUE(status) << (status ? "" : status.error().text());
}

// The page's own sound file, from its own origin, plays to its end on a machine without a sound card.
TEST_F(ShellWindow, SoundPlaysToItsEnd)
{
    run_page([&](App& app, json const&) {
        std::string id = window_id();
        ASSERT_FALSE(id.empty());
        struct Case {
            char const* label;
            std::function<void()> start;
        };
        // The page has had no user gesture before the first case; after the click it would have one.
        Case const cases[] = {
            { "the back end's event, without a user gesture", [&] { app.emit("toca", {}); } },
            { "a click on the page", [&] { sh("xdotool mousemove --window " + id + " 380 330 click 1"); } },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.label);
            c.start();
            // Back-end handlers may run in any order, so the two reports are compared as a set.
            std::vector<std::string> reports;
            for (int i = 0; i < 2; ++i) {
                if (auto m = m_mail.take("som"))
                    reports.push_back(m->values.at(0));
            }
            std::sort(reports.begin(), reports.end());
            EXPECT_EQ(reports, (std::vector<std::string> { "\"ended\"", "\"tocando\"" }));
        }
    });
}

TEST_F(ShellWindow, RightClickOpensNoMenu)
{
    run_page([&](App&, json const&) {
        std::string id = window_id();
        ASSERT_FALSE(id.empty());
        // A context menu would appear as a new window on the root.
        auto popups = [] { return sh("xwininfo -root -children | grep -c '\\+[0-9]*+[0-9]*  +' ").out; };
        auto before = popups();
        ASSERT_EQ(sh("xdotool mousemove --window " + id + " 100 400 click 3").status, 0);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(popups(), before);
    });
}

}
