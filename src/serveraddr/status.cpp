#include "serveraddr/status.h"

#include "core/format.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace cm::serveraddr {

namespace {

using json = nlohmann::json;

bool names_online(std::string_view name)
{
    return equals_ignoring_ascii_case(name, "online");
}

// Follows the first JSON value of the input and keeps the top-level object's "online" member. Returning
// false from an event stops the parse: the document is already known to be unusable.
class StatusSax {
public:
    explicit StatusSax(std::size_t input_size)
        : m_input_size(input_size)
    {
    }

    bool null() { return scalar("null", std::nullopt, true); }
    bool boolean(bool v) { return scalar("a boolean", v, false); }
    bool number_integer(json::number_integer_t) { return scalar("a number", std::nullopt, false); }
    bool number_unsigned(json::number_unsigned_t) { return scalar("a number", std::nullopt, false); }
    bool number_float(json::number_float_t, json::string_t const&) { return scalar("a number", std::nullopt, false); }
    bool string(json::string_t&) { return scalar("a string", std::nullopt, false); }
    bool binary(json::binary_t&) { return scalar("binary data", std::nullopt, false); }

    bool start_object(std::size_t)
    {
        if (m_depth == 1 && m_pending_online)
            return type_error("an object");
        ++m_depth;
        return true;
    }

    bool key(json::string_t& name)
    {
        if (m_depth == 1)
            m_pending_online = names_online(name);
        return true;
    }

    bool end_object()
    {
        --m_depth;
        return true;
    }

    bool start_array(std::size_t)
    {
        if (m_depth == 0)
            return type_error("an array");
        if (m_depth == 1 && m_pending_online)
            return type_error("an array");
        ++m_depth;
        return true;
    }

    bool end_array()
    {
        --m_depth;
        return true;
    }

    bool parse_error(std::size_t position, std::string const&, nlohmann::detail::exception const& ex)
    {
        // The lexer counts the end of the input as one more character: an error there means the value
        // was cut short rather than malformed.
        m_incomplete = position > m_input_size;
        m_error = ex.what();
        return false;
    }

    bool online() const { return m_online; }
    bool incomplete() const { return m_incomplete; }
    std::optional<std::string> const& error() const { return m_error; }

private:
    // A value that is not a container. At the top it decides the whole document; as the top-level
    // object's "online" member it must be a boolean or null.
    bool scalar(char const* kind, std::optional<bool> value, bool is_null)
    {
        if (m_depth == 0)
            return is_null || type_error(kind);
        if (m_depth == 1 && m_pending_online) {
            m_pending_online = false;
            if (value)
                m_online = *value;
            else if (!is_null)
                return type_error(kind);
        }
        return true;
    }

    bool type_error(char const* kind)
    {
        m_error = m_depth == 0 ? format("the status document is %s, not an object", kind) : format("the member \"online\" is %s, not a boolean", kind);
        return false;
    }

    std::size_t m_input_size;
    int m_depth = 0;
    bool m_pending_online = false;
    bool m_online = false;
    bool m_incomplete = false;
    std::optional<std::string> m_error;
};

}

StatusScan scan_status(std::string_view received)
{
    // JSON may carry no byte order mark; the parser would skip one silently.
    if (received.starts_with("\xEF\xBB\xBF"))
        return { StatusScan::State::Decoded, fail("status document: invalid character at the start (a byte order mark)") };
    StatusSax sax(received.size());
    try {
        // Not strict: the parse ends with the first value and never looks at what follows it.
        json::sax_parse(received, &sax, json::input_format_t::json, false);
    } catch (json::exception const& ex) {
        return { StatusScan::State::Decoded, fail(errorf("status document: %s", std::string_view(ex.what()))) };
    }
    if (sax.incomplete())
        return { StatusScan::State::Incomplete, fail("status document: unexpected end of JSON input") };
    if (sax.error())
        return { StatusScan::State::Decoded, fail(errorf("status document: %s", *sax.error())) };
    return { StatusScan::State::Decoded, sax.online() };
}

Expected<bool> decode_status(std::string_view first) { return scan_status(first).result; }

}
