#include "update/update.h"

#include "core/format.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

namespace cm::update {

namespace {

// Where the next JSON value goes.
enum class Slot { Top,
    Versao,
    Principal,
    Sequencia,
    Expira,
    Segmento,
    Espelhos,
    Espelho,
    Arquivos,
    Entry,
    Caminho,
    Sha256,
    Tamanho,
    Ignored };

enum class Frame { Manifest,
    Mirrors,
    Files,
    Entry,
    Skipped };

// The kind of a JSON value, as the fault texts name it.
enum class Kind { Null,
    Boolean,
    Number,
    Text,
    Binary,
    Object,
    List };

char const* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Null:
        return "nulo";
    case Kind::Boolean:
        return "booleano";
    case Kind::Number:
        return "número";
    case Kind::Text:
        return "texto";
    case Kind::Binary:
        return "binário";
    case Kind::Object:
        return "objeto";
    case Kind::List:
        return "lista";
    }
    return "";
}

char const* slot_name(Slot slot)
{
    switch (slot) {
    case Slot::Versao:
        return "versao";
    case Slot::Principal:
        return "principal";
    case Slot::Sequencia:
        return "sequencia";
    case Slot::Expira:
        return "expira";
    case Slot::Segmento:
        return "segmento";
    case Slot::Espelhos:
        return "espelhos";
    case Slot::Espelho:
        return "espelhos[]";
    case Slot::Arquivos:
        return "arquivos";
    case Slot::Entry:
        return "arquivos[]";
    case Slot::Caminho:
        return "caminho";
    case Slot::Sha256:
        return "sha256";
    case Slot::Tamanho:
        return "tamanho";
    case Slot::Top:
    case Slot::Ignored:
        break;
    }
    return "";
}

// What a slot takes, as the fault texts name it; a size is an integer, narrower than any number.
char const* expected_kind(Slot slot)
{
    switch (slot) {
    case Slot::Versao:
    case Slot::Principal:
    case Slot::Expira:
    case Slot::Segmento:
    case Slot::Espelho:
    case Slot::Caminho:
    case Slot::Sha256:
        return kind_name(Kind::Text);
    case Slot::Sequencia:
    case Slot::Tamanho:
        return "inteiro";
    case Slot::Espelhos:
    case Slot::Arquivos:
        return kind_name(Kind::List);
    case Slot::Top:
    case Slot::Entry:
    case Slot::Ignored:
        break;
    }
    return kind_name(Kind::Object);
}

// Unicode simple case folding of a member name compared with one of our field names. The field names are
// lower-case ASCII, and the only characters outside ASCII whose simple folding is an ASCII letter are
// U+017F (long s, folds to "s") and U+212A (Kelvin sign, folds to "k"); with those two and the ASCII
// letters the comparison is the exact folded one.
bool folds_to(std::string_view key, std::string_view field)
{
    std::size_t f = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            c = 's';
            i += 1;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            c = 'k';
            i += 2;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
        if (f >= field.size() || field[f] != c)
            return false;
        ++f;
    }
    return f == field.size();
}

// Reads the manifest as the parser walks the document. Type faults are noted (the first one wins) and
// the walk goes on to the end, so a syntax fault anywhere in the document still takes precedence.
class ManifestReader {
public:
    using json = nlohmann::json;

    update::Manifesto manifest;
    std::optional<std::string> type_fault;
    std::optional<std::string> syntax_fault;

    bool null() { return value(Kind::Null); }
    bool boolean(bool) { return value(Kind::Boolean); }
    bool number_integer(json::number_integer_t v)
    {
        if (std::int64_t* field = integer_field()) {
            *field = v;
            return true;
        }
        return value(Kind::Number);
    }
    bool number_unsigned(json::number_unsigned_t v)
    {
        if (std::int64_t* field = integer_field()) {
            if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
                note(format("campo \"%s\": %d fora do intervalo de 64 bits", slot_name(m_slot), v));
            else
                *field = static_cast<std::int64_t>(v);
            return true;
        }
        return value(Kind::Number);
    }
    bool number_float(json::number_float_t, json::string_t const& text)
    {
        if (m_slot == Slot::Tamanho || m_slot == Slot::Sequencia) {
            note(format("campo \"%s\": esperado inteiro, veio número %s", slot_name(m_slot), text));
            return true;
        }
        return value(Kind::Number);
    }
    bool string(json::string_t& v)
    {
        switch (m_slot) {
        case Slot::Versao:
            manifest.Versao = std::move(v);
            return true;
        case Slot::Principal:
            manifest.Principal = std::move(v);
            return true;
        case Slot::Expira:
            manifest.Expira = std::move(v);
            return true;
        case Slot::Segmento:
            manifest.Segmento = std::move(v);
            return true;
        case Slot::Espelho:
            manifest.Espelhos.push_back(std::move(v));
            return true;
        case Slot::Caminho:
            entry().Caminho = std::move(v);
            return true;
        case Slot::Sha256:
            entry().SHA256 = std::move(v);
            return true;
        default:
            return value(Kind::Text);
        }
    }
    bool binary(json::binary_t&) { return value(Kind::Binary); }

    bool start_object(std::size_t)
    {
        if (m_slot == Slot::Top) {
            m_frames.push_back(Frame::Manifest);
        } else if (m_slot == Slot::Entry) {
            manifest.Arquivos.emplace_back();
            m_frames.push_back(Frame::Entry);
        } else {
            value(Kind::Object);
            m_frames.push_back(Frame::Skipped);
        }
        m_slot = Slot::Ignored;
        return true;
    }

    bool start_array(std::size_t)
    {
        if (m_slot == Slot::Espelhos) {
            // Like the file list, a repeated member replaces the earlier one.
            manifest.Espelhos.clear();
            m_frames.push_back(Frame::Mirrors);
            m_slot = Slot::Espelho;
            return true;
        }
        if (m_slot == Slot::Arquivos) {
            // A repeated member replaces the list, it does not extend it.
            manifest.Arquivos.clear();
            m_frames.push_back(Frame::Files);
            m_slot = Slot::Entry;
            return true;
        }
        value(Kind::List);
        m_frames.push_back(Frame::Skipped);
        m_slot = Slot::Ignored;
        return true;
    }

    bool end_object() { return end_container(); }
    bool end_array() { return end_container(); }

    bool key(json::string_t& name)
    {
        m_slot = Slot::Ignored;
        if (m_frames.empty())
            return true;
        if (m_frames.back() == Frame::Manifest) {
            for (Slot s : { Slot::Versao, Slot::Principal, Slot::Sequencia, Slot::Expira, Slot::Segmento, Slot::Espelhos, Slot::Arquivos }) {
                if (folds_to(name, slot_name(s)))
                    m_slot = s;
            }
        } else if (m_frames.back() == Frame::Entry) {
            for (Slot s : { Slot::Caminho, Slot::Sha256, Slot::Tamanho }) {
                if (folds_to(name, slot_name(s)))
                    m_slot = s;
            }
        }
        return true;
    }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& ex)
    {
        std::string_view text = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest describes the fault.
        if (auto close = text.find("] "); !text.empty() && text[0] == '[' && close != std::string_view::npos)
            text.remove_prefix(close + 2);
        syntax_fault = std::string(text);
        return false;
    }

private:
    Arquivo& entry() { return manifest.Arquivos.back(); }

    // The field that an integer in the current slot fills, if any.
    std::int64_t* integer_field()
    {
        if (m_slot == Slot::Tamanho)
            return &entry().Tamanho;
        if (m_slot == Slot::Sequencia)
            return &manifest.Sequencia.emplace();
        return nullptr;
    }

    void note(std::string fault)
    {
        if (!type_fault)
            type_fault = std::move(fault);
    }

    // A scalar of kind `kind` where the slot holds no such value. A null leaves any field as it is; an
    // array element that is null still counts as an (empty) entry, which the checks then reject.
    bool value(Kind kind)
    {
        switch (m_slot) {
        case Slot::Ignored:
            return true;
        case Slot::Top:
            if (kind != Kind::Null)
                note(format("esperado objeto no topo do documento, veio %s", kind_name(kind)));
            return true;
        case Slot::Entry:
            if (kind == Kind::Null)
                manifest.Arquivos.emplace_back();
            else
                note(format("campo \"arquivos\": esperado objeto em cada item, veio %s", kind_name(kind)));
            return true;
        case Slot::Espelho:
            note(format("campo \"espelhos\": esperado texto em cada item, veio %s", kind_name(kind)));
            return true;
        default:
            if (kind != Kind::Null)
                note(format("campo \"%s\": esperado %s, veio %s", slot_name(m_slot), expected_kind(m_slot), kind_name(kind)));
            return true;
        }
    }

    bool end_container()
    {
        if (!m_frames.empty())
            m_frames.pop_back();
        m_slot = Slot::Ignored;
        if (!m_frames.empty() && m_frames.back() == Frame::Files)
            m_slot = Slot::Entry;
        else if (!m_frames.empty() && m_frames.back() == Frame::Mirrors)
            m_slot = Slot::Espelho;
        return true;
    }

    Slot m_slot = Slot::Top;
    std::vector<Frame> m_frames;
};

}

Expected<update::Manifesto> decode_manifest(std::string_view json)
{
    auto invalid = [](std::string_view fault) { return fail(errorf("%w: %v", ErrManifestoInvalido(), fault)); };

    // The parser would quietly skip a byte-order mark; the document must be bare JSON.
    if (json.starts_with("\xEF\xBB\xBF"))
        return invalid("marca de ordem de bytes antes do JSON");

    ManifestReader reader;
    try {
        nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json, true, false);
    } catch (std::exception const& e) {
        return invalid(e.what());
    }
    if (reader.syntax_fault)
        return invalid(*reader.syntax_fault);
    if (reader.type_fault)
        return invalid(*reader.type_fault);
    return std::move(reader.manifest);
}

}
