// The comparison of the game folder with a release: which files are up to date, read only when the
// verified-state record cannot vouch for them, hashed on every core.

#include "update/compare.h"

#include "core/log.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/throttle.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace cm::update {

namespace {

namespace fs = platform::fs;

// Local hashing is not tied to the transfer buffer; a larger read costs fewer system calls.
constexpr std::size_t k_buffer_hash = 1 << 20;

struct HashJob {
    std::string path;
    std::int64_t size = 0;
    std::optional<Expected<std::string>> digest;
};

// Hashes every job on a pool of one worker per core. The largest files are taken first, so that no
// core is left with one large file while the others have finished. Meanwhile the calling thread, the
// only one that reports, sends `on_progress` the bytes read so far, at most every 100 ms.
void hash_all(Context const& ctx, std::vector<HashJob>& jobs, std::function<void(std::int64_t)> const& on_progress)
{
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Largest first; equal sizes keep the manifest's order (the index breaks the tie, so a plain sort
    // is as stable as a stable one).
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return jobs[a].size != jobs[b].size ? jobs[a].size > jobs[b].size : a < b; });

    std::atomic<std::size_t> next { 0 };
    std::atomic<std::int64_t> read_bytes { 0 };
    std::mutex mutex;
    std::condition_variable finished_one;
    std::size_t finished = 0;
    // Each job's result is written by the one worker that took it, and read only after every worker
    // has ended.
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
            auto& job = jobs[order[i]];
            job.digest = hash_file(job.path, ctx, &read_bytes);
        }
        std::lock_guard lock(mutex);
        ++finished;
        finished_one.notify_one();
    };

    std::size_t const wanted = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(jobs.size(), 1));
    std::vector<std::thread> workers;
    workers.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            workers.emplace_back(work);
        } catch (std::system_error const& e) {
            // The system refused another thread: the workers already started do the whole list.
            logf("comparacao com %d de %d tarefas: %s", static_cast<std::int64_t>(i), static_cast<std::int64_t>(wanted), e.what());
            break;
        }
    }
    if (workers.empty()) {
        work();
        return;
    }
    ReportThrottle throttle;
    {
        std::unique_lock lock(mutex);
        for (;;) {
            if (throttle.due(Clock::now()))
                on_progress(read_bytes.load());
            if (finished == workers.size())
                break;
            finished_one.wait_until(lock, throttle.next_due(), [&] { return finished == workers.size(); });
        }
    }
    for (auto& w : workers)
        w.join();
}

// The folder's own records, which no release may place or take away.
bool is_own_file(std::string_view caminho)
{
    for (std::string_view own : { k_arquivo_versao, k_arquivo_sequencia, k_arquivo_trava, k_arquivo_diario, k_arquivo_estado }) {
        if (caminho == own || (caminho.starts_with(own) && caminho.substr(own.size()) == k_fresh_record_suffix))
            return true;
    }
    return false;
}

}

Expected<std::string> hash_file(std::string const& path, Context const& ctx, std::atomic<std::int64_t>* read_bytes)
{
    auto file = TRY(fs::open_read(path));
    auto buffer = std::make_unique_for_overwrite<char[]>(k_buffer_hash);
    crypto::Sha256 hash;
    for (;;) {
        if (ctx.done())
            return fail(errorf("%s: %w", path, *ctx.err()));
        std::size_t const n = TRY(file.read(std::span<char>(buffer.get(), k_buffer_hash)));
        if (n == 0)
            break;
        hash.update(std::string_view(buffer.get(), n));
        if (read_bytes)
            read_bytes->fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    }
    auto digest = TRY(hash.finish());
    return crypto::hex_encode(digest);
}

Expected<std::string> hashDoArquivo(std::string const& caminho) { return hash_file(caminho, Context(), nullptr); }

Comparison compare_folder(Context const& ctx, Atualizador const& at, Manifesto const& m, StateRecord const& previous, Avisa const& avisa)
{
    bool const full = at.check == Check::Full || previous.full_check_due;
    Comparison out;
    // Each listed file: whether it is up to date, and what it was when it was looked at.
    struct Look {
        std::optional<fs::Info> info;
        std::int64_t seen_ns = 0;
        std::optional<std::size_t> job;
        bool up_to_date = false;
    };
    std::vector<Look> looks(m.Arquivos.size());
    std::vector<HashJob> jobs;
    std::int64_t to_read = 0;
    for (std::size_t i = 0; i < m.Arquivos.size(); ++i) {
        auto const& a = m.Arquivos[i];
        auto& look = looks[i];
        std::string local = platform::local_path(at.Pasta, a.Caminho);
        // Taken before the file is looked at: a change after this moment gives the file a later time.
        look.seen_ns = now_ns();
        auto info = fs::stat(local);
        // A file is read only when it is a regular file of its own and its size already matches: anything
        // else at the path (a link, a FIFO, a device) is pending, and the commit's rename replaces it.
        if (!info || !info->is_regular || info->size != a.Tamanho)
            continue;
        look.info = *info;
        auto const entry = previous.files.find(a.Caminho);
        if (!full && entry != previous.files.end() && same_file(entry->second, *info) && !is_racy(entry->second) && entry->second.sha256 == a.SHA256) {
            look.up_to_date = true;
            out.record.files.emplace(a.Caminho, entry->second);
            continue;
        }
        look.job = jobs.size();
        jobs.push_back(HashJob { std::move(local), a.Tamanho, std::nullopt });
        to_read += a.Tamanho;
    }

    if (!jobs.empty()) {
        bool const reports = avisa && to_read > at.limits.check_progress_min;
        std::string const texto(at.Textos->checking);
        hash_all(ctx, jobs, [&](std::int64_t read_bytes) {
            if (reports)
                avisa(k_fase_verificando, texto, read_bytes, to_read);
        });
    }

    for (std::size_t i = 0; i < m.Arquivos.size(); ++i) {
        auto const& a = m.Arquivos[i];
        auto& look = looks[i];
        if (look.job) {
            auto const& digest = *jobs[*look.job].digest;
            // A file that hashes to anything else has no entry any more: whatever changed it may change
            // it again without touching its size or time.
            if (digest && *digest == a.SHA256) {
                look.up_to_date = true;
                out.record.files.insert_or_assign(a.Caminho, record_of(*look.info, look.seen_ns, a.SHA256));
            }
        }
        if (!look.up_to_date) {
            out.pendentes.Arquivos.push_back(a);
            out.pendentes.Total += a.Tamanho;
        }
    }

    std::set<std::string, std::less<>> listed;
    for (auto const& a : m.Arquivos)
        listed.insert(a.Caminho);
    for (auto const& [caminho, entry] : previous.files) {
        if (!listed.contains(caminho))
            out.record.files.emplace(caminho, entry);
    }
    return out;
}

Expected<Pendencias> Atualizador::Pendentes(update::Manifesto const& m) const
{
    return compare_folder(Context(), *this, m, load_state(Pasta), {}).pendentes;
}

void record_placed_files(Atualizador const& at, std::vector<Arquivo> const& placed, StateRecord& record)
{
    for (auto const& a : placed) {
        std::int64_t const seen = now_ns();
        auto info = fs::stat(platform::local_path(at.Pasta, a.Caminho));
        if (info && info->is_regular && info->size == a.Tamanho && !is_own_file(a.Caminho))
            record.files.insert_or_assign(a.Caminho, record_of(*info, seen, a.SHA256));
        else
            record.files.erase(a.Caminho);
    }
}

void remove_dropped_files(Atualizador const& at, Manifesto const& m, StateRecord& record)
{
    std::set<std::string, std::less<>> listed;
    for (auto const& a : m.Arquivos)
        listed.insert(a.Caminho);
    bool const any_dropped = std::ranges::any_of(record.files, [&](auto const& entry) { return !listed.contains(entry.first); });
    if (!any_dropped)
        return;
    // Where names differ only in case, or a folder links to another, a dropped path may name a file
    // that the release still lists; such a file is never removed.
    std::set<std::pair<std::uint64_t, std::uint64_t>> kept;
    for (auto const& a : m.Arquivos) {
        if (auto info = fs::stat(platform::local_path(at.Pasta, a.Caminho)); info)
            kept.emplace(info->id.device, info->id.index);
    }

    std::set<std::string> emptied;
    for (auto it = record.files.begin(); it != record.files.end();) {
        auto const& [caminho, entry] = *it;
        if (listed.contains(caminho)) {
            ++it;
            continue;
        }
        std::string const local = platform::local_path(at.Pasta, caminho);
        auto info = fs::stat(local);
        if (caminhoSeguro(caminho) && !is_own_file(caminho) && info && same_file(entry, *info) && !kept.contains({ info->id.device, info->id.index })) {
            if (auto removed = fs::remove(local); removed) {
                logf("removido %s, que a versao %s nao traz mais", caminho, m.Versao);
                emptied.insert(platform::local_path(local, ".."));
            } else {
                logf("remover %s: %v", caminho, removed.error());
            }
        }
        it = record.files.erase(it);
    }

    // Deepest first, so that a folder whose only content was another emptied folder goes too; a folder
    // that holds anything else stays, and so does every folder above it.
    std::vector<std::string> folders(emptied.begin(), emptied.end());
    std::sort(folders.begin(), folders.end(), [](std::string const& a, std::string const& b) { return a.size() > b.size(); });
    std::string const root = platform::local_path(at.Pasta, ".");
    for (auto folder : folders) {
        while (folder.size() > root.size() && folder.starts_with(root) && fs::remove_directory(folder))
            folder = platform::local_path(folder, "..");
    }
}

}
