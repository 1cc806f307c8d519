// Time to check a large release manifest as the launcher does: verify the Ed25519 signature over the
// received bytes, decode the JSON and run the structural checks.
//
//   manifest_bench [ENTRIES] [REPETITIONS]

#include "client-release/release.h"
#include "crypto/ed25519.h"
#include "update/update.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace cm;
using Clock = std::chrono::steady_clock;

// Milliseconds elapsed since `t0`, as a fraction, so sub-millisecond steps such as the checks
// still register.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes the samples by value and sorts the copy; with an even count it returns the upper of the
// two middle values (30 repetitions give index 15).
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A manifest of `n` entries whose paths are padded so that the document comes close to the launcher's
// 1 MiB limit, as a release with many small files would.
std::string gera_manifesto(int n)
{
    update::Manifesto m;
    m.Versao = "2026.12.17";
    std::string const hex = "0123456789abcdef";
    for (int i = 0; i < n; ++i) {
        char caminho[96];
        std::snprintf(caminho, sizeof caminho, "d%03d/arq-%05d.bin", i / 100, i);
        std::string sha;
        // Each entry gets 64 hex digits from its index: digit j is hex[(7i + 13j) % 16], so entry
        // 0 starts "0d", entry 1 starts "74".
        for (int j = 0; j < 64; ++j)
            sha += hex[static_cast<std::size_t>((i * 7 + j * 13) % 16)];
        m.Arquivos.push_back({ caminho, sha, 1000 + static_cast<std::int64_t>(i) * 37 });
    }
    // Needs n of at least 1, since the main file is the first entry's path.
    m.Principal = m.Arquivos.front().Caminho;
    std::string json = release::texto_do_manifesto(m);
    std::size_t const alvo = 1040000;
    if (json.size() < alvo) {
        // The shortfall is spread evenly over all paths; for example, 440000 bytes of JSON with
        // 8000 entries leaves 75 padding bytes per path. Integer division keeps the document just
        // under the target.
        std::size_t const extra = (alvo - json.size()) / static_cast<std::size_t>(n);
        for (auto& a : m.Arquivos)
            a.Caminho.insert(9, std::string(extra, 'x'));
        // The padded paths are new strings, so the main file is set again to keep naming the first
        // entry.
        m.Principal = m.Arquivos.front().Caminho;
        json = release::texto_do_manifesto(m);
    }
    return json;
}

}

int main(int argc, char** argv)
{
    int const n = argc > 1 ? std::atoi(argv[1]) : 8000;
    int const reps = argc > 2 ? std::atoi(argv[2]) : 30;
    std::string const json = gera_manifesto(n);
    if (static_cast<std::int64_t>(json.size()) > update::k_limite_documento) {
        std::fprintf(stderr, "manifest of %zu bytes is over the limit\n", json.size());
        return 1;
    }
    auto keys = crypto::ed25519_generate();
    // A failed key generation is carried into `sig`, so the single check below covers both steps.
    auto sig = keys ? crypto::ed25519_sign(keys->seed, crypto::bytes_of(json)) : std::unexpected(keys.error());
    if (!sig) {
        std::fprintf(stderr, "%s\n", sig.error().text().c_str());
        return 1;
    }

    std::vector<double> total, verify, decode, check;
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        bool ok = crypto::ed25519_verify(keys->public_key, crypto::bytes_of(json), *sig);
        double const tv = ms_since(t0);
        auto t1 = Clock::now();
        auto m = update::decode_manifest(json);
        double const td = ms_since(t1);
        auto t2 = Clock::now();
        // The structural checks run only on a decoded manifest; on a decoding failure `valid` is
        // false and `m` carries the error.
        bool const valid = m && update::valida(*m).has_value();
        double const tc = ms_since(t2);
        if (!ok || !valid || m->Arquivos.size() != static_cast<std::size_t>(n)) {
            std::fprintf(stderr, "the manifest did not pass: %s\n", m ? "signature or checks" : m.error().text().c_str());
            return 1;
        }
        // Measured from `t0`, so it also counts the gaps between the three timers.
        total.push_back(ms_since(t0));
        verify.push_back(tv);
        decode.push_back(td);
        check.push_back(tc);
    }
    std::printf("manifest: %d entries, %zu bytes: signature + decoding + checks %.2f ms (signature %.2f ms, decoding %.2f ms, checks %.2f ms; median of %d)\n",
        n, json.size(), median(total), median(verify), median(decode), median(check), reps);
    return 0;
}
