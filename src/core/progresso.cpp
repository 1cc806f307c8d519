#include "core/progresso.h"

#include <cstdio>

namespace cm {

namespace {

// JSON string escaping: the two mandatory escapes, the short forms, and \u00XX for other controls.
// Everything else, non-ASCII UTF-8 included, is copied as it is.
void append_json_string(std::string& out, std::string const& s)
{
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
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
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

}

std::string to_json(Progresso const& p)
{
    std::string out = "{\"fase\":";
    append_json_string(out, p.Fase);
    out += ",\"texto\":";
    append_json_string(out, p.Texto);
    out += ",\"feito\":" + std::to_string(p.Feito);
    out += ",\"total\":" + std::to_string(p.Total);
    out += '}';
    return out;
}

}
