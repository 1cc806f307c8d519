#pragma once

#include "core/context.h"
#include "core/error.h"
#include "crypto/bytes.h"
#include "update/update.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The launcher updating itself. While the game's update runs, a task of its own fetches the signed
// "launcher.json"; when it names a newer version, the executable is downloaded, checked and staged
// beside the running one together with the document and its signature. At the next start, before
// anything else, the staged launcher is checked again and put in place of the running one.
namespace cm::launcher {

// The files beside the executable `exe` that this uses.
struct ArquivosDoLauncher {
    std::string preparado;  // "<exe>.new": the staged executable
    std::string documento;  // "<exe>.new.json": the signed document that describes it
    std::string assinatura; // "<exe>.new.sig"
    std::string temporario; // "<exe>.new.baixando": the download in progress
    std::string antigo;     // "<exe>.old": what a replacement on Windows leaves behind
};
ArquivosDoLauncher arquivos_do_launcher(std::string const& exe);

// Fetches the document under the updater's base URL, and when it is signed and names a newer version
// than `versao_atual`, downloads the executable through the temporary file with size and digest
// checks and stages it. Returns the staged version, or empty when there is nothing newer.
Expected<std::string> prepara_launcher(Context const& ctx, update::Atualizador const& at, std::string const& exe,
    std::string_view versao_atual);

// prepara_launcher on a detached task, so that neither the window nor the game's update waits for it;
// the outcome goes to the log file.
void busca_launcher_em_segundo_plano(std::shared_ptr<update::Atualizador const> at, std::string exe, std::string versao_atual);

// The first step of start-up: removes what an earlier replacement or download left behind, and when
// a staged launcher is there, checks its document's signature with `chave`, that its version is newer
// than `versao_atual`, and its size and digest; then `troca` puts it in place and runs it (and does not
// come back). Anything that fails is noted in the log file, the staged files are removed and the
// running launcher goes on.
using Troca = std::function<Status(std::string const& exe, std::string const& preparado, std::string const& programa,
    std::vector<std::string> const& args)>;
void aplica_launcher_preparado(std::string const& exe, crypto::ByteView chave, std::string_view versao_atual,
    std::string const& programa, std::vector<std::string> const& args, Troca const& troca);

}
