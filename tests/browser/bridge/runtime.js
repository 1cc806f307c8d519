// Test double of the window shell's runtime bridge. Each run makes a fresh runtime object and
// installs it as window.bridge, as the real shell does; deliveries (window.__entrega) reach only the
// runtime of the latest run, and an event without a subscribed handler is dropped.
"use strict";

(() => {
    const canal = window.__canal;
    const runtime = canal.runtimes.length;
    const handlers = new Map();

    const bridge = {
        on(name, handler) {
            canal.registra({ op: "on", name, values: [], runtime });
            if (!handlers.has(name)) {
                handlers.set(name, []);
            }
            handlers.get(name).push(handler);
        },
        emit(name, ...values) {
            canal.registra({ op: "emit", name, values: JSON.parse(JSON.stringify(values)), runtime });
        },
        deliver(name, values) {
            for (const handler of handlers.get(name) || []) {
                handler(...values);
            }
        },
    };
    // The real shell names the player's language on its runtime object; a test names one through
    // window.__lingua, and without it the runtime names none, as an older shell does.
    if (typeof window.__lingua === "string") {
        bridge.language = window.__lingua;
    }
    canal.runtimes.push(bridge);
    window.bridge = bridge;

    // The shell carries event data as JSON; going through it here keeps the test from handing the
    // page anything the shell could not.
    window.__entrega = (name, json) => {
        const latest = canal.runtimes[canal.runtimes.length - 1];
        latest.deliver(name, JSON.parse(json));
    };
})();
