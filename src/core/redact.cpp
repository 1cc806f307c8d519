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

// A parameter is secret by its name, in any letter case. The long words count wherever they stand in
// the name ("access_token", "X-Amz-Signature", "client_secret", "sessionid"); the short ones only at
// its end ("apikey", "sig", "db_pass", "pwd"), since inside a longer name they are often something else
// ("keyboard", "passo").
bool secret_parameter(std::string_view name)
{
    static constexpr std::array<std::string_view, 11> anywhere { "token", "secret", "passw", "senha", "signature", "credential",
        "session", "hmac", "hdnts", "jwt", "auth" };
    static constexpr std::array<std::string_view, 4> at_end { "key", "sig", "pass", "pwd" };
    std::string const n = lower(name);
    return std::ranges::any_of(anywhere, [&](std::string_view w) { return n.find(w) != std::string::npos; })
        || std::ranges::any_of(at_end, [&](std::string_view w) { return n.ends_with(w); });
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

// What a URL's user part is made of, short of the characters that also end a word in running text.
bool userinfo_char(char c)
{
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '!' || c == '$' || c == '*'
        || c == '+' || c == ':';
}

// "user:password@host" without a scheme, as a proxy or a connection string is often written, becomes
// "***@host". Only a user part with a password counts: "ana@example.com" and "pacote@1.2" stay, and so
// does a path that holds "x:y@z" ("/srv/a:b@c", "C:\a:b@c").
std::string mask_bare_userinfo(std::string_view text)
{
    std::string out;
    std::size_t pos = 0; // text before it is in `out`
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        std::size_t start = at;
        while (start > pos && userinfo_char(text[start - 1]))
            --start;
        std::string_view const userinfo = text.substr(start, at - start);
        bool const in_path = start > 0 && (text[start - 1] == '/' || text[start - 1] == '\\' || text[start - 1] == '@');
        bool const host_follows = at + 1 < text.size() && (is_ascii_alnum(text[at + 1]) || text[at + 1] == '[');
        if (in_path || !host_follows || userinfo.find(':') == std::string_view::npos || userinfo.front() == ':')
            continue;
        out.append(text.substr(pos, start - pos));
        out.append(k_mask);
        pos = at;
    }
    out.append(text.substr(pos));
    return out;
}

// Where a parameter's name may begin: after the characters that separate a URL's query and fragment
// parameters ("?", "&", "#"), the parts of a token such as "exp=…~acl=…~hmac=…" ("~"), or at the
// start of a word ("pwd=…" in a connection string or a command line).
bool begins_parameter(std::string_view text, std::size_t pos)
{
    if (pos == 0)
        return true;
    char const c = text[pos - 1];
    return c == '?' || c == '&' || c == '#' || c == '~' || c == '(' || c == '[' || ends_token(c);
}

bool name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }

// "?access_token=abc&x=1" becomes "?access_token=***&x=1", and "#jwt=abc" becomes "#jwt=***". The
// value runs to the next parameter, the fragment or the end of the word.
std::string mask_parameters(std::string_view text)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (begins_parameter(text, pos) && name_char(text[pos])) {
            std::size_t eq = pos;
            while (eq < text.size() && name_char(text[eq]))
                ++eq;
            if (eq < text.size() && text[eq] == '=' && secret_parameter(text.substr(pos, eq - pos))) {
                std::size_t end = eq + 1;
                while (end < text.size() && text[end] != '&' && text[end] != '#' && !ends_token(text[end]))
                    ++end;
                out.append(text.substr(pos, eq + 1 - pos));
                out.append(k_mask);
                pos = end;
                continue;
            }
        }
        out.push_back(text[pos]);
        ++pos;
    }
    return out;
}

// Everything after a header that carries a credential ("Authorization:", "Proxy-Authorization:",
// "Cookie:", "Set-Cookie:", "X-Api-Key:", in any case) or after a "Bearer" scheme, up to the end of
// the line.
std::string mask_headers(std::string text)
{
    static constexpr std::array<std::string_view, 4> k_words { "authorization:", "cookie:", "api-key:", "bearer " };
    for (std::string_view word : k_words) {
        std::size_t from = 0;
        for (;;) {
            from = lower(text).find(word, from);
            if (from == std::string::npos)
                break;
            std::size_t start = from + word.size();
            while (start < text.size() && text[start] == ' ')
                ++start;
            std::size_t end = text.find_first_of("\r\n", start);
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
    return mask_headers(mask_parameters(mask_bare_userinfo(mask_userinfo(text))));
}

}
