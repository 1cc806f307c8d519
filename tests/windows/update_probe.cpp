// One update run of a game folder on Windows, with the updater and the HTTPS client that the launcher
// uses (trust from the system's certificate store, TLS 1.3), for the tests under Wine:
//
//     update_probe.exe BASE_URL FOLDER PUBLIC_KEY_BASE64
//
// Writes one line per progress report ("aviso <fase> <feito> <total>"), then "ok <versao> <principal>"
// and exits with 0, or "causa <word>" (the failure's cause, as cindermark-update --json names it) and
// "erro <text>" and exits with 1.
//
// With CM_PROBE_HOLD_LOCK=<ms> in the environment it only stands in for another update run: it takes
// the folder's lock, writes "locked", holds the lock that long and exits with 0. CM_PROBE_LOCK_WAIT=<ms>
// shortens how long an update run waits for that lock. CM_PROBE_VERIFICAR=1 makes the run a full check,
// as "-verificar" does.

#include "crypto/base64.h"
#include "launcher/release_names.h"
#include "launcher/textos.h"
#include "core/context.h"
#include "net/client.h"
#include "platform/fs.h"
#include "update/update.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(wchar_t const* text)
{
    int const size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size - 1) : 0, '\0');
    if (size > 1)
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: update_probe BASE_URL FOLDER PUBLIC_KEY_BASE64\n");
        return 2;
    }
    auto key = cm::crypto::base64_decode(utf8(argv[3]));
    if (!key) {
        std::printf("erro %s\n", key.error().text().c_str());
        return 1;
    }
    if (char const* hold = std::getenv("CM_PROBE_HOLD_LOCK")) {
        auto lock = cm::platform::fs::lock_exclusive(utf8(argv[2]) + "\\" + cm::update::k_arquivo_trava);
        if (!lock) {
            std::printf("erro %s\n", lock.error().text().c_str());
            return 1;
        }
        std::printf("locked\n");
        std::fflush(stdout);
        ::Sleep(static_cast<DWORD>(std::atoi(hold)));
        return 0;
    }

    cm::update::Atualizador at;
    at.Base = utf8(argv[1]);
    at.Pasta = utf8(argv[2]);
    // The launcher's own segment, as start-up gives it: the Wine tests publish for windows-amd64.
    at.Segmento = cm::launcher::k_segmento;
    at.Chave.assign(key->begin(), key->end());
    at.Cliente = cm::net::make_client(cm::net::updater_client_settings());
    if (char const* wait = std::getenv("CM_PROBE_LOCK_WAIT"))
        at.limits.lock_wait = std::chrono::milliseconds(std::atoi(wait));
    if (char const* full = std::getenv("CM_PROBE_VERIFICAR"); full && std::string(full) == "1")
        at.check = cm::update::Check::Full;
    if (char const* split = std::getenv("CM_PROBE_SPLIT_MIN"))
        at.limits.split_min_bytes = std::atoll(split);

    cm::Context ctx = cm::Context().with_timeout(std::chrono::minutes(5));
    auto result = at.Atualiza(ctx, [](std::string const& fase, std::string const&, std::int64_t feito, std::int64_t total) {
        std::printf("aviso %s %lld %lld\n", fase.c_str(), static_cast<long long>(feito), static_cast<long long>(total));
    });
    ctx.cancel();
    if (!result) {
        std::printf("causa %s\n", std::string(cm::launcher::cause_word(cm::launcher::failure_cause(result.error()))).c_str());
        std::printf("erro %s\n", result.error().text().c_str());
        return 1;
    }
    std::printf("ok %s %s\n", result->Versao.c_str(), result->Principal.c_str());
    return 0;
}
