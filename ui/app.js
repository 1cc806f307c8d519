// The launcher screen's script: draws every progress notice from the back end, asks for an update
// run at start and on retry, and asks for the game to start after the Play click's sound.
"use strict";

(() => {
    const barra = document.getElementById("barra");
    const enche = document.getElementById("enche");
    const texto = document.getElementById("texto");
    const detalhe = document.getElementById("detalhe");
    const tentar = document.getElementById("tentar");
    const jogar = document.getElementById("jogar");

    // The shell's bridge scripts run twice (injected at the start of the head and again from the
    // document's own script elements); deliveries reach the runtime object of the later run, which
    // is the one in place now.
    const bridge = window.bridge;

    // Bytes in units of 2^20, one decimal place, a comma for the decimal point. Multiplying by ten
    // before dividing keeps the quotient exact, so an exact half rounds up instead of drifting.
    const mb = (bytes) => (Math.round((bytes * 10) / 1048576) / 10).toFixed(1).replace(".", ",");

    bridge.on("progresso", (p) => {
        const { fase, feito, total } = p;
        document.body.dataset.fase = fase;
        texto.textContent = p.texto;

        const cheio = fase === "pronto" || fase === "offline";
        let pct = null;
        if (total > 0) {
            pct = Math.min((feito / total) * 100, 100);
        } else if (cheio) {
            pct = 100;
        }

        barra.classList.toggle("indeterminada", pct === null && fase !== "erro");
        // Without a percentage the fill has no width of its own: the style sheet shows either the
        // sliding segment or an empty bar.
        enche.style.width = pct === null ? "" : `${pct}%`;
        barra.setAttribute("aria-valuenow", String(pct === null ? 0 : Math.round(pct)));

        detalhe.textContent = fase === "baixando" && total > 0 ? `${mb(feito)} de ${mb(total)} MB` : "";

        tentar.hidden = fase !== "erro";
        jogar.hidden = !cheio;
        jogar.disabled = false;
        jogar.textContent = "Jogar";
        if (cheio) {
            jogar.focus();
        }
    });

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
        jogar.textContent = "Abrindo…";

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
