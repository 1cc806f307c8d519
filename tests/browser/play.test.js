// The two buttons: retry asks for a new run, Play asks for the game once per click, at the earliest
// of the sound's end, a refused playback or 1200 ms.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { browserSuite, rgb } = require("./harness.js");

const withPage = browserSuite();

// Runs in the page before its scripts: notes every click and every end of playback, and counts the
// calls of play(). `mode` decides what play() does: the browser's own, refused, or never settling.
function mediaProbe(mode) {
    window.__cliques = [];
    window.__fins = [];
    window.__plays = 0;
    window.__sons = [];
    const RealAudio = window.Audio;
    window.Audio = function (...args) {
        const som = new RealAudio(...args);
        window.__sons.push(som);
        return som;
    };
    window.Audio.prototype = RealAudio.prototype;
    document.addEventListener("click", () => window.__cliques.push(performance.now()), true);
    const real = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
        window.__plays += 1;
        this.addEventListener("ended", () => window.__fins.push(performance.now()), { once: true });
        if (mode === "refused") {
            return Promise.reject(new DOMException("playback refused", "NotAllowedError"));
        }
        if (mode === "stuck") {
            return new Promise(() => {});
        }
        return real.call(this);
    };
}

const probe = (tela) => tela.page.evaluate(() => ({ cliques: window.__cliques, fins: window.__fins, plays: window.__plays }));

async function ready(tela) {
    await tela.notify("pronto", "Tudo pronto · versão 1.4.2", 10, 10);
    const s = await tela.state();
    assert.equal(s.jogar.hidden, false);
    assert.equal(s.foco, "jogar");
}

async function opening(tela) {
    const s = await tela.state();
    assert.equal(s.jogar.hidden, false);
    assert.equal(s.jogar.disabled, true);
    assert.equal(s.jogar.label, "Abrindo…");
}

test("retry hides itself at once and asks for a new run; the rest waits for the next notice", () =>
    withPage({}, async (tela) => {
        await tela.notify("erro", "Não foi possível falar com o servidor", 3, 4);
        const before = await tela.state();
        assert.equal(before.tentar.hidden, false);

        await tela.page.click("#tentar");
        const after = await tela.state();
        assert.equal(after.tentar.hidden, true);
        assert.equal(before.foco, "tentar", "retry took the focus when it appeared");
        // The hidden button can't keep the focus; everything else stays as the notice left it.
        assert.deepEqual({ ...after, tentar: null, foco: null }, { ...before, tentar: null, foco: null }, "nothing else changed");
        assert.equal(after.cor, rgb("#ff8f7a"));

        const prontos = (await tela.emitted("pronto")).map((e) => e.values);
        assert.deepEqual(prontos, [[], []], "the start's pronto and the retry's, both without data");
        assert.deepEqual(await tela.emitted("jogar"), []);
    }));

test("Play with a playable sound: jogar leaves once, when the sound ends", () =>
    withPage({ before: mediaProbe, beforeArg: "real" }, async (tela) => {
        // The sound is made and preloaded when the script starts, before any click.
        await tela.page.waitForFunction(() => window.__sons.length === 1 && window.__sons[0].readyState >= 4, null, { timeout: 5000 });
        const som = await tela.page.evaluate(() => ({ src: window.__sons[0].src, preload: window.__sons[0].preload, duration: window.__sons[0].duration }));
        assert.match(som.src, /\/jogar\.mp3$/);
        assert.equal(som.preload, "auto");
        assert.ok(som.duration > 0.02 && som.duration < 0.1, `decoded duration ${som.duration} s`);

        await ready(tela);
        await tela.page.click("#jogar");
        await opening(tela);
        await tela.page.waitForFunction(() => window.__canal.diario.some((e) => e.name === "jogar"), null, { timeout: 5000 });
        // Past the 1200 ms timer: it must not send a second one.
        await tela.page.waitForTimeout(1500);

        const jogar = await tela.emitted("jogar");
        const { cliques, fins, plays } = await probe(tela);
        assert.equal(plays, 1);
        assert.equal(jogar.length, 1);
        assert.deepEqual(jogar[0].values, []);
        assert.equal(fins.length, 1, "the sound played to its end");
        assert.ok(Math.abs(jogar[0].at - fins[0]) < 5, `jogar at ${jogar[0].at}, end of sound at ${fins[0]}`);
        assert.ok(jogar[0].at - cliques[0] < 1000, "well before the timer");
        await opening(tela);
    }));

test("Play with a refused playback: jogar leaves at once, and only once", () =>
    withPage({ before: mediaProbe, beforeArg: "refused", clock: true }, async (tela) => {
        await ready(tela);
        await tela.page.click("#jogar");
        // The fake clock has not moved, so neither the timer nor a sound's end can have sent it.
        await tela.page.waitForFunction(() => window.__canal.diario.some((e) => e.name === "jogar"), null, { timeout: 2000 });
        await tela.page.clock.runFor(5000);
        assert.equal((await tela.emitted("jogar")).length, 1);
        await opening(tela);
    }));

test("Play with a playback that never ends: jogar leaves at 1200 ms", () =>
    withPage({ before: mediaProbe, beforeArg: "stuck", clock: true }, async (tela) => {
        await ready(tela);
        await tela.page.click("#jogar");
        await tela.page.clock.runFor(1199);
        assert.equal((await tela.emitted("jogar")).length, 0, "not before 1200 ms");
        await tela.page.clock.runFor(1);
        assert.equal((await tela.emitted("jogar")).length, 1, "at 1200 ms");
        await tela.page.clock.runFor(10000);
        assert.equal((await tela.emitted("jogar")).length, 1, "and never again");
        await opening(tela);
    }));

test("two quick clicks on Play send one jogar", () =>
    withPage({ before: mediaProbe, beforeArg: "stuck", clock: true }, async (tela) => {
        await ready(tela);
        const box = await tela.page.locator("#jogar").boundingBox();
        const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
        await tela.page.mouse.click(x, y);
        await tela.page.mouse.click(x, y);
        await tela.page.clock.runFor(3000);
        assert.equal((await tela.emitted("jogar")).length, 1);
        assert.equal((await probe(tela)).plays, 1, "the second click started nothing");
    }));

test("a notice while opening resets Play; each later click sends its own jogar", () =>
    withPage({ before: mediaProbe, beforeArg: "stuck", clock: true }, async (tela) => {
        await ready(tela);
        await tela.page.click("#jogar");
        await opening(tela);

        await tela.notify("baixando", "Baixando arquivos…", 0, 0);
        let s = await tela.state();
        assert.deepEqual(s.jogar, { hidden: true, disabled: false, label: "Jogar" });

        await tela.notify("offline", "Servidor indisponível");
        s = await tela.state();
        assert.deepEqual(s.jogar, { hidden: false, disabled: false, label: "Jogar" });
        assert.equal(s.foco, "jogar");

        // The first click's timer still fires once; the second click gets a timer of its own.
        await tela.page.keyboard.press("Enter");
        await opening(tela);
        await tela.page.clock.runFor(1200);
        assert.equal((await tela.emitted("jogar")).length, 2);
        assert.equal((await probe(tela)).plays, 2);
    }));
