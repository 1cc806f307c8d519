// Chunking speed of one core: the FastCDC chunker over the first 256 MiB of a file held in memory, best
// of three, against SHA-256 of the same bytes (OpenSSL, the other per-byte cost of publishing and of
// finding local chunks). Prints "chunking <GB/s> sha256 <GB/s>".
#include "crypto/sha256.h"
#include "delta/chunker.h"
#include "platform/fs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

double best_rate(std::size_t bytes, std::function<void()> const& work)
{
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        auto const start = std::chrono::steady_clock::now();
        work();
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, static_cast<double>(bytes) / seconds / 1e9);
    }
    return best;
}

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: delta_bench FILE\n");
        return 2;
    }
    auto file = cm::platform::fs::open_read(argv[1]);
    if (!file) {
        std::fprintf(stderr, "%s\n", file.error().text().c_str());
        return 1;
    }
    cm::crypto::Bytes data(256u << 20);
    std::size_t have = 0;
    while (have < data.size()) {
        auto n = file->read(std::span(reinterpret_cast<char*>(data.data()) + have, data.size() - have));
        if (!n || *n == 0)
            break;
        have += *n;
    }
    data.resize(have);
    cm::delta::Chunker const chunker({});
    std::size_t chunks = 0;
    double const chunking = best_rate(data.size(), [&] { chunks = cm::delta::chunk_lengths(chunker, data).size(); });
    double const hashing = best_rate(data.size(), [&] { (void)cm::crypto::sha256(data); });
    std::printf("chunking %.2f sha256 %.2f chunks %zu\n", chunking, hashing, chunks);
    return 0;
}
