#pragma once

#include "core/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cm::net {
class Client;
}

namespace cm::shell {

// The page's assets: file name relative to the page's root (e.g. "index.html", "app.js") to bytes.
using Assets = std::map<std::string, std::string, std::less<>>;

struct Color {
    std::uint8_t r, g, b, a;
};

class App;

struct WindowSettings {
    std::string title;
    // The window's size in pixels. On Linux it is the size of the page's area (the window manager
    // draws its frame outside it); a window that isn't resizable keeps it.
    int width = 0;
    int height = 0;
    bool resizable = false;
    // Shown by the window and the web view until the page paints over it.
    Color background { 0, 0, 0, 255 };
    // Served at the root of the page's own origin, with "index.html" as the document.
    Assets assets;
    // The player's language as a BCP 47 tag ("pt-BR", "en", "es"): the page reads it as
    // `window.bridge.language`. Empty names none.
    std::string language;
    // The window's icon in several sizes, each a PNG file's bytes.
    std::vector<std::string> icons;
    // Called once, on a thread of its own, right after the window and the web view exist.
    std::function<void(App&)> on_start;
    // The launcher's HTTPS client, whose speed cap every download of the process obeys: what the shell
    // itself fetches (on Windows, the web view runtime's installer) goes through it. None: the shell
    // makes a client of its own.
    std::shared_ptr<net::Client> downloads;
};

// A back-end handler gets the event's data values, each as JSON text.
using Handler = std::function<void(std::vector<std::string> const& values)>;

// What the back end may do with a running application. Every method is safe from any thread.
class App {
public:
    virtual ~App() = default;

    // Subscribes `handler` to the page's event `name`. Each emission from the page calls it on a new
    // thread of its own, never on the window thread. Subscriptions last as long as the application.
    virtual void on(std::string_view name, Handler handler) = 0;

    // Queues the event `name` with the given JSON values for the page and returns without waiting.
    // Events emitted from one thread reach the page in the order they were emitted.
    virtual void emit(std::string_view name, std::vector<std::string> values) = 0;

    // Asks the application to close its window and return from `run`.
    virtual void quit() = 0;
};

// Runs the application on the calling thread (the window's message loop) until it quits.
Status run(WindowSettings settings);

}
