/*
 * Turns the verified-state record into a line-based text file and back, and decides whether a
 * stored entry still vouches for a file. encode_state writes the header, the full-check flag line,
 * then one line per file with size, time, device, index, seen time, digest and path. The path
 * comes last, so it may hold blanks. decode_state accepts only that exact shape and rejects the
 * whole record on any bad field, duplicate path or unterminated line. load_state falls back to an
 * empty record on every failure, and keep_record writes the file back only when the record
 * changed.
 */
#include "update/state_record.h"

#include "core/log.h"
#include "core/text.h"
#include "crypto/hex.h"
#include "platform/paths.h"
#include "update/folder_records.h"
#include "update/update.h"

#include <charconv>
#include <chrono>

namespace cm::update {

namespace {

// The first line names the format; a record of any other version is ignored, never misread.
constexpr std::string_view k_header = "cindermark-estado 1\n";
constexpr std::string_view k_full_check_key = "verificacao-completa ";

// Far above the record of any real release (a line is about 130 bytes plus the path).
constexpr std::size_t k_state_limit = std::size_t { 64 } << 20;

// See is_racy: FAT keeps times in steps of two seconds; every other file system here is finer.
constexpr std::int64_t k_racy_margin_ns = 2'000'000'000;

// The next field of `line` up to a blank, and the rest after it.
std::optional<std::string_view> next_field(std::string_view& line)
{
    // A blank at position zero means an empty field, and no blank means the line ended too early;
    // both fail. The path is never split this way, which is why it may contain blanks.
    auto const blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 0)
        return std::nullopt;
    std::string_view const field = line.substr(0, blank);
    line.remove_prefix(blank + 1);
    return field;
}

template<typename T>
bool parse_number(std::optional<std::string_view> field, T& out)
{
    if (!field)
        return false;
    // The whole field must be consumed, so "12x" fails. from_chars also rejects a leading '+' or
    // space, and a value too large for T fails with result_out_of_range.
    auto const [end, error] = std::from_chars(field->data(), field->data() + field->size(), out);
    return error == std::errc() && end == field->data() + field->size();
}

}

FileRecord record_of(platform::fs::Info const& info, std::int64_t seen_ns, std::string sha256)
{
    return FileRecord { info.size, info.mtime_ns, info.id, seen_ns, std::move(sha256) };
}

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool same_file(FileRecord const& entry, platform::fs::Info const& info)
{
    // A directory never matches, whatever its size or time.
    return !info.is_directory && entry.size == info.size && entry.mtime_ns == info.mtime_ns && entry.id == info.id;
}

bool is_racy(FileRecord const& entry)
{
    // With mtime at 10.0 s and seen at 11.5 s, 10.0 >= 9.5 holds, so the entry is racy. Seen at
    // 12.5 s gives 10.0 >= 10.5, which is false, so the entry is trusted.
    return entry.mtime_ns >= entry.seen_ns - k_racy_margin_ns;
}

std::string encode_state(StateRecord const& record)
{
    std::string out(k_header);
    out += k_full_check_key;
    out += record.full_check_due ? "1\n" : "0\n";
    for (auto const& [path, f] : record.files) {
        // A line ends the entry; a path that holds a line break is simply never recorded.
        if (path.find_first_of("\r\n") != std::string::npos)
            continue;
        out += std::to_string(f.size) + ' ' + std::to_string(f.mtime_ns) + ' ' + std::to_string(f.id.device) + ' ' + std::to_string(f.id.index)
            + ' ' + std::to_string(f.seen_ns) + ' ' + f.sha256 + ' ' + path + '\n';
    }
    return out;
}

std::optional<StateRecord> decode_state(std::string_view text)
{
    if (!text.starts_with(k_header))
        return std::nullopt;
    text.remove_prefix(k_header.size());
    StateRecord record;
    if (text.starts_with(std::string(k_full_check_key) + "0\n"))
        record.full_check_due = false;
    else if (text.starts_with(std::string(k_full_check_key) + "1\n"))
        record.full_check_due = true;
    else
        return std::nullopt;
    // Skips the key, its single digit and the newline.
    text.remove_prefix(k_full_check_key.size() + 2);
    while (!text.empty()) {
        auto const end = text.find('\n');
        // A final line without its newline makes the whole record invalid, so a truncated file is
        // never half read.
        if (end == std::string_view::npos)
            return std::nullopt; // cut short
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        FileRecord f;
        if (!parse_number(next_field(line), f.size) || !parse_number(next_field(line), f.mtime_ns) || !parse_number(next_field(line), f.id.device)
            || !parse_number(next_field(line), f.id.index) || !parse_number(next_field(line), f.seen_ns))
            return std::nullopt;
        auto const digest = next_field(line);
        if (!digest || !crypto::is_sha256_hex(*digest) || line.empty() || f.size < 0)
            return std::nullopt;
        f.sha256 = std::string(*digest);
        // A second entry with an already-seen path rejects the record rather than keeping either
        // copy.
        if (!record.files.emplace(std::string(line), std::move(f)).second)
            return std::nullopt;
    }
    return record;
}

StateRecord load_state(std::string const& pasta)
{
    std::string const path = platform::local_path(pasta, k_arquivo_estado);
    auto text = read_record_file(path, k_state_limit);
    if (!text) {
        logf("registro de verificacao ilegivel, sera refeito: %v", text.error());
        return {};
    }
    // This result, unlike a read error, gives an empty record without a log line.
    if (!*text)
        return {};
    auto record = decode_state(**text);
    if (!record) {
        logf("registro de verificacao %s em outro formato, sera refeito", path);
        return {};
    }
    return std::move(*record);
}

Status save_state(std::string const& pasta, StateRecord const& record)
{
    return replace_record_file(platform::local_path(pasta, k_arquivo_estado), encode_state(record));
}

void keep_record(std::string const& pasta, StateRecord const& before, StateRecord const& after)
{
    // Equal records skip the write, so a run that verified nothing new leaves the file untouched.
    if (after == before)
        return;
    if (auto saved = save_state(pasta, after); !saved)
        logf("gravar %s: %v", k_arquivo_estado, saved.error());
}

}
