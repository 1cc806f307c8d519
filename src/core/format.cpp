#include "core/format.h"

#include "core/json_text.h"
#include "core/text.h"

#include <array>
#include <utility>

namespace cm {

namespace {

void append_plain(std::string& out, FmtArg const& arg)
{
    switch (arg.kind()) {
    case FmtArg::Kind::Signed:
        out += std::to_string(arg.as_signed());
        break;
    case FmtArg::Kind::Unsigned:
        out += std::to_string(arg.as_unsigned());
        break;
    case FmtArg::Kind::Text:
    case FmtArg::Kind::Err:
        out += arg.text();
        break;
    }
}

std::string format_impl(std::string_view fmt, std::initializer_list<FmtArg> args, Error const** wrapped)
{
    std::string out;
    out.reserve(fmt.size() + 32);
    auto next = args.begin();
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%' || i + 1 == fmt.size()) {
            out += c;
            continue;
        }
        char verb = fmt[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        FmtArg const& arg = *next++;
        switch (verb) {
        case 'q':
            out += quote(arg.text());
            break;
        case 'w':
            if (wrapped && arg.error() && !*wrapped)
                *wrapped = arg.error();
            append_plain(out, arg);
            break;
        default:
            append_plain(out, arg);
            break;
        }
    }
    return out;
}

struct Range {
    char32_t first;
    char32_t last;
};

// Characters that are not printable although they are assigned: spaces other than U+0020, line and
// paragraph separators, format characters and private use. Unassigned code points are taken as
// printable; the product only quotes paths and origins, where that difference never shows.
constexpr std::array k_not_printable {
    Range { 0x00A0, 0x00A0 },
    Range { 0x00AD, 0x00AD },
    Range { 0x0600, 0x0605 },
    Range { 0x061C, 0x061C },
    Range { 0x06DD, 0x06DD },
    Range { 0x070F, 0x070F },
    Range { 0x0890, 0x0891 },
    Range { 0x08E2, 0x08E2 },
    Range { 0x1680, 0x1680 },
    Range { 0x180E, 0x180E },
    Range { 0x2000, 0x200F },
    Range { 0x2028, 0x202F },
    Range { 0x205F, 0x2064 },
    Range { 0x2066, 0x206F },
    Range { 0x3000, 0x3000 },
    Range { 0xD800, 0xF8FF },
    Range { 0xFDD0, 0xFDEF },
    Range { 0xFEFF, 0xFEFF },
    Range { 0xFFF9, 0xFFFB },
    Range { 0x110BD, 0x110BD },
    Range { 0x110CD, 0x110CD },
    Range { 0x13430, 0x1343F },
    Range { 0x1BCA0, 0x1BCA3 },
    Range { 0x1D173, 0x1D17A },
    Range { 0xE0001, 0xE0001 },
    Range { 0xE0020, 0xE007F },
    Range { 0xF0000, 0x10FFFF },
};

// Decodes one UTF-8 sequence at `s`; returns the scalar value and its length, or length 0 when the
// bytes there are not valid UTF-8 (the validity rule is `utf8_sequence`'s).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s)
{
    std::size_t const len = utf8_sequence(s);
    if (len <= 1)
        return { len == 1 ? static_cast<unsigned char>(s[0]) : 0, len };
    static constexpr unsigned char k_lead_mask[] = { 0, 0, 0x1F, 0x0F, 0x07 };
    char32_t c = static_cast<unsigned char>(s[0]) & k_lead_mask[len];
    for (std::size_t i = 1; i < len; ++i)
        c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return { c, len };
}

}

bool is_printable(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return false;
    if ((c & 0xFFFE) == 0xFFFE)
        return false;
    for (auto const& r : k_not_printable) {
        if (c >= r.first && c <= r.last)
            return false;
    }
    return true;
}

std::string quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        auto [c, len] = decode_utf8(text);
        if (len == 0) {
            out += "\\x";
            append_hex(out, static_cast<unsigned char>(text[0]), 2);
            text.remove_prefix(1);
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        default:
            if (is_printable(c)) {
                out.append(text.substr(0, len));
            } else if (c < 0x80) {
                out += "\\x";
                append_hex(out, c, 2);
            } else if (c < 0x10000) {
                out += "\\u";
                append_hex(out, c, 4);
            } else {
                out += "\\U";
                append_hex(out, c, 8);
            }
        }
        text.remove_prefix(len);
    }
    out += '"';
    return out;
}

std::string format_list(std::string_view fmt, std::initializer_list<FmtArg> args)
{
    return format_impl(fmt, args, nullptr);
}

Error errorf_list(std::string_view fmt, std::initializer_list<FmtArg> args)
{
    Error const* wrapped = nullptr;
    std::string text = format_impl(fmt, args, &wrapped);
    if (wrapped)
        return Error::wrapping(std::move(text), *wrapped);
    return Error(std::move(text));
}

}
