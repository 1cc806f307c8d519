#include "core/progresso.h"

#include "core/json_text.h"

namespace cm {

std::string to_json(Progresso const& p)
{
    std::string out = "{\"fase\":";
    out += json_quote(p.Fase);
    out += ",\"texto\":";
    out += json_quote(p.Texto);
    out += ",\"feito\":" + std::to_string(p.Feito);
    out += ",\"total\":" + std::to_string(p.Total);
    out += '}';
    return out;
}

}
