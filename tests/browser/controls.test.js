// The player's controls: pause and resume of a download, the settings button in every phase, and the
// settings dialog (its focus rules, its events and the languages it switches), with axe-core's WCAG
// 2.1 A/AA rules in the paused phase and with the dialog open.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { browserSuite, catalogos } = require("./harness.js");

const MB = 1048576;
const withPage = browserSuite();
const textos = catalogos();

// What the controls look like after each phase's notice; `foco` is the button that takes the focus.
const fases = [
    { aviso: ["verificando", "x", 0, 0], pausar: false, continuar: false, verificar: false, foco: null },
    { aviso: ["baixando", "x", 12 * MB, 48 * MB], pausar: true, continuar: false, verificar: false, foco: null },
    { aviso: ["pausado", "x", 12 * MB, 48 * MB], pausar: false, continuar: true, verificar: false, foco: "continuar" },
    { aviso: ["pronto", "x", 48 * MB, 48 * MB], pausar: false, continuar: false, verificar: true, foco: "jogar" },
    { aviso: ["offline", "x", 0, 0], pausar: false, continuar: false, verificar: true, foco: "jogar" },
    { aviso: ["erro", "x", 0, 0], pausar: false, continuar: false, verificar: true, foco: "tentar" },
];

function controles(tela) {
    return tela.page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        const mostra = (id) => !$(id).hidden && $(id).getBoundingClientRect().width > 0;
        return {
            pausar: mostra("pausar"),
            continuar: mostra("continuar"),
            configuracoes: mostra("abrir-configuracoes") && !$("abrir-configuracoes").disabled,
            verificar: !$("verificar").disabled,
            foco: document.activeElement && document.activeElement !== document.body ? document.activeElement.id : null,
            rotulos: ["pausar", "continuar", "abrir-configuracoes"].map((id) => $(id).textContent),
            detalhe: $("detalhe").textContent,
        };
    });
}

for (const lingua of ["pt-BR", "en", "es"]) {
    test(`buttons, focus and events in each phase (${lingua})`, () =>
        withPage({ lingua }, async (tela) => {
            const t = textos[lingua];
            for (const f of fases) {
                const at = `[${f.aviso[0]}]`;
                await tela.notify(...f.aviso);
                const c = await controles(tela);
                assert.deepEqual(
                    { pausar: c.pausar, continuar: c.continuar, configuracoes: c.configuracoes, verificar: c.verificar },
                    { pausar: f.pausar, continuar: f.continuar, configuracoes: true, verificar: f.verificar },
                    at,
                );
                assert.deepEqual(c.rotulos, [t.pausar, t.continuar, t.configuracoes], at);
                if (f.foco) {
                    assert.equal(c.foco, f.foco, `${at} focus`);
                }
                if (f.aviso[0] === "pausado") {
                    // The amounts stay, without speed or time left.
                    assert.equal(c.detalhe, t.quantidade.replace("{feito}", `12${t.decimal}0`).replace("{total}", `48${t.decimal}0`), at);
                }
                // The keyboard acts on the focused pause or resume button.
                for (const [id, evento] of [["pausar", "pausar"], ["continuar", "continuar"]]) {
                    if (!f[id]) {
                        continue;
                    }
                    const antes = (await tela.emitted(evento)).length;
                    await tela.page.focus(`#${id}`);
                    await tela.page.keyboard.press(f.aviso[0] === "pausado" ? "Space" : "Enter");
                    assert.equal((await tela.emitted(evento)).length, antes + 1, `${at} ${evento}`);
                }
            }
            // Resumed: the focus goes from the hidden Resume to Pause.
            await tela.notify("pausado", "x", MB, 2 * MB);
            assert.equal((await controles(tela)).foco, "continuar");
            await tela.notify("baixando", "x", MB, 2 * MB);
            assert.equal((await controles(tela)).foco, "pausar");
        }));
}

// Every control of the dialog in Tab order.
const ordem = ["limite", "idioma", "alterar-pasta", "verificar", "abrir-registros", "cancelar", "salvar"];

test("the dialog: modal, labelled, focus moved in and kept in, Escape and Cancel give it back", () =>
    withPage({}, async (tela) => {
        const page = tela.page;
        await tela.notify("pronto", "x", 1, 1);
        const foco = () => page.evaluate(() => document.activeElement.id);
        const aberto = () => page.evaluate(() => document.getElementById("configuracoes").open);

        for (const fecha of ["Escape", "cancelar"]) {
            const at = `[${fecha}]`;
            await page.focus("#abrir-configuracoes");
            await page.keyboard.press("Enter");
            assert.equal(await aberto(), true, at);
            const rotulo = await page.evaluate(() => {
                const d = document.getElementById("configuracoes");
                return { modal: d.matches(":modal"), nome: document.getElementById(d.getAttribute("aria-labelledby")).textContent };
            });
            assert.deepEqual(rotulo, { modal: true, nome: "Configurações" }, at);
            assert.equal(await foco(), "limite", `${at} focus moves in`);
            // Around twice forwards and once backwards, never leaving the dialog.
            const visto = [];
            for (let i = 0; i < ordem.length * 2; i++) {
                await page.keyboard.press("Tab");
                visto.push(await foco());
            }
            assert.deepEqual(visto, [...ordem.slice(1), ...ordem, ordem[0]], `${at} Tab`);
            const volta = [];
            for (let i = 0; i < ordem.length; i++) {
                await page.keyboard.press("Shift+Tab");
                volta.push(await foco());
            }
            assert.deepEqual(volta, [...ordem].reverse(), `${at} Shift+Tab`);
            if (fecha === "Escape") {
                await page.keyboard.press("Escape");
            } else {
                await page.focus("#cancelar");
                await page.keyboard.press("Space");
            }
            assert.equal(await aberto(), false, at);
            assert.equal(await foco(), "abrir-configuracoes", `${at} focus back on the button`);
            assert.deepEqual(await tela.emitted("configuracoes"), [], `${at} nothing saved`);
        }

        // While a run goes on, the full check is out of the Tab order.
        await tela.notify("baixando", "x", 1, 2);
        await page.focus("#abrir-configuracoes");
        await page.keyboard.press("Enter");
        const visto = [];
        for (let i = 0; i < ordem.length - 1; i++) {
            await page.keyboard.press("Tab");
            visto.push(await foco());
        }
        assert.deepEqual(visto, [...ordem.filter((id) => id !== "verificar").slice(1), ordem[0]]);
    }));

test("the dialog's events: the limit in bytes per second, the language, the check, the folders", async () => {
    const casos = [
        { nome: "5 MB/s", escreve: "5", idioma: "en", evento: { limite_velocidade: 5000000, idioma: "en" } },
        { nome: "a fraction", escreve: "2.5", idioma: "auto", evento: { limite_velocidade: 2500000, idioma: "auto" } },
        { nome: "empty is no limit", escreve: "", idioma: "es", evento: { limite_velocidade: 0, idioma: "es" } },
        { nome: "zero is no limit", escreve: "0", idioma: "pt-BR", evento: { limite_velocidade: 0, idioma: "pt-BR" } },
        { nome: "negative is refused", escreve: "-1", idioma: "en", evento: null },
    ];
    for (const caso of casos) {
        await withPage({}, async (tela) => {
            const page = tela.page;
            const at = `[${caso.nome}]`;
            await tela.notify("pronto", "x", 1, 1);
            await page.click("#abrir-configuracoes");
            await page.fill("#limite", caso.escreve);
            await page.selectOption("#idioma", caso.idioma);
            await page.focus("#limite");
            await page.keyboard.press("Enter");
            const eventos = await tela.emitted("configuracoes");
            if (caso.evento) {
                assert.deepEqual(eventos.map((e) => e.values), [[caso.evento]], at);
                assert.equal(await page.evaluate(() => document.getElementById("configuracoes").open), false, at);
            } else {
                assert.deepEqual(eventos, [], at);
                const erro = await page.evaluate(() => ({
                    aberto: document.getElementById("configuracoes").open,
                    invalido: document.getElementById("limite").getAttribute("aria-invalid"),
                    mensagem: document.getElementById("limite-erro").hidden ? "" : document.getElementById("limite-erro").textContent,
                    foco: document.activeElement.id,
                }));
                assert.deepEqual(erro, { aberto: true, invalido: "true", mensagem: textos["pt-BR"].limiteInvalido, foco: "limite" }, at);
            }
        });
    }

    await withPage({}, async (tela) => {
        const page = tela.page;
        await tela.notify("erro", "x", 0, 0);
        for (const [id, evento, fecha] of [["verificar", "verificar", true], ["abrir-registros", "abrir_registros", false], ["alterar-pasta", "alterar_pasta", false]]) {
            if (!(await page.evaluate(() => document.getElementById("configuracoes").open))) {
                await page.click("#abrir-configuracoes");
            }
            await page.focus(`#${id}`);
            await page.keyboard.press("Enter");
            assert.equal((await tela.emitted(evento)).length, 1, `[${id}]`);
            assert.equal(await page.evaluate(() => document.getElementById("configuracoes").open), !fecha, `[${id}] dialog`);
        }
        // Once asked, the check stays disabled until a run ends.
        assert.equal(await page.evaluate(() => document.getElementById("verificar").disabled), true);
        await tela.notify("verificando", "x", 0, 0);
        await tela.notify("pronto", "x", 1, 1);
        assert.equal(await page.evaluate(() => document.getElementById("verificar").disabled), false);
    });
});

test("the back end's settings fill the dialog and switch the page's language at once", () =>
    withPage({ lingua: "pt-BR" }, async (tela) => {
        const page = tela.page;
        const entrega = (c) => page.evaluate((j) => window.__entrega("configuracoes", j), JSON.stringify([c]));
        await tela.notify("pausado", "Pausado", 12 * MB, 48 * MB);
        for (const [lingua, idioma] of [["en", "en"], ["es", "auto"], ["pt-BR", "pt-BR"]]) {
            const t = textos[lingua];
            await entrega({ limite_velocidade: 2500000, idioma, lingua, pasta: "/jogos/Cindermark", rodando: true });
            const s = await page.evaluate(() => ({
                lang: document.documentElement.lang,
                continuar: document.getElementById("continuar").textContent,
                configuracoes: document.getElementById("abrir-configuracoes").textContent,
                barra: document.getElementById("barra").getAttribute("aria-label"),
                titulo: document.getElementById("configuracoes-titulo").textContent,
                salvar: document.getElementById("salvar").textContent,
                limite: document.getElementById("limite").value,
                idioma: document.getElementById("idioma").value,
                pasta: document.getElementById("pasta").textContent,
                detalhe: document.getElementById("detalhe").textContent,
            }));
            assert.deepEqual(
                s,
                {
                    lang: lingua,
                    continuar: t.continuar,
                    configuracoes: t.configuracoes,
                    barra: t.barra,
                    titulo: t.configuracoes,
                    salvar: t.salvar,
                    limite: "2.5",
                    idioma,
                    pasta: "/jogos/Cindermark",
                    detalhe: t.quantidade.replace("{feito}", `12${t.decimal}0`).replace("{total}", `48${t.decimal}0`),
                },
                `[${lingua}]`,
            );
        }
    }));

for (const lingua of ["pt-BR", "en", "es"]) {
    test(`axe-core finds no WCAG 2.1 A/AA violation when paused and with the dialog open (${lingua})`, () =>
        withPage({ lingua }, async (tela) => {
            await tela.notify("pausado", textos[lingua].continuar, 12 * MB, 48 * MB);
            assert.deepEqual(await tela.axe(), [], "[pausado]");
            await tela.page.evaluate((tag) => window.__entrega("configuracoes", JSON.stringify([{ limite_velocidade: 0, idioma: "auto", lingua: tag, pasta: "/jogos/Cindermark" }])), lingua);
            await tela.page.click("#abrir-configuracoes");
            assert.deepEqual(await tela.axe(), [], "[dialog]");
            // The invalid limit's message, too.
            await tela.page.evaluate(() => {
                document.getElementById("limite").value = "-3";
            });
            await tela.page.click("#salvar");
            assert.deepEqual(await tela.axe(), [], "[dialog, invalid limit]");
        }));
}
