// The detail line while downloading: the amounts, the speed over about the last five seconds and the
// time left, shown only once the speed has been measured for three seconds. Playwright's fake clock
// drives the page's time, so every figure below is exact.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { browserSuite } = require("./harness.js");

const MB = 1048576;

const withPage = browserSuite({ clock: true });

// Plays `passos`, each [milliseconds since the previous step, bytes done], as "baixando" notices of
// `total` bytes after a "verificando" that ends any earlier measurement; `depois` more milliseconds
// pass without a notice. Returns the detail line.
async function baixa(tela, total, passos, depois = 0) {
    await tela.notify("verificando", "Procurando atualizações…");
    for (const [ms, feito] of passos) {
        if (ms > 0) {
            await tela.page.clock.runFor(ms);
        }
        await tela.notify("baixando", "Baixando versão 1.4.2…", feito, total);
    }
    if (depois > 0) {
        await tela.page.clock.runFor(depois);
    }
    return (await tela.state()).detalhe;
}

// One notice a second at a steady `porSegundo` bytes a second for `segundos` seconds, from `inicio`.
const constante = (porSegundo, segundos, inicio = 0) =>
    Array.from({ length: segundos + 1 }, (_, i) => [i === 0 ? 0 : 1000, inicio + Math.round(i * porSegundo)]);

const formats = [
    { label: "the first notice shows the amounts alone",
      total: 40.5 * MB, passos: [[0, Math.round(40.3 * MB)]],
      pt: "40,3 de 40,5 MB", en: "40.3 of 40.5 MB", es: "40,3 de 40,5 MB" },
    { label: "after a second the speed, and no time left yet",
      total: 40.5 * MB, passos: constante(12.4 * MB, 1),
      pt: "12,4 de 40,5 MB · 12,4 MB/s", en: "12.4 of 40.5 MB · 12.4 MB/s", es: "12,4 de 40,5 MB · 12,4 MB/s" },
    { label: "two seconds measured: still no time left",
      total: 1000 * MB, passos: constante(10 * MB, 2),
      pt: "20,0 de 1000,0 MB · 10,0 MB/s", en: "20.0 of 1000.0 MB · 10.0 MB/s", es: "20,0 de 1000,0 MB · 10,0 MB/s" },
    { label: "three seconds measured: the time left, in whole minutes",
      total: 1000 * MB, passos: constante(10 * MB, 3),
      pt: "30,0 de 1000,0 MB · 10,0 MB/s · 2 min restantes",
      en: "30.0 of 1000.0 MB · 10.0 MB/s · 2 min left",
      es: "30,0 de 1000,0 MB · 10,0 MB/s · quedan 2 min" },
    { label: "nearly done",
      total: 40.5 * MB, passos: constante(12.4 * MB, 3, Math.round(40.3 * MB) - Math.round(3 * 12.4 * MB)),
      pt: "40,3 de 40,5 MB · 12,4 MB/s · menos de 1 min restante",
      en: "40.3 of 40.5 MB · 12.4 MB/s · less than 1 min left",
      es: "40,3 de 40,5 MB · 12,4 MB/s · queda menos de 1 min" },
    { label: "the speed of the last five seconds, not of the whole download",
      total: 1000 * MB, passos: [...constante(1 * MB, 10), ...constante(3 * MB, 6, 10 * MB).slice(1)],
      pt: "28,0 de 1000,0 MB · 3,0 MB/s · 5 min restantes",
      en: "28.0 of 1000.0 MB · 3.0 MB/s · 5 min left",
      es: "28,0 de 1000,0 MB · 3,0 MB/s · quedan 5 min" },
    { label: "a stall of two seconds: the speed falls between notices",
      total: 100 * MB, passos: constante(2 * MB, 4), depois: 2000,
      pt: "8,0 de 100,0 MB · 1,2 MB/s · 1 min restante",
      en: "8.0 of 100.0 MB · 1.2 MB/s · 1 min left",
      es: "8,0 de 100,0 MB · 1,2 MB/s · queda 1 min" },
    { label: "a stall of six seconds: no speed left, and no time left shown",
      total: 100 * MB, passos: constante(2 * MB, 4), depois: 6000,
      pt: "8,0 de 100,0 MB · 0,0 MB/s", en: "8.0 of 100.0 MB · 0.0 MB/s", es: "8,0 de 100,0 MB · 0,0 MB/s" },
    { label: "bytes done going back (a new run) start the measurement over",
      total: 100 * MB, passos: [...constante(2 * MB, 4), [1000, 1 * MB]],
      pt: "1,0 de 100,0 MB", en: "1.0 of 100.0 MB", es: "1,0 de 100,0 MB" },
    { label: "a new total starts the measurement over",
      total: 100 * MB, passos: constante(2 * MB, 4), depois: 0, outroTotal: 200 * MB,
      pt: "8,0 de 200,0 MB", en: "8.0 of 200.0 MB", es: "8,0 de 200,0 MB" },
];

for (const [lingua, chave] of [["pt-BR", "pt"], ["en", "en"], ["es", "es"]]) {
    test(`detail line formats (${lingua})`, () =>
        withPage({ lingua }, async (tela) => {
            for (const row of formats) {
                let detalhe = await baixa(tela, row.total, row.passos, row.depois ?? 0);
                if (row.outroTotal) {
                    await tela.page.clock.runFor(1000);
                    await tela.notify("baixando", "Baixando versão 1.4.2…", row.passos.at(-1)[1], row.outroTotal);
                    detalhe = (await tela.state()).detalhe;
                }
                assert.equal(detalhe, row[chave], `[${row.label}]`);
            }
        }));
}

// The time left, rounded as a person reads it: one notice a second at 1 MB/s for three seconds, then
// `segundos` seconds' worth of bytes still to come.
const roundings = [
    { segundos: 1, texto: "menos de 1 min restante" },
    { segundos: 59, texto: "menos de 1 min restante" },
    { segundos: 60, texto: "1 min restante" },
    { segundos: 89, texto: "1 min restante" },
    { segundos: 90, texto: "2 min restantes" },
    { segundos: 3569, texto: "59 min restantes" },
    { segundos: 3570, texto: "1 h restante" },
    { segundos: 4200, texto: "1 h 10 min restantes" },
    { segundos: 4499, texto: "1 h 10 min restantes" },
    { segundos: 4500, texto: "1 h 20 min restantes" },
    { segundos: 7200, texto: "2 h restantes" },
    { segundos: 36000, texto: "10 h restantes" },
];

test("the time left is rounded to minutes, then to hours and tens of minutes", () =>
    withPage({}, async (tela) => {
        for (const row of roundings) {
            const detalhe = await baixa(tela, 3 * MB + row.segundos * MB, constante(MB, 3));
            const partes = detalhe.split(" · ");
            assert.equal(partes[1], "1,0 MB/s", `[${row.segundos} s]`);
            assert.equal(partes[2], row.texto, `[${row.segundos} s]`);
        }
    }));

test("the time left hides when the download is done, and the detail empties outside baixando", () =>
    withPage({}, async (tela) => {
        const detalhe = await baixa(tela, 3 * MB, constante(MB, 3));
        assert.equal(detalhe, "3,0 de 3,0 MB · 1,0 MB/s", "nothing left: no time left");

        await tela.notify("pronto", "Tudo pronto · versão 1.4.2", 3 * MB, 3 * MB);
        assert.equal((await tela.state()).detalhe, "");
        // The clock that refreshed the line between notices has stopped with the download.
        await tela.page.clock.runFor(5000);
        assert.equal((await tela.state()).detalhe, "");
    }));

// A check that reads many files shows its amounts like a download; the download that follows it is
// measured anew, even with the same total and more bytes done.
test("a long check shows its reading speed; the download after it starts a new measurement", () =>
    withPage({}, async (tela) => {
        await tela.notify("verificando", "Verificando arquivos…", 0, 400 * MB);
        await tela.page.clock.runFor(1000);
        await tela.notify("verificando", "Verificando arquivos…", 100 * MB, 400 * MB);
        assert.equal((await tela.state()).detalhe, "100,0 de 400,0 MB · 100,0 MB/s");
        await tela.page.clock.runFor(1000);
        await tela.notify("baixando", "Baixando versão 1.4.2…", 150 * MB, 400 * MB);
        assert.equal((await tela.state()).detalhe, "150,0 de 400,0 MB");
    }));
