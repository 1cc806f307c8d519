// The screen for every player: axe-core's WCAG 2.1 A/AA rules in every phase and language, the
// keyboard alone for Play and retry, a visible focus ring, the contrast of every text, and the three
// languages with their catalogs.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { browserSuite, catalogos } = require("./harness.js");

const MB = 1048576;

const withPage = browserSuite();

// Play's sound never ends, so only the keyboard, the 1200 ms timer and the fake clock decide.
function somPreso() {
    HTMLMediaElement.prototype.play = () => new Promise(() => {});
}

// Every phase a player can meet, in the order of a run; `clique` presses Play.
const fases = [
    { nome: "0-inicio" },
    { nome: "1-verificando", aviso: ["verificando", "texto", 0, 0] },
    { nome: "1-verificando-arquivos", aviso: ["verificando", "texto", 300 * MB, 1200 * MB], passos: 2, chave: "verificandoArquivos" },
    { nome: "2-baixando", aviso: ["baixando", "texto", 12.3 * MB, 49.2 * MB], passos: 4 },
    { nome: "2-baixando-sem-total", aviso: ["baixando", "texto", 0, 0] },
    { nome: "3-pronto", aviso: ["pronto", "texto", 49.2 * MB, 49.2 * MB] },
    { nome: "3-abrindo", clique: true },
    { nome: "4-offline", aviso: ["offline", "texto", 0, 0] },
    { nome: "5-erro", aviso: ["erro", "texto", 0, 0] },
];

// What the back end would send in each language for the notices above.
const avisos = {
    "pt-BR": {
        verificando: "Procurando atualizações…",
        verificandoArquivos: "Verificando arquivos…",
        baixando: "Baixando versão 1.4.2…",
        pronto: "Tudo pronto · versão 1.4.2",
        offline: "Sem conexão com a atualização: dá para jogar a versão instalada.",
        erro: "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.",
    },
    en: {
        verificando: "Looking for updates…",
        verificandoArquivos: "Checking files…",
        baixando: "Downloading version 1.4.2…",
        pronto: "All set · version 1.4.2",
        offline: "No connection to the update: you can play the installed version.",
        erro: "Could not connect to the server. Check your internet connection and try again.",
    },
    es: {
        verificando: "Buscando actualizaciones…",
        verificandoArquivos: "Verificando archivos…",
        baixando: "Descargando la versión 1.4.2…",
        pronto: "Todo listo · versión 1.4.2",
        offline: "Sin conexión con la actualización: puedes jugar la versión instalada.",
        erro: "No se pudo conectar con el servidor. Comprueba tu conexión a internet e inténtalo de nuevo.",
    },
};

// Walks the phases in one page, calling `cada(fase)` after each has been drawn.
async function percorre(tela, lingua, cada) {
    for (const fase of fases) {
        if (fase.aviso) {
            const [nome, , feito, total] = fase.aviso;
            for (let i = 0; i < (fase.passos ?? 1); i++) {
                if (i > 0) {
                    // Real time: axe-core schedules its own work on timers, so no fake clock here.
                    await tela.page.waitForTimeout(1000);
                }
                const parte = fase.passos ? (feito * (i + 1)) / fase.passos : feito;
                await tela.notify(nome, avisos[lingua][fase.chave ?? nome], Math.round(parte), total);
            }
        }
        if (fase.clique) {
            await tela.page.keyboard.press("Enter");
        }
        await cada(fase);
    }
}

for (const lingua of ["pt-BR", "en", "es"]) {
    test(`axe-core finds no WCAG 2.1 A/AA violation in any phase (${lingua}); screenshots`, () =>
        withPage({ lingua, before: somPreso }, async (tela) => {
            await percorre(tela, lingua, async (fase) => {
                assert.deepEqual(await tela.axe(), [], `[${fase.nome}]`);
                if (process.env.CM_NO_SCREENS !== "1") {
                    console.log(`screenshot: ${await tela.screenshot(`${lingua}-${fase.nome}`)}`);
                }
            });
        }));
}

test("keyboard only: Enter or Space on the focused Play sends jogar; Space or Enter on retry sends pronto", async () => {
    for (const tecla of ["Enter", "Space"]) {
        await withPage({ clock: true, before: somPreso }, async (tela) => {
            const at = `[${tecla}]`;
            await tela.notify("erro", "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.");
            assert.equal((await tela.state()).foco, "tentar", `${at} retry has the focus`);
            await tela.page.keyboard.press(tecla);
            assert.equal((await tela.emitted("pronto")).length, 2, `${at} the start's pronto and the retry's`);
            assert.equal((await tela.state()).tentar.hidden, true, at);

            await tela.notify("pronto", "Tudo pronto · versão 1.4.2", 10, 10);
            assert.equal((await tela.state()).foco, "jogar", `${at} Play has the focus`);
            await tela.page.keyboard.press(tecla);
            const s = await tela.state();
            assert.deepEqual(s.jogar, { hidden: false, disabled: true, label: "Abrindo…" }, at);
            await tela.page.clock.runFor(1200);
            assert.equal((await tela.emitted("jogar")).length, 1, at);
        });
    }
});

test("a focused button shows a focus ring that the keyboard player can see", () =>
    withPage({}, async (tela) => {
        for (const [aviso, id] of [[["pronto", "Tudo pronto · versão 1.4.2", 1, 1], "jogar"], [["erro", "Falha", 0, 0], "tentar"]]) {
            await tela.notify(...aviso);
            const anel = await tela.page.evaluate((el) => {
                const b = document.getElementById(el);
                const c = getComputedStyle(b);
                return { visivel: b.matches(":focus-visible"), estilo: c.outlineStyle, largura: c.outlineWidth, cor: c.outlineColor };
            }, id);
            assert.deepEqual(anel, { visivel: true, estilo: "solid", largura: "2px", cor: "rgb(255, 244, 220)" }, `[${id}]`);
        }
    }));

// WCAG's contrast ratio of two "rgb(…)" or "#rrggbb" colours.
function contraste(a, b) {
    const canais = (c) => (c.startsWith("#") ? [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16)) : c.match(/\d+/g).slice(0, 3).map(Number));
    const luz = (c) => {
        const [r, g, bl] = canais(c).map((v) => {
            const s = v / 255;
            return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
    };
    const [x, y] = [luz(a), luz(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
}

test("every text keeps a contrast of at least 4.5:1, the buttons' against each end of their gradients", () =>
    withPage({}, async (tela) => {
        await tela.notify("pronto", "Tudo pronto · versão 1.4.2", 1, 1);
        // axe can't judge a text over a gradient, so the ends of each gradient are read here.
        const pares = await tela.page.evaluate(() => {
            const cor = (el, prop = "color") => getComputedStyle(el)[prop];
            const pontas = (el) => getComputedStyle(el).backgroundImage.match(/rgba?\([^)]*\)/g);
            const jogar = document.getElementById("jogar");
            const rodape = document.querySelector(".rodape");
            const out = [];
            for (const fundo of pontas(rodape)) {
                out.push(["status (pronto) on the panel", cor(document.getElementById("texto")), fundo]);
                out.push(["detail on the panel", cor(document.getElementById("detalhe")), fundo]);
                for (const fase of ["verificando", "erro"]) {
                    document.body.dataset.fase = fase;
                    out.push([`status (${fase}) on the panel`, cor(document.getElementById("texto")), fundo]);
                }
                document.body.dataset.fase = "pronto";
            }
            for (const fundo of pontas(jogar)) {
                out.push(["Play", cor(jogar), fundo]);
            }
            return out;
        });
        // The hover look is a style-sheet state that a script can't switch on; read it from the rule.
        const hover = await tela.page.evaluate(() => {
            for (const sheet of document.styleSheets) {
                for (const rule of sheet.cssRules) {
                    if (rule.selectorText === "#jogar:hover:not(:disabled)") {
                        return rule.style.background.match(/#[0-9a-f]{6}|rgb\([^)]*\)/gi);
                    }
                }
            }
            return null;
        });
        assert.ok(hover && hover.length === 2, "the hover gradient's two ends");
        const jogarCor = pares.find(([nome]) => nome === "Play")[1];
        for (const fundo of hover) {
            pares.push(["Play under the pointer", jogarCor, fundo]);
        }
        pares.push(["retry", "#1b120a", "#f0b340"], ["retry under the pointer", "#1b120a", "#ffc85c"]);
        for (const [nome, texto, fundo] of pares) {
            const r = contraste(texto, fundo);
            assert.ok(r >= 4.5, `${nome}: ${texto} on ${fundo} is ${r.toFixed(2)}:1`);
        }
    }));

// The texts of the page itself in each language, and how a language tag finds its catalog.
const linguas = [
    { tag: "pt-BR", usa: "pt-BR", procurando: "Procurando atualizações…", jogar: "Jogar", abrindo: "Abrindo…", tentar: "Tentar de novo", barra: "Progresso da atualização", quantidade: "12,3 de 49,2 MB" },
    { tag: "en", usa: "en", procurando: "Looking for updates…", jogar: "Play", abrindo: "Opening…", tentar: "Try again", barra: "Update progress", quantidade: "12.3 of 49.2 MB" },
    { tag: "es", usa: "es", procurando: "Buscando actualizaciones…", jogar: "Jugar", abrindo: "Abriendo…", tentar: "Intentar de nuevo", barra: "Progreso de la actualización", quantidade: "12,3 de 49,2 MB" },
    { tag: "en-GB", usa: "en", procurando: "Looking for updates…", jogar: "Play", abrindo: "Opening…", tentar: "Try again", barra: "Update progress", quantidade: "12.3 of 49.2 MB" },
    { tag: "es-419", usa: "es", procurando: "Buscando actualizaciones…", jogar: "Jugar", abrindo: "Abriendo…", tentar: "Intentar de nuevo", barra: "Progreso de la actualización", quantidade: "12,3 de 49,2 MB" },
    { tag: "pt-PT", usa: "pt-BR", procurando: "Procurando atualizações…", jogar: "Jogar", abrindo: "Abrindo…", tentar: "Tentar de novo", barra: "Progresso da atualização", quantidade: "12,3 de 49,2 MB" },
    { tag: "fr", usa: "pt-BR", procurando: "Procurando atualizações…", jogar: "Jogar", abrindo: "Abrindo…", tentar: "Tentar de novo", barra: "Progresso da atualização", quantidade: "12,3 de 49,2 MB" },
    { tag: undefined, usa: "pt-BR", procurando: "Procurando atualizações…", jogar: "Jogar", abrindo: "Abrindo…", tentar: "Tentar de novo", barra: "Progresso da atualização", quantidade: "12,3 de 49,2 MB" },
];

test("the page speaks the language that the bridge names, Portuguese by default", async () => {
    for (const row of linguas) {
        await withPage({ lingua: row.tag, clock: true, before: somPreso }, async (tela) => {
            const at = `[${row.tag ?? "no language"}]`;
            const leitura = () => tela.page.evaluate(() => ({
                lang: document.documentElement.lang,
                texto: document.getElementById("texto").textContent,
                jogar: document.getElementById("jogar").textContent,
                tentar: document.getElementById("tentar").textContent,
                barra: document.getElementById("barra").getAttribute("aria-label"),
            }));
            assert.deepEqual(await leitura(), { lang: row.usa, texto: row.procurando, jogar: row.jogar, tentar: row.tentar, barra: row.barra }, at);

            await tela.notify("baixando", "x", Math.round(12.3 * MB), Math.round(49.2 * MB));
            assert.equal((await tela.state()).detalhe, row.quantidade, at);
            await tela.notify("pronto", "x", 1, 1);
            await tela.page.keyboard.press("Enter");
            assert.equal((await tela.state()).jogar.label, row.abrindo, at);
            await tela.notify("offline", "x", 0, 0);
            assert.equal((await tela.state()).jogar.label, row.jogar, `${at} reset by the next notice`);
        });
    }
});

test("every catalog has every key, and Portuguese keeps the screen's own texts", () => {
    const todos = catalogos();
    assert.deepEqual(Object.keys(todos).sort(), ["en", "es", "pt-BR"]);
    const chaves = Object.keys(todos["pt-BR"]).sort();
    for (const [lingua, catalogo] of Object.entries(todos)) {
        assert.deepEqual(Object.keys(catalogo).sort(), chaves, `[${lingua}] keys`);
        for (const [chave, valor] of Object.entries(catalogo)) {
            assert.ok(typeof valor === "string" && valor.length > 0, `[${lingua}] ${chave} is a text`);
        }
        // The templates keep their slots, so no figure goes missing in a translation.
        for (const [chave, slots] of [["quantidade", ["{feito}", "{total}"]], ["velocidade", ["{v}"]], ["restam", ["{t}"]], ["resta", ["{t}"]]]) {
            for (const slot of slots) {
                assert.ok(catalogo[chave].includes(slot), `[${lingua}] ${chave} has ${slot}`);
            }
        }
    }
    const pt = todos["pt-BR"];
    assert.equal(pt.procurando, "Procurando atualizações…");
    assert.equal(pt.jogar, "Jogar");
    assert.equal(pt.abrindo, "Abrindo…");
    assert.equal(pt.tentar, "Tentar de novo");
    assert.equal(pt.decimal, ",");
    assert.equal(pt.quantidade, "{feito} de {total} MB");
});
