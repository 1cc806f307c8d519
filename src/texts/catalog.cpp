/*
 * Holds three constant catalogs of the user-facing texts and picks one by language. It also fills
 * named {slot} marks in a chosen text. The Portuguese and English catalogs share the same English
 * runtime dialogs, while Spanish carries its own translation of them. catalog returns Portuguese
 * for PtBr and for any value the switch does not name. fill replaces every mark of one slot in a
 * single left-to-right pass, and returns a text that has no such mark unchanged.
 */
#include "texts/catalog.h"

namespace cm {

namespace {

// The shell's dialogs about the web view runtime, in English.
constexpr std::string_view k_runtime_question_en = "Cindermark needs the Microsoft Edge WebView2 Runtime, version {version} or later, "
                                                   "which is not installed on this computer.\n\n"
                                                   "Do you want to download and install it now?";
// The {error} mark is filled with fill using the slot name "error". The runtime question is filled
// the same way with the slot "version".
constexpr std::string_view k_runtime_failed_en = "The WebView2 Runtime could not be installed:\n\n{error}";

// Portuguese holds the launcher's original texts, unchanged; the shell's dialogs have always been
// in English.
constexpr Catalog k_pt_br {
    .tag = "pt-BR",
    .looking = "Procurando atualizações…",
    .checking = "Verificando arquivos…",
    .downloading = "Baixando versão {version}…",
    .ready = "Tudo pronto · versão {version}",
    .paused = "Pausado",
    .offline_own_copy = "Sem conexão com a atualização: dá para jogar a versão instalada.",
    .offline_installed = "Atualização indisponível; usando o cliente instalado.",
    .failed_verification = "A atualização publicada não passou na verificação de segurança. Tente mais tarde.",
    .failed_disk_full = "O disco está cheio: libere espaço na pasta do jogo e tente de novo.",
    .failed_locked = "Outra atualização já está em andamento nesta pasta.",
    .failed_older_release = "A atualização publicada é mais antiga que a versão instalada e foi recusada. Tente mais tarde.",
    .failed_no_permission = "Sem permissão para gravar em {folder}. Libere a gravação na pasta do jogo e tente de novo.",
    .failed_in_the_way = "Uma pasta ou arquivo em {folder} ocupa o lugar de um arquivo do jogo. Remova-o e tente de novo.",
    .failed_in_use = "Um arquivo do jogo está aberto em outro programa. Feche o jogo e tente de novo.",
    .failed_corrupted = "Um arquivo da atualização chegou corrompido mais de uma vez. Tente mais tarde.",
    .failed_connection = "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.",
    .incomplete = "A atualização não terminou de instalar. Tente de novo para concluir a instalação.",
    .incomplete_in_use = "A atualização não terminou de instalar: um arquivo do jogo está aberto em outro programa. Feche o jogo e tente de novo para concluir a instalação.",
    .incomplete_no_permission = "A atualização não terminou de instalar: sem permissão para gravar em {folder}. Libere a gravação na pasta do jogo e tente de novo para concluir a instalação.",
    .incomplete_disk_full = "A atualização não terminou de instalar: o disco está cheio. Libere espaço na pasta do jogo e tente de novo para concluir a instalação.",
    .failed_start = "Não foi possível abrir o jogo. Tente de novo.",
    .folder_choice = "Escolha a pasta do jogo",
    .moving = "Movendo o jogo para {folder}…",
    .move_failed = "Não foi possível mover o jogo para {folder}. Ele continua na pasta de antes.",
    .move_no_room = "Não há espaço livre suficiente em {folder} para o jogo. Ele continua na pasta de antes.",
    .runtime_question = k_runtime_question_en,
    .runtime_failed = k_runtime_failed_en,
};

// Every catalog places {version} and {folder} in the same members: downloading, ready, the
// no-permission, in-the-way and move texts. A caller can therefore fill a member by slot name
// without knowing which language was chosen.
constexpr Catalog k_en {
    .tag = "en",
    .looking = "Looking for updates…",
    .checking = "Checking files…",
    .downloading = "Downloading version {version}…",
    .ready = "All set · version {version}",
    .paused = "Paused",
    .offline_own_copy = "No connection to the update: you can play the installed version.",
    .offline_installed = "Update unavailable; using the installed client.",
    .failed_verification = "The published update did not pass the security check. Try again later.",
    .failed_disk_full = "The disk is full: free some space in the game folder and try again.",
    .failed_locked = "Another update is already running in this folder.",
    .failed_older_release = "The published update is older than the installed version and was refused. Try again later.",
    .failed_no_permission = "No permission to write in {folder}. Allow writing in the game folder and try again.",
    .failed_in_the_way = "A folder or file in {folder} stands where a game file goes. Remove it and try again.",
    .failed_in_use = "A game file is open in another program. Close the game and try again.",
    .failed_corrupted = "A file of the update arrived corrupted more than once. Try again later.",
    .failed_connection = "Could not connect to the server. Check your internet connection and try again.",
    .incomplete = "The update did not finish installing. Try again to complete the installation.",
    .incomplete_in_use = "The update did not finish installing: a game file is open in another program. Close the game and try again to complete the installation.",
    .incomplete_no_permission = "The update did not finish installing: no permission to write in {folder}. Allow writing in the game folder and try again to complete the installation.",
    .incomplete_disk_full = "The update did not finish installing: the disk is full. Free some space in the game folder and try again to complete the installation.",
    .failed_start = "Could not open the game. Try again.",
    .folder_choice = "Choose the game folder",
    .moving = "Moving the game to {folder}…",
    .move_failed = "Could not move the game to {folder}. It stays in its previous folder.",
    .move_no_room = "There is not enough free space in {folder} for the game. It stays in its previous folder.",
    .runtime_question = k_runtime_question_en,
    .runtime_failed = k_runtime_failed_en,
};

// Unlike the other two catalogs, Spanish defines its own runtime texts. They keep the same
// {version} and {error} slots, so the shell fills them the same way.
constexpr Catalog k_es {
    .tag = "es",
    .looking = "Buscando actualizaciones…",
    .checking = "Verificando archivos…",
    .downloading = "Descargando la versión {version}…",
    .ready = "Todo listo · versión {version}",
    .paused = "En pausa",
    .offline_own_copy = "Sin conexión con la actualización: puedes jugar la versión instalada.",
    .offline_installed = "Actualización no disponible; se usa el cliente instalado.",
    .failed_verification = "La actualización publicada no superó la verificación de seguridad. Inténtalo más tarde.",
    .failed_disk_full = "El disco está lleno: libera espacio en la carpeta del juego e inténtalo de nuevo.",
    .failed_locked = "Ya hay otra actualización en curso en esta carpeta.",
    .failed_older_release = "La actualización publicada es más antigua que la versión instalada y se rechazó. Inténtalo más tarde.",
    .failed_no_permission = "Sin permiso para escribir en {folder}. Permite la escritura en la carpeta del juego e inténtalo de nuevo.",
    .failed_in_the_way = "Una carpeta o un archivo en {folder} ocupa el lugar de un archivo del juego. Quítalo e inténtalo de nuevo.",
    .failed_in_use = "Un archivo del juego está abierto en otro programa. Cierra el juego e inténtalo de nuevo.",
    .failed_corrupted = "Un archivo de la actualización llegó dañado más de una vez. Inténtalo más tarde.",
    .failed_connection = "No se pudo conectar con el servidor. Comprueba tu conexión a internet e inténtalo de nuevo.",
    .incomplete = "La actualización no terminó de instalarse. Inténtalo de nuevo para completar la instalación.",
    .incomplete_in_use = "La actualización no terminó de instalarse: un archivo del juego está abierto en otro programa. Cierra el juego e inténtalo de nuevo para completar la instalación.",
    .incomplete_no_permission = "La actualización no terminó de instalarse: sin permiso para escribir en {folder}. Permite la escritura en la carpeta del juego e inténtalo de nuevo para completar la instalación.",
    .incomplete_disk_full = "La actualización no terminó de instalarse: el disco está lleno. Libera espacio en la carpeta del juego e inténtalo de nuevo para completar la instalación.",
    .failed_start = "No se pudo abrir el juego. Inténtalo de nuevo.",
    .folder_choice = "Elige la carpeta del juego",
    .moving = "Moviendo el juego a {folder}…",
    .move_failed = "No se pudo mover el juego a {folder}. Sigue en la carpeta anterior.",
    .move_no_room = "No hay suficiente espacio libre en {folder} para el juego. Sigue en la carpeta anterior.",
    .runtime_question = "Cindermark necesita Microsoft Edge WebView2 Runtime, versión {version} o posterior, "
                        "que no está instalado en este equipo.\n\n"
                        "¿Quieres descargarlo e instalarlo ahora?",
    .runtime_failed = "No se pudo instalar WebView2 Runtime:\n\n{error}",
};

}

// Returns a reference to a static constant, so the reference stays valid for the whole program.
Catalog const& catalog(Language language)
{
    switch (language) {
    case Language::En:
        return k_en;
    case Language::Es:
        return k_es;
    // PtBr breaks out of the switch instead of returning. It therefore shares the final return
    // with any value the switch does not list, such as an integer cast to Language outside its
    // members.
    case Language::PtBr:
        break;
    }
    return k_pt_br;
}

// Inserted values are never searched again, so a value that itself contains the mark is copied
// as-is and cannot cause a loop. Example: fill("{v} of {v}", "v", "2") gives "2 of 2". An empty
// value simply deletes every mark.
std::string fill(std::string_view text, std::string_view slot, std::string_view value)
{
    std::string const mark = "{" + std::string(slot) + "}";
    std::string out;
    // The reservation assumes a single replacement. With more replacements the string grows as
    // needed, and with none some space is left unused.
    out.reserve(text.size() + value.size());
    for (;;) {
        // The search covers only the part of the text not yet consumed, so the marks are found
        // strictly in order.
        auto const at = text.find(mark);
        if (at == std::string_view::npos)
            break;
        // Copies the text before the mark, then the value in place of the mark.
        out.append(text.substr(0, at)).append(value);
        // Moves past the whole mark, so the next search starts right after it.
        text.remove_prefix(at + mark.size());
    }
    // Appends what follows the last mark. When the text holds no mark at all, this is the entire
    // input.
    out.append(text);
    return out;
}

}
