// The page's side of the shell's event bridge: `window.bridge.on(name, handler)`,
// `window.bridge.emit(name, ...values)` and the player's language, `window.bridge.language`. It needs
// the platform's channel, `window.__cindermarkIpc`, which ipc.js sets up first.
//
// The shell puts this script at the start of the document's head and the page loads it again, so it
// runs twice. Every run makes a fresh `window.bridge`, but all of them share one table of handlers kept
// on the window, and the shell's deliveries go through that table: a handler subscribed on any of the
// objects receives every delivery exactly once.
(function () {
    "use strict";

    const key = Symbol.for("cindermark.bridge.handlers");
    if (!window[key])
        Object.defineProperty(window, key, { value: new Map() });
    const handlers = window[key];

    function on(name, handler) {
        if (typeof handler !== "function")
            throw new TypeError("bridge.on: the handler must be a function");
        name = String(name);
        let list = handlers.get(name);
        if (!list) {
            list = [];
            handlers.set(name, list);
        }
        list.push(handler);
        return function off() {
            const at = list.indexOf(handler);
            if (at >= 0)
                list.splice(at, 1);
        };
    }

    function emit(name, ...values) {
        // Each value crosses as JSON text; values that JSON cannot carry (undefined, functions) become null.
        const texts = values.map((value) => {
            const text = JSON.stringify(value);
            return text === undefined ? "null" : text;
        });
        window.__cindermarkIpc.post([String(name), ...texts]);
    }

    // Called by the shell with the event's name and its values as JSON texts. An event that no handler
    // is subscribed to is dropped.
    function deliver(name, texts) {
        const list = handlers.get(name);
        if (!list || list.length === 0)
            return;
        let values;
        try {
            values = texts.map((text) => JSON.parse(text));
        } catch (error) {
            console.error("bridge: dropped event " + name + " with malformed data", error);
            return;
        }
        for (const handler of list.slice()) {
            try {
                handler(...values);
            } catch (error) {
                console.error("bridge: handler of " + name + " failed", error);
            }
        }
    }

    // The player's language, as the back end chose it; empty when the shell names none.
    const language = typeof window.__cindermarkLanguage === "string" ? window.__cindermarkLanguage : "";

    window.bridge = Object.freeze({ on, emit, language });
    Object.defineProperty(window, "__cindermarkDeliver", { value: deliver, configurable: true, writable: true });
})();
