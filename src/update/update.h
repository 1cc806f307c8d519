#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/progresso.h"
#include "net/client.h"
#include "transfer/mirrors.h"
#include "texts/catalog.h"
#include "transfer/limits.h"
#include "transfer/partial.h"
#include "transfer/request.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cm::update {

// One file of a release: its manifest path ("/" between parts), the SHA-256 of its content as
// hexadecimal text, and its size in bytes.
struct Arquivo {
    std::string Caminho;
    std::string SHA256;
    std::int64_t Tamanho = 0;
};

// The release manifest: the version label, the manifest path of the game's executable, and the files in
// the order in which they are compared and downloaded. Three members are optional, and a launcher that
// does not know them ignores them: `Sequencia` grows with every release of the segment, so that a
// folder never goes back to an older release once it holds a newer one; `Expira` is the moment (RFC
// 3339) after which the manifest is no longer accepted, so that a server cannot hold players on one
// release for ever by replaying it; `Segmento` names the platform the release is for
// ("windows-amd64"), so that one platform's release, signed with the same key, is never installed by
// another's launcher (see update/release_check.h). A fourth, `Espelhos`, lists HTTPS origins
// ("https://host[:port]") that serve the same release tree as the settled origin: files may come from
// any of them, since a file's digest decides whatever its source, while the manifest and its signature
// always come from the settled origin (see transfer/mirrors.h).
struct Manifesto {
    std::string Versao;
    std::string Principal;
    std::vector<Arquivo> Arquivos;
    std::optional<std::int64_t> Sequencia;
    std::string Expira;                   // empty when the manifest has none
    std::optional<std::string> Segmento;  // nothing when the manifest names none
    std::vector<std::string> Espelhos {}; // empty when the manifest lists none
};

// "manifesto invalido": a small document too large, a manifest that does not decode or fails a
// structural check. Always returned wrapped.
Error const& ErrManifestoInvalido();

// "manifesto com assinatura invalida": the signature does not decode or does not verify. Always bare.
Error const& ErrAssinaturaInvalida();

// "release mais antiga que a instalada": the manifest's `Sequencia` is below the highest the game folder
// has installed, or it has none although the folder has installed one. Always returned wrapped.
Error const& err_older_release();

// "arquivo chegou corrompido": a file's bytes did not match its digest, again after a fresh transfer.
// Always returned wrapped.
Error const& err_corrupted();

// Whether `err` ended a commit phase half done: the journal is still in the folder, which may hold files
// of two releases until a run finishes it. Such an error keeps what stopped the phase in its chain
// (fs::err_in_use(), err_no_permission(), err_disk_full(), err_in_the_way()) when that is known.
bool is_incomplete_install(Error const& err);

// Whether the game folder holds the journal of a commit phase that no run has finished yet.
bool has_unfinished_commit(std::string const& pasta);

// Largest accepted size of "manifest.json" and of "manifest.sig".
inline constexpr std::int64_t k_limite_documento = 1048576;

// Another update run holds the game folder's lock (see Limits::lock_wait). Errors of a run that could
// not take the lock wrap it.
Error const& err_update_running();

// The run found files to fetch and `before_download` withheld them. Errors that say so wrap it.
Error const& err_download_withheld();

// The limits of a run (see transfer/limits.h).
using transfer::Limits;
// Where each request of a release file goes (see transfer/mirrors.h).
using transfer::MirrorSet;

// How the comparison decides that a file is up to date.
enum class Check {
    // A file that the verified-state record vouches for is not read again (see update/state_record.h).
    Recorded,
    // Every file whose size matches is read and hashed, whatever the record says.
    Full,
};

// The files that differ from the game folder, in manifest order, and the sum of their sizes.
struct Pendencias {
    std::vector<Arquivo> Arquivos;
    std::int64_t Total = 0;
};

// The updater's settings, filled once at start-up and only read afterwards, from any thread.
struct Atualizador {
    std::string Base;                // base URL of the release documents, ending in "/"
    std::string Pasta;               // the game folder
    std::vector<std::uint8_t> Chave; // the releases' Ed25519 public key, 32 bytes
    std::shared_ptr<net::Client> Cliente;
    // The rate cap and pause switch of `Cliente` (see net/flow.h), when start-up gave it one: the
    // launcher's controller and the command line reach the transfers through it.
    std::shared_ptr<net::Flow> flow;
    // The release segment of this build ("windows-amd64", "linux-amd64"), filled by start-up from the
    // one name the build has (launcher/release_names.h). Documents that name another segment are
    // refused (see update/release_check.h); left empty, the updater takes only documents that name
    // none.
    std::string Segmento;
    Limits limits;
    // Full on demand (the launcher's and cindermark-update's "-verificar"). A run after one whose
    // check failed makes a full check whatever this says.
    Check check = Check::Recorded;
    // Called after each rename of the commit phase with the manifest path just put in place (or moved
    // out of the way). Tests use it to end the process between two renames; it is empty otherwise.
    std::function<void(std::string const&)> after_commit_rename;
    // Asked before each rename of the commit phase with the manifest path about to be put in place; an
    // error it returns stands for the rename's own failure. Tests use it to refuse a rename as the
    // system would (a file the game holds open, no permission); it is empty otherwise.
    std::function<Status(std::string const&)> before_commit_rename;
    // Asked once the comparison has found what to fetch, with the bytes the run would download, before
    // any of them is asked for; an error it returns ends the run, with the installed files as they
    // were. The launcher withholds downloads there on a metered connection (err_download_withheld);
    // empty, every run downloads.
    std::function<Status(std::int64_t)> before_download;
    // The player's texts for the notices; Portuguese unless start-up chose the system's language.
    Catalog const* Textos = &catalog(Language::PtBr);
    // Where the requests of the release's files go: `Base` and the base URLs of the mirrors that the
    // verified manifest lists, set up by each run once the manifest has passed its checks; every
    // request of a file, range or chunk takes its source from it (see `release` and
    // transfer::origin_for). Shared by the copies of this updater, since they fetch from the same
    // servers.
    std::shared_ptr<MirrorSet> mirrors = std::make_shared<MirrorSet>();

    // Sets up `mirrors` from a verified manifest: `Base` and each listed mirror's base URL, the mirror's
    // origin with the path of `Base`. Run by Atualiza right after the manifest passed its checks.
    Status use_mirrors(update::Manifesto const& m) const;

    // Where this updater's requests go, as the transfer code takes it; valid while the updater is.
    transfer::Release release() const { return { Base, Cliente.get(), limits, mirrors.get() }; }

    // GET of `nome` under `Base` with "Cache-Control: no-cache". Only a 200 answer is returned, with its
    // body open; any other status closes the body and fails with "servidor respondeu %d para %s".
    Expected<net::Response> get(Context const& ctx, std::string const& nome) const;

    // The whole body of the document `nome` under `Base`, asked for once (a pause, which is no failure,
    // asks again); one larger than `limit` bytes fails wrapping transfer::err_too_large.
    Expected<std::string> fetch_document(Context const& ctx, std::string const& nome, std::int64_t limit) const;

    // The whole body of a small document, refused when it is larger than `k_limite_documento`.
    Expected<std::string> baixaPequeno(Context const& ctx, std::string const& nome) const;

    // Fetches "manifest.json" and "manifest.sig" and judges them with `check_release`, by the segment
    // rule of this updater and its folder (segment_rule).
    Expected<update::Manifesto> Manifesto(Context const& ctx) const;

    // One update run: reports "verificando", takes the folder's lock (waiting up to
    // `limits.lock_wait`), finishes a commit phase that an earlier run left unfinished, verifies the
    // manifest, refuses a release older than the one installed (err_older_release), compares the folder
    // with it (trusting the verified-state record unless `check` or an earlier failed check says
    // otherwise, and reporting "verificando" with bytes while a long comparison reads files), checks
    // that the pending files fit on the disk, downloads them into verified temporaries (up to
    // `limits.parallel_transfers` at once), then renames them all into place in one commit phase
    // guided by a journal (moving out of the way this launcher's own files where the release needs a
    // folder, or its own folders where it needs a file), records the release in "versao.txt" and
    // "atualizacao.sequencia" (a failure
    // to do so fails the run), removes the files that the record shows an earlier release installed and
    // this one no longer lists, and reports "pronto". A run that fails before the commit phase leaves
    // the installed files as they were and keeps its temporaries for the next run to resume; one that
    // fails inside the commit phase after it has changed anything leaves the journal and an error for
    // which is_incomplete_install holds; one whose check failed (a file kept arriving corrupted) leaves
    // the next run a full check.
    Expected<update::Manifesto> Atualiza(Context const& ctx, Avisa const& avisa) const;

    // Atualiza's work once it holds the folder's lock.
    Expected<update::Manifesto> run_locked(Context const& ctx, Avisa const& avisa) const;

    // Finishes the commit phase of a run that ended inside it (the journal is still in the folder):
    // renames what is left in the journal's order, writes "versao.txt" and removes the journal. Does
    // nothing without a journal. Atualiza calls it first, under the folder's lock; the caller of this
    // one must hold that lock too.
    Status finish_staged_apply() const;

    // The entries whose local copy is missing, has another size or another digest, judged as Atualiza
    // judges them (with the folder's verified-state record, which this leaves unchanged). Never fails: a
    // file that cannot be examined counts as pending.
    Expected<Pendencias> Pendentes(update::Manifesto const& m) const;

    // Downloads one entry into "<local path>.baixando" and checks its size and digest; the verified
    // temporary waits there, flushed to disk, for the commit phase. A temporary that an interrupted
    // transfer left is resumed with a byte range when its validator (kept in
    // "<local path>.baixando.validador") still holds. Transfers that fail for a passing reason are
    // tried again after a back-off (see Limits). `feito` is the run's bytes-done counter; the bytes of a
    // resumed temporary count as done.
    Status baixa(Context const& ctx, Arquivo const& arquivo, std::int64_t& feito, std::int64_t total,
        std::string const& versao, Avisa const& avisa) const;
};

// The structural checks of a decoded manifest; the first failure wraps ErrManifestoInvalido.
Status valida(update::Manifesto const& m);

// Whether the manifest is still current at `agora`: one whose `Expira` has passed fails with
// "%w: expirou em %s", wrapping ErrManifestoInvalido. A manifest without `Expira` never expires.
Status confere_validade(update::Manifesto const& m, std::chrono::system_clock::time_point agora);

// Whether the game folder may take the release: `instalada` is the highest `Sequencia` the folder has
// installed (nothing when it never installed one). A lower sequence, or none once the folder has one,
// fails wrapping err_older_release().
Status confere_sequencia(update::Manifesto const& m, std::optional<std::int64_t> instalada);

// Whether a manifest path is safe to use under the game folder on every system the launcher runs on.
bool caminhoSeguro(std::string_view caminho);

// SHA-256 of a regular file's content as 64 lower-case hexadecimal digits. Anything else at the path (a
// link, a FIFO, a device) is refused without being read.
Expected<std::string> hashDoArquivo(std::string const& caminho);

// Decodes the manifest's JSON into a new record; a fault wraps ErrManifestoInvalido ("%w: %v").
Expected<update::Manifesto> decode_manifest(std::string_view json);

// Version file of the game folder.
inline constexpr char k_arquivo_versao[] = "versao.txt";
// In the game folder: the highest `Sequencia` installed there, in decimal followed by LF. Written by
// renaming a complete temporary over it, so a reader finds the old number or the new one.
inline constexpr char k_arquivo_sequencia[] = "atualizacao.sequencia";
// In the game folder, once it has installed a release that names its segment: that segment, followed by
// LF, written as the sequence is. A folder with it refuses documents that name no segment.
inline constexpr char k_arquivo_segmento[] = "atualizacao.segmento";
// The names of a download's temporary and what lies beside it (see transfer/partial.h).
using transfer::k_fresh_record_suffix;
using transfer::k_sufixo_origem;
using transfer::k_sufixo_temporario;
using transfer::k_sufixo_validador;
// In the game folder: the lock file of update runs, and the journal of a commit phase (the release's
// entries still to rename, as a manifest document), present only while a commit phase is unfinished.
inline constexpr char k_arquivo_trava[] = "atualizacao.trava";
inline constexpr char k_arquivo_diario[] = "atualizacao.diario";
// In the game folder, only while a release replaces an installed file by a folder or the reverse: the
// new folder's files waiting for the commit phase, and the installed entries it moved out of the way
// until the release is in place.
inline constexpr char k_pasta_preparo[] = "atualizacao.novos";
inline constexpr char k_pasta_afastados[] = "atualizacao.antigos";
// In the game folder: the verified-state record (see update/state_record.h).
inline constexpr char k_arquivo_estado[] = "atualizacao.estado";

}
