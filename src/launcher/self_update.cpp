#include "launcher/self_update.h"

#include "core/format.h"
#include "core/log.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/restart.h"
#include "launcher/release_names.h"
#include "update/folder_records.h"
#include "update/launcher_doc.h"
#include "transfer/partial.h"
#include "transfer/response.h"
#include "update/transfers.h"

#include <chrono>
#include <thread>

namespace cm::launcher {

namespace {

// Fetching the document and the executable never takes longer than this; the game's update has its
// own deadline.
constexpr auto k_fetch_deadline = std::chrono::minutes(15);

// Reads everything `source` holds, up to the limit of a launcher document; `name` names it in the error.
template<typename Source>
Expected<std::string> read_document(Source& source, std::string const& name)
{
    return transfer::read_bounded(source, update::k_limite_documento_launcher, name);
}

// Reads a small file written by stage_launcher.
Expected<std::string> read_small_file(std::string const& path)
{
    auto file = TRY(platform::fs::open_read(path));
    return read_document(file, path);
}

void remove_staged(LauncherFiles const& files)
{
    // The executable goes first: without it the rest is never looked at.
    (void)platform::fs::remove(files.staged);
    (void)platform::fs::remove(files.document);
    (void)platform::fs::remove(files.signature);
}

// A version written as one line, read back without its line end.
std::string version_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Writes a small file anew and hands it to the disk before it is used.
Status write_flushed(std::string const& path, std::string_view text)
{
    auto file = TRY(platform::fs::create(path));
    TRY(file.write(text));
    TRY(file.sync());
    return file.close();
}

std::string refused_version(LauncherFiles const& files)
{
    auto text = read_small_file(files.refused);
    return text ? version_line(*text) : std::string();
}

// A launcher that failed to start, or ended before it confirmed, goes; its version is remembered so
// that it is never staged again here. A publisher who fixes it publishes a newer version.
void refuse(LauncherFiles const& files, std::string const& version)
{
    if (!version.empty()) {
        if (auto r = write_flushed(files.refused, version + "\n"); !r)
            notef("launcher %s recusado, mas o registro falhou: %v", version, r.error());
    }
    remove_staged(files);
}

// The name the launcher has when `self` is not its staged copy running on trial.
std::string own_name(std::string const& self)
{
    constexpr std::string_view staged_suffix = ".new";
    if (!self.ends_with(staged_suffix))
        return self;
    std::string exe = self.substr(0, self.size() - staged_suffix.size());
    return platform::fs::stat(launcher_files(exe).trial) ? exe : self;
}

Status check_file(std::string const& path, update::DocumentoLauncher const& d)
{
    auto info = TRY(platform::fs::stat(path));
    if (info.is_directory || info.size != d.Tamanho)
        return fail(errorf("%s tem %d bytes, o documento diz %d", path, info.size, d.Tamanho));
    if (TRY(update::hashDoArquivo(path)) != d.SHA256)
        return fail(errorf("o conteúdo de %s não confere com o sha256 do documento", path));
    return {};
}

// Fetches the executable into "<staged>.baixando" as the game's files are fetched: a transfer cut off
// resumes with a byte range, passing failures are tried again after a back-off, and the bytes are
// checked against the document's size and digest. A download that fails leaves nothing behind.
Status download_executable(Context const& ctx, update::Atualizador const& at, update::DocumentoLauncher const& d, std::string const& staged)
{
    update::Uncounted count;
    auto done = update::download_to(at, ctx, update::Arquivo { d.Caminho, d.SHA256, d.Tamanho }, staged, count);
    if (!done)
        transfer::remove_beside(staged);
    return done;
}

}

LauncherFiles launcher_files(std::string const& exe)
{
    return { exe + ".new", exe + ".new.json", exe + ".new.sig", exe + ".new" + transfer::k_sufixo_temporario, exe + ".old", exe + ".em-teste",
        exe + ".recusado" };
}

Expected<std::string> stage_launcher(Context const& ctx, update::Atualizador const& at, std::string const& exe,
    std::string_view current_version)
{
    std::string const json = TRY(at.fetch_document(ctx, update::k_documento_launcher, update::k_limite_documento_launcher));
    std::string const sig = TRY(at.fetch_document(ctx, update::k_assinatura_launcher, update::k_limite_documento_launcher));
    auto const rule = TRY(update::segment_rule(at));
    auto const doc = TRY(update::verifica_documento_launcher(at.Chave, json, sig, rule));
    if (!update::versao_mais_nova(doc.Versao, current_version))
        return std::string();

    LauncherFiles const files = launcher_files(exe);
    if (refused_version(files) == doc.Versao)
        return fail(errorf("o launcher %s já foi recusado aqui (não abriu a tela); fica o %s até sair uma versão mais nova",
            doc.Versao, current_version));
    // The same version already staged needs nothing more.
    if (auto staged = read_small_file(files.document); staged && *staged == json && check_file(files.staged, doc))
        return doc.Versao;

    remove_staged(files);
    TRY(download_executable(ctx, at, doc, files.staged));
    // The document and its signature go first and the executable last: a staged executable is only
    // ever looked at together with what vouches for it.
    auto staged = [&]() -> Status {
        TRY(platform::fs::write_file(files.document, json));
        TRY(platform::fs::write_file(files.signature, sig));
        TRY(platform::make_executable(files.download));
        TRY(platform::fs::rename(files.download, files.staged));
        // The download's validator spoke of bytes that are now the staged launcher.
        transfer::remove_beside(files.staged);
        return platform::fs::sync_directory(platform::directory_of(exe));
    }();
    if (!staged) {
        transfer::remove_beside(files.staged);
        remove_staged(files);
        return fail(staged.error());
    }
    return doc.Versao;
}

void stage_launcher_in_background(std::shared_ptr<update::Atualizador const> at, std::string exe, std::string current_version)
{
    std::thread([at = std::move(at), exe = std::move(exe), current_version = std::move(current_version)] {
        Context deadline = Context().with_timeout(k_fetch_deadline);
        auto r = stage_launcher(deadline, *at, exe, current_version);
        deadline.cancel();
        if (!r)
            notef("atualizacao do launcher: %v", r.error());
        else if (r->empty())
            notef("launcher %s: nenhuma versão mais nova publicada", current_version);
        else
            notef("launcher %s preparado; entra no lugar do %s na próxima abertura", *r, current_version);
    }).detach();
}

LauncherStart apply_staged_launcher(std::string const& self, crypto::ByteView key, std::string_view current_version,
    std::string const& program, std::vector<std::string> const& args, RunInstead const& run)
{
    LauncherStart start { own_name(self), std::nullopt, true };
    LauncherFiles const files = launcher_files(start.exe);

    if (self != start.exe) {
        // This is the staged launcher on trial; the lock says so to any other start until it confirms.
        start.may_stage = false;
        auto lock = platform::fs::lock_exclusive(files.trial);
        if (!lock) {
            notef("launcher %s em teste sem a trava: %v", current_version, lock.error());
            return start;
        }
        notef("launcher %s em teste; o anterior fica em %s até a tela abrir", current_version, start.exe);
        start.trial = TrialRun { start.exe, std::string(current_version), std::move(*lock) };
        return start;
    }

    if (platform::fs::stat(files.trial)) {
        auto lock = platform::fs::lock_exclusive(files.trial);
        if (!lock) {
            // A launcher on trial is open now (or the marker can't be opened): its files stay as they are.
            start.may_stage = false;
            notef("launcher em teste aberto agora; esta abertura não mexe nele: %v", lock.error());
            return start;
        }
        auto text = read_document(*lock, files.trial);
        std::string const tried = text ? version_line(*text) : std::string();
        (void)lock->close();
        // Without the staged file the trial was confirmed and only its marker was left.
        if (platform::fs::stat(files.staged)) {
            notef("launcher %s começou e fechou antes de abrir a tela (falhou, travou ou foi encerrado); fica o %s",
                tried, current_version);
            refuse(files, tried);
        }
        (void)platform::fs::remove(files.trial);
    }

    // Left by an older launcher's replacement, or by a download that was cut off.
    (void)platform::fs::remove(files.old);
    transfer::remove_beside(files.staged);
    if (!platform::fs::stat(files.staged))
        return start;

    auto verified = [&]() -> Expected<update::DocumentoLauncher> {
        std::string const json = TRY(read_small_file(files.document));
        std::string const sig = TRY(read_small_file(files.signature));
        // The document was judged with the game folder's record when it was staged; here it only has to
        // be this build's still.
        auto doc = TRY(update::verifica_documento_launcher(key, json, sig, { k_segmento, update::Unbound::Accepted }));
        if (!update::versao_mais_nova(doc.Versao, current_version))
            return fail(errorf("a versão %s não é mais nova que a %s", doc.Versao, current_version));
        TRY(check_file(files.staged, doc));
        return doc;
    }();
    if (!verified) {
        notef("launcher preparado descartado: %v", verified.error());
        remove_staged(files);
        return start;
    }
    if (auto marked = write_flushed(files.trial, verified->Versao + "\n"); !marked) {
        notef("launcher preparado descartado: %v", marked.error());
        remove_staged(files);
        return start;
    }
    notef("launcher %s entra no lugar do %s", verified->Versao, current_version);
    auto r = run(files.staged, program, args);
    // Only a failure comes back here: this launcher goes on, and the one that could not start goes.
    notef("launcher %s não pôde ser iniciado: %v; fica o %s", verified->Versao, r ? Error("voltou sem erro") : r.error(),
        current_version);
    refuse(files, verified->Versao);
    (void)platform::fs::remove(files.trial);
    return start;
}

Status confirm_launcher(TrialRun& trial, PutInPlace const& put_in_place)
{
    LauncherFiles const files = launcher_files(trial.exe);
    auto moved = put_in_place(files.staged, trial.exe);
    (void)trial.lock.close();
    // Without the marker the next start finds the staged launcher as if it had just been staged, and
    // tries again.
    (void)platform::fs::remove(files.trial);
    if (!moved) {
        notef("launcher %s abriu, mas não tomou o lugar do anterior: %v", trial.version, moved.error());
        return moved;
    }
    (void)platform::fs::remove(files.document);
    (void)platform::fs::remove(files.signature);
    (void)platform::fs::remove(files.refused);
    notef("launcher %s confirmado: abriu a tela e está em %s", trial.version, trial.exe);
    return {};
}

}
