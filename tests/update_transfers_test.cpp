// Several files of a run at once, against the fault-injecting test server. Runs under ThreadSanitizer
// too (scripts/test-tsan.sh).

#include "core/format.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "delta/chunker.h"
#include "delta/delta_doc.h"
#include "delta/index.h"
#include "delta/zstd.h"
#include "net/client.h"
#include "support/served_release.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using cm::test::payload;
using cm::test::read_file;
using cm::test::Reply;
using cm::test::write_file;
using cm::update::Atualizador;

auto const& k_prefix = cm::test::k_release_prefix;

// Every regular file under `root`, by path relative to it, with its content.
std::map<std::string, std::string> tree(std::string const& root)
{
    std::map<std::string, std::string> out;
    for (auto const& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file())
            out[std::filesystem::relative(e.path(), root).generic_string()] = read_file(e.path().string());
    }
    return out;
}

// The verified-state record's digest and path of each file: its sizes, times and identities are each
// folder's own.
std::string recorded_files(std::string const& record)
{
    std::istringstream in(record);
    std::string out;
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
        std::size_t at = 0;
        for (int field = 0; n >= 2 && field < 5 && at != std::string::npos; ++field)
            at = line.find(' ', at) + 1;
        out += line.substr(at) + "\n";
    }
    return out;
}

struct Aviso {
    std::string fase;
    std::int64_t feito;
    std::int64_t total;
    std::thread::id thread;
};

// The file as an earlier release had it: one byte changed every 70 000, so that about a third of its
// small chunks differ.
std::string old_copy(std::string content)
{
    for (std::size_t at = 100; at < content.size(); at += 70000)
        content[at] ^= 1;
    return content;
}

class ParallelTransfers : public cm::test::ServedRelease {
protected:
    ParallelTransfers()
        : ServedRelease("2.0", "cm-transfers")
    {
    }

    // An updater of the folder `name` under the test's directory.
    Atualizador updater(std::string const& name, int parallel) const
    {
        auto at = updater_of(m_root + "/" + name);
        at.limits.parallel_transfers = parallel;
        at.limits.stall_window = 10s;
        std::filesystem::create_directories(at.Pasta);
        return at;
    }

    cm::Expected<cm::update::Manifesto> run(Atualizador const& at, std::vector<Aviso>& avisos)
    {
        return at.Atualiza({}, [&](std::string const& fase, std::string const&, std::int64_t feito, std::int64_t total) {
            avisos.push_back(Aviso { fase, feito, total, std::this_thread::get_id() });
        });
    }

    // Publishes the release with a signed delta document and a chunk store for the file `caminho`,
    // in small chunks so that a file of a few MiB has dozens. Every chunk is served through `serve`
    // (given the chunk's place in the file and its frame), which a test uses to watch or spoil it.
    // `sources` are the other files delta.json names for it. Returns the number of chunks.
    std::size_t publish_with_delta(std::string const& caminho, std::function<Reply(std::size_t, std::string const&)> serve,
        std::vector<std::string> sources = {})
    {
        publish();
        auto const& file = m_release->file(caminho);
        cm::delta::ChunkParams const params { 4096, 16384, 32768 };
        cm::delta::Chunker const chunker(params);
        auto const data = cm::crypto::bytes_of(file.content);
        std::vector<cm::delta::ChunkEntry> chunks;
        std::size_t offset = 0;
        for (std::size_t length : cm::delta::chunk_lengths(chunker, data)) {
            auto const piece = data.subspan(offset, length);
            offset += length;
            auto const frame_bytes = cm::delta::zstd_compress(piece, 3).value();
            std::string frame(frame_bytes.begin(), frame_bytes.end());
            cm::delta::ChunkEntry entry { static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(frame.size()),
                cm::crypto::sha256(piece).value() };
            std::size_t const place = chunks.size();
            std::string const target = k_prefix + "pedacos/" + cm::delta::chunk_store_path(cm::crypto::hex_encode(entry.sha256));
            m_server->route(target, [serve, place, frame](cm::test::Request const&) { return serve(place, frame); });
            if (m_mirror)
                m_mirror->route(target, m_mirror_reply(target, frame));
            chunks.push_back(entry);
        }
        std::string const index = cm::delta::encode_index(chunks);
        std::string const index_sha = cm::crypto::hex_encode(cm::crypto::sha256(index).value());
        m_server->route(k_prefix + "pedacos/" + cm::delta::index_store_path(index_sha), Reply::file(index, "indice"));
        if (m_mirror)
            m_mirror->route(k_prefix + "pedacos/" + cm::delta::index_store_path(index_sha), m_mirror_reply(k_prefix + "pedacos/" + cm::delta::index_store_path(index_sha), index));
        cm::delta::DeltaDoc doc { "2.0", { { caminho, file.sha256, file.tamanho, params, index_sha, std::move(sources) } }, std::nullopt };
        std::string const json = cm::delta::encode_delta_doc(doc);
        m_server->route(k_prefix + "delta.json", Reply::file(json, "delta"));
        m_server->route(k_prefix + "delta.sig", Reply::file(m_release->sign(json) + "\n", "delta-sig"));
        return chunks.size();
    }

    // Adds "d/grande.pak", a little over 2 MiB made from `seed`, and publishes it with its delta as
    // publish_with_delta does. Returns the number of chunks.
    std::size_t publish_big_file_with_delta(unsigned seed, std::function<Reply(std::size_t, std::string const&)> serve,
        std::vector<std::string> sources = {})
    {
        m_big_file = payload(2 * 1024 * 1024 + 5, seed);
        m_release->add(k_big_file, m_big_file);
        return publish_with_delta(k_big_file, std::move(serve), std::move(sources));
    }

    // Runs `at` on a folder that holds the big file as an earlier release had it: the run succeeds and
    // leaves the release's file.
    void update_old_copy(Atualizador const& at, std::vector<Aviso>& avisos)
    {
        write_file(at.Pasta + "/" + k_big_file, old_copy(m_big_file));
        auto r = run(at, avisos);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(read_file(at.Pasta + "/" + k_big_file), m_big_file);
    }

    std::string const k_big_file = "d/grande.pak";
    std::string m_big_file;
    // A mirror that publish_with_delta also gives the chunk store, each file as `m_mirror_reply` makes
    // it from the target and the bytes; the documents stay the settled origin's alone.
    cm::test::HttpsServer* m_mirror = nullptr;
    std::function<Reply(std::string const&, std::string const&)> m_mirror_reply;
};

// The figures of the "baixando" reports: from the calling thread only, never going back, never past
// the total.
void expect_one_rising_total(std::vector<Aviso> const& avisos, std::int64_t total)
{
    std::int64_t last = 0;
    std::size_t seen = 0;
    for (auto const& a : avisos) {
        EXPECT_EQ(a.thread, std::this_thread::get_id()) << "every report comes from the run's own thread";
        if (a.fase != "baixando")
            continue;
        ++seen;
        EXPECT_EQ(a.total, total);
        EXPECT_GT(a.feito, last) << "report " << seen;
        EXPECT_LE(a.feito, total);
        last = a.feito;
    }
    EXPECT_GT(seen, 0u);
}

TEST_F(ParallelTransfers, FourFilesAreRequestedAtOnce)
{
    for (int i = 0; i < 4; ++i)
        m_release->add(cm::format("d/%d.pak", i), payload(1000, static_cast<unsigned>(i)));
    publish();
    // Each request waits, up to a limit, until all four are in: files fetched one after another would
    // each wait the whole limit and none would see the others.
    std::mutex mutex;
    std::condition_variable arrived;
    int in = 0;
    std::atomic<int> met { 0 };
    for (int i = 0; i < 4; ++i) {
        m_server->route(k_prefix + cm::format("d/%d.pak", i), [&, i](cm::test::Request const&) {
            std::unique_lock lock(mutex);
            ++in;
            arrived.notify_all();
            if (arrived.wait_for(lock, 3s, [&] { return in >= 4; }))
                ++met;
            return Reply::file(payload(1000, static_cast<unsigned>(i)), cm::format("e%d", i));
        });
    }
    auto at = updater("jogo", 4);
    std::vector<Aviso> avisos;
    auto r = run(at, avisos);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(met.load(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(read_file(at.Pasta + cm::format("/d/%d.pak", i)), payload(1000, static_cast<unsigned>(i)));
    expect_one_rising_total(avisos, 4000);
    EXPECT_EQ(avisos.back().fase, "pronto");
    EXPECT_EQ(avisos.back().feito, 4000);
}

TEST_F(ParallelTransfers, FolderAndReportsMatchTheSerialRun)
{
    // Files of many sizes, some already in place, some of another content, an empty one, and two large
    // ones that pause half-way so that reports come while others run.
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 14; ++i) {
        std::size_t const size = i == 3 ? 0 : (i % 5 == 0 ? 700000 : 1000u * static_cast<unsigned>(i + 1));
        files.emplace_back(cm::format("dados/%d/%d.bin", i % 3, i), payload(size, static_cast<unsigned>(i + 20)));
    }
    for (auto const& [caminho, content] : files)
        m_release->add(caminho, content);
    m_release->add("Cindermark.exe", "MZ novo");
    publish();
    for (int i : { 0, 10 }) {
        Reply paused = Reply::file(files[static_cast<std::size_t>(i)].second, cm::format("p%d", i));
        paused.stall_after = 300000;
        paused.stall = 250ms;
        m_server->route(k_prefix + files[static_cast<std::size_t>(i)].first, paused);
    }

    std::map<int, std::vector<Aviso>> avisos;
    std::map<int, std::map<std::string, std::string>> before;
    std::map<int, std::vector<std::string>> pending;
    for (int parallel : { 1, 4 }) {
        SCOPED_TRACE(cm::format("%d at a time", parallel));
        auto at = updater(cm::format("jogo%d", parallel), parallel);
        write_file(at.Pasta + "/" + files[1].first, files[1].second);                     // in place
        write_file(at.Pasta + "/" + files[2].first, payload(files[2].second.size(), 99)); // same size, other bytes
        write_file(at.Pasta + "/" + files[4].first, "antigo");                            // another size
        write_file(at.Pasta + "/notas do jogador.txt", "minhas notas");                   // not the release's
        auto manifest = at.Manifesto({});
        ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
        auto listed = at.Pendentes(*manifest);
        ASSERT_TRUE(listed.has_value());
        for (auto const& a : listed->Arquivos)
            pending[parallel].push_back(a.Caminho);
        auto r = run(at, avisos[parallel]);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        before[parallel] = tree(at.Pasta);
        auto& record = before[parallel].at("atualizacao.estado");
        record = recorded_files(record);
    }
    EXPECT_EQ(pending[1], pending[4]);
    EXPECT_EQ(pending[4].size(), 14u);
    // The same folder, byte for byte: the release's files, the player's notes, the records of the run.
    EXPECT_EQ(before[1], before[4]);
    EXPECT_EQ(before[4].at("notas do jogador.txt"), "minhas notas");
    for (auto const& [caminho, content] : files)
        EXPECT_EQ(before[4].at(caminho), content) << caminho;

    std::int64_t total = 0;
    for (auto const& [caminho, content] : files) {
        if (std::find(pending[4].begin(), pending[4].end(), caminho) != pending[4].end())
            total += static_cast<std::int64_t>(content.size());
    }
    total += 7;
    expect_one_rising_total(avisos[4], total);
    EXPECT_EQ(avisos[4].back().fase, "pronto");
    EXPECT_EQ(avisos[4].back().feito, avisos[1].back().feito);
    EXPECT_EQ(avisos[4].back().total, total);
}

TEST_F(ParallelTransfers, OneFailureStopsTheOthersWhosePartialsResume)
{
    std::vector<std::string> contents;
    for (int i = 0; i < 4; ++i) {
        contents.push_back(payload(600000, static_cast<unsigned>(i + 40)));
        m_release->add(cm::format("f%d.pak", i), contents.back());
    }
    publish();
    // Three transfers send part of their file and then stall for far longer than the test runs; the
    // fourth file is refused once the others are under way.
    std::size_t const cut = 200000;
    for (int i = 0; i < 3; ++i) {
        Reply stalled = Reply::file(contents[static_cast<std::size_t>(i)], cm::format("v%d", i));
        stalled.stall_after = cut;
        stalled.stall = 60s;
        m_server->route(k_prefix + cm::format("f%d.pak", i), stalled);
    }
    Reply refused = Reply::text("", 404);
    refused.header_delay = 400ms;
    m_server->route(k_prefix + "f3.pak", refused);
    auto at = updater("jogo", 4);
    write_file(at.Pasta + "/f0.pak", "antigo");

    std::vector<Aviso> avisos;
    auto const start = cm::Clock::now();
    auto r = run(at, avisos);
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(cm::Clock::now() - start, 5s) << "the stalled transfers end with the failure, not with their stall";
    EXPECT_EQ(r.error().text(), "servidor respondeu 404 para f3.pak");
    EXPECT_FALSE(cm::is(r.error(), cm::err_canceled())) << "the run fails with the failure itself";
    EXPECT_EQ(read_file(at.Pasta + "/f0.pak"), "antigo");
    EXPECT_FALSE(std::filesystem::exists(at.Pasta + "/versao.txt"));
    EXPECT_NE(avisos.back().fase, "pronto");
    std::vector<std::uintmax_t> kept;
    for (int i = 0; i < 3; ++i) {
        std::string const partial = at.Pasta + cm::format("/f%d.pak.baixando", i);
        ASSERT_TRUE(std::filesystem::exists(partial)) << i;
        kept.push_back(std::filesystem::file_size(partial));
        EXPECT_GT(kept.back(), 0u) << i;
        EXPECT_LE(kept.back(), cut) << i;
        EXPECT_EQ(read_file(partial), contents[static_cast<std::size_t>(i)].substr(0, kept.back())) << i;
        EXPECT_TRUE(std::filesystem::exists(partial + ".validador")) << i;
    }

    // The next run asks only for the rest of each partial.
    publish();
    std::vector<Aviso> again;
    auto r2 = run(at, again);
    ASSERT_TRUE(r2.has_value()) << r2.error().text();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(read_file(at.Pasta + cm::format("/f%d.pak", i)), contents[static_cast<std::size_t>(i)]) << i;
    for (int i = 0; i < 3; ++i) {
        auto const requests = m_server->requests_for(k_prefix + cm::format("f%d.pak", i));
        ASSERT_EQ(requests.size(), 2u) << i;
        EXPECT_EQ(requests[1].header("Range").value_or(""), cm::format("bytes=%d-", kept[static_cast<std::size_t>(i)])) << i;
        EXPECT_EQ(requests[1].header("If-Range").value_or(""), cm::format("\"v%d\"", i)) << i;
    }
    expect_one_rising_total(again, 4 * 600000);
    EXPECT_EQ(again.back().fase, "pronto");
    EXPECT_EQ(again.back().feito, 4 * 600000);
}

TEST_F(ParallelTransfers, BytesThrownAwayNeverMoveTheFigureBack)
{
    // A spoiled partial counts as done when the run begins, fails its check at the end and is fetched
    // again from byte 0, while other files keep coming in.
    std::string const big = payload(900000, 7);
    m_release->add("grande.pak", big);
    for (int i = 0; i < 5; ++i)
        m_release->add(cm::format("p%d.bin", i), payload(150000, static_cast<unsigned>(i + 60)));
    publish();
    for (int i = 0; i < 5; ++i) {
        Reply slow = Reply::file(payload(150000, static_cast<unsigned>(i + 60)), cm::format("s%d", i));
        slow.stall_after = 70000;
        slow.stall = 150ms;
        m_server->route(k_prefix + cm::format("p%d.bin", i), slow);
    }
    // The fresh transfer pauses early, while the figure is still below what the spoiled bytes showed.
    m_server->route(k_prefix + "grande.pak", [&](cm::test::Request const& req) {
        Reply reply = Reply::file(big, m_release->file("grande.pak").sha256.substr(0, 16));
        if (!req.header("Range")) {
            reply.stall_after = 100000;
            reply.stall = 400ms;
        }
        return reply;
    });
    // With four transfers the loop that gathers their counts holds the figure; with one, the file's
    // own count goes back and the figure must not.
    for (int transfers : { 4, 1 }) {
        SCOPED_TRACE(cm::format("%d transfers", transfers));
        auto at = updater(cm::format("jogo%d", transfers), transfers);
        std::string spoiled = big.substr(0, 600000);
        spoiled[1000] ^= 1;
        write_file(at.Pasta + "/grande.pak.baixando", spoiled);
        write_file(at.Pasta + "/grande.pak.baixando.validador",
            "sha256 " + m_release->file("grande.pak").sha256 + "\netag \"" + m_release->file("grande.pak").sha256.substr(0, 16) + "\"\n");
        std::size_t const asked_before = m_server->requests_for(k_prefix + "grande.pak").size();

        std::vector<Aviso> avisos;
        auto r = run(at, avisos);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(read_file(at.Pasta + "/grande.pak"), big);
        auto const requests = m_server->requests_for(k_prefix + "grande.pak");
        ASSERT_EQ(requests.size(), asked_before + 2);
        EXPECT_EQ(requests[asked_before].header("Range").value_or(""), "bytes=600000-");
        EXPECT_EQ(requests[asked_before + 1].header("Range").value_or(""), "") << "once more from byte 0";
        expect_one_rising_total(avisos, 900000 + 5 * 150000);
        EXPECT_EQ(avisos.back().feito, 900000 + 5 * 150000);
    }
}

// Byte ranges of the last file.

// The first and last byte of a "Range: bytes=A-B" request header; nothing for any other form.
std::optional<std::pair<std::int64_t, std::int64_t>> asked(cm::test::Request const& req)
{
    std::string const range = req.header("Range").value_or("");
    auto const dash = range.find('-');
    if (!range.starts_with("bytes=") || dash == std::string::npos || dash + 1 == range.size())
        return std::nullopt;
    return std::pair<std::int64_t, std::int64_t> { std::stoll(range.substr(6, dash - 6)), std::stoll(range.substr(dash + 1)) };
}

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>; // [first, end) each

// The bounded ranges asked for, joined where they touch; a range asked for twice is a failure.
Spans ranges_asked(std::vector<cm::test::Request> const& requests)
{
    Spans ranges;
    for (auto const& req : requests) {
        auto range = asked(req);
        EXPECT_TRUE(range.has_value()) << req.header("Range").value_or("no Range header");
        if (range)
            ranges.emplace_back(range->first, range->second + 1);
    }
    std::sort(ranges.begin(), ranges.end());
    Spans joined;
    for (auto const& [first, end] : ranges) {
        EXPECT_TRUE(joined.empty() || first >= joined.back().second) << "bytes " << first << " asked for twice";
        if (!joined.empty() && first == joined.back().second)
            joined.back().second = end;
        else
            joined.emplace_back(first, end);
    }
    return joined;
}

// Whether the bounded ranges asked for cover [from, to) exactly once, and how many there were.
std::size_t expect_ranges_cover(std::vector<cm::test::Request> const& requests, std::int64_t from, std::int64_t to)
{
    EXPECT_EQ(ranges_asked(requests), (Spans { { from, to } }));
    return requests.size();
}

// The holes of a temporary between 0 and `size`, as its validator file records what is written:
// "contiguous N" and "range A B" lines.
Spans holes_of(std::string const& validator, std::int64_t size)
{
    Spans written;
    std::istringstream lines(validator);
    for (std::string kind; lines >> kind;) {
        if (kind == "contiguous") {
            std::int64_t n = 0;
            lines >> n;
            written.emplace_back(0, n);
        } else if (kind == "range") {
            std::int64_t first = 0;
            std::int64_t end = 0;
            lines >> first >> end;
            written.emplace_back(first, end);
        } else {
            std::string rest;
            lines >> rest;
        }
    }
    std::sort(written.begin(), written.end());
    Spans holes;
    std::int64_t at = 0;
    for (auto const& [first, end] : written) {
        if (first > at)
            holes.emplace_back(at, first);
        at = std::max(at, end);
    }
    if (at < size)
        holes.emplace_back(at, size);
    return holes;
}

class RangedLastFile : public ParallelTransfers {
protected:
    void SetUp() override
    {
        ParallelTransfers::SetUp();
        if (HasFatalFailure())
            return;
        for (int i = 0; i < 3; ++i)
            m_release->add(cm::format("p%d.bin", i), payload(50000, static_cast<unsigned>(i + 80)));
        m_big = payload((4 << 20) + 1000, 3);
        m_release->add("grande.pak", m_big);
    }

    Atualizador ranged_updater(std::string const& name) const
    {
        auto at = updater(name, 4);
        at.limits.split_min_bytes = 1 << 20;
        return at;
    }

    std::string etag() { return m_release->file("grande.pak").sha256.substr(0, 16); }
    std::int64_t size() const { return static_cast<std::int64_t>(m_big.size()); }

    std::string m_big;
};

TEST_F(RangedLastFile, RangesAssembleTheFile)
{
    std::int64_t const prefix = 1500000;
    std::string holes = m_big.substr(0, static_cast<std::size_t>(prefix)) + std::string(m_big.size() - static_cast<std::size_t>(prefix), '\0');
    holes[static_cast<std::size_t>(prefix) + 10] = 'x';
    Reply no_ranges = Reply::file(m_big, etag());
    no_ranges.ranges = false;
    struct Case {
        char const* label;
        std::string partial; // the temporary an earlier run left, if any
        std::string validator;
        std::optional<Reply> reply; // nothing: the release's file as published
        std::int64_t from;          // where the ranges begin
        std::size_t plain;          // requests without a bounded range after it
    };
    std::string const sha = m_release->file("grande.pak").sha256;
    Case const cases[] = {
        { "nothing there yet", "", "", std::nullopt, 0, 0 },
        { "ranges stopped by a crash: only the prefix is kept", holes, "sha256 " + sha + "\netag \"" + etag() + "\"\ncontiguous 1500000\n",
            std::nullopt, prefix, 0 },
        { "an ordinary partial goes on in ranges", m_big.substr(0, 1200000), "sha256 " + sha + "\netag \"" + etag() + "\"\n", std::nullopt, 1200000,
            0 },
        // The first range comes back as the whole file: the ordinary transfer takes over.
        { "a server without ranges", "", "", no_ranges, -1, 1 },
        { "the file changed on the server", m_big.substr(0, 1200000), "sha256 " + sha + "\netag \"outro\"\n", std::nullopt, -1, 1 },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        publish();
        if (c.reply)
            m_server->route(k_prefix + "grande.pak", *c.reply);
        auto at = ranged_updater(cm::format("jogo%d", n++));
        std::string const temporary = at.Pasta + "/grande.pak.baixando";
        if (!c.partial.empty()) {
            write_file(temporary, c.partial);
            write_file(temporary + ".validador", c.validator);
        }
        std::size_t const before = m_server->requests_for(k_prefix + "grande.pak").size();
        std::vector<Aviso> avisos;
        auto r = run(at, avisos);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(read_file(at.Pasta + "/grande.pak"), m_big);
        EXPECT_FALSE(std::filesystem::exists(temporary));
        EXPECT_FALSE(std::filesystem::exists(temporary + ".validador"));
        expect_one_rising_total(avisos, 150000 + size());
        EXPECT_EQ(avisos.back().feito, 150000 + size());

        auto const all = m_server->requests_for(k_prefix + "grande.pak");
        std::vector<cm::test::Request> const requests(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (c.from < 0) {
            // One bounded range that came back whole, then the ordinary transfer: the whole file, or the
            // rest of the partial under its old validator, which the server answers with the whole file.
            ASSERT_EQ(requests.size(), 1 + c.plain);
            EXPECT_TRUE(asked(requests[0]).has_value());
            for (std::size_t i = 1; i < requests.size(); ++i)
                EXPECT_FALSE(asked(requests[i]).has_value()) << i;
            continue;
        }
        EXPECT_GE(expect_ranges_cover(requests, c.from, size()), 2u);
        for (auto const& req : requests) {
            // Every range but a fresh file's first is asked under the validator of the bytes there.
            if (asked(req)->first != 0) {
                EXPECT_EQ(req.header("If-Range").value_or(""), "\"" + etag() + "\"");
            }
        }
    }
}

TEST_F(RangedLastFile, AFailedRunRecordsWhatItsRangesWroteForTheNext)
{
    publish();
    // The second of four ranges is refused once the others run; the third stalls after some bytes and
    // the fourth comes whole, far past the hole that the second leaves.
    std::int64_t const second = size() / 4;
    std::int64_t const third = size() * 2 / 4;
    m_server->route(k_prefix + "grande.pak", [&](cm::test::Request const& req) {
        Reply reply = Reply::file(m_big, etag());
        auto range = asked(req);
        if (range && range->first == second) {
            reply = Reply::text("", 404);
            reply.header_delay = 700ms;
        } else if (range && range->first == third) {
            reply.stall_after = 100000;
            reply.stall = 60s;
        }
        return reply;
    });
    auto at = ranged_updater("jogo");
    std::string const temporary = at.Pasta + "/grande.pak.baixando";
    std::vector<Aviso> avisos;
    auto const start = cm::Clock::now();
    auto r = run(at, avisos);
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(cm::Clock::now() - start, 5s) << "the stalled range ends with the failure";
    EXPECT_EQ(r.error().text(), "servidor respondeu 404 para grande.pak");
    // The validator file names what the ranges wrote, and those bytes are the file's; the second range's
    // hole is not among them.
    std::string const record = read_file(temporary + ".validador");
    EXPECT_TRUE(record.starts_with("sha256 " + m_release->file("grande.pak").sha256 + "\netag \"" + etag() + "\"\ncontiguous ")) << record;
    auto const holes = holes_of(record, size());
    std::string const bytes = read_file(temporary);
    std::int64_t written = size();
    std::size_t from = 0;
    // Every byte outside the holes is the file's.
    auto expect_file_bytes = [&](std::size_t first, std::size_t end) {
        EXPECT_TRUE(bytes.compare(first, end - first, m_big, first, end - first) == 0) << "bytes " << first << " to " << end;
    };
    for (auto const& [first, end] : holes) {
        written -= end - first;
        expect_file_bytes(from, static_cast<std::size_t>(first));
        from = static_cast<std::size_t>(end);
    }
    expect_file_bytes(from, std::min(bytes.size(), m_big.size()));
    ASSERT_FALSE(holes.empty());
    EXPECT_TRUE(std::any_of(holes.begin(), holes.end(), [&](auto const& hole) { return hole.first <= second && hole.second >= third; }))
        << "the refused range is a hole";
    EXPECT_GE(written, second) << "the first range came whole";
    auto const fourth = m_server->requests_for(k_prefix + "grande.pak");
    EXPECT_TRUE(std::any_of(fourth.begin(), fourth.end(), [&](cm::test::Request const& req) { return asked(req) && asked(req)->first == size() * 3 / 4; }))
        << "the range past the hole was asked for";

    publish();
    std::size_t const before = m_server->requests_for(k_prefix + "grande.pak").size();
    std::vector<Aviso> again;
    auto r2 = run(at, again);
    ASSERT_TRUE(r2.has_value()) << r2.error().text();
    EXPECT_EQ(read_file(at.Pasta + "/grande.pak"), m_big);
    // Only the holes are asked for.
    auto const all = m_server->requests_for(k_prefix + "grande.pak");
    EXPECT_EQ(ranges_asked(std::vector<cm::test::Request>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end())), holes);
    expect_one_rising_total(again, 150000 + size());
}

TEST_F(RangedLastFile, ACrashsRecordOfRangesAsksOnlyForTheHoles)
{
    publish();
    auto at = ranged_updater("jogo");
    std::string const temporary = at.Pasta + "/grande.pak.baixando";
    // A run killed while its ranges ran: a prefix, two spans past it, and holes of junk between them.
    Spans const written { { 0, 700000 }, { 1500000, 2100000 }, { 3000000, 3100000 } };
    std::string bytes(static_cast<std::size_t>(3100000), 'j');
    for (auto const& [first, end] : written)
        bytes.replace(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first), m_big, static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
    write_file(temporary, bytes);
    std::string const record = "sha256 " + m_release->file("grande.pak").sha256 + "\netag \"" + etag() + "\"\ncontiguous 700000\nrange 1500000 2100000\nrange 3000000 3100000\n";
    write_file(temporary + ".validador", record);

    std::vector<Aviso> avisos;
    auto r = run(at, avisos);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(read_file(at.Pasta + "/grande.pak"), m_big);
    EXPECT_EQ(ranges_asked(m_server->requests_for(k_prefix + "grande.pak")), holes_of(record, size()));
    EXPECT_EQ(holes_of(record, size()), (Spans { { 700000, 1500000 }, { 2100000, 3000000 }, { 3100000, size() } }));
    expect_one_rising_total(avisos, 150000 + size());
}

// The chunks of a delta come several at once: each of the first four chunk requests waits, up to a
// limit, until four are in, which chunks fetched one after another would never see.
TEST_F(ParallelTransfers, DeltaChunksAreFetchedSeveralAtOnce)
{
    std::mutex mutex;
    std::condition_variable arrived;
    int in = 0;
    int met = 0;
    std::map<std::size_t, int> asked;
    std::int64_t served = 0;
    std::size_t const chunks = publish_big_file_with_delta(70, [&](std::size_t place, std::string const& frame) {
        std::unique_lock lock(mutex);
        ++asked[place];
        served += static_cast<std::int64_t>(frame.size());
        if (++in <= 4 && arrived.wait_for(lock, 3s, [&] { return in >= 4; }))
            ++met;
        arrived.notify_all();
        return Reply::file(frame, "pedaco");
    });
    ASSERT_GT(chunks, 30u);
    std::vector<Aviso> avisos;
    ASSERT_NO_FATAL_FAILURE(update_old_copy(updater("jogo", 4), avisos));
    EXPECT_TRUE(m_server->requests_for(k_prefix + k_big_file).empty()) << "the file came from its chunks";
    EXPECT_EQ(met, 4);
    // The chunks of the edits came, each once; the others were read from the old copy.
    EXPECT_GE(asked.size(), 8u);
    EXPECT_LT(asked.size(), chunks);
    for (auto const& [place, times] : asked)
        EXPECT_EQ(times, 1) << "chunk " << place;
    // The progress counts the frames that crossed the network: its total from the start, and its end.
    EXPECT_EQ(avisos.back().fase, "pronto");
    expect_one_rising_total(avisos, served);
    EXPECT_EQ(avisos.back().feito, served);
    EXPECT_LT(served, static_cast<std::int64_t>(m_big_file.size()) / 2);
}

// A chunk whose frame is not the size the index gives is a failed chunk, with one transfer or
// several: the file comes whole, and the progress total grows by what the delta did not bring.
TEST_F(ParallelTransfers, ADeltaFrameOfAnotherSizeThanTheIndexGivesWayToTheWholeFile)
{
    using Spoil = std::function<std::string(std::string const&)>;
    std::mutex mutex;
    Spoil spoil;
    std::int64_t served = 0;
    bool spoiled = false;
    // The second chunk asked for in a run is spoiled.
    publish_big_file_with_delta(72, [&](std::size_t, std::string const& frame) {
        std::lock_guard lock(mutex);
        std::string const body = served > 0 && !spoiled ? spoil(frame) : frame;
        spoiled |= served > 0;
        served += static_cast<std::int64_t>(body.size());
        return Reply::file(body, "pedaco");
    });
    struct Case {
        char const* name;
        int transfers;
        Spoil spoil;
    };
    int run_number = 0;
    for (auto const& c : std::initializer_list<Case> {
             { "a byte more, one transfer", 1, [](std::string const& frame) { return frame + "x"; } },
             { "a byte more, four transfers", 4, [](std::string const& frame) { return frame + "x"; } },
             { "a byte less", 4, [](std::string const& frame) { return frame.substr(0, frame.size() - 1); } },
         }) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            spoil = c.spoil;
            served = 0;
            spoiled = false;
        }
        std::size_t const whole_before = m_server->requests_for(k_prefix + k_big_file).size();
        std::vector<Aviso> avisos;
        ASSERT_NO_FATAL_FAILURE(update_old_copy(updater("jogo" + std::to_string(++run_number), c.transfers), avisos));
        EXPECT_GT(m_server->requests_for(k_prefix + k_big_file).size(), whole_before) << "the whole file came";
        std::lock_guard lock(mutex);
        EXPECT_TRUE(spoiled);
        EXPECT_EQ(avisos.back().fase, "pronto");
        EXPECT_GE(avisos.back().feito, static_cast<std::int64_t>(m_big_file.size()));
        EXPECT_EQ(avisos.back().feito, avisos.back().total);
    }
}

// A chunk refused while others are in flight ends the delta: the fetches not yet started never begin,
// the folder is left as it was, and the file comes whole instead.
TEST_F(ParallelTransfers, AFailingDeltaChunkCancelsTheOthersAndTheWholeFileComes)
{
    std::mutex mutex;
    std::condition_variable arrived;
    int in = 0;
    // The third chunk asked for is refused once four are in flight.
    std::size_t const chunks = publish_big_file_with_delta(71, [&](std::size_t, std::string const& frame) {
        std::unique_lock lock(mutex);
        int const number = ++in;
        arrived.notify_all();
        if (number != 3)
            return Reply::file(frame, "pedaco");
        arrived.wait_for(lock, 3s, [&] { return in >= 4; });
        return Reply::text("proibido", 403);
    });
    ASSERT_GT(chunks, 30u);
    auto const at = updater("jogo", 4);
    std::vector<Aviso> avisos;
    ASSERT_NO_FATAL_FAILURE(update_old_copy(at, avisos));
    EXPECT_FALSE(m_server->requests_for(k_prefix + k_big_file).empty()) << "the whole file came";
    EXPECT_FALSE(std::filesystem::exists(at.Pasta + "/" + k_big_file + ".baixando.origem"));
    std::lock_guard lock(mutex);
    EXPECT_GE(in, 4);
    // The writer waits at the refused chunk, one of the first few to fetch, and fetches run at most
    // eight chunks ahead of it; about thirty would have come without the failure.
    EXPECT_LE(in, 14) << "of " << chunks;
}

// An old copy that shares no chunk with the new file (another build, a modded archive) makes no delta:
// one request for the whole file, not one per chunk.
TEST_F(ParallelTransfers, AnOldCopyWithNoChunkOfTheFileGetsTheWholeFile)
{
    std::mutex mutex;
    int chunk_requests = 0;
    publish_big_file_with_delta(73, [&](std::size_t, std::string const& frame) {
        std::lock_guard lock(mutex);
        ++chunk_requests;
        return Reply::file(frame, "pedaco");
    });
    auto const at = updater("jogo", 4);
    write_file(at.Pasta + "/" + k_big_file, payload(2 * 1024 * 1024, 74));
    std::vector<Aviso> avisos;
    auto r = run(at, avisos);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(read_file(at.Pasta + "/" + k_big_file), m_big_file);
    EXPECT_EQ(m_server->requests_for(k_prefix + k_big_file).size(), 1u);
    EXPECT_FALSE(m_server->requests_for(k_prefix + "delta.json").empty()) << "the delta was looked at";
    std::lock_guard lock(mutex);
    EXPECT_EQ(chunk_requests, 0);
    expect_one_rising_total(avisos, static_cast<std::int64_t>(m_big_file.size()));
}

// A delta reads the file's old copy, its partial and the other files delta.json names, but only what
// is a regular file of its own, and no further than the size it had: a FIFO, or a link to one or to a
// device, at any of those places gives no chunks and holds nothing up, and the file still comes.
TEST_F(ParallelTransfers, ADeltaReadsNoFIFOOrDeviceAsAnOldCopyOrSource)
{
    std::string const source = "d/fonte.pak";
    // A file already in place tells the run that the folder holds a release, whose files may hold chunks.
    m_release->add("a.txt", "a");
    publish_big_file_with_delta(75, [](std::size_t, std::string const& frame) { return Reply::file(frame, "pedaco"); }, { source });
    std::string const fifo = m_root + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    auto plant_fifo = [](std::string const& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << std::strerror(errno); };
    auto link_to = [](std::string target) { return [target](std::string const& at) { std::filesystem::create_symlink(target, at); }; };
    struct Case {
        char const* label;
        std::string at; // relative to the folder
        std::function<void(std::string const&)> plant;
    };
    Case const cases[] = {
        { "a link to /dev/zero as the old copy", k_big_file, link_to("/dev/zero") },
        { "a FIFO as the old copy", k_big_file, plant_fifo },
        { "a link to a FIFO as the old copy", k_big_file, link_to(fifo) },
        { "a FIFO as the partial", k_big_file + ".baixando", plant_fifo },
        { "a link to /dev/zero as the partial", k_big_file + ".baixando", link_to("/dev/zero") },
        { "a FIFO as a source", source, plant_fifo },
        { "a link to /dev/zero as a source", source, link_to("/dev/zero") },
        { "a link to a FIFO as a source", source, link_to(fifo) },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const at = updater("jogo" + std::to_string(n++), 2);
        write_file(at.Pasta + "/a.txt", "a");
        bool const old_copy_planted = c.at == k_big_file;
        // Beside anything planted elsewhere, an old copy whose chunks the delta uses.
        if (!old_copy_planted)
            write_file(at.Pasta + "/" + k_big_file, old_copy(m_big_file));
        std::filesystem::create_directories(at.Pasta + "/d");
        c.plant(at.Pasta + "/" + c.at);
        std::size_t const whole_before = m_server->requests_for(k_prefix + k_big_file).size();

        // Bounded, so that a run that would read for good fails instead.
        auto r = at.Atualiza(cm::Context().with_timeout(30s), {});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(std::filesystem::symlink_status(at.Pasta + "/" + k_big_file).type(), std::filesystem::file_type::regular);
        EXPECT_EQ(read_file(at.Pasta + "/" + k_big_file), m_big_file);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at.Pasta + "/" + k_big_file + ".baixando")));
        // With no old copy to read the file comes whole; with one, the delta brings it.
        EXPECT_EQ(m_server->requests_for(k_prefix + k_big_file).size() - whole_before, old_copy_planted ? 1u : 0u);
    }
}

// A release whose manifest lists a mirror that misbehaves in one way: every file still arrives and
// passes its digest, and after its first bad answer the mirror gets few requests (it is set aside).
class MirroredTransfers : public ParallelTransfers {
protected:
    enum class Fault {
        None,        // the file as the origin serves it
        Down,        // nothing answers at its origin
        WrongBytes,  // every file at its path, with other bytes of the same size
        NotFound,    // 404 for every file
        IgnoresRange // every file served whole, whatever range was asked
    };
    enum class Shape {
        WholeFiles, // small files, one request each
        Ranges,     // a large file in ranges
        Chunks      // a large file from its delta's chunks
    };

    void SetUp() override
    {
        ParallelTransfers::SetUp();
        if (HasFatalFailure())
            return;
        auto down = cm::test::HttpsServer::start();
        ASSERT_TRUE(down.has_value()) << down.error().text();
        m_down_origin = (*down)->origin();
        (*down)->stop();
    }

    // The mirror's answer for a file of the release under `fault`.
    static Reply mirror_reply(Fault fault, std::string const& target, std::string const& content)
    {
        switch (fault) {
        case Fault::WrongBytes:
            return Reply::file(payload(content.size(), 99), "wrong");
        case Fault::NotFound:
            return Reply::text("not found", 404);
        case Fault::IgnoresRange: {
            Reply whole = Reply::file(content, target);
            whole.ranges = false;
            return whole;
        }
        case Fault::None:
        case Fault::Down:
            break;
        }
        return Reply::file(content, target);
    }

    // Whether the mirror's answer to `q` under `fault` was a bad one, in a case about `shape`.
    bool bad_answer(Fault fault, Shape shape, cm::test::Request const& q) const
    {
        if (shape == Shape::Ranges && q.target != k_prefix + "grande.pak")
            return false;
        if (shape == Shape::Chunks && q.target.find("/pedacos/") == std::string::npos)
            return false;
        return fault != Fault::IgnoresRange || q.header("Range").has_value();
    }

    std::unique_ptr<cm::test::HttpsServer> m_mirror_server;
    std::string m_down_origin;
};

TEST_F(MirroredTransfers, EveryFileArrivesWhateverAMirrorDoes)
{
    struct Case {
        char const* label;
        Fault fault;
        Shape shape;
    };
    Case const cases[] = {
        { "a mirror down, whole files", Fault::Down, Shape::WholeFiles },
        { "a mirror serving wrong bytes, whole files", Fault::WrongBytes, Shape::WholeFiles },
        { "a mirror answering 404, whole files", Fault::NotFound, Shape::WholeFiles },
        { "a mirror ignoring ranges, whole files", Fault::IgnoresRange, Shape::WholeFiles },
        { "a mirror down, ranges", Fault::Down, Shape::Ranges },
        { "a mirror serving wrong bytes, ranges", Fault::WrongBytes, Shape::Ranges },
        { "a mirror answering 404, ranges", Fault::NotFound, Shape::Ranges },
        { "a mirror ignoring ranges, ranges", Fault::IgnoresRange, Shape::Ranges },
        { "a mirror down, chunks", Fault::Down, Shape::Chunks },
        { "a mirror serving wrong bytes, chunks", Fault::WrongBytes, Shape::Chunks },
        { "a mirror answering 404, chunks", Fault::NotFound, Shape::Chunks },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh release and mirror for each case.
        m_release->files().clear();
        auto started = cm::test::HttpsServer::start();
        ASSERT_TRUE(started.has_value()) << started.error().text();
        m_mirror_server = std::move(*started);
        auto& mirror = *m_mirror_server;
        m_mirror = nullptr;
        std::string const mirror_origin = c.fault == Fault::Down ? m_down_origin : mirror.origin();
        m_release->espelhos({ mirror_origin });
        for (int i = 0; i < 6; ++i)
            m_release->add(cm::format("p%d.bin", i), payload(30000 + 1000 * static_cast<std::size_t>(i), static_cast<unsigned>(i + 40)));
        std::string big;
        if (c.shape == Shape::Ranges) {
            big = payload((4 << 20) + 1000, 5);
            m_release->add("grande.pak", big);
        }
        if (c.shape == Shape::Chunks) {
            m_mirror = &mirror;
            m_mirror_reply = [fault = c.fault](std::string const& target, std::string const& content) { return mirror_reply(fault, target, content); };
            publish_big_file_with_delta(71, [](std::size_t, std::string const& frame) { return Reply::file(frame, "pedaco"); });
        } else {
            publish();
        }
        // The fault is the mirror's for what the case is about; the small files beside a large one it
        // serves well, so that it is still healthy when the ranges or the chunks are asked for.
        for (auto const& f : m_release->files()) {
            bool const subject = c.shape == Shape::WholeFiles || (c.shape == Shape::Ranges && f.caminho == "grande.pak");
            mirror.route(k_prefix + f.caminho, mirror_reply(subject ? c.fault : Fault::None, k_prefix + f.caminho, f.content));
        }

        auto at = updater(cm::format("jogo%d", n++), 4);
        // A mirror that does not answer is given up on quickly.
        auto settings = cm::net::updater_client_settings();
        settings.connect_timeout = 1s;
        at.Cliente = cm::net::make_client(settings);
        at.limits.split_min_bytes = c.shape == Shape::Ranges ? 1 << 20 : std::int64_t { 1 } << 40;
        // A source set aside stays aside for the whole run.
        at.limits.mirror_backoff_first = 60s;
        if (c.shape == Shape::Chunks)
            write_file(at.Pasta + "/" + k_big_file, old_copy(m_big_file));

        std::size_t const whole_before = m_server->requests_for(k_prefix + k_big_file).size();
        std::vector<Aviso> avisos;
        auto r = run(at, avisos);
        if (!r) {
            ADD_FAILURE() << r.error().text();
            continue;
        }
        for (auto const& f : m_release->files()) {
            SCOPED_TRACE(f.caminho);
            EXPECT_EQ(read_file(at.Pasta + "/" + f.caminho), f.content);
        }
        if (c.shape == Shape::Chunks) {
            EXPECT_EQ(m_server->requests_for(k_prefix + k_big_file).size(), whole_before) << "the file came from its chunks";
        }

        bool const control = c.fault == Fault::IgnoresRange && c.shape == Shape::WholeFiles;
        ASSERT_EQ(at.mirrors->size(), 2u);
        EXPECT_EQ(at.mirrors->healthy(1), control) << "a mirror that failed is set aside";
        auto const asked = mirror.requests();
        if (c.fault == Fault::Down) {
            EXPECT_TRUE(asked.empty());
            continue;
        }
        // The documents come from the settled origin only.
        for (auto const& q : asked)
            EXPECT_EQ(q.target.find("manifest"), std::string::npos) << q.target;
        EXPECT_TRUE(std::none_of(asked.begin(), asked.end(), [](auto const& q) { return q.target.find("delta.") != std::string::npos; }));
        // The mirror took its share, and once it answered badly few requests followed (those already
        // on their way, at most one per transfer at once, and the retry of its range or chunk).
        auto const first_bad = std::find_if(asked.begin(), asked.end(), [&](auto const& q) { return bad_answer(c.fault, c.shape, q); });
        if (control) {
            EXPECT_EQ(first_bad, asked.end()) << "whole files asked of a mirror without ranges are good answers";
            EXPECT_FALSE(asked.empty());
            continue;
        }
        if (first_bad == asked.end()) {
            ADD_FAILURE() << "the mirror was not asked";
            continue;
        }
        auto const after = std::count_if(first_bad + 1, asked.end(), [&](auto const& q) { return bad_answer(c.fault, c.shape, q); });
        EXPECT_LE(after, at.limits.parallel_transfers) << "bad answers after its first";
        if (c.fault == Fault::WrongBytes && c.shape == Shape::Ranges) {
            // The ranges put together failed the digest: the file came again whole, from the origin.
            auto const whole = m_server->requests_for(k_prefix + "grande.pak");
            EXPECT_TRUE(std::any_of(whole.begin(), whole.end(), [](auto const& q) { return !q.header("Range"); }));
            auto const at_mirror = mirror.requests_for(k_prefix + "grande.pak");
            EXPECT_TRUE(std::all_of(at_mirror.begin(), at_mirror.end(), [](auto const& q) { return q.header("Range").has_value(); }));
        }
    }
}

}
