#pragma once

#include "core/error.h"
#include "update/release_check.h"
#include "update/update.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the game folder records about the release it holds: "versao.txt", the highest sequence
// installed ("atualizacao.sequencia") and the segment of the releases it takes ("atualizacao.segmento").
namespace cm::update {

// The highest `Sequencia` that the folder has installed; nothing when it never installed one. A record
// that exists but cannot be read, or holds anything but a decimal number and LF, is an error: the
// refusal of older releases must not quietly lapse.
Expected<std::optional<std::int64_t>> le_sequencia(std::string const& pasta);

// The segment of the last release that the folder installed naming one; nothing when it never installed
// such a release (a folder from before segments, or a fresh one). A record that exists but cannot be
// read, or holds anything but a well-formed segment name and LF, is an error, as for the sequence.
Expected<std::optional<std::string>> le_segmento(std::string const& pasta);

// How `at` judges a document's segment: by its own `Segmento`, and refusing documents that name none
// once its folder recorded a segment (le_segmento). Fails when the record cannot be read.
Expected<SegmentRule> segment_rule(Atualizador const& at);

// Records that the folder now holds the release `m`: "versao.txt" when it does not already name its
// version, the segment when `m` names one other than the one recorded, and the sequence when `m` has
// one above the one recorded. Each file is written whole beside its place, flushed and renamed over
// it, so a reader finds the old content or the new one, also after a power cut. The segment goes before
// the sequence: a folder cut off between the two is already bound, which is the stricter state.
Status grava_estado(std::string const& pasta, update::Manifesto const& m);

// The whole content of one of the folder's small records, or nothing when it does not exist. One larger
// than `limit` bytes was not written by us and is an error, and so is a directory. Nor was anything else
// but a regular file (a link, a FIFO, a device): it is never read, counts as no record, and the next
// write puts a file in its place.
Expected<std::optional<std::string>> read_record_file(std::string const& path, std::size_t limit);

// Writes `data` to "<path>.novo", flushes it and renames it over `path`, then flushes the folder; the
// temporary is removed when a step fails.
Status replace_record_file(std::string const& path, std::string_view data);

}
