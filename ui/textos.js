// The page's own texts, one catalog per language. The back end chooses the language from the
// system's and hands it to the page through the bridge (`window.bridge.language`); the notices it
// sends already carry texts in that language. "pt-BR" is the default and matches the markup.
//
// Keys, all in every catalog:
//   procurando   the status line before the first notice (the same text as the first notice's)
//   jogar        the Play button; abrindo its label once clicked
//   tentar       the retry button
//   barra        the progress bar's accessible name
//   decimal      the decimal sign of the amounts
//   quantidade   "{feito} … {total} MB" on the detail line; velocidade "{v} MB/s"
//   restam       the time left, plural; resta the same when it reads as one ("1 min", "menos de 1 min")
//   menosDeUm    a time left under one minute
//   limitada     the question on a metered connection, with {mb}; baixar, semAtualizar and sempre
//                its two buttons and its "always" box
//   pausar, continuar          the download's pause and resume buttons
//   configuracoes              the settings button and the dialog's title
//   limite, limiteInvalido     the speed limit's label and the message for a value it refuses
//   idioma, automatico         the language's label and its first choice (the system's language)
//   pasta, alterarPasta        the game folder's label and the button that picks another
//   verificar, registros       the full check's button and the one that opens the log folder
//   salvar, cancelar           the dialog's buttons
"use strict";

window.cindermarkTextos = Object.freeze({
    "pt-BR": Object.freeze({
        procurando: "Procurando atualizações…",
        jogar: "Jogar",
        abrindo: "Abrindo…",
        tentar: "Tentar de novo",
        barra: "Progresso da atualização",
        decimal: ",",
        quantidade: "{feito} de {total} MB",
        velocidade: "{v} MB/s",
        restam: "{t} restantes",
        resta: "{t} restante",
        menosDeUm: "menos de 1 min",
        limitada: "Sua conexão é limitada. Baixar a atualização de {mb} MB agora?",
        baixar: "Baixar",
        semAtualizar: "Jogar sem atualizar",
        sempre: "Sempre baixar nesta conexão",
        pausar: "Pausar",
        continuar: "Continuar",
        configuracoes: "Configurações",
        limite: "Limite de velocidade (MB/s)",
        limiteInvalido: "Use um número igual ou maior que 0.",
        idioma: "Idioma",
        automatico: "Automático",
        pasta: "Pasta do jogo",
        alterarPasta: "Alterar pasta…",
        verificar: "Verificar arquivos",
        registros: "Abrir pasta de registros",
        salvar: "Salvar",
        cancelar: "Cancelar",
    }),
    en: Object.freeze({
        procurando: "Looking for updates…",
        jogar: "Play",
        abrindo: "Opening…",
        tentar: "Try again",
        barra: "Update progress",
        decimal: ".",
        quantidade: "{feito} of {total} MB",
        velocidade: "{v} MB/s",
        restam: "{t} left",
        resta: "{t} left",
        menosDeUm: "less than 1 min",
        limitada: "Your connection is metered. Download the {mb} MB update now?",
        baixar: "Download",
        semAtualizar: "Play without updating",
        sempre: "Always download on this connection",
        pausar: "Pause",
        continuar: "Resume",
        configuracoes: "Settings",
        limite: "Speed limit (MB/s)",
        limiteInvalido: "Use a number equal to or greater than 0.",
        idioma: "Language",
        automatico: "Automatic",
        pasta: "Game folder",
        alterarPasta: "Change folder…",
        verificar: "Verify files",
        registros: "Open log folder",
        salvar: "Save",
        cancelar: "Cancel",
    }),
    es: Object.freeze({
        procurando: "Buscando actualizaciones…",
        jogar: "Jugar",
        abrindo: "Abriendo…",
        tentar: "Intentar de nuevo",
        barra: "Progreso de la actualización",
        decimal: ",",
        quantidade: "{feito} de {total} MB",
        velocidade: "{v} MB/s",
        restam: "quedan {t}",
        resta: "queda {t}",
        menosDeUm: "menos de 1 min",
        limitada: "Tu conexión es de uso medido. ¿Descargar ahora la actualización de {mb} MB?",
        baixar: "Descargar",
        semAtualizar: "Jugar sin actualizar",
        sempre: "Descargar siempre en esta conexión",
        pausar: "Pausar",
        continuar: "Reanudar",
        configuracoes: "Configuración",
        limite: "Límite de velocidad (MB/s)",
        limiteInvalido: "Usa un número igual o mayor que 0.",
        idioma: "Idioma",
        automatico: "Automático",
        pasta: "Carpeta del juego",
        alterarPasta: "Cambiar carpeta…",
        verificar: "Verificar archivos",
        registros: "Abrir carpeta de registros",
        salvar: "Guardar",
        cancelar: "Cancelar",
    }),
});
