/*
 * Detects Windows device names among path elements. An element is cut to its base, and the base is
 * matched against the reserved names. Only a base with more after it asks the system through
 * resolves_to_device.
 */
#include "platform/device_names.h"

#include "core/text.h"

namespace cm::platform {

namespace {

// One digit 1-9, or one of the superscripts ¹ ² ³ (U+00B9, U+00B2, U+00B3 in UTF-8).
bool is_port_digit(std::string_view rest)
{
    if (rest.size() == 1)
        return rest[0] >= '1' && rest[0] <= '9';
    return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

}

std::string_view device_base(std::string_view element)
{
    // For example, "com1 .txt" is cut at the dot to "com1 ", which the trim makes "com1". With no
    // "." or ":", npos keeps the whole element.
    std::size_t const cut = element.find_first_of(".:");
    std::string_view base = element.substr(0, cut);
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    return base;
}

bool is_reserved_base(std::string_view base)
{
    for (std::string_view name : { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" }) {
        if (equals_ignoring_ascii_case(base, name))
            return true;
    }
    if (base.size() < 4)
        return false;
    std::string_view const prefix = base.substr(0, 3);
    return (equals_ignoring_ascii_case(prefix, "COM") || equals_ignoring_ascii_case(prefix, "LPT")) && is_port_digit(base.substr(3));
}

bool is_device_element(std::string_view element)
{
    std::string_view const base = device_base(element);
    if (!is_reserved_base(base))
        return false;
    return base.size() == element.size() || resolves_to_device(element);
}

}
