#include "core/redact.h"

#include "core/text.h"

#include <algorithm>
#include <array>

namespace cm {

namespace {

constexpr std::string_view k_mask = "***";

// Characters that end a URL's authority or a parameter's value inside running text.
bool ends_token(char c)
{
    return is_ascii_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')'
        || c == ',' || c == ';';
}

std::string lower(std::string_view s)
{
    std::string out(s);
    std::ranges::transform(out, out.begin(), to_ascii_lower);
    return out;
}

bool secret_parameter(std::string_view name)
{
    static constexpr std::array<std::string_view, 10> words { "token", "key", "secret", "senha", "password", "passwd", "auth",
        "sig", "credential", "session" };
    std::string const n = lower(name);
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

// "scheme://user:password@host" becomes "scheme://***@host".
std::string mask_userinfo(std::string_view text)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t const scheme_end = text.find("://", pos);
        if (scheme_end == std::string_view::npos)
            break;
        std::size_t const start = scheme_end + 3;
        std::size_t end = start;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && !ends_token(text[end]))
            ++end;
        std::size_t const at = text.substr(start, end - start).rfind('@');
        out.append(text.substr(pos, start - pos));
        if (at != std::string_view::npos) {
            out.append(k_mask);
            out.append(text.substr(start + at, end - start - at));
        } else {
            out.append(text.substr(start, end - start));
        }
        pos = end;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

// "?access_token=abc&x=1" becomes "?access_token=***&x=1".
std::string mask_parameters(std::string_view text)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char const c = text[pos];
        out.push_back(c);
        ++pos;
        if (c != '?' && c != '&')
            continue;
        std::size_t const eq = text.find('=', pos);
        if (eq == std::string_view::npos)
            continue;
        std::string_view const name = text.substr(pos, eq - pos);
        if (name.empty() || std::any_of(name.begin(), name.end(), [](char n) { return ends_token(n) || n == '&' || n == '?'; }))
            continue;
        if (!secret_parameter(name))
            continue;
        std::size_t end = eq + 1;
        while (end < text.size() && text[end] != '&' && text[end] != '#' && !ends_token(text[end]))
            ++end;
        out.append(name);
        out.push_back('=');
        out.append(k_mask);
        pos = end;
    }
    return out;
}

// Everything after "authorization:" (any case, "Proxy-Authorization" included) or "bearer " up to the
// end of the line.
std::string mask_authorization(std::string text)
{
    for (std::string_view word : { std::string_view("authorization:"), std::string_view("bearer ") }) {
        std::size_t from = 0;
        for (;;) {
            from = lower(text).find(word, from);
            if (from == std::string::npos)
                break;
            std::size_t start = from + word.size();
            while (start < text.size() && text[start] == ' ')
                ++start;
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            if (end > start && text.compare(start, end - start, k_mask) != 0)
                text.replace(start, end - start, k_mask);
            from = start;
        }
    }
    return text;
}

}

std::string without_secrets(std::string_view text)
{
    return mask_authorization(mask_parameters(mask_userinfo(text)));
}

}
