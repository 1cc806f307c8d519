/*
 * Moves an installed game folder to a destination that is missing or empty and not inside it.
 * move_game_folder validates both ends, takes the exclusive lock on the folder's lock file, lists
 * what moves, creates the destination and compares device ids to pick a strategy. On one device
 * each top-level entry is renamed; otherwise every file is copied and its digest checked, after a
 * free-space check. Each strategy keeps an armed guard that undoes its work on any early return
 * until `adopt` accepts the new folder. Only then are the old files removed and, once the lock is
 * closed, the emptied old folder.
 */
#include "update/move_folder.h"

#include "core/format.h"
#include "core/log.h"
#include "core/scope_guard.h"
#include "core/text.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "update/staged_apply.h"
#include "update/update.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace cm::update {

namespace {

namespace fs = platform::fs;

// Each read of up to this many bytes is hashed and written before the next, and progress advances
// once per piece.
constexpr std::size_t k_copy_buffer = 1024 * 1024;
// Unforced progress calls arriving sooner than this after the last reported one are dropped,
// unless the count has reached the total.
constexpr auto k_report_interval = std::chrono::milliseconds(100);

// Puts both sides through absolute_path and local_path(…, ".") so that `path` and `folder` are
// compared in one form.
std::string comparable(std::string const& path) { return platform::local_path(platform::absolute_path(path), "."); }

// Whether `path` is `folder` or lies inside it, ASCII case ignored as Windows ignores it: where case
// matters this can only refuse a destination that was in fact elsewhere.
bool lies_within(std::string const& path, std::string const& folder)
{
    std::string const p = comparable(path);
    std::string const f = comparable(folder);
    // A prefix alone is not enough: "C:/Jogo2/x" starts with "C:/Jogo", so the next line also
    // requires a separator at the join.
    if (!starts_with_ignoring_ascii_case(p, f))
        return false;
    bool const root = f.ends_with('/') || f.ends_with('\\');
    // With f = "C:/Jogo", p = "C:/Jogo/x" has '/' at index 7 and lies within, while p = "C:/Jogo2"
    // has '2' there and does not. A folder ending in a separator, such as a drive root, contains
    // every path with its prefix.
    return root || p.size() == f.size() || p[f.size()] == '/' || p[f.size()] == '\\';
}

// Missing, or a directory without any file or folder in it.
Expected<bool> missing_or_empty(std::string const& path)
{
    auto info = fs::stat(path);
    // Only "not found" counts as empty; any other stat error is passed up.
    if (!info)
        return is(info.error(), fs::err_not_found()) ? Expected<bool>(true) : fail(info.error());
    // A plain file at the path counts as not empty, so move_game_folder refuses it and move_target
    // nests inside it.
    if (!info->is_directory)
        return false;
    bool empty = true;
    TRY(fs::for_each_file(path, [&](std::string const&) { empty = false; }));
    TRY(fs::for_each_directory(path, [&](std::string const&) { empty = false; }));
    return empty;
}

// The closest folder at or above `path` that exists: where a folder still to be created will live.
std::string existing_ancestor(std::string path)
{
    // Made absolute first so directory_of climbs real parents; at a root directory_of returns its
    // input and the loop stops there even if stat still fails.
    path = platform::absolute_path(path);
    while (!fs::stat(path)) {
        std::string up = platform::directory_of(path);
        if (up == path)
            break;
        path = std::move(up);
    }
    return path;
}

// "bin/x.dll" gives "bin"; a name with no '/' comes back whole, since substr to npos takes
// everything.
std::string top_level(std::string const& relative) { return relative.substr(0, relative.find('/')); }

// What of the game folder moves: its files and folders, without the lock and what stays behind.
struct Contents {
    struct File {
        std::string relative;
        std::int64_t size = 0;
    };
    std::vector<File> files;
    std::vector<std::string> folders;   // each after every folder inside it
    std::vector<std::string> tops;      // the top-level entries, for renames
    std::vector<std::int64_t> top_size; // the bytes under each top-level entry
    std::int64_t total = 0;
};

// An entry moves unless its top-level name is the lock file or one that `stays` accepts; whatever
// lies beneath an excluded top stays too. The walk callback cannot return an error, so the first
// failed stat is kept in `failure`, later files are skipped, and the error is returned after the
// walk.
Expected<Contents> list_contents(std::string const& from, MoveOptions const& options)
{
    auto const moves = [&](std::string const& relative) {
        std::string const top = top_level(relative);
        return top != k_arquivo_trava && !(options.stays && options.stays(top));
    };
    Contents c;
    std::optional<Error> failure;
    TRY(fs::for_each_file(from, [&](std::string const& relative) {
        if (failure || !moves(relative))
            return;
        auto info = fs::stat(platform::local_path(from, relative));
        if (!info) {
            failure = info.error();
            return;
        }
        c.files.push_back({ relative, info->size });
    }));
    if (failure)
        return fail(*failure);
    TRY(fs::for_each_directory(from, [&](std::string const& relative) {
        if (moves(relative))
            c.folders.push_back(relative);
    }));
    // The set sorts and removes duplicates, so `tops` is sorted, as the lower_bound below needs,
    // and `top_size[i]` belongs to `tops[i]`. Files "bin/a" (10 bytes), "bin/b" (5) and "data.pak"
    // (7) give tops ["bin", "data.pak"], top_size [15, 7] and total 22. A folder with no files
    // adds a top of size 0.
    std::set<std::string> tops;
    for (auto const& f : c.files)
        tops.insert(top_level(f.relative));
    for (auto const& d : c.folders)
        tops.insert(top_level(d));
    c.tops.assign(tops.begin(), tops.end());
    c.top_size.assign(c.tops.size(), 0);
    for (auto const& f : c.files) {
        auto const at = std::lower_bound(c.tops.begin(), c.tops.end(), top_level(f.relative)) - c.tops.begin();
        c.top_size[static_cast<std::size_t>(at)] += f.size;
        c.total += f.size;
    }
    return c;
}

// Holds the caller's report function by reference, so the MoveOptions must outlive the Reporter;
// an empty function makes every call a no-op.
class Reporter {
public:
    Reporter(MoveOptions const& options, std::int64_t total)
        : m_report(options.report)
        , m_total(total)
    {
    }
    void operator()(std::int64_t done, bool force = false)
    {
        if (!m_report)
            return;
        auto const now = Clock::now();
        // `m_last` starts at the clock's epoch, so the first call always reports. Forced calls and
        // any call with done at or past the total bypass the interval.
        if (!force && done < m_total && now - m_last < k_report_interval)
            return;
        m_last = now;
        m_report(done, m_total);
    }

private:
    std::function<void(std::int64_t, std::int64_t)> const& m_report;
    std::int64_t m_total;
    Clock::time_point m_last {};
};

// An empty before_step means every step succeeds.
Status step(MoveOptions const& options, std::string const& relative)
{
    return options.before_step ? options.before_step(relative) : Status {};
}

// An empty `adopt` accepts any destination.
Status adopt(MoveOptions const& options, std::string const& to) { return options.adopt ? options.adopt(to) : Status {}; }

// Copies one file, flushes the copy and reads it back against the digest of what was read.
Status copy_checked(Context const& ctx, std::string const& from, std::string const& to, std::int64_t& done, Reporter& report)
{
    auto in = TRY(fs::open_read(from));
    auto out = TRY(fs::create(to));
    // The digest is taken over the bytes as read from the source, not re-read, so the comparison
    // below catches a write that differs from what was read.
    crypto::Sha256 hasher;
    std::vector<char> buffer(k_copy_buffer);
    for (;;) {
        // Cancellation is checked before each piece, so a cancelled copy stops within one buffer
        // and returns the context's error; the partial file is left for the caller's undo guard.
        if (ctx.done())
            return fail(*ctx.err());
        auto const n = TRY(in.read(buffer));
        if (n == 0)
            break;
        std::span<char const> const piece(buffer.data(), n);
        hasher.update(std::string_view(piece.data(), piece.size()));
        TRY(out.write(piece));
        done += static_cast<std::int64_t>(n);
        report(done);
    }
    // Flushed and closed before it is hashed again, so the check reads what reached the disk
    // rather than a still-open handle.
    TRY(out.sync());
    TRY(out.close());
    auto const digest = TRY(hasher.finish());
    auto const copied = TRY(hashDoArquivo(to));
    if (copied != crypto::hex_encode(digest))
        return fail(errorf("copia de %s difere do original", from));
    return {};
}

// Removes what is left of the old copy once the new folder is in use; nothing here is an error.
void remove_old_copy(std::string const& from, Contents const& c)
{
    // Files are removed before folders, so a folder is tried only after its files; anything that
    // still holds something fails to go, and that is only logged.
    for (auto const& f : c.files) {
        if (auto r = fs::remove(platform::local_path(from, f.relative)); !r)
            logf("mover pasta: %v", r.error());
    }
    for (auto const& d : c.folders) {
        if (auto r = fs::remove_directory(platform::local_path(from, d)); !r)
            logf("mover pasta: %v", r.error());
    }
}

// The old folder goes, with its lock's file, once nothing else is in it; a folder that keeps the
// launcher stays as it is.
void remove_emptied_folder(std::string const& from)
{
    // Any folder, or any file other than the lock file, keeps the old folder. A failed walk also
    // keeps it, since emptiness is then unknown.
    bool others = false;
    auto const files = fs::for_each_file(from, [&](std::string const& relative) { others = others || relative != k_arquivo_trava; });
    auto const folders = fs::for_each_directory(from, [&](std::string const&) { others = true; });
    if (!files || !folders || others)
        return;
    (void)fs::remove(platform::local_path(from, k_arquivo_trava));
    (void)fs::remove_directory(from);
}

Status move_by_renames(std::string const& from, std::string const& to, Contents const& c, MoveOptions const& options)
{
    // The forced report of 0 lets the caller show the total before the first rename.
    Reporter report(options, c.total);
    report(0, true);
    // Only renames that succeeded are recorded, so the guard moves back exactly those and nothing
    // that never left.
    std::vector<std::string> moved;
    ArmedScopeGuard undo([&] {
        // Back in the reverse order; an entry that cannot go back is named in the log, since the old
        // folder then misses it.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            if (auto r = fs::rename(platform::local_path(to, *it), platform::local_path(from, *it)); !r)
                logf("mover pasta: nao voltou %s: %v", *it, r.error());
        }
    });
    std::int64_t done = 0;
    for (std::size_t i = 0; i < c.tops.size(); ++i) {
        std::string const& name = c.tops[i];
        // A failing before_step, rename, sync or `adopt` returns early through TRY, and the armed
        // guard then renames back everything already moved.
        TRY(step(options, name));
        TRY(fs::rename(platform::local_path(from, name), platform::local_path(to, name)));
        moved.push_back(name);
        // Progress jumps by a whole top-level entry: with the sizes above, renaming "bin" reports
        // 15 of 22.
        done += c.top_size[i];
        report(done, true);
    }
    // The destination's directory entries are synced before `adopt` records the new folder.
    TRY(fs::sync_directory(to));
    TRY(adopt(options, to));
    undo.disarm();
    return {};
}

Status move_by_copy(Context const& ctx, std::string const& from, std::string const& to, Contents const& c, MoveOptions const& options)
{
    // Space is read from the nearest existing folder at or above `to`. Sizes are shown in decimal
    // megabytes, the need rounded up and the free space down: 150,000,001 bytes needed gives
    // (150,000,001 + 999,999) / 1,000,000 = 151.
    auto const free = TRY(fs::free_space(existing_ancestor(to)));
    if (c.total + options.free_space_margin > free)
        return fail(Error::wrapping(format("espaço insuficiente em %s: o jogo precisa de %d MB e há %d MB livres", to,
                                        (c.total + options.free_space_margin + 999999) / 1000000, free / 1000000),
            fs::err_disk_full()));

    Reporter report(options, c.total);
    report(0, true);
    // `to` held nothing when the move began, so whatever is in it now is the copy's.
    ArmedScopeGuard undo([&] {
        remove_tree(to, c.folders);
        (void)fs::create_directories(to);
    });
    // Walked in reverse because `folders` lists each folder after those inside it, so parents are
    // created first.
    for (auto it = c.folders.rbegin(); it != c.folders.rend(); ++it)
        TRY(fs::create_directories(platform::local_path(to, *it)));
    std::int64_t done = 0;
    for (auto const& f : c.files) {
        TRY(step(options, f.relative));
        TRY(copy_checked(ctx, platform::local_path(from, f.relative), platform::local_path(to, f.relative), done, report));
    }
    // Forced so the final count is reported even if the last piece's report fell inside the
    // interval.
    report(done, true);
    // Each copied folder and the destination itself are synced before `adopt`, so the new tree is
    // on disk when the caller records it.
    for (auto const& d : c.folders)
        TRY(fs::sync_directory(platform::local_path(to, d)));
    TRY(fs::sync_directory(to));
    TRY(adopt(options, to));
    undo.disarm();
    // Runs only after the guard is disarmed, so the old copy is touched only once the new folder
    // is adopted; its failures are logged, not returned.
    remove_old_copy(from, c);
    return {};
}

}

// Returns the same static object on every call, so errors that wrap it can be recognised.
Error const& err_move_into_itself()
{
    static Error const e("a pasta de destino fica dentro da pasta do jogo");
    return e;
}

Error const& err_target_not_empty()
{
    static Error const e("a pasta de destino nao esta vazia");
    return e;
}

std::string move_target(std::string const& chosen)
{
    // An error from missing_or_empty is treated like a folder with contents, so the game then goes
    // into "Cindermark" inside the chosen folder.
    auto empty = missing_or_empty(chosen);
    if (empty && *empty)
        return chosen;
    return platform::local_path(chosen, "Cindermark");
}

Expected<MoveKind> move_game_folder(Context const& ctx, std::string const& from, std::string const& to, MoveOptions const& options)
{
    // Checked before any stat or lock, so a destination inside the game folder is refused even
    // when it does not exist yet.
    if (lies_within(to, from))
        return fail(Error::wrapping(format("mover %s para %s", from, to), err_move_into_itself()));
    auto const source = TRY(fs::stat(from));
    if (!source.is_directory)
        return fail(Error::wrapping(format("mover %s: nao e uma pasta", from), fs::err_in_the_way()));
    // Stat errors other than "not found" propagate through TRY; a non-empty destination is refused
    // before anything is locked or written.
    if (!TRY(missing_or_empty(to)))
        return fail(Error::wrapping(format("mover para %s", to), err_target_not_empty()));

    // Held from here until the close below, so no update run changes the folder while it is listed
    // and moved.
    auto lock = fs::lock_exclusive(platform::local_path(from, k_arquivo_trava));
    if (!lock) {
        if (is(lock.error(), fs::err_locked()))
            return fail(Error::wrapping(format("outra atualizacao em andamento em %s", from), err_update_running()));
        return fail(lock.error());
    }
    auto const contents = TRY(list_contents(from, options));

    // Records whether `to` already existed, so the guard removes only a folder that this call
    // created.
    bool const created = !fs::stat(to);
    TRY(fs::create_directories(to));
    ArmedScopeGuard drop_created([&] {
        if (created)
            (void)fs::remove_directory(to);
    });
    auto const target = TRY(fs::stat(to));
    // Source and destination on the same device are renamed; a rename is never tried across
    // devices.
    MoveKind const kind = target.id.device == source.id.device ? MoveKind::Renamed : MoveKind::Copied;
    if (kind == MoveKind::Renamed)
        TRY(move_by_renames(from, to, contents, options));
    else
        TRY(move_by_copy(ctx, from, to, contents, options));
    drop_created.disarm();

    (void)lock->close();
    remove_emptied_folder(from);
    return kind;
}

}
