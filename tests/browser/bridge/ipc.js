// Test double of the window shell's message channel. It keeps one journal per page, shared by every
// run of the bridge scripts, so a test sees subscriptions and emissions in the order they happened.
"use strict";

(() => {
    if (!window.__canal) {
        window.__canal = {
            // Each entry: { op: "on" | "emit", name, values, runtime, at }.
            diario: [],
            runtimes: [],
            registra(entry) {
                this.diario.push({ ...entry, at: performance.now() });
            },
        };
    }
})();
