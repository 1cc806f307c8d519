// Prints the chunk lengths of a file, one a line: `chunk_points RULE MIN AVG MAX FILE`, RULE as
// delta.json names it ("normalizado" or "limiar"). The Python reference chunker in this folder compares
// its own cut points with these.
#include "delta/chunker.h"
#include "delta/delta_doc.h"
#include "platform/fs.h"

#include <charconv>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: chunk_points RULE MIN AVG MAX FILE\n");
        return 2;
    }
    cm::delta::ChunkParams params;
    auto const rule = cm::delta::rule_named(argv[1]);
    if (!rule) {
        std::fprintf(stderr, "unknown rule: %s\n", argv[1]);
        return 2;
    }
    params.rule = *rule;
    for (auto [text, field] : { std::pair { argv[2], &params.minimum }, { argv[3], &params.average }, { argv[4], &params.maximum } }) {
        std::string_view const digits(text);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), *field).ec != std::errc {}) {
            std::fprintf(stderr, "not a number: %s\n", text);
            return 2;
        }
    }
    if (auto checked = cm::delta::check_params(params); !checked) {
        std::fprintf(stderr, "%s\n", checked.error().text().c_str());
        return 2;
    }
    auto file = cm::platform::fs::open_read(argv[5]);
    if (!file) {
        std::fprintf(stderr, "%s\n", file.error().text().c_str());
        return 1;
    }
    cm::delta::Chunker const chunker(params);
    auto const walked = cm::delta::for_each_chunk(
        chunker,
        [&](std::span<std::uint8_t> buffer) {
            return file->read(std::span(reinterpret_cast<char*>(buffer.data()), buffer.size()));
        },
        [](std::uint64_t, cm::crypto::ByteView chunk) -> cm::Status {
            std::printf("%zu\n", chunk.size());
            return {};
        });
    if (!walked) {
        std::fprintf(stderr, "%s\n", walked.error().text().c_str());
        return 1;
    }
    return 0;
}
