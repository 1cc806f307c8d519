// The question on a metered connection: its text and buttons per language, "Baixar" with the
// "always" box as the player left it, "Jogar sem atualizar" only with a copy on disk, and the
// keyboard and axe-core with the question open.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { browserSuite, catalogos } = require("./harness.js");

const withPage = browserSuite();

// Play's sound never ends, so Play's own timer decides when "jogar" goes.
function somPreso() {
    HTMLMediaElement.prototype.play = () => new Promise(() => {});
}

const pergunta = (tela, bytes, copia) =>
    tela.page.evaluate((j) => window.__entrega("limitada", j), JSON.stringify([{ bytes, copia }]));

const estado = (tela) =>
    tela.page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
            fase: document.body.dataset.fase,
            texto: $("texto").textContent,
            pergunta: !$("limitada").hidden,
            baixar: $("baixar").textContent,
            semAtualizar: $("sem-atualizar").hidden ? null : $("sem-atualizar").textContent,
            sempre: $("sempre").labels[0].textContent.trim(),
            jogar: !$("jogar").hidden,
            tentar: !$("tentar").hidden,
            foco: document.activeElement ? document.activeElement.id : null,
        };
    });

const textos = {
    "pt-BR": "Sua conexão é limitada. Baixar a atualização de 68,4 MB agora?",
    en: "Your connection is metered. Download the 68.4 MB update now?",
    es: "Tu conexión es de uso medido. ¿Descargar ahora la actualización de 68,4 MB?",
};

for (const lingua of ["pt-BR", "en", "es"]) {
    test(`the metered question, its answers and axe-core (${lingua})`, () => {
        const t = catalogos()[lingua];
        const casos = [
            { nome: "no copy, Baixar", copia: false, marca: false, resposta: "baixar" },
            { nome: "no copy, always, by keyboard", copia: false, marca: true, resposta: "baixar", teclado: true },
            { nome: "copy, Baixar", copia: true, marca: false, resposta: "baixar" },
            { nome: "copy, play without updating", copia: true, marca: false, resposta: "jogar" },
        ];
        return withPage({ lingua, before: somPreso }, async (tela) => {
            for (const c of casos) {
                const at = `${lingua}, ${c.nome}`;
                await tela.notify("verificando", "…", 0, 0);
                await pergunta(tela, 68.4 * 1048576, c.copia);
                const s = await estado(tela);
                assert.deepEqual(
                    s,
                    {
                        fase: "limitada",
                        texto: textos[lingua],
                        pergunta: true,
                        baixar: t.baixar,
                        semAtualizar: c.copia ? t.semAtualizar : null,
                        sempre: t.sempre,
                        jogar: false,
                        tentar: false,
                        foco: "baixar",
                    },
                    at,
                );
                assert.deepEqual(await tela.axe(), [], at);

                const antes = { baixar: (await tela.emitted("baixar")).length, jogar: (await tela.emitted("jogar")).length };
                if (c.teclado) {
                    // From "Baixar" back to the box, tick it with Space, then forward to "Baixar" and Enter.
                    await tela.page.keyboard.press("Shift+Tab");
                    assert.equal((await estado(tela)).foco, "sempre", at);
                    await tela.page.keyboard.press("Space");
                    await tela.page.keyboard.press("Tab");
                    assert.equal((await estado(tela)).foco, "baixar", at);
                    await tela.page.keyboard.press("Enter");
                } else {
                    if (c.marca) {
                        await tela.page.click("#sempre");
                    }
                    await tela.page.click(c.resposta === "jogar" ? "#sem-atualizar" : "#baixar");
                }
                if (c.resposta === "baixar") {
                    const baixar = await tela.emitted("baixar");
                    assert.equal(baixar.length, antes.baixar + 1, at);
                    assert.deepEqual(baixar.at(-1).values, [{ sempre: c.marca }], at);
                } else {
                    await tela.page.waitForFunction(
                        (n) => window.__canal.diario.filter((e) => e.op === "emit" && e.name === "jogar").length > n,
                        antes.jogar,
                        { timeout: 3000 },
                    );
                    assert.equal((await tela.emitted("baixar")).length, antes.baixar, at);
                }
                assert.equal((await estado(tela)).pergunta, false, at);

                // The next notice draws the screen as usual.
                await tela.notify("baixando", "…", 1, 2);
                assert.equal((await estado(tela)).pergunta, false, at);
            }
        });
    });
}

// The question asked while a download was on screen: the pause button goes, the run is over so the
// settings' full check is offered, and a language chosen meanwhile rewrites the question and its buttons.
test("the metered question after a download, then a language change", () =>
    withPage({ lingua: "pt-BR" }, async (tela) => {
        const en = catalogos().en;
        await tela.notify("baixando", "…", 1, 2);
        await pergunta(tela, 68.4 * 1048576, true);
        const lado = () =>
            tela.page.evaluate(() => ({
                pausar: !document.getElementById("pausar").hidden,
                continuar: !document.getElementById("continuar").hidden,
                verificar: !document.getElementById("verificar").disabled,
            }));
        assert.deepEqual(await lado(), { pausar: false, continuar: false, verificar: true });

        await tela.page.evaluate(
            (j) => window.__entrega("configuracoes", j),
            JSON.stringify([{ limite_velocidade: 0, idioma: "en", lingua: "en", pasta: "/jogos", rodando: false }]),
        );
        const s = await estado(tela);
        assert.equal(s.texto, textos.en);
        assert.equal(s.baixar, en.baixar);
        assert.equal(s.semAtualizar, en.semAtualizar);
        assert.equal(s.sempre, en.sempre);
        assert.equal(s.pergunta, true);

        // Once answered, a later language change leaves the status line to the back end's notices.
        await tela.page.click("#baixar");
        await tela.page.evaluate(
            (j) => window.__entrega("configuracoes", j),
            JSON.stringify([{ limite_velocidade: 0, idioma: "es", lingua: "es", pasta: "/jogos", rodando: false }]),
        );
        assert.equal((await estado(tela)).texto, textos.en);
    }));
