/*
 * Finds, for each file of a release, which other files share enough of its chunks to be worth
 * chunking as sources. One candidate list is built, this release's files then the earlier
 * release's, and each chunk digest is mapped to the candidates that hold it. Each file then adds
 * up, per candidate, the lengths of its distinct chunks, leaving out those its own earlier copy
 * holds. It keeps candidates with the same parameters and a large enough share, merges equal
 * paths, and ranks them.
 */
#include "delta/sources.h"

#include "delta/delta_doc.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

namespace cm::delta {

namespace {

// Uses the first bytes of the digest as the hash; SHA-256 output is evenly spread, so no further
// mixing is done.
struct DigestHash {
    std::size_t operator()(crypto::Sha256Digest const& d) const noexcept
    {
        std::size_t h = 0;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

}

std::vector<std::vector<std::string>> chunk_sources(std::span<IndexedFile const> files, std::span<IndexedFile const> earlier)
{
    // Every candidate: the release's files first, then the earlier release's.
    std::vector<IndexedFile const*> candidates;
    for (auto const& f : files)
        candidates.push_back(&f);
    for (auto const& f : earlier)
        candidates.push_back(&f);
    // Which candidates hold each chunk, each candidate once.
    std::unordered_map<crypto::Sha256Digest, std::vector<std::uint32_t>, DigestHash> holders;
    for (std::uint32_t c = 0; c < candidates.size(); ++c) {
        for (auto const& chunk : candidates[c]->chunks) {
            auto& list = holders[chunk.sha256];
            // Candidates are walked in order, so a repeat of `c` can only be at the back; this
            // keeps a chunk that appears twice in one file from listing that file twice.
            if (list.empty() || list.back() != c)
                list.push_back(c);
        }
    }

    std::vector<std::vector<std::string>> out(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto const& file = files[i];
        std::vector<std::int64_t> shared(candidates.size(), 0);
        std::unordered_map<crypto::Sha256Digest, bool, DigestHash> counted;
        for (auto const& chunk : file.chunks) {
            // A chunk repeated in the file counts once, so a source is not credited twice for
            // bytes fetched once.
            if (!counted.emplace(chunk.sha256, true).second)
                continue;
            auto const& holding = holders[chunk.sha256];
            // The file's own earlier copy is read first anyway: what it holds, no source adds.
            bool const in_own_copy = std::any_of(holding.begin(), holding.end(), [&](std::uint32_t c) {
                // Indices from files.size() on are the earlier release's files.
                return c >= files.size() && candidates[c]->path == file.path && candidates[c]->params == file.params;
            });
            if (in_own_copy)
                continue;
            for (std::uint32_t c : holding)
                shared[c] += chunk.length;
        }
        // By path: the same path in both releases is one file of the folder.
        std::map<std::string, std::int64_t> by_path;
        for (std::uint32_t c = 0; c < candidates.size(); ++c) {
            auto const& candidate = *candidates[c];
            // Drops the file itself and any same-path copy. A 64 MiB candidate needs at least 4
            // MiB shared to pass the 1/16 test.
            if (c == i || candidate.path == file.path || !(candidate.params == file.params) || shared[c] == 0
                || shared[c] * k_source_share < candidate.size)
                continue;
            // operator[] starts an unseen path at 0, so max keeps the larger share of a path found
            // in both releases.
            auto& best = by_path[candidate.path];
            best = std::max(best, shared[c]);
        }
        std::vector<std::pair<std::string, std::int64_t>> ranked(by_path.begin(), by_path.end());
        // Ties are broken by path, so equal shares always come out in the same order.
        std::sort(ranked.begin(), ranked.end(), [](auto const& a, auto const& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
        for (std::size_t r = 0; r < ranked.size() && r < k_max_sources; ++r)
            out[i].push_back(ranked[r].first);
    }
    return out;
}

}
