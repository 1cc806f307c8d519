// Shared pieces of the launcher page's browser tests: the system Chromium driven by playwright-core,
// the static server with the bridge double, and a small driver for one page.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const vm = require("node:vm");
const server = require("./server.js");

const root = path.resolve(__dirname, "..", "..");

let chromium;
let axeSource;
try {
    ({ chromium } = require("playwright-core"));
    ({ source: axeSource } = require("axe-core"));
} catch (err) {
    throw new Error(
        "playwright-core or axe-core is not installed: run `PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci` in the repository root first\n" + err.message,
    );
}

const executablePath = process.env.CM_CHROMIUM || "/usr/bin/chromium";
const chromiumArgs = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
];

const screensDir = process.env.CM_SCREENS_DIR || path.join(root, "build", "artifacts", "screens");

// The window is 760 x 580 and can't be resized; the page is laid out for exactly that.
const viewport = { width: 760, height: 580 };

// One browser and one server per test file. Playwright gives every launch a fresh temporary
// profile, so nothing carries over between runs.
async function setup() {
    if (!fs.existsSync(executablePath)) {
        throw new Error(`no Chromium at ${executablePath} (apt-get install chromium)`);
    }
    const site = await server.start();
    const browser = await chromium.launch({ executablePath, headless: true, args: chromiumArgs });
    return {
        site,
        browser,
        async close() {
            await browser.close();
            await site.close();
        },
    };
}

function rgb(hex) {
    const n = hex.replace("#", "");
    const [r, g, b] = [0, 2, 4].map((i) => parseInt(n.slice(i, i + 2), 16));
    return `rgb(${r}, ${g}, ${b})`;
}

class Tela {
    constructor(context, page) {
        this.context = context;
        this.page = page;
    }

    // Opens the page in a fresh context. `before(beforeArg)` runs in the page before any of its
    // scripts; `clock` installs Playwright's fake clock, paused once the page has loaded.
    // `lingua` is the language that the bridge names, as the shell does (none when undefined).
    static async open(env, { reducedMotion = "no-preference", before = null, beforeArg = undefined, clock = false, lingua = undefined } = {}) {
        const context = await env.browser.newContext({ viewport, deviceScaleFactor: 1, reducedMotion });
        const page = await context.newPage();
        if (clock) {
            await page.clock.install();
        }
        if (lingua !== undefined) {
            await page.addInitScript((tag) => {
                window.__lingua = tag;
            }, lingua);
        }
        if (before) {
            await page.addInitScript(before, beforeArg);
        }
        await page.goto(env.site.url, { waitUntil: "load" });
        if (clock) {
            // An installed clock still follows real time; from here on only the test moves it.
            const now = await page.evaluate(() => Date.now());
            await page.clock.pauseAt(now + 1000);
        }
        return new Tela(context, page);
    }

    close() {
        return this.context.close();
    }

    // Every subscription and emission of the page, in order.
    journal() {
        return this.page.evaluate(() => window.__canal.diario);
    }

    async emitted(name) {
        return (await this.journal()).filter((e) => e.op === "emit" && e.name === name);
    }

    // Delivers one "progresso" notice the way the shell does: as JSON, to the latest runtime.
    async notify(fase, texto, feito = 0, total = 0) {
        const json = JSON.stringify([{ fase, texto, feito, total }]);
        await this.page.evaluate((j) => window.__entrega("progresso", j), json);
        await this.settle();
    }

    // Waits for the fill's width transition to end, so measurements see the final layout.
    settle() {
        return this.page.evaluate(async () => {
            const enche = document.getElementById("enche");
            const glides = enche.getAnimations().filter((a) => a instanceof CSSTransition);
            await Promise.all(glides.map((a) => a.finished.catch(() => {})));
        });
    }

    // Everything that a notice rewrites, as the browser computes it.
    state() {
        return this.page.evaluate(() => {
            const $ = (id) => document.getElementById(id);
            const barra = $("barra");
            const enche = $("enche");
            const fill = getComputedStyle(enche);
            return {
                fase: document.body.dataset.fase,
                texto: $("texto").textContent,
                cor: getComputedStyle($("texto")).color,
                indeterminada: barra.classList.contains("indeterminada"),
                valuenow: barra.getAttribute("aria-valuenow"),
                valuetext: barra.getAttribute("aria-valuetext"),
                largura: enche.getBoundingClientRect().width,
                interna: barra.clientWidth,
                animacao: fill.animationName,
                opacidade: fill.opacity,
                detalhe: $("detalhe").textContent,
                jogar: { hidden: $("jogar").hidden, disabled: $("jogar").disabled, label: $("jogar").textContent },
                tentar: { hidden: $("tentar").hidden },
                foco: document.activeElement ? document.activeElement.id : null,
            };
        });
    }

    // axe-core's WCAG 2.1 A and AA rules over the page as it is now; the violations, each with the
    // elements it found.
    async axe() {
        await this.page.addScriptTag({ content: axeSource });
        return this.page.evaluate(async (tags) => {
            const r = await window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
            return r.violations.map((v) => ({ id: v.id, help: v.help, nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`) }));
        }, ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]);
    }

    async screenshot(name) {
        fs.mkdirSync(screensDir, { recursive: true });
        const file = path.join(screensDir, `${name}.png`);
        await this.page.screenshot({ path: file });
        return file;
    }
}

// The page's catalogs of texts, read the way the page reads them.
function catalogos() {
    const sandbox = { window: {} };
    vm.runInNewContext(fs.readFileSync(path.join(root, "ui", "textos.js"), "utf8"), sandbox);
    return sandbox.window.cindermarkTextos;
}

// Starts the browser before the calling file's tests and stops it after them, and returns the page
// helper: withPage(options, fn) opens a page with `defaults` and `options`, runs fn and always closes
// the page.
function browserSuite(defaults = {}) {
    const { before, after } = require("node:test");
    let env;
    before(async () => {
        env = await setup();
    });
    after(async () => {
        await env?.close();
    });
    return async function withPage(options, fn) {
        const tela = await Tela.open(env, { ...defaults, ...options });
        try {
            await fn(tela);
        } finally {
            await tela.close();
        }
    };
}

module.exports = { setup, browserSuite, Tela, rgb, catalogos, screensDir, tmpdir: os.tmpdir };
