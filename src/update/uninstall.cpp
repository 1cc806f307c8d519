#include "update/uninstall.h"

#include "core/format.h"
#include "core/log.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/delta_update.h"
#include "update/folder_records.h"
#include "update/state_record.h"
#include "update/update.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace cm::update {

namespace fs = platform::fs;

namespace {

// Far above the journal of any real release, as for the verified-state record.
constexpr std::size_t k_journal_limit = std::size_t { 64 } << 20;

// The paths that an unfinished commit phase was putting in place: the launcher's files as much as the
// recorded ones, though the record does not list them yet.
std::vector<std::string> journal_paths(std::string const& pasta)
{
    auto text = read_record_file(platform::local_path(pasta, k_arquivo_diario), k_journal_limit);
    if (!text) {
        logf("desinstalar: %v", text.error());
        return {};
    }
    if (!*text)
        return {};
    auto journal = decode_manifest(**text);
    if (!journal) {
        logf("desinstalar: diario ilegivel: %v", journal.error());
        return {};
    }
    std::vector<std::string> paths;
    for (auto const& a : journal->Arquivos)
        paths.push_back(a.Caminho);
    return paths;
}

// The folder's own records at its top: "versao.txt" and its next content, and every "atualizacao.*"
// (the lock, the sequence, the journal, the verified-state record, the installer's marker and the
// temporaries they are written through), names that no release may use.
bool is_folder_record(std::string_view relative)
{
    if (relative.find('/') != std::string_view::npos)
        return false;
    return relative == k_arquivo_versao || relative == std::string(k_arquivo_versao) + k_fresh_record_suffix || relative.starts_with("atualizacao.");
}

}

Expected<UninstallOutcome> remove_installed_files(std::string const& pasta)
{
    // Only what a walk that never follows a link or a junction reaches is ever removed.
    std::vector<std::string> present;
    TRY(fs::for_each_file(pasta, [&](std::string const& relative) { present.push_back(relative); }));
    std::sort(present.begin(), present.end());

    UninstallOutcome outcome;
    std::set<std::string> ours;
    auto take = [&](std::string const& caminho) {
        // A record may have been written by anything: a path that could leave the folder is never used.
        if (!caminhoSeguro(caminho)) {
            outcome.refused.push_back(caminho);
            return;
        }
        ours.insert(caminho);
        for (auto const& beside : transfer::files_beside(caminho))
            ours.insert(beside);
    };
    for (auto const& entry : load_state(pasta).files)
        take(entry.first);
    for (auto const& caminho : journal_paths(pasta))
        take(caminho);
    std::sort(outcome.refused.begin(), outcome.refused.end());
    outcome.refused.erase(std::unique(outcome.refused.begin(), outcome.refused.end()), outcome.refused.end());
    for (auto const& caminho : outcome.refused)
        logf("desinstalar: caminho fora da pasta no registro, ignorado: %s", caminho);

    for (auto const& relative : present) {
        if (!ours.contains(relative) && !is_folder_record(relative)) {
            outcome.kept.push_back(relative);
            continue;
        }
        if (auto removed = fs::remove(platform::local_path(pasta, relative)); !removed) {
            logf("desinstalar: %v", removed.error());
            outcome.failed.push_back(relative);
            continue;
        }
        outcome.removed.push_back(relative);
    }

    // Each folder after the ones inside it, so that a folder emptied by the removal of those goes too.
    // One that still holds anything (a save, a link) stays; a failure to list them only leaves folders.
    std::vector<std::string> folders;
    if (auto listed = fs::for_each_directory(pasta, [&](std::string const& relative) { folders.push_back(relative); }); !listed)
        logf("desinstalar: %v", listed.error());
    for (auto const& folder : folders) {
        if (fs::remove_directory(platform::local_path(pasta, folder)))
            outcome.removed_folders.push_back(folder);
    }
    std::sort(outcome.removed_folders.begin(), outcome.removed_folders.end());
    return outcome;
}

namespace {

void append_listed(std::string& text, std::vector<std::string> const& paths, std::size_t max_listed)
{
    for (std::size_t i = 0; i < paths.size() && i < max_listed; ++i)
        text += "\n  " + platform::local_path("", paths[i]);
    if (paths.size() > max_listed)
        text += format("\n  … e mais %d.", paths.size() - max_listed);
}

}

std::string uninstall_message(std::string const& shown, UninstallOutcome const& outcome, std::size_t max_listed)
{
    std::string text;
    if (outcome.failed.empty()) {
        text = outcome.kept.empty() ? format("Os arquivos do jogo foram removidos de %s.", shown)
                                    : format("Os arquivos instalados pelo launcher foram removidos de %s.", shown);
    } else {
        text = format("Não foi possível remover %d %s de %s (um programa aberto pode estar usando %s):", outcome.failed.size(),
            outcome.failed.size() == 1 ? "arquivo do jogo" : "arquivos do jogo", shown, outcome.failed.size() == 1 ? "o arquivo" : "os arquivos");
        append_listed(text, outcome.failed, max_listed);
    }
    if (outcome.kept.empty())
        return text;
    text += outcome.failed.empty() ? " " : "\n";
    if (outcome.kept.size() == 1)
        text += "Ficou 1 arquivo que não consta como instalado pelo launcher (jogos salvos, capturas de tela, mods ou outros arquivos seus):";
    else
        text += format("Ficaram %d arquivos que não constam como instalados pelo launcher (jogos salvos, capturas de tela, mods ou outros arquivos "
                       "seus):",
            outcome.kept.size());
    append_listed(text, outcome.kept, max_listed);
    return text;
}

}
