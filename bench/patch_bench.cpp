// Byte-level patches on real files, for bench/delta.sh and for choosing the patch's parameters.
//   patch_bench make OLD NEW PATCH LEVEL   chunks both files, writes the patch, prints "patch <bytes> seconds <s>"
//   patch_bench apply OLD PATCH OUT        applies it as the updater does, prints "applied <bytes> seconds <s>"
// Run under /usr/bin/time -v to see the peak memory of each side.
#include "crypto/sha256.h"
#include "delta/chunker.h"
#include "delta/patch.h"
#include "platform/fs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace cm;

// Prints the error's text and gives exit status 1 for main to return.
int die(Error const& e)
{
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
}

// Builds one side of a patch from two handles to the same file. A second handle is read front to
// back by the chunker, and each chunk becomes a record of its length and SHA-256 while the total
// size is summed. The shared handle, also given to the caller, stays alive inside `read_at` for
// random-access reads during patching.
Expected<delta::PatchSide> side(std::string const& path, std::shared_ptr<platform::fs::File>& file)
{
    file = std::make_shared<platform::fs::File>(TRY(platform::fs::open_read(path)));
    delta::PatchSide s;
    auto reader = TRY(platform::fs::open_read(path));
    delta::Chunker const chunker({});
    auto walked = delta::for_each_chunk(
        chunker, [&](std::span<std::uint8_t> b) { return reader.read(std::span(reinterpret_cast<char*>(b.data()), b.size())); },
        [&](std::uint64_t, crypto::ByteView chunk) -> Status {
            auto const digest = TRY(crypto::sha256(chunk));
            s.chunks.push_back({ static_cast<std::uint32_t>(chunk.size()), 0, digest });
            s.size += static_cast<std::int64_t>(chunk.size());
            return {};
        });
    // A read or hashing error raised inside the chunk walk is returned from here.
    TRY(std::move(walked));
    s.read_at = [file](std::int64_t at, std::span<std::uint8_t> b) { return file->read_at(at, std::span(reinterpret_cast<char*>(b.data()), b.size())); };
    return s;
}

double since(std::chrono::steady_clock::time_point t) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(); }

}

int main(int argc, char** argv)
{
    // Started before any file is opened, so the seconds printed include chunking and hashing both
    // files, not only building or applying the patch.
    auto const t0 = std::chrono::steady_clock::now();
    if (argc == 6 && std::string(argv[1]) == "make") {
        std::shared_ptr<platform::fs::File> old_file, new_file;
        auto old_side = side(argv[2], old_file);
        auto new_side = side(argv[3], new_file);
        if (!old_side || !new_side)
            return die(!old_side ? old_side.error() : new_side.error());
        auto out = platform::fs::create(argv[4]);
        if (!out)
            return die(out.error());
        std::int64_t bytes = 0;
        // The level comes from atoi, so text that is not a number gives 0. The thread count is at
        // least 1 because hardware_concurrency may report 0. Each piece of the patch is counted
        // and written as it is produced.
        auto made = delta::make_patch(*old_side, *new_side, std::atoi(argv[5]), std::max(1u, std::thread::hardware_concurrency()), [&](crypto::ByteView b) {
            bytes += static_cast<std::int64_t>(b.size());
            return out->write(std::span(reinterpret_cast<char const*>(b.data()), b.size()));
        });
        if (!made)
            return die(made.error());
        (void)out->close();
        std::printf("patch %lld seconds %.2f\n", static_cast<long long>(bytes), since(t0));
        return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "apply") {
        auto old_file = platform::fs::open_read(argv[2]);
        auto patch = platform::fs::open_read(argv[3]);
        auto out = platform::fs::create(argv[4]);
        auto info = platform::fs::stat(argv[2]);
        // The four opens are checked together, so a failure reports one message without saying
        // which path failed.
        if (!old_file || !patch || !out || !info)
            return die(Error("cannot open the files"));
        // The new size is the patch's own claim here; the updater knows it from the manifest.
        char header[24];
        if (!patch->read_at(0, header))
            return die(Error("short patch"));
        std::int64_t new_size = 0;
        // Bytes 16 to 23 of the header are read as a little-endian 64-bit number; for example,
        // byte 17 = 0x10 with all others zero gives 0x1000 = 4096 bytes.
        for (int i = 7; i >= 0; --i)
            new_size = (new_size << 8) | static_cast<unsigned char>(header[16 + i]);
        crypto::Sha256 sha;
        std::int64_t bytes = 0;
        // The patch is read sequentially, the old file by offset, and its size comes from stat.
        auto applied = delta::apply_patch(
            [&](std::span<std::uint8_t> b) { return patch->read(std::span(reinterpret_cast<char*>(b.data()), b.size())); }, info->size,
            [&](std::int64_t at, std::span<std::uint8_t> b) { return old_file->read_at(at, std::span(reinterpret_cast<char*>(b.data()), b.size())); },
            new_size, [&](crypto::ByteView b) {
                sha.update(b);
                bytes += static_cast<std::int64_t>(b.size());
                return out->write(std::span(reinterpret_cast<char const*>(b.data()), b.size())); });
        if (!applied)
            return die(applied.error());
        (void)out->close();
        std::printf("applied %lld seconds %.2f\n", static_cast<long long>(bytes), since(t0));
        return 0;
    }
    // Any other argument count or verb ends here with exit status 2.
    std::fprintf(stderr, "usage: patch_bench make OLD NEW PATCH LEVEL | apply OLD PATCH OUT\n");
    return 2;
}
