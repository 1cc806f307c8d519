#pragma once

#include "core/error.h"

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace cm {

// One argument of `format`/`errorf`: an integer, a text or an error.
class FmtArg {
public:
    enum class Kind { Signed,
        Unsigned,
        Text,
        Err };

    template<std::signed_integral T>
    FmtArg(T v)
        : m_kind(Kind::Signed)
        , m_signed(v)
    {
    }
    template<std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
        FmtArg(T v)
        : m_kind(Kind::Unsigned)
        , m_unsigned(v)
    {
    }
    FmtArg(char const* s)
        : m_kind(Kind::Text)
        , m_text(s)
    {
    }
    FmtArg(std::string_view s)
        : m_kind(Kind::Text)
        , m_text(s)
    {
    }
    FmtArg(std::string const& s)
        : m_kind(Kind::Text)
        , m_text(s)
    {
    }
    FmtArg(Error const& e)
        : m_kind(Kind::Err)
        , m_text(e.text())
        , m_error(&e)
    {
    }

    Kind kind() const { return m_kind; }
    std::int64_t as_signed() const { return m_signed; }
    std::uint64_t as_unsigned() const { return m_unsigned; }
    std::string_view text() const { return m_text; }
    Error const* error() const { return m_error; }

private:
    Kind m_kind;
    std::int64_t m_signed = 0;
    std::uint64_t m_unsigned = 0;
    std::string_view m_text;
    Error const* m_error = nullptr;
};

// printf-style formatting with the verbs the product's messages use:
//   %d  a decimal integer
//   %s  a text, unchanged (an error prints its text)
//   %v  an error's text (or any argument's plain form)
//   %q  a text quoted as `quote` does
//   %w  an error's text; with `errorf` the error also stays in the result's chain
//   %%  a percent sign
std::string format_list(std::string_view fmt, std::initializer_list<FmtArg> args);
Error errorf_list(std::string_view fmt, std::initializer_list<FmtArg> args);

template<typename... Args>
std::string format(std::string_view fmt, Args const&... args)
{
    return format_list(fmt, { FmtArg(args)... });
}

// An error with the formatted text; when the format has "%w", the result wraps that argument.
template<typename... Args>
Error errorf(std::string_view fmt, Args const&... args)
{
    return errorf_list(fmt, { FmtArg(args)... });
}

// The text between double quotes, with `"` and `\` escaped; BEL, BS, FF, LF, CR, TAB, VT as \a \b \f \n
// \r \t \v; other ASCII controls and bytes that are not valid UTF-8 as \xNN; other non-printable
// characters as \uNNNN or \UNNNNNNNN (lower-case hex); printable characters, accented ones included,
// unchanged.
std::string quote(std::string_view text);

// Whether a Unicode scalar value counts as printable for `quote`: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool is_printable(char32_t c);

}
