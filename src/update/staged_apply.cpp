// The commit phase: every verified temporary of a run renamed into place in one short step, guided by
// a journal that lets the next run finish a step that a crash or a power cut cut short.
//
// The journal is a manifest document ("versao", "principal", "sequencia" when the release has one,
// "arquivos") listing the run's pending entries in the manifest's order. It is written to a temporary, flushed and renamed into place
// before the first rename of the phase, and removed after "versao.txt" is written; while it exists,
// the folder may hold a mix of two releases, and only finishing the journal makes it whole again.

#include "update/staged_apply.h"

#include "core/format.h"
#include "core/json_text.h"
#include "core/log.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/compare.h"
#include "update/estado.h"
#include "update/state_record.h"

#include <set>

namespace cm::update {

namespace {

namespace fs = platform::fs;

// The log names the file; it asks whether the game is open only when the system said the file is in use.
Error rename_error(std::string const& caminho, Error const& err)
{
    if (is(err, fs::err_in_use()))
        return errorf("não deu para trocar %s (o jogo está aberto?): %w", caminho, err);
    return errorf("não deu para trocar %s: %w", caminho, err);
}

std::string journal_document(Manifesto const& journal)
{
    std::string out = "{\"versao\":" + json_quote(journal.Versao) + ",\"principal\":" + json_quote(journal.Principal);
    // The sequence travels with the renames: a run that finishes them records it, so that an older
    // release cannot slip in between a cut-short commit phase and the next whole run.
    if (journal.Sequencia)
        out += format(",\"sequencia\":%d", *journal.Sequencia);
    // So does the segment, for the same reason: the folder is bound to it once the files are in place.
    if (journal.Segmento)
        out += ",\"segmento\":" + json_quote(*journal.Segmento);
    out += ",\"arquivos\":[";
    bool first = true;
    for (auto const& a : journal.Arquivos) {
        if (!first)
            out += ",";
        first = false;
        out += format("\n{\"caminho\":%s,\"sha256\":%s,\"tamanho\":%d}", json_quote(a.Caminho), json_quote(a.SHA256), a.Tamanho);
    }
    out += "]}\n";
    return out;
}

// The journal is written as the folder's records are: absent or whole on the disk.
Status write_journal(std::string const& pasta, Manifesto const& journal)
{
    return replace_record_file(platform::local_path(pasta, k_arquivo_diario), journal_document(journal));
}

}

Status apply_journal(Atualizador const& at, Manifesto const& journal, JournalStart start)
{
    std::set<std::string> folders;
    bool renamed_any = false;
    for (auto const& a : journal.Arquivos) {
        // A journal is only ever written from a verified manifest; a path that fails the rule here was
        // not written by this program.
        if (!caminhoSeguro(a.Caminho))
            continue;
        std::string const destino = platform::local_path(at.Pasta, a.Caminho);
        std::string const temporario = destino + k_sufixo_temporario;
        // An entry whose temporary is gone was renamed before the run ended.
        auto info = fs::stat(temporario);
        if (!info)
            continue;
        if (auto renamed = fs::rename(temporario, destino); !renamed) {
            // Before the first rename of a fresh phase the folder still holds one whole release, and a
            // journal would only make the next run retry a rename that may fail for good.
            if (start == JournalStart::Fresh && !renamed_any)
                (void)fs::remove(platform::local_path(at.Pasta, k_arquivo_diario));
            return fail(rename_error(a.Caminho, renamed.error()));
        }
        renamed_any = true;
        (void)fs::remove(destino + k_sufixo_validador);
        folders.insert(platform::local_path(destino, ".."));
        if (at.after_commit_rename)
            at.after_commit_rename(a.Caminho);
    }
    // The renames reach the disk before the version file says that the release is in place.
    for (auto const& folder : folders)
        TRY(fs::sync_directory(folder));

    // The records of the release come before the journal goes: when they cannot be written the run
    // fails and the journal stays, so that the next run writes them before anything else.
    TRY(grava_estado(at.Pasta, journal));
    TRY(fs::remove(platform::local_path(at.Pasta, k_arquivo_diario)));
    return fs::sync_directory(at.Pasta);
}

Status commit(Atualizador const& at, Manifesto const& manifest, std::vector<Arquivo> const& pending)
{
    // A directory where a file goes can never be replaced: the rename is tried (and fails, with the
    // system's own reason) before the journal exists, so that such a release never leaves a journal
    // that no later run could finish.
    for (auto const& a : pending) {
        std::string const destino = platform::local_path(at.Pasta, a.Caminho);
        if (auto info = fs::stat(destino); info && info->is_directory) {
            if (auto renamed = fs::rename(destino + k_sufixo_temporario, destino); !renamed)
                return fail(rename_error(a.Caminho, renamed.error()));
        }
    }
    Manifesto journal { manifest.Versao, manifest.Principal, pending, manifest.Sequencia, "", manifest.Segmento };
    TRY(write_journal(at.Pasta, journal));
    return apply_journal(at, journal, JournalStart::Fresh);
}

Status Atualizador::finish_staged_apply() const
{
    std::string const path = platform::local_path(Pasta, k_arquivo_diario);
    auto info = fs::stat(path);
    if (!info)
        return {};
    std::string document;
    {
        auto file = TRY(fs::open_read(path));
        char buffer[65536];
        for (;;) {
            std::size_t const n = TRY(file.read(buffer));
            if (n == 0)
                break;
            document.append(buffer, n);
        }
    }
    auto journal = decode_manifest(document);
    if (!journal) {
        // Written whole or not at all, a journal that does not decode was not written by this program;
        // the next comparison finds whatever it left unfinished.
        logf("diario de atualizacao ilegivel, descartado: %v", journal.error());
        TRY(fs::remove(path));
        return {};
    }
    // The temporaries were verified and flushed before the journal was written, but a file that does
    // not match now must not take the place of a good one.
    update::Manifesto checked { journal->Versao, journal->Principal, {}, journal->Sequencia, "", journal->Segmento };
    for (auto const& a : journal->Arquivos) {
        if (!caminhoSeguro(a.Caminho))
            continue;
        std::string const temporario = platform::local_path(Pasta, a.Caminho) + k_sufixo_temporario;
        auto const size = fs::stat(temporario);
        if (!size)
            continue;
        auto const digest = size->size == a.Tamanho ? hashDoArquivo(temporario) : Expected<std::string>(fail("tamanho"));
        if (digest && *digest == a.SHA256)
            checked.Arquivos.push_back(a);
        else
            (void)fs::remove(temporario);
    }
    logf("concluindo a atualizacao interrompida para a versao %s", journal->Versao);
    TRY(apply_journal(*this, checked, JournalStart::Unfinished));
    // The files just placed were read whole above: the record takes them, so that the comparison that
    // follows need not read them again. A record that cannot be written costs that reading, no more.
    auto const before = load_state(Pasta);
    auto record = before;
    record_placed_files(*this, checked.Arquivos, record);
    keep_record(Pasta, before, record);
    return {};
}

}
