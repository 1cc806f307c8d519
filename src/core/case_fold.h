#pragma once

#include <string>
#include <string_view>

// Unicode simple case folding (CaseFolding.txt, statuses C and S): the one-to-one mapping under which
// two names that differ only in letter case become equal, as case-insensitive file systems compare them.
namespace cm {

// The folded form of one code point; a code point without a folding is its own.
char32_t simple_case_fold(char32_t c);

// The UTF-8 text with every code point folded. Bytes that are not well-formed UTF-8 are copied as they
// are.
std::string fold_case(std::string_view utf8);

}
