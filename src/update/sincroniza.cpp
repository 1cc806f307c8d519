#include "update/update.h"

#include "core/format.h"
#include "core/log.h"
#include "net/url.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/compare.h"
#include "update/delta_update.h"
#include "update/folder_records.h"
#include "update/release_check.h"
#include "update/staged_apply.h"
#include "update/state_record.h"
#include "update/transfers.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace cm::update {

namespace {

namespace fs = platform::fs;

// How often a run that waits for the folder's lock tries again.
constexpr auto k_lock_poll = std::chrono::milliseconds(100);

// The folder's lock, taken as soon as it is free, for at most `limits.lock_wait`.
Expected<fs::File> lock_folder(Context const& ctx, Atualizador const& at)
{
    TRY(fs::create_directories(at.Pasta));
    std::string const path = platform::local_path(at.Pasta, k_arquivo_trava);
    auto const give_up = Clock::now() + at.limits.lock_wait;
    for (;;) {
        auto lock = fs::lock_exclusive(path);
        if (lock || !is(lock.error(), fs::err_locked()))
            return lock;
        if (Clock::now() >= give_up)
            return fail(Error::wrapping(format("outra atualizacao em andamento em %s", at.Pasta), err_update_running()));
        if (!ctx.sleep_for(k_lock_poll))
            return fail(*ctx.err());
    }
}

// Needs rounded up, room rounded down: the figures never promise more than there is.
std::string megabytes_up(std::int64_t bytes) { return format("%d MB", (bytes + 999999) / 1000000); }
std::string megabytes_down(std::int64_t bytes) { return format("%d MB", bytes / 1000000); }

// Whether the pending files fit beside the installed ones: their temporaries all exist at once until
// the commit phase, and the files they replace are freed only then. What resumable temporaries already
// hold on the disk is not needed again; the holes that byte ranges leave in one are.
Status check_free_space(Atualizador const& at, Pendencias const& pendentes)
{
    std::int64_t needed = at.limits.free_space_margin;
    for (auto const& a : pendentes.Arquivos) {
        std::int64_t present = 0;
        if (auto info = fs::stat(platform::local_path(at.Pasta, a.Caminho) + k_sufixo_temporario); info && info->is_regular && info->size <= a.Tamanho)
            present = std::min(info->size, info->allocated);
        needed += a.Tamanho - present;
    }
    auto const free = TRY(fs::free_space(at.Pasta));
    if (needed > free)
        return fail(Error::wrapping(format("espaço insuficiente em %s: a atualização precisa de %s e há %s livres", at.Pasta, megabytes_up(needed),
                                        megabytes_down(free)),
            fs::err_disk_full()));
    return {};
}

// Temporaries and validators of listed files that are not pending: the file in place is already the
// release's, so nothing will ever resume or place them, and a large partial would otherwise stay on the
// disk for good. Only the names a run gives a listed file's temporaries are looked at, never the rest of
// the folder: a folder given by mistake (a home folder) keeps everything that is not the release's. A
// failure to remove one changes nothing else, so it is not the run's error.
void remove_stale_temporaries(Atualizador const& at, update::Manifesto const& m, Pendencias const& pendentes)
{
    std::set<std::string, std::less<>> pending;
    for (auto const& a : pendentes.Arquivos)
        pending.insert(a.Caminho);
    for (auto const& a : m.Arquivos) {
        if (pending.contains(a.Caminho))
            continue;
        transfer::remove_beside(platform::local_path(at.Pasta, a.Caminho));
    }
}

// The chunks of one file from the disk, planned; nothing (with a log line) when they cannot be, or
// when none of them is on the disk.
std::optional<DeltaPlan> plan_chunks(Context const& ctx, Atualizador const& at, Arquivo const& a, delta::DeltaFile const& entry)
{
    auto plan = plan_delta(ctx, at, a, entry);
    if (!plan) {
        logf("%s: delta indisponível (%v); baixando o arquivo inteiro", a.Caminho, plan.error());
        return std::nullopt;
    }
    // With no chunk on the disk, one request for the whole file beats thousands for its chunks.
    if (plan->local.empty()) {
        logf("%s: nenhum pedaço do arquivo na pasta; baixando o arquivo inteiro", a.Caminho);
        return std::nullopt;
    }
    logf("%s: delta de %d bytes a baixar de %d", a.Caminho, plan->to_fetch, a.Tamanho);
    return std::move(*plan);
}

// How one pending file comes, in order of preference: a patch from its copy on disk, its chunks, or
// whole (neither set). The chunks of a file that has a patch are planned only when the patch fails.
struct FilePlan {
    std::optional<delta::DeltaFile> entry;
    std::optional<delta::PatchRef> patch;
    std::optional<DeltaPlan> chunks;

    std::int64_t cost(Arquivo const& a) const { return patch ? patch->size : chunks ? chunks->to_fetch
                                                                                    : a.Tamanho; }
};

// The patch or the delta of every pending file of at least 1 MiB that the release's delta.json lists
// and whose old copy, partial or one of the sources delta.json names is on the disk; nothing for the
// others. delta.json is not even fetched when no large file is pending, or when the folder holds no
// release (`installed` false) and no large pending file has an old copy or partial: a fresh install
// gains nothing from chunks. A file whose delta cannot be planned is fetched whole.
std::vector<FilePlan> plan_deltas(Context const& ctx, Atualizador const& at, Pendencias const& pendentes, bool installed, StateRecord const& previous)
{
    std::vector<FilePlan> plans(pendentes.Arquivos.size());
    auto const large = [](Arquivo const& a) { return a.Tamanho >= delta::k_default_delta_minimum; };
    auto const present = [&](std::string const& caminho) {
        auto info = fs::stat(platform::local_path(at.Pasta, caminho));
        return info && info->is_regular;
    };
    // A partial of this very content is resumed with a byte range, which fetches exactly what is
    // missing; chunks could do no better.
    auto const resumable = [&](Arquivo const& a) { return transfer::resumable(platform::local_path(at.Pasta, a.Caminho), a.SHA256); };
    // Per pending file: whether a delta may serve it (large, and no partial of its own content to
    // resume), and whether its old copy or a partial of other content is on the disk.
    std::vector<bool> candidate(plans.size());
    std::vector<bool> has_local_copy(plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
        auto const& a = pendentes.Arquivos[i];
        candidate[i] = large(a) && !resumable(a);
        has_local_copy[i] = candidate[i] && (present(a.Caminho) || present(a.Caminho + k_sufixo_temporario));
    }
    auto const& worth_asking = installed ? candidate : has_local_copy;
    if (std::find(worth_asking.begin(), worth_asking.end(), true) == worth_asking.end())
        return plans;
    auto const doc = load_delta_doc(ctx, at);
    if (!doc)
        return plans;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        auto const& a = pendentes.Arquivos[i];
        auto const* entry = delta_entry(*doc, a);
        if (!entry || !candidate[i])
            continue;
        if (!has_local_copy[i] && std::none_of(entry->sources.begin(), entry->sources.end(), present))
            continue;
        plans[i].entry = *entry;
        if (auto patch = choose_patch(ctx, at, a, *entry, previous)) {
            logf("%s: remendo de %d bytes a baixar de %d", a.Caminho, patch->size, a.Tamanho);
            plans[i].patch = std::move(*patch);
            continue;
        }
        plans[i].chunks = plan_chunks(ctx, at, a, *entry);
    }
    return plans;
}

// Whether a failed run found a file not to be what it should be: the next run then trusts no record,
// since whatever corrupted the file may have touched others. A refused manifest is not one: no file of
// the folder was looked at, and a refused release leaves the folder exactly as it was.
bool is_failed_check(Error const& err) { return is(err, err_corrupted()); }

void remember_failed_check(std::string const& pasta)
{
    auto const before = load_state(pasta);
    auto record = before;
    record.full_check_due = true;
    keep_record(pasta, before, record);
}

}

Status Atualizador::use_mirrors(update::Manifesto const& m) const
{
    MirrorSet::Backoff const backoff { limits.mirror_backoff_first, limits.mirror_backoff_max };
    if (m.Espelhos.empty()) {
        mirrors->reset(Base, {}, backoff);
        return {};
    }
    auto const base = TRY(net::url_parts(Base));
    // The settled origin listed as a mirror is the same source: it is not asked twice as often.
    std::optional<std::string> own;
    if (base.scheme == "https")
        own = "https://" + base.host + (base.port && *base.port != "443" ? ":" + *base.port : "");
    std::vector<std::string> bases;
    for (auto const& espelho : m.Espelhos) {
        auto const origin = TRY(origem_https(espelho));
        if (origin == own)
            continue;
        bases.push_back(TRY(net::base_url(origin, { base.path })));
    }
    mirrors->reset(Base, bases, backoff);
    return {};
}

Error const& err_update_running()
{
    static Error const e("atualizacao em andamento");
    return e;
}

Error const& err_download_withheld()
{
    static Error const e("download adiado");
    return e;
}

Expected<update::Manifesto> Atualizador::Atualiza(Context const& ctx, Avisa const& avisa) const
{
    if (avisa)
        avisa(k_fase_verificando, std::string(Textos->looking), 0, 0);
    // Held to the end of the run; the system drops it if the process dies.
    auto const lock = TRY(lock_folder(ctx, *this));
    auto result = run_locked(ctx, avisa);
    if (!result && is_failed_check(result.error()))
        remember_failed_check(Pasta);
    return result;
}

Expected<update::Manifesto> Atualizador::run_locked(Context const& ctx, Avisa const& avisa) const
{
    auto report = [&](char const* fase, std::string const& texto, std::int64_t feito, std::int64_t total) {
        if (avisa)
            avisa(fase, texto, feito, total);
    };

    TRY(finish_staged_apply());
    auto manifest = TRY(Manifesto(ctx));
    // Only a verified manifest names the mirrors the run's files may come from.
    TRY(use_mirrors(manifest));
    // An older release is refused before anything of the folder is touched.
    auto const instalada = TRY(le_sequencia(Pasta));
    TRY(confere_sequencia(manifest, instalada));
    auto const previous_record = load_state(Pasta);
    auto comparison = compare_folder(ctx, *this, manifest, previous_record, avisa);
    // A comparison cut short by the run's end says nothing about the files it did not finish reading.
    if (ctx.done())
        return fail(*ctx.err());
    keep_record(Pasta, previous_record, comparison.record);
    auto const& pendentes = comparison.pendentes;
    remove_stale_temporaries(*this, manifest, pendentes);

    // Installed entries of this launcher's that stand where the release needs the other kind.
    auto const clearance = plan_clearance(*this, manifest, pendentes, comparison.record);
    // The staging folder of an earlier run, for a place that this release does not clear, is nobody's.
    if (clearance.staged.empty())
        remove_tree(platform::local_path(Pasta, k_pasta_preparo));

    // The bytes this run fetches: whole files, and only the missing chunks of a file that comes as a delta.
    std::int64_t total = 0;
    if (!pendentes.Arquivos.empty()) {
        TRY(check_free_space(*this, pendentes));
        // Files that go where an installed file still stands wait in the staging folder, whole.
        Pendencias in_place;
        Pendencias staged;
        for (auto const& a : pendentes.Arquivos) {
            auto& list = clearance.staged.contains(a.Caminho) ? staged : in_place;
            list.Arquivos.push_back(a);
            list.Total += a.Tamanho;
        }
        // A folder that has a release in place may hold a pending file's chunks under other names.
        bool const installed = instalada.has_value() || pendentes.Arquivos.size() < manifest.Arquivos.size();
        auto plans = plan_deltas(ctx, *this, in_place, installed, previous_record);
        Pendencias whole;
        total = staged.Total;
        for (std::size_t i = 0; i < plans.size(); ++i)
            total += plans[i].cost(in_place.Arquivos[i]);
        if (before_download)
            TRY(before_download(total));
        // Deltas first, one after another; what is left goes through the transfer loop, whose
        // figures follow the deltas' bytes so that the total never goes back.
        std::string const text = fill(Textos->downloading, "version", manifest.Versao);
        std::int64_t feito = 0;
        for (std::size_t i = 0; i < plans.size(); ++i) {
            auto const& a = in_place.Arquivos[i];
            auto& plan = plans[i];
            if (plan.patch) {
                std::int64_t const before = feito;
                auto applied = apply_patch(ctx, *this, a, *plan.patch, feito, total, text, avisa);
                if (applied)
                    continue;
                if (ctx.done())
                    return fail(applied.error());
                logf("%s: remendo falhou (%v); pedaços", a.Caminho, applied.error());
                plan.chunks = plan_chunks(ctx, *this, a, *plan.entry);
                if (ctx.done())
                    return fail(*ctx.err());
                // The patch's bytes that came stay counted; the rest gives way to the chunks or the whole file.
                total += (plan.chunks ? plan.chunks->to_fetch : a.Tamanho) - (plan.patch->size - (feito - before));
            }
            if (plan.chunks) {
                std::int64_t const before = feito;
                auto applied = apply_delta(ctx, *this, *plan.chunks, feito, total, text, avisa);
                if (applied)
                    continue;
                if (ctx.done())
                    return fail(applied.error());
                logf("%s: delta falhou (%v); baixando o arquivo inteiro", a.Caminho, applied.error());
                // The chunks that came stay counted; the rest of the delta gives way to the whole file.
                total += a.Tamanho - (plan.chunks->to_fetch - (feito - before));
            }
            whole.Arquivos.push_back(a);
            whole.Total += a.Tamanho;
        }
        // Each list's figures follow the bytes before it and count those after it, so that the total
        // never changes and the bytes done never go back.
        auto const download = [&](Atualizador const& at, Pendencias const& list, std::int64_t later) -> Status {
            if (list.Arquivos.empty())
                return {};
            Avisa after;
            if (avisa) {
                after = [&avisa, offset = feito, later](std::string const& fase, std::string const& texto, std::int64_t done, std::int64_t of) {
                    avisa(fase, texto, offset + done, offset + of + later);
                };
            }
            TRY(download_pending(at, ctx, list, manifest.Versao, after));
            feito += list.Total;
            return {};
        };
        TRY(download(*this, whole, staged.Total));
        TRY(download(staging_updater(*this), staged, 0));
        TRY(commit(*this, manifest, pendentes.Arquivos, clearance.aside));
    }
    // The folder holds the release now. A record of it that cannot be written fails the run: the next
    // run must not take an older release, nor a support line the old version, for what is installed.
    TRY(grava_estado(Pasta, manifest));
    auto record = comparison.record;
    record_placed_files(*this, pendentes.Arquivos, record);
    remove_dropped_files(*this, manifest, record);
    keep_record(Pasta, comparison.record, record);

    report(k_fase_pronto, fill(Textos->ready, "version", manifest.Versao), total, total);
    return manifest;
}

}
