// The launcher screen as the user sees it: the state before any notice, what each notice draws, the
// formatter of the amounts, reduced motion and the layout of the fixed-size window.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { browserSuite, rgb } = require("./harness.js");

const padrao = rgb("#efe2c6");
const verde = rgb("#bfe8a0");
const coral = rgb("#ff8f7a");

const withPage = browserSuite();

test("before any notice: still, empty bar, initial texts, no buttons, nothing focused", () =>
    withPage({}, async (tela) => {
        const s = await tela.state();
        assert.equal(s.fase, "verificando");
        assert.equal(s.texto, "Procurando atualizações…");
        assert.equal(s.cor, padrao);
        assert.equal(s.indeterminada, false);
        assert.equal(s.valuenow, null, "no aria-valuenow before the first notice");
        assert.equal(s.largura, 0);
        assert.equal(s.animacao, "none");
        assert.equal(s.detalhe, "");
        assert.equal(s.jogar.hidden, true);
        assert.equal(s.tentar.hidden, true);
        assert.notEqual(s.foco, "jogar");

        const doc = await tela.page.evaluate(() => ({
            compat: document.compatMode,
            lang: document.documentElement.lang,
            title: document.title,
            alt: document.querySelector("img.logo").alt,
            src: document.querySelector("img.logo").getAttribute("src"),
            role: document.getElementById("texto").getAttribute("role"),
            bar: ["role", "aria-label", "aria-valuemin", "aria-valuemax"].map((a) => document.getElementById("barra").getAttribute(a)),
            live: document.getElementById("texto").getAttribute("aria-live"),
            labels: [...document.querySelectorAll(".botoes button")].map((b) => [b.id, b.type, b.textContent]),
            scripts: [...document.body.querySelectorAll("script")].map((e) => [e.getAttribute("src"), e.async, e.defer]),
        }));
        assert.deepEqual(doc, {
            compat: "CSS1Compat",
            lang: "pt-BR",
            title: "Cindermark",
            alt: "Cindermark · PvE & PvP Medieval Adventure",
            src: "logo.png",
            role: "status",
            bar: ["progressbar", "Progresso da atualização", "0", "100"],
            live: "polite",
            labels: [
                ["sem-atualizar", "button", "Jogar sem atualizar"],
                ["baixar", "button", "Baixar"],
                ["abrir-configuracoes", "button", "Configurações"],
                ["pausar", "button", "Pausar"],
                ["continuar", "button", "Continuar"],
                ["jogar", "button", "Jogar"],
                ["tentar", "button", "Tentar de novo"],
            ],
            scripts: [
                ["/_bridge/ipc.js", false, false],
                ["/_bridge/runtime.js", false, false],
                ["textos.js", false, false],
                ["app.js", false, false],
            ],
        });
    }));

test("start: subscribes to progresso, limitada and configuracoes on the latest runtime, then emits one pronto without data", () =>
    withPage({}, async (tela) => {
        const runtimes = await tela.page.evaluate(() => window.__canal.runtimes.length);
        assert.equal(runtimes, 2, "the bridge scripts ran twice, as under the shell");
        const journal = (await tela.journal()).map(({ op, name, values, runtime }) => ({ op, name, values, runtime }));
        assert.deepEqual(journal, [
            { op: "on", name: "progresso", values: [], runtime: 1 },
            { op: "on", name: "limitada", values: [], runtime: 1 },
            { op: "on", name: "configuracoes", values: [], runtime: 1 },
            { op: "emit", name: "pronto", values: [], runtime: 1 },
        ]);
    }));

// One row per line of the phase table, each with total 0 and with a percentage.
const phases = [
    { label: "verificando, no total", notice: ["verificando", "Procurando atualizações…", 0, 0],
      cor: padrao, indeterminada: true, pct: null, detalhe: "", tentar: false, jogar: false },
    { label: "verificando, 50 % (a long check reads the files)", notice: ["verificando", "Verificando arquivos…", 134217728, 268435456],
      cor: padrao, indeterminada: false, pct: 50, detalhe: "128,0 de 256,0 MB", tentar: false, jogar: false },
    { label: "baixando, no total", notice: ["baixando", "Baixando arquivos…", 0, 0],
      cor: padrao, indeterminada: true, pct: null, detalhe: "", tentar: false, jogar: false },
    { label: "baixando, 25 %", notice: ["baixando", "Baixando arquivos…", 12897484, 51589939],
      cor: padrao, indeterminada: false, pct: 25, detalhe: "12,3 de 49,2 MB", tentar: false, jogar: false },
    { label: "pronto, no total", notice: ["pronto", "Tudo pronto · versão 1.4.2", 0, 0],
      cor: verde, indeterminada: false, pct: 100, detalhe: "", tentar: false, jogar: true },
    { label: "pronto, 40 %", notice: ["pronto", "Tudo pronto · versão 1.4.2", 2, 5],
      cor: verde, indeterminada: false, pct: 40, detalhe: "", tentar: false, jogar: true },
    { label: "offline, no total", notice: ["offline", "Servidor indisponível · jogando offline", 0, 0],
      cor: padrao, indeterminada: false, pct: 100, detalhe: "", tentar: false, jogar: true },
    { label: "erro, no total", notice: ["erro", "Falha ao atualizar", 0, 0],
      cor: coral, indeterminada: false, pct: 0, valuenow: "0", detalhe: "", tentar: true, jogar: false },
    { label: "erro, 75 %", notice: ["erro", "Falha ao atualizar", 3, 4],
      cor: coral, indeterminada: false, pct: 75, detalhe: "", tentar: true, jogar: false },
    { label: "pausado, 25 %: the amounts without speed", notice: ["pausado", "Pausado", 12897484, 51589939],
      cor: padrao, indeterminada: false, pct: 25, detalhe: "12,3 de 49,2 MB", tentar: false, jogar: false },
    { label: "unknown phase, no total", notice: ["aguardando", "Aguardando", 0, 0],
      cor: padrao, indeterminada: true, pct: null, detalhe: "", tentar: false, jogar: false },
    { label: "unknown phase, 10 %", notice: ["aguardando", "Aguardando", 1, 10],
      cor: padrao, indeterminada: false, pct: 10, detalhe: "", tentar: false, jogar: false },
];

test("each phase draws its row of the table", () =>
    withPage({}, async (tela) => {
        for (const row of phases) {
            // Start every row from a notice that shows the opposite of most of what it checks.
            await tela.notify("baixando", "antes", 1, 3);
            await tela.notify(...row.notice);
            const s = await tela.state();
            const at = `[${row.label}]`;
            assert.equal(s.fase, row.notice[0], at);
            assert.equal(s.texto, row.notice[1], at);
            assert.equal(s.cor, row.cor, `${at} status colour`);
            assert.equal(s.indeterminada, row.indeterminada, `${at} indeterminate`);
            if (row.pct === null) {
                // The style sheet's sliding segment: 30 % of the inner width, animated.
                assert.equal(s.animacao, "vai", at);
                assert.ok(Math.abs(s.largura - 0.3 * s.interna) < 0.5, `${at} segment width ${s.largura}`);
                assert.equal(s.valuenow, null, `${at} an indeterminate bar has no value`);
                assert.equal(s.valuetext, null, at);
            } else {
                assert.equal(s.animacao, "none", at);
                assert.ok(Math.abs(s.largura - (row.pct / 100) * s.interna) < 0.5, `${at} fill ${s.largura} of ${s.interna}`);
                assert.equal(s.valuenow, row.valuenow ?? String(row.pct), at);
                assert.equal(s.valuetext, `${s.valuenow}%${row.detalhe ? ` (${row.detalhe})` : ""}`, at);
            }
            assert.equal(s.detalhe, row.detalhe, `${at} detail`);
            assert.equal(s.tentar.hidden, !row.tentar, `${at} retry shown`);
            assert.equal(s.jogar.hidden, !row.jogar, `${at} play shown`);
            assert.equal(s.jogar.disabled, false, at);
            assert.equal(s.jogar.label, "Jogar", at);
            assert.equal(s.foco === "jogar", row.jogar, `${at} play focused`);
            assert.equal(s.foco === "tentar", row.tentar, `${at} retry focused`);
        }
    }));

// Each row: a notice, the fill as a fraction of the inner width, aria-valuenow and the detail.
const amounts = [
    { label: "12.5 % is not rounded in the fill", feito: 1, total: 8, fill: 0.125, valuenow: "13", detalhe: "0,0 de 0,0 MB" },
    { label: "a half rounds up in aria-valuenow", feito: 1, total: 200, fill: 0.005, valuenow: "1", detalhe: "0,0 de 0,0 MB" },
    { label: "feito above total stops at 100", feito: 3145728, total: 1048576, fill: 1, valuenow: "100", detalhe: "3,0 de 1,0 MB" },
    { label: "a quarter unit rounds up to 0,3", feito: 0, total: 262144, fill: 0, valuenow: "0", detalhe: "0,0 de 0,3 MB" },
    { label: "just under a twentieth stays 0,0", feito: 52428, total: 1073741824, fill: 52428 / 1073741824, valuenow: "0", detalhe: "0,0 de 1024,0 MB" },
    { label: "no thousands separator", feito: 1073741824, total: 1073741824, fill: 1, valuenow: "100", detalhe: "1024,0 de 1024,0 MB" },
    { label: "three quarters of a unit round up to 0,8", feito: 786432, total: 3145728, fill: 0.25, valuenow: "25", detalhe: "0,8 de 3,0 MB" },
];

test("percentages and megabytes while downloading", () =>
    // The clock stands still, so no speed is measured and the detail holds the amounts alone.
    withPage({ clock: true }, async (tela) => {
        for (const row of amounts) {
            const at = `[${row.label}]`;
            await tela.notify("baixando", "Baixando arquivos…", row.feito, row.total);
            const s = await tela.state();
            assert.equal(s.indeterminada, false, at);
            assert.ok(Math.abs(s.largura - row.fill * s.interna) < 0.05, `${at} fill ${s.largura} of ${s.interna}`);
            assert.equal(s.valuenow, row.valuenow, at);
            assert.equal(s.valuetext, `${row.valuenow}% (${row.detalhe})`, at);
            assert.equal(s.detalhe, row.detalhe, at);
        }
    }));

test("the status line shows markup in texto as plain text", () =>
    withPage({}, async (tela) => {
        const texto = '<b>negrito</b><img src="x" onerror="window.__pego = 1"> & &amp;';
        await tela.notify("erro", texto);
        const r = await tela.page.evaluate(() => ({
            text: document.getElementById("texto").textContent,
            children: document.getElementById("texto").children.length,
            pego: window.__pego ?? null,
        }));
        assert.deepEqual(r, { text: texto, children: 0, pego: null });
    }));

test("reduced motion: the indeterminate bar is a still, full, half-opaque fill", async () => {
    for (const [reducedMotion, expected] of [
        ["reduce", { animacao: "none", fraction: 1, opacidade: "0.5" }],
        ["no-preference", { animacao: "vai", fraction: 0.3, opacidade: "1" }],
    ]) {
        await withPage({ reducedMotion }, async (tela) => {
            await tela.notify("verificando", "Procurando atualizações…");
            const s = await tela.state();
            const at = `[${reducedMotion}]`;
            assert.equal(s.indeterminada, true, at);
            assert.equal(s.animacao, expected.animacao, at);
            assert.equal(s.opacidade, expected.opacidade, at);
            assert.ok(Math.abs(s.largura - expected.fraction * s.interna) < 0.5, `${at} width ${s.largura}`);
        });
    }
});

test("layout at 760 x 580: logo across the top, footer panel below, nothing scrolls", () =>
    withPage({}, async (tela) => {
        await tela.notify("pronto", "Tudo pronto · versão 1.4.2", 10, 10);
        const box = await tela.page.evaluate(() => {
            const r = (sel) => {
                const b = document.querySelector(sel).getBoundingClientRect();
                return { x: b.x, y: b.y, w: b.width, h: b.height, right: b.right, bottom: b.bottom };
            };
            const img = document.querySelector(".logo");
            return {
                natural: [img.naturalWidth, img.naturalHeight],
                logo: r(".logo"),
                rodape: r(".rodape"),
                barra: r(".barra"),
                linha: r(".linha"),
                texto: r("#texto"),
                botoes: r(".botoes"),
                jogar: r("#jogar"),
                scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
                font: getComputedStyle(document.getElementById("jogar")).textTransform,
                shown: document.getElementById("jogar").innerText,
            };
        });
        assert.deepEqual(box.natural, [1697, 927], "the artwork's size");
        assert.equal(box.logo.w, 760);
        assert.ok(Math.abs(box.logo.h - (760 * 927) / 1697) < 0.5, `logo height ${box.logo.h}`);
        assert.ok(Math.abs(box.rodape.y - box.logo.bottom) < 0.5, "footer right below the logo");
        assert.ok(Math.abs(box.rodape.bottom - 580) < 0.5, "footer fills the rest of the window");
        assert.deepEqual(box.scroll, [760, 580], "nothing overflows the window");
        assert.equal(box.barra.x, 22);
        assert.equal(box.barra.w, 760 - 44);
        assert.equal(box.barra.h, 14);
        assert.ok(Math.abs(box.linha.y - (box.barra.bottom + 8)) < 0.5, "text row 8 px below the bar");
        assert.ok(Math.abs(box.botoes.y - (box.linha.bottom + 8)) < 0.5, "button row 8 px below the text");
        assert.ok(Math.abs(box.jogar.right - (760 - 22)) < 0.5, "Play at the right end");
        assert.ok(box.jogar.w >= 180);
        assert.ok(box.jogar.bottom <= 580 - 14 + 0.5, "Play inside the panel's padding");
        assert.equal(box.shown, "JOGAR");
    }));

// Screenshots of every phase for a person to look at; the path is printed.
test("screenshots of each phase", { skip: process.env.CM_NO_SCREENS === "1" }, () =>
    withPage({}, async (tela) => {
        const files = [];
        files.push(await tela.screenshot("0-inicio"));
        await tela.notify("verificando", "Procurando atualizações…");
        files.push(await tela.screenshot("1-verificando"));
        await tela.notify("baixando", "Baixando arquivos… (3 de 7)", 12897484, 51589939);
        files.push(await tela.screenshot("2-baixando"));
        await tela.notify("pronto", "Tudo pronto · versão 1.4.2", 51589939, 51589939);
        files.push(await tela.screenshot("3-pronto"));
        await tela.page.hover("#jogar");
        files.push(await tela.screenshot("3-pronto-hover"));
        await tela.page.click("#jogar");
        files.push(await tela.screenshot("3-abrindo"));
        await tela.notify("offline", "Servidor indisponível · abrindo a cópia instalada");
        files.push(await tela.screenshot("4-offline"));
        await tela.notify("erro", "Não foi possível falar com o servidor");
        files.push(await tela.screenshot("5-erro"));
        for (const f of files) {
            console.log(`screenshot: ${f}`);
        }
    }));
