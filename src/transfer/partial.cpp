#include "transfer/partial.h"

#include "core/format.h"
#include "core/text.h"
#include "crypto/hex.h"
#include "transfer/response.h"

#include <algorithm>
#include <memory>

namespace cm::transfer {

namespace {

namespace fs = platform::fs;

// One read of a temporary being picked up, as large as a transfer's buffer.
constexpr std::size_t k_read_buffer = 65536;

// A validator file is a few short lines and its ranges; anything longer is not one of ours.
constexpr std::int64_t k_validator_limit = 4096;

std::string validator_text(std::string const& sha256, std::string_view kind, std::string const& value)
{
    return "sha256 " + sha256 + "\n" + std::string(kind) + " " + value + "\n";
}

std::optional<Validator> read_validator(std::string const& path)
{
    auto file = fs::open_read(path);
    if (!file)
        return std::nullopt;
    auto text = read_bounded(*file, k_validator_limit, path);
    return text ? parse_validator(*text) : std::nullopt;
}

}

std::array<std::string, 4> files_beside(std::string const& local)
{
    return { local + k_sufixo_temporario, local + k_sufixo_validador, local + k_sufixo_validador + k_fresh_record_suffix, local + k_sufixo_origem };
}

void remove_beside(std::string const& local)
{
    for (auto const& beside : files_beside(local))
        (void)fs::remove(beside);
    for (auto const& beside : files_beside(local + k_sufixo_remendo))
        (void)fs::remove(beside);
}

std::optional<Validator> parse_validator(std::string_view text)
{
    Validator v;
    bool seen_validator = false;
    while (!text.empty()) {
        auto const end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;
        std::string_view const line = text.substr(0, end);
        text.remove_prefix(end + 1);
        auto const blank = line.find(' ');
        if (blank == std::string_view::npos)
            return std::nullopt;
        std::string_view const kind = line.substr(0, blank);
        std::string_view const value = line.substr(blank + 1);
        if (kind == "sha256") {
            v.sha256 = std::string(value);
        } else if ((kind == "etag" || kind == "last-modified") && !value.empty()) {
            v.kind = std::string(kind);
            v.if_range = std::string(value);
            seen_validator = true;
        } else if (kind == "contiguous") {
            v.contiguous = parse_decimal(value);
            if (!v.contiguous)
                return std::nullopt;
        } else if (kind == "range") {
            auto const blank_between = value.find(' ');
            auto const first = parse_decimal(value.substr(0, blank_between));
            auto const end = blank_between == std::string_view::npos ? std::nullopt : parse_decimal(value.substr(blank_between + 1));
            if (!first || !end || *first >= *end)
                return std::nullopt;
            v.written.push_back(Span { *first, *end });
        }
    }
    if (v.sha256.empty() || !seen_validator)
        return std::nullopt;
    return v;
}

bool resumable(std::string const& local, std::string const& sha256)
{
    auto file = fs::open_read(local + k_sufixo_validador);
    if (!file)
        return false;
    std::string const expected = "sha256 " + sha256 + "\n";
    std::string head(expected.size(), '\0');
    auto n = file->read(head);
    return n && *n == head.size() && head == expected;
}

Partial::Partial(std::string const& local)
    : path(local + k_sufixo_temporario)
    , validator_path(local + k_sufixo_validador)
{
}

bool Partial::load(Context const& ctx, std::string const& sha256, std::int64_t size)
{
    auto info = fs::stat(path);
    if (!info)
        return false;
    // A link, a FIFO or a device in the temporary's place was never written by a run: it goes
    // without being opened (a link itself, never what it names), and the transfer starts anew.
    if (!info->is_regular) {
        discard();
        return false;
    }
    auto const validator = read_validator(validator_path);
    bool const same_content = validator && validator->sha256 == sha256;
    // Byte ranges were being written past a known prefix: only the prefix is kept.
    if (same_content && validator->contiguous && info->size > *validator->contiguous) {
        auto file = fs::open_resume(path);
        if (!file || !file->truncate(*validator->contiguous)) {
            discard();
            return false;
        }
        info->size = *validator->contiguous;
    }
    // Longer than the file, or short and of another release's content or without a validator: not
    // resumable. A whole file is kept when its digest is the manifest's, validator or not.
    if (info->size > size || (info->size < size && !same_content)) {
        discard();
        return false;
    }
    auto opened = fs::open_resume(path);
    if (!opened) {
        discard();
        return false;
    }
    file = std::move(*opened);
    auto buffer = std::make_unique_for_overwrite<char[]>(k_read_buffer);
    for (;;) {
        // A run that ends meanwhile leaves the bytes as they are, for the next one.
        if (ctx.done()) {
            (void)file.close();
            hash = crypto::Sha256();
            have = 0;
            return false;
        }
        auto n = file.read(std::span<char>(buffer.get(), k_read_buffer));
        if (!n || have + static_cast<std::int64_t>(*n) > size) {
            discard();
            return false;
        }
        if (*n == 0)
            break;
        hash.update(std::string_view(buffer.get(), *n));
        have += static_cast<std::int64_t>(*n);
    }
    if (have == size) {
        auto digest = hash.finish();
        if (digest && crypto::hex_encode(*digest) == sha256)
            return true;
        discard();
        return false;
    }
    if_range = validator->if_range;
    if_range_kind = validator->kind;
    resumed = true;
    return false;
}

void Partial::forget()
{
    if (file.is_open())
        (void)file.close();
    (void)fs::remove(validator_path);
    hash = crypto::Sha256();
    have = 0;
    if_range.reset();
    resumed = false;
}

void Partial::discard()
{
    forget();
    (void)fs::remove(path);
}

Status Partial::start_fresh(net::Response const& response, std::string const& sha256)
{
    // The old validator goes before any new byte is written, so that it never names them; fs::create
    // replaces the temporary itself.
    forget();
    file = TRY(fs::create(path));
    if (auto validator = validator_of(response)) {
        if (fs::write_file(validator_path, validator_text(sha256, validator->first, validator->second))) {
            if_range = validator->second;
            if_range_kind = std::string(validator->first);
        }
    }
    return {};
}

Status Partial::flush()
{
    if (!file.is_open())
        file = TRY(fs::open_resume(path));
    TRY(file.sync());
    return file.close();
}

std::optional<Validator> recorded_ranges(std::string const& local, std::string const& sha256, std::int64_t size)
{
    auto validator = read_validator(local + k_sufixo_validador);
    auto const info = fs::stat(local + k_sufixo_temporario);
    if (!validator || validator->sha256 != sha256 || !validator->contiguous || validator->written.empty() || !info || !info->is_regular)
        return std::nullopt;
    std::int64_t const limit = std::min(info->size, size);
    bool const inside = *validator->contiguous <= limit
        && std::all_of(validator->written.begin(), validator->written.end(), [&](Span const& span) { return span.end <= limit; });
    return inside ? validator : std::nullopt;
}

bool record_ranges(std::string const& validator_path, std::string const& sha256, std::string_view kind,
    std::optional<std::string> const& if_range, std::int64_t start, std::vector<Span> spans)
{
    std::sort(spans.begin(), spans.end(), [](Span const& a, Span const& b) { return a.first < b.first; });
    std::int64_t contiguous = start;
    std::string lines;
    std::optional<Span> open;
    for (auto const& span : spans) {
        if (span.first <= contiguous) {
            contiguous = std::max(contiguous, span.end);
        } else if (open && span.first <= open->end) {
            open->end = std::max(open->end, span.end);
        } else {
            if (open)
                lines += format("range %d %d\n", open->first, open->end);
            open = span;
        }
    }
    if (open)
        lines += format("range %d %d\n", open->first, open->end);
    // Written beside it and renamed over it: a run killed meanwhile leaves the old record or the new
    // one, never a part that would make the whole temporary unusable.
    std::string const fresh = validator_path + k_fresh_record_suffix;
    if (if_range && fs::write_file(fresh, validator_text(sha256, kind, *if_range) + format("contiguous %d\n", contiguous) + lines)
        && fs::rename(fresh, validator_path))
        return true;
    (void)fs::remove(fresh);
    (void)fs::remove(validator_path);
    return false;
}

}
