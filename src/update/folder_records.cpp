/*
 * Reads and replaces the folder's one-line records of version, segment and sequence.
 * read_record_file and replace_record_file are the shared primitives. le_sequencia and le_segmento
 * parse their records strictly. segment_rule turns the presence of a segment record into the rule
 * for judging documents. grava_estado writes the version, then the segment, then the sequence
 * after an install.
 */
#include "update/folder_records.h"

#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "transfer/response.h"
#include "update/release_check.h"

#include <charconv>

namespace cm::update {

namespace {

// The version and the sequence are a line of text each; anything longer was not written by us.
constexpr std::size_t k_line_record_limit = 256;

}

Expected<std::optional<std::string>> read_record_file(std::string const& path, std::size_t limit)
{
    auto file = platform::fs::open_read(path);
    if (!file && is(file.error(), platform::fs::err_not_found()))
        return std::optional<std::string>();
    // A directory can never be replaced by a record, so it fails the run before anything changes.
    if (!file && is(file.error(), platform::fs::err_not_regular()) && !platform::fs::stat(path).value_or(platform::fs::Info {}).is_directory) {
        logf("registro ignorado: %v", file.error());
        return std::optional<std::string>();
    }
    if (!file)
        return fail(file.error());
    // read_bounded enforces `limit`, so a record larger than that becomes its error, named with
    // `path`.
    return std::optional<std::string>(TRY(transfer::read_bounded(*file, static_cast<std::int64_t>(limit), path)));
}

Status replace_record_file(std::string const& path, std::string_view data)
{
    std::string const temporary = path + k_fresh_record_suffix;
    auto discard = [&](Error err) -> Status {
        (void)platform::fs::remove(temporary);
        return fail(std::move(err));
    };
    auto file = TRY(platform::fs::create(temporary));
    if (auto written = file.write(data); !written)
        return discard(written.error());
    if (auto synced = file.sync(); !synced)
        return discard(synced.error());
    if (auto closed = file.close(); !closed)
        return discard(closed.error());
    if (auto renamed = platform::fs::rename(temporary, path); !renamed)
        return discard(renamed.error());
    // Flushing the parent folder makes the rename durable; a failure here comes after the rename,
    // so there is no temporary left to remove.
    return platform::fs::sync_directory(platform::local_path(path, ".."));
}

Expected<std::optional<std::int64_t>> le_sequencia(std::string const& pasta)
{
    std::string const path = platform::local_path(pasta, k_arquivo_sequencia);
    auto record = read_record_file(path, k_line_record_limit);
    if (!record)
        return fail(errorf("ler a sequência instalada: %w", record.error()));
    if (!*record)
        return std::optional<std::int64_t>();
    std::string_view const text = **record;
    // The trailing LF is required and stripped before parse_decimal sees the text. A record
    // without it is refused without parsing, and so is anything parse_decimal rejects.
    auto const value = text.ends_with('\n') ? parse_decimal(text.substr(0, text.size() - 1)) : std::nullopt;
    if (!value)
        return fail(errorf("%s não guarda um número de sequência: %q", path, text));
    return std::optional<std::int64_t>(*value);
}

Expected<std::optional<std::string>> le_segmento(std::string const& pasta)
{
    std::string const path = platform::local_path(pasta, k_arquivo_segmento);
    auto record = read_record_file(path, k_line_record_limit);
    if (!record)
        return fail(errorf("ler o segmento da pasta: %w", record.error()));
    if (!*record)
        return std::optional<std::string>();
    std::string_view const text = **record;
    // Without a final LF, the name handed to segmento_valido is empty.
    std::string_view const name = text.ends_with('\n') ? text.substr(0, text.size() - 1) : std::string_view();
    if (!segmento_valido(name))
        return fail(errorf("%s não guarda um nome de segmento: %q", path, text));
    return std::optional<std::string>(name);
}

Expected<SegmentRule> segment_rule(Atualizador const& at)
{
    auto const bound = TRY(le_segmento(at.Pasta));
    // Only the record's presence matters here. Any recorded segment, whatever its name, makes
    // documents that name none refused; the segment compared is the updater's own Segmento.
    return SegmentRule { at.Segmento, bound ? Unbound::Refused : Unbound::Accepted };
}

Status grava_estado(std::string const& pasta, update::Manifesto const& m)
{
    std::string const version_path = platform::local_path(pasta, k_arquivo_versao);
    std::string const content = m.Versao + "\n";
    auto current = read_record_file(version_path, k_line_record_limit);
    // A failed read and a missing record both lead to a rewrite, just as different content does.
    if (!current || *current != content) {
        if (auto written = replace_record_file(version_path, content); !written)
            return fail(errorf("gravar %s: %w", k_arquivo_versao, written.error()));
    }
    if (m.Segmento) {
        auto const bound = TRY(le_segmento(pasta));
        // Compares optionals, so a missing record is written as well as a different name. A
        // manifest without a segment leaves any existing record untouched.
        if (bound != m.Segmento) {
            if (auto written = replace_record_file(platform::local_path(pasta, k_arquivo_segmento), *m.Segmento + "\n"); !written)
                return fail(errorf("gravar %s: %w", k_arquivo_segmento, written.error()));
        }
    }
    if (!m.Sequencia)
        return {};
    auto const installed = TRY(le_sequencia(pasta));
    // Equal or lower sequences leave the record alone, so the recorded value only climbs: with 5
    // installed, a manifest with 3 keeps 5.
    if (!installed || *m.Sequencia > *installed) {
        if (auto written = replace_record_file(platform::local_path(pasta, k_arquivo_sequencia), std::to_string(*m.Sequencia) + "\n"); !written)
            return fail(errorf("gravar %s: %w", k_arquivo_sequencia, written.error()));
    }
    return {};
}

}
