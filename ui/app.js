// The launcher screen's script: draws every progress notice from the back end, asks for an update
// run at start and on retry, and asks for the game to start after the Play click's sound. It also
// pauses and resumes a download and keeps the settings dialog (see the back end's controller for
// the events and their data).
"use strict";

(() => {
    const barra = document.getElementById("barra");
    const enche = document.getElementById("enche");
    const texto = document.getElementById("texto");
    const detalhe = document.getElementById("detalhe");
    const tentar = document.getElementById("tentar");
    const jogar = document.getElementById("jogar");
    const limitada = document.getElementById("limitada");
    const baixar = document.getElementById("baixar");
    const semAtualizar = document.getElementById("sem-atualizar");
    const sempre = document.getElementById("sempre");
    const pausar = document.getElementById("pausar");
    const continuar = document.getElementById("continuar");
    const abrirConfiguracoes = document.getElementById("abrir-configuracoes");
    const dialogo = document.getElementById("configuracoes");
    const formulario = document.getElementById("form-configuracoes");
    const limite = document.getElementById("limite");
    const limiteErro = document.getElementById("limite-erro");
    const idioma = document.getElementById("idioma");
    const pasta = document.getElementById("pasta");
    const verificar = document.getElementById("verificar");

    // The shell's bridge scripts run twice (injected at the start of the head and again from the
    // document's own script elements); deliveries reach the runtime object of the later run, which
    // is the one in place now.
    const bridge = window.bridge;

    // The back end names the player's language; a shell that names none speaks Portuguese, like
    // the markup. A tag without a catalog of its own falls back to its language's catalog, then
    // to Portuguese.
    const catalogos = window.cindermarkTextos;
    const catalogoPara = (pedida) => {
        if (Object.hasOwn(catalogos, pedida)) {
            return pedida;
        }
        const base = pedida.split("-")[0].toLowerCase();
        const irma = Object.keys(catalogos).find((tag) => tag.split("-")[0].toLowerCase() === base);
        return irma ?? "pt-BR";
    };
    let pergunta = null; // the metered connection's question while it is asked: {bytes, copia}
    let lingua = catalogoPara(typeof bridge.language === "string" ? bridge.language : "");
    let t = catalogos[lingua];
    const preenche = (modelo, valores) => modelo.replace(/\{(\w+)\}/g, (_, nome) => valores[nome]);

    // Every text of the page's own, in the language in use; the status line keeps the back end's
    // text once a notice has come.
    const escreveTextos = () => {
        document.documentElement.lang = lingua;
        jogar.textContent = jogar.disabled ? t.abrindo : t.jogar;
        tentar.textContent = t.tentar;
        pausar.textContent = t.pausar;
        continuar.textContent = t.continuar;
        abrirConfiguracoes.textContent = t.configuracoes;
        barra.setAttribute("aria-label", t.barra);
        const textoDe = {
            "configuracoes-titulo": t.configuracoes,
            "limite-rotulo": t.limite,
            "idioma-rotulo": t.idioma,
            "idioma-auto": t.automatico,
            "pasta-rotulo": t.pasta,
            "alterar-pasta": t.alterarPasta,
            verificar: t.verificar,
            "abrir-registros": t.registros,
            salvar: t.salvar,
            cancelar: t.cancelar,
        };
        for (const [id, valor] of Object.entries(textoDe)) {
            document.getElementById(id).textContent = valor;
        }
        if (!limiteErro.hidden) {
            limiteErro.textContent = t.limiteInvalido;
        }
        baixar.textContent = t.baixar;
        semAtualizar.textContent = t.semAtualizar;
        document.getElementById("sempre-texto").textContent = t.sempre;
        // The metered connection's question, while it is asked, speaks the new language too.
        if (pergunta !== null) {
            texto.textContent = preenche(t.limitada, { mb: mb(pergunta.bytes) });
        }
    };

    texto.textContent = t.procurando;
    escreveTextos();

    // Bytes in units of 2^20, one decimal place, the language's decimal sign. Multiplying by ten
    // before dividing keeps the quotient exact, so an exact half rounds up instead of drifting.
    const mb = (bytes) => (Math.round((bytes * 10) / 1048576) / 10).toFixed(1).replace(".", t.decimal);

    // The time left as a person reads it: under a minute, whole minutes below an hour, then hours
    // and tens of minutes ("1 h 10 min", "2 h").
    const tempo = (segundos) => {
        if (segundos < 60) {
            return { texto: t.menosDeUm, um: true };
        }
        const minutos = Math.round(segundos / 60);
        if (minutos < 60) {
            return { texto: `${minutos} min`, um: minutos === 1 };
        }
        const dezenas = Math.round(segundos / 600) * 10;
        const horas = Math.floor(dezenas / 60);
        const resto = dezenas % 60;
        return { texto: resto === 0 ? `${horas} h` : `${horas} h ${resto} min`, um: dezenas === 60 };
    };

    // Download speed (or, while a long check reads the files, reading speed) over about the last five
    // seconds of notices with amounts. The oldest sample kept
    // is the last one at or before the window's start, so the window spans at least five seconds
    // once there is that much history. The time left shows only after three seconds of measuring.
    const JANELA_MS = 5000;
    const ESTIMA_APOS_MS = 3000;
    const VELOCIDADE_APOS_MS = 1000;
    let amostras = [];
    let medindoDesde = null;
    let ultimo = null;
    let relogio = null;
    let pausado = null; // the amounts of a paused download

    const esquece = () => {
        amostras = [];
        medindoDesde = null;
        ultimo = null;
        if (relogio !== null) {
            clearInterval(relogio);
            relogio = null;
        }
    };

    const anota = (fase, feito, total, agora) => {
        const anterior = amostras[amostras.length - 1];
        if (ultimo && (feito < anterior.feito || total !== ultimo.total || fase !== ultimo.fase)) {
            esquece();
        }
        if (medindoDesde === null) {
            medindoDesde = agora;
        }
        amostras.push({ t: agora, feito });
        ultimo = { fase, feito, total };
    };

    const descreve = (agora) => {
        while (amostras.length > 1 && amostras[1].t <= agora - JANELA_MS) {
            amostras.shift();
        }
        const { feito, total } = ultimo;
        const partes = [preenche(t.quantidade, { feito: mb(feito), total: mb(total) })];
        const ancora = amostras[0];
        const decorrido = agora - ancora.t;
        if (decorrido >= VELOCIDADE_APOS_MS) {
            const porSegundo = ((feito - ancora.feito) * 1000) / decorrido;
            partes.push(preenche(t.velocidade, { v: mb(porSegundo) }));
            const falta = total - feito;
            if (agora - medindoDesde >= ESTIMA_APOS_MS && porSegundo > 0 && falta > 0) {
                const r = tempo(falta / porSegundo);
                partes.push(preenche(r.um ? t.resta : t.restam, { t: r.texto }));
            }
        }
        return partes.join(" · ");
    };

    bridge.on("progresso", (p) => {
        const { fase, feito, total } = p;
        limitada.hidden = true;
        pergunta = null;
        document.body.dataset.fase = fase;
        texto.textContent = p.texto;

        const cheio = fase === "pronto" || fase === "offline";
        let pct = null;
        if (total > 0) {
            pct = Math.min((feito / total) * 100, 100);
        } else if (cheio) {
            pct = 100;
        }

        const indeterminada = pct === null && fase !== "erro";
        barra.classList.toggle("indeterminada", indeterminada);
        // Without a percentage the fill has no width of its own: the style sheet shows either the
        // sliding segment or an empty bar.
        enche.style.width = pct === null ? "" : `${pct}%`;

        // A download, and a check that reads many files, show their amounts the same way; a paused
        // download shows them without speed or time left.
        const comQuantidade = (fase === "baixando" || fase === "verificando" || fase === "pausado") && total > 0;
        pausado = fase === "pausado" && total > 0 ? { feito, total } : null;
        if (fase === "pausado") {
            esquece();
            detalhe.textContent = pausado ? preenche(t.quantidade, { feito: mb(feito), total: mb(total) }) : "";
        } else if (comQuantidade) {
            const agora = performance.now();
            anota(fase, feito, total, agora);
            detalhe.textContent = descreve(agora);
            // Between notices the speed keeps being measured against the clock, so a stalled
            // download shows its speed falling instead of the last good figure.
            if (relogio === null) {
                relogio = setInterval(() => {
                    detalhe.textContent = descreve(performance.now());
                }, 1000);
            }
        } else {
            esquece();
            detalhe.textContent = "";
        }

        // A progress bar without a value is indeterminate to assistive technology, so the value
        // is there only while the bar shows one.
        if (indeterminada) {
            barra.removeAttribute("aria-valuenow");
            barra.removeAttribute("aria-valuetext");
        } else {
            const inteiro = pct === null ? 0 : Math.round(pct);
            barra.setAttribute("aria-valuenow", String(inteiro));
            const quantidade = comQuantidade
                ? ` (${preenche(t.quantidade, { feito: mb(feito), total: mb(total) })})`
                : "";
            barra.setAttribute("aria-valuetext", `${inteiro}%${quantidade}`);
        }

        // The button that had the focus may be hidden now; its successor takes the focus, unless the
        // settings dialog holds it.
        const focado = document.activeElement;
        tentar.hidden = fase !== "erro";
        jogar.hidden = !cheio;
        jogar.disabled = false;
        jogar.textContent = t.jogar;
        pausar.hidden = fase !== "baixando";
        continuar.hidden = fase !== "pausado";
        rodando = !terminou(fase);
        verificar.disabled = rodando;
        if (dialogo.open) {
            return;
        }
        if (cheio) {
            jogar.focus();
        } else if (fase === "erro") {
            tentar.focus();
        } else if (fase === "pausado") {
            continuar.focus();
        } else if (fase === "baixando" && focado === continuar) {
            pausar.focus();
        }
    });

    // A metered connection: the back end checked the folder and waits for the player before it
    // downloads. "Baixar" answers with the "always" box; the copy on disk is played as Play plays it.
    bridge.on("limitada", (q) => {
        esquece();
        document.body.dataset.fase = "limitada";
        texto.textContent = preenche(t.limitada, { mb: mb(q.bytes) });
        detalhe.textContent = "";
        barra.classList.remove("indeterminada");
        enche.style.width = "";
        barra.setAttribute("aria-valuenow", "0");
        barra.removeAttribute("aria-valuetext");
        jogar.hidden = true;
        tentar.hidden = true;
        pausar.hidden = true;
        continuar.hidden = true;
        // The run that asks has ended: a full check may start from the settings.
        rodando = false;
        verificar.disabled = false;
        pergunta = q;
        sempre.checked = false;
        semAtualizar.hidden = q.copia !== true;
        limitada.hidden = false;
        if (!dialogo.open) {
            baixar.focus();
        }
    });

    baixar.addEventListener("click", () => {
        limitada.hidden = true;
        pergunta = null;
        bridge.emit("baixar", { sempre: sempre.checked });
    });

    semAtualizar.addEventListener("click", () => {
        limitada.hidden = true;
        pergunta = null;
        jogar.hidden = false;
        jogar.click();
    });

    pausar.addEventListener("click", () => bridge.emit("pausar"));
    continuar.addEventListener("click", () => bridge.emit("continuar"));

    // The settings dialog. The back end sends the settings at start and after each change; a run in
    // progress (any phase but the three that end one) disables the full check.
    const terminou = (fase) => fase === "pronto" || fase === "offline" || fase === "erro";
    let rodando = true;
    let configuracoes = { limite_velocidade: 0, idioma: "auto", pasta: "" };

    const preencheDialogo = () => {
        const mbs = configuracoes.limite_velocidade / 1e6;
        limite.value = mbs > 0 ? String(mbs) : "";
        idioma.value = configuracoes.idioma;
        pasta.textContent = configuracoes.pasta;
        limiteErro.hidden = true;
        limite.removeAttribute("aria-invalid");
    };

    bridge.on("configuracoes", (c) => {
        configuracoes = { ...configuracoes, ...c };
        if (typeof c.lingua === "string" && catalogoPara(c.lingua) !== lingua) {
            lingua = catalogoPara(c.lingua);
            t = catalogos[lingua];
            escreveTextos();
            // A paused download's amounts follow the language's decimal sign at once; a running one's
            // follow at the next tick.
            if (pausado) {
                detalhe.textContent = preenche(t.quantidade, { feito: mb(pausado.feito), total: mb(pausado.total) });
            }
        }
        pasta.textContent = configuracoes.pasta;
        if (!dialogo.open) {
            preencheDialogo();
        }
    });

    const fechaDialogo = () => {
        if (dialogo.open) {
            dialogo.close();
        }
        abrirConfiguracoes.focus();
    };

    abrirConfiguracoes.addEventListener("click", () => {
        preencheDialogo();
        dialogo.showModal();
        limite.focus();
    });

    // Escape closes the dialog as Cancel does, the focus going back to the button that opened it.
    dialogo.addEventListener("cancel", (e) => {
        e.preventDefault();
        fechaDialogo();
    });
    document.getElementById("cancelar").addEventListener("click", fechaDialogo);

    // The focus stays inside the open dialog: Tab past its last control comes back to the first, and
    // Shift+Tab before its first goes to the last.
    dialogo.addEventListener("keydown", (e) => {
        if (e.key !== "Tab") {
            return;
        }
        const focaveis = [...dialogo.querySelectorAll("button, input, select")].filter((el) => !el.disabled && !el.hidden);
        const primeiro = focaveis[0];
        const ultimo = focaveis[focaveis.length - 1];
        if (e.shiftKey && document.activeElement === primeiro) {
            e.preventDefault();
            ultimo.focus();
        } else if (!e.shiftKey && document.activeElement === ultimo) {
            e.preventDefault();
            primeiro.focus();
        }
    });

    formulario.addEventListener("submit", (e) => {
        e.preventDefault();
        const escrito = limite.value.trim().replace(",", ".");
        const mbs = escrito === "" ? 0 : Number(escrito);
        if (!Number.isFinite(mbs) || mbs < 0 || (escrito !== "" && limite.validity.badInput)) {
            limiteErro.textContent = t.limiteInvalido;
            limiteErro.hidden = false;
            limite.setAttribute("aria-invalid", "true");
            limite.focus();
            return;
        }
        bridge.emit("configuracoes", { limite_velocidade: Math.round(mbs * 1e6), idioma: idioma.value });
        fechaDialogo();
    });

    verificar.addEventListener("click", () => {
        if (verificar.disabled) {
            return;
        }
        verificar.disabled = true;
        bridge.emit("verificar");
        fechaDialogo();
    });
    document.getElementById("abrir-registros").addEventListener("click", () => bridge.emit("abrir_registros"));
    document.getElementById("alterar-pasta").addEventListener("click", () => bridge.emit("alterar_pasta"));

    tentar.addEventListener("click", () => {
        tentar.hidden = true;
        bridge.emit("pronto");
    });

    const somJogar = new Audio("jogar.mp3");
    somJogar.preload = "auto";

    jogar.addEventListener("click", () => {
        if (jogar.disabled) {
            return;
        }
        jogar.disabled = true;
        jogar.textContent = t.abrindo;

        // The end of the sound, a refused playback and the timer may each call this; only the first
        // call of this click asks for the game.
        let foi = false;
        const abre = () => {
            if (foi) {
                return;
            }
            foi = true;
            bridge.emit("jogar");
        };

        somJogar.currentTime = 0;
        somJogar.addEventListener("ended", abre, { once: true });
        const tocando = somJogar.play();
        if (tocando !== undefined) {
            tocando.catch(abre);
        }
        setTimeout(abre, 1200);
    });

    bridge.emit("pronto");
})();
