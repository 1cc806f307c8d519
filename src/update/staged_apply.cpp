// The commit phase: every verified temporary of a run renamed into place in one short step, guided by
// a journal that lets the next run finish a step that a crash or a power cut cut short.
//
// The journal is a manifest document ("versao", "principal", "sequencia" when the release has one,
// "arquivos") listing the run's pending entries in the manifest's order, with "afastar" when the phase
// first moves installed entries out of the way. It is written to a temporary, flushed and renamed into place
// before the first rename of the phase, and removed after "versao.txt" is written; while it exists,
// the folder may hold a mix of two releases, and only finishing the journal makes it whole again.

#include "update/staged_apply.h"

#include "core/format.h"
#include "core/json_text.h"
#include "core/log.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/compare.h"
#include "update/folder_records.h"
#include "update/state_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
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

std::string journal_document(Manifesto const& journal, std::vector<std::string> const& aside)
{
    std::string out = "{\"versao\":" + json_quote(journal.Versao) + ",\"principal\":" + json_quote(journal.Principal);
    // A member that a manifest does not have, so that a launcher that does not know it still reads
    // the rest of the journal.
    if (!aside.empty()) {
        out += ",\"afastar\":[";
        for (std::size_t i = 0; i < aside.size(); ++i)
            out += (i ? "," : "") + json_quote(aside[i]);
        out += "]";
    }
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

// What can stop a commit phase half way, each sentinel wrapping the file system's own, so that an
// incomplete install is recognised as such and still says what stopped it.
struct IncompleteKinds {
    Error unknown { "instalacao incompleta" };
    Error in_use = Error::wrapping("instalacao incompleta", fs::err_in_use());
    Error no_permission = Error::wrapping("instalacao incompleta", fs::err_no_permission());
    Error disk_full = Error::wrapping("instalacao incompleta", fs::err_disk_full());
    Error in_the_way = Error::wrapping("instalacao incompleta", fs::err_in_the_way());
};

IncompleteKinds const& incomplete_kinds()
{
    static IncompleteKinds const kinds;
    return kinds;
}

// `err` stopped a commit phase and left its journal behind. Windows reports a file that the game holds
// open as access denied when a rename replaces it, so "in use" is asked before "no permission".
Error incomplete_install(Error const& err)
{
    auto const& k = incomplete_kinds();
    Error const& kind = is(err, fs::err_in_use()) ? k.in_use
        : is(err, fs::err_no_permission())        ? k.no_permission
        : is(err, fs::err_disk_full())            ? k.disk_full
        : is(err, fs::err_in_the_way())           ? k.in_the_way
                                                  : k.unknown;
    return Error::wrapping(format("instalação incompleta: %s", err.text()), kind);
}

// The journal is written as the folder's records are: absent or whole on the disk.
Status write_journal(std::string const& pasta, Manifesto const& journal, std::vector<std::string> const& aside)
{
    return replace_record_file(platform::local_path(pasta, k_arquivo_diario), journal_document(journal, aside));
}

// The paths a journal moves out of the way; none in a journal without them.
std::vector<std::string> journal_aside(std::string const& document)
{
    std::vector<std::string> out;
    auto const parsed = nlohmann::json::parse(document, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("afastar") || !parsed["afastar"].is_array())
        return out;
    for (auto const& caminho : parsed["afastar"]) {
        if (caminho.is_string())
            out.push_back(caminho.get<std::string>());
    }
    return out;
}

// Clears the place of the journal's entry `caminho` for the release, as one step that a later run can
// take up where it stopped. The place is cleared only while its replacement is still staged: a new
// folder under k_pasta_preparo, or the new file's temporary beside it. Then the installed entry, still
// of the old kind, moves under k_pasta_afastados, and a staged folder moves into its place.
Status clear_place(Atualizador const& at, std::string const& caminho, bool& changed)
{
    std::string const place = platform::local_path(at.Pasta, caminho);
    std::string const staged = platform::local_path(platform::local_path(at.Pasta, k_pasta_preparo), caminho);
    std::string const aside = platform::local_path(platform::local_path(at.Pasta, k_pasta_afastados), caminho);
    auto const staged_info = fs::stat(staged);
    bool const new_folder = staged_info && staged_info->is_directory;
    if (!new_folder && !fs::stat(place + k_sufixo_temporario))
        return {};
    auto const info = fs::stat(place);
    if (info && info->is_directory != new_folder) {
        Status moved = fs::create_directories(platform::local_path(aside, ".."));
        if (moved && at.before_commit_rename)
            moved = at.before_commit_rename(caminho);
        if (moved)
            moved = fs::rename(place, aside);
        if (!moved)
            return fail(rename_error(caminho, moved.error()));
        changed = true;
        if (at.after_commit_rename)
            at.after_commit_rename(caminho);
    }
    if (new_folder) {
        if (auto moved = fs::rename(staged, place); !moved)
            return fail(rename_error(caminho, moved.error()));
        changed = true;
        if (at.after_commit_rename)
            at.after_commit_rename(caminho);
    }
    return {};
}

}

Status apply_journal(Atualizador const& at, Manifesto const& journal, std::vector<std::string> const& aside, JournalStart start)
{
    std::set<std::string> folders;
    bool renamed_any = false;
    // Before the first change of a fresh phase the folder still holds one whole release, and a journal
    // would only make the next run retry a step that may fail for good.
    auto const give_up = [&](Error err) -> Status {
        if (start == JournalStart::Fresh && !renamed_any)
            (void)fs::remove(platform::local_path(at.Pasta, k_arquivo_diario));
        return fail(std::move(err));
    };
    for (auto const& caminho : aside) {
        if (!caminhoSeguro(caminho))
            continue;
        if (auto cleared = clear_place(at, caminho, renamed_any); !cleared)
            return give_up(cleared.error());
        folders.insert(platform::local_path(platform::local_path(at.Pasta, caminho), ".."));
    }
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
        Status renamed = at.before_commit_rename ? at.before_commit_rename(a.Caminho) : Status {};
        if (renamed)
            renamed = fs::rename(temporario, destino);
        if (!renamed)
            return give_up(rename_error(a.Caminho, renamed.error()));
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
    // What was moved out of the way goes once the release is in place, before the journal that names it.
    if (!aside.empty()) {
        remove_tree(platform::local_path(at.Pasta, k_pasta_afastados));
        remove_tree(platform::local_path(at.Pasta, k_pasta_preparo), aside);
    }
    TRY(fs::remove(platform::local_path(at.Pasta, k_arquivo_diario)));
    return fs::sync_directory(at.Pasta);
}

Status commit(Atualizador const& at, Manifesto const& manifest, std::vector<Arquivo> const& pending, std::vector<std::string> const& aside)
{
    std::set<std::string, std::less<>> const cleared(aside.begin(), aside.end());
    // A directory where a file goes can never be replaced, unless this phase moves it out of the way:
    // the rename is tried (and fails, with the system's own reason) before the journal exists, so that
    // such a release never leaves a journal that no later run could finish.
    for (auto const& a : pending) {
        std::string const destino = platform::local_path(at.Pasta, a.Caminho);
        if (auto info = fs::stat(destino); info && info->is_directory && !cleared.contains(a.Caminho)) {
            if (auto renamed = fs::rename(destino + k_sufixo_temporario, destino); !renamed)
                return fail(rename_error(a.Caminho, renamed.error()));
        }
    }
    // Whatever an earlier phase left aside is nobody's: no journal names it any more.
    if (!aside.empty())
        remove_tree(platform::local_path(at.Pasta, k_pasta_afastados));
    Manifesto journal { manifest.Versao, manifest.Principal, pending, manifest.Sequencia, "", manifest.Segmento };
    TRY(write_journal(at.Pasta, journal, aside));
    auto applied = apply_journal(at, journal, aside, JournalStart::Fresh);
    // A journal that stays means that the folder may hold two releases: the run says so, whatever
    // stopped it.
    if (!applied && has_unfinished_commit(at.Pasta))
        return fail(incomplete_install(applied.error()));
    return applied;
}

bool has_unfinished_commit(std::string const& pasta) { return fs::stat(platform::local_path(pasta, k_arquivo_diario)).has_value(); }

bool is_incomplete_install(Error const& err)
{
    auto const& k = incomplete_kinds();
    for (Error const* kind : { &k.unknown, &k.in_use, &k.no_permission, &k.disk_full, &k.in_the_way }) {
        if (is(err, *kind))
            return true;
    }
    return false;
}

namespace {

Status finish_journal(Atualizador const& at)
{
    std::string const path = platform::local_path(at.Pasta, k_arquivo_diario);
    auto info = fs::stat(path);
    if (!info)
        return {};
    std::string document;
    {
        auto opened = fs::open_read(path);
        // Nothing but a regular file is ever one of ours: a link, a FIFO or a device goes unread.
        if (!opened && is(opened.error(), fs::err_not_regular())) {
            logf("diario de atualizacao descartado: %v", opened.error());
            TRY(fs::remove(path));
            return {};
        }
        auto file = TRY(std::move(opened));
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
    // The places are cleared first, so that every temporary stands where the renames expect it.
    auto const aside = journal_aside(document);
    bool changed = false;
    for (auto const& caminho : aside) {
        if (caminhoSeguro(caminho))
            TRY(clear_place(at, caminho, changed));
    }
    // The temporaries were verified and flushed before the journal was written, but a file that does
    // not match now must not take the place of a good one.
    update::Manifesto checked { journal->Versao, journal->Principal, {}, journal->Sequencia, "", journal->Segmento };
    for (auto const& a : journal->Arquivos) {
        if (!caminhoSeguro(a.Caminho))
            continue;
        std::string const temporario = platform::local_path(at.Pasta, a.Caminho) + k_sufixo_temporario;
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
    TRY(apply_journal(at, checked, aside, JournalStart::Unfinished));
    // The files just placed were read whole above: the record takes them, so that the comparison that
    // follows need not read them again. A record that cannot be written costs that reading, no more.
    auto const before = load_state(at.Pasta);
    auto record = before;
    record_placed_files(at, checked.Arquivos, record);
    keep_record(at.Pasta, before, record);
    return {};
}

}

Status Atualizador::finish_staged_apply() const
{
    auto finished = finish_journal(*this);
    if (!finished && has_unfinished_commit(Pasta))
        return fail(incomplete_install(finished.error()));
    return finished;
}

}

namespace cm::update {

namespace {

// Whether the file `caminho`, as `info` describes it now, is one this launcher installed and nobody
// changed since: the record's entry describes this very file.
bool installed_here(StateRecord const& record, std::string const& caminho, fs::Info const& info)
{
    auto const entry = record.files.find(caminho);
    return entry != record.files.end() && same_file(entry->second, info);
}

}

Clearance plan_clearance(Atualizador const& at, Manifesto const& manifest, Pendencias const& pendentes, StateRecord const& record)
{
    std::set<std::string, std::less<>> listed;
    for (auto const& a : manifest.Arquivos)
        listed.insert(a.Caminho);
    Clearance out;
    std::set<std::string, std::less<>> aside;
    auto const own = [&](std::string const& caminho, fs::Info const& info) {
        return !info.is_directory && !listed.contains(caminho) && installed_here(record, caminho, info);
    };
    for (auto const& a : pendentes.Arquivos) {
        // A file where one of the entry's folders goes: the first part of the path that is not a folder.
        for (auto slash = a.Caminho.find('/'); slash != std::string::npos; slash = a.Caminho.find('/', slash + 1)) {
            std::string const folder = a.Caminho.substr(0, slash);
            auto const info = fs::stat(platform::local_path(at.Pasta, folder));
            if (!info || info->is_directory)
                continue;
            if (own(folder, *info)) {
                aside.insert(folder);
                out.staged.insert(a.Caminho);
            }
            break;
        }
        // A folder where the entry's file goes, holding at least one file and only the launcher's.
        std::string const local = platform::local_path(at.Pasta, a.Caminho);
        if (auto info = fs::stat(local); info && info->is_directory) {
            bool only_own = true;
            int files = 0;
            auto const walked = fs::for_each_file(local, [&](std::string const& relative) {
                std::string const caminho = a.Caminho + "/" + relative;
                auto const file = fs::stat(platform::local_path(at.Pasta, caminho));
                only_own = only_own && file && own(caminho, *file);
                ++files;
            });
            if (walked && only_own && files > 0)
                aside.insert(a.Caminho);
        }
    }
    out.aside.assign(aside.begin(), aside.end());
    return out;
}

Atualizador staging_updater(Atualizador const& at)
{
    Atualizador staging = at;
    staging.Pasta = platform::local_path(at.Pasta, k_pasta_preparo);
    return staging;
}

void remove_tree(std::string const& path, std::vector<std::string> const& folders_below)
{
    if (!fs::stat(path))
        return;
    std::vector<std::string> files;
    if (auto walked = fs::for_each_file(path, [&](std::string const& relative) { files.push_back(relative); }); !walked)
        logf("remover %s: %v", path, walked.error());
    std::set<std::string> folders;
    auto const add_parents = [&](std::string const& relative) {
        for (auto slash = relative.rfind('/'); slash != std::string::npos && slash > 0; slash = relative.rfind('/', slash - 1))
            folders.insert(relative.substr(0, slash));
    };
    for (auto const& relative : files) {
        if (auto removed = fs::remove(platform::local_path(path, relative)); !removed)
            logf("remover %v", removed.error());
        add_parents(relative);
    }
    // The walk only meets folders that hold files.
    for (auto const& relative : folders_below) {
        folders.insert(relative);
        add_parents(relative);
    }
    std::vector<std::string> deepest_first(folders.begin(), folders.end());
    std::sort(deepest_first.begin(), deepest_first.end(), [](std::string const& a, std::string const& b) { return a.size() > b.size(); });
    for (auto const& folder : deepest_first)
        (void)fs::remove_directory(platform::local_path(path, folder));
    // A folder moved aside whole is a directory; a file moved aside is a file.
    auto info = fs::stat(path);
    if (info && !info->is_directory)
        (void)fs::remove(path);
    else if (auto removed = fs::remove_directory(path); !removed)
        logf("remover %v", removed.error());
}

}
