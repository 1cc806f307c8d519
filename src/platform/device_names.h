#pragma once

#include <string_view>

namespace cm::platform {

// The base of one path element, the part that Windows compares with its device names: the element cut at
// its first "." or ":", with trailing blanks removed.
std::string_view device_base(std::string_view element);

// Whether a base is a reserved device name, ignoring the case of ASCII letters: CON, PRN, AUX, NUL,
// COM1-COM9 and LPT1-LPT9 (also with the superscript digits ¹ ² ³), CONIN$ and CONOUT$.
bool is_reserved_base(std::string_view base);

// Whether the system's full-path resolution of `element` alone names a device ("\\.\..."). Asked only for
// an element with more after a reserved base (an extension, trailing blanks), where Windows versions
// differ. Implemented once per system.
bool resolves_to_device(std::string_view element);

// Whether one path element names a device: exactly a reserved base, or a reserved base with more after it
// that the system resolves to a device.
bool is_device_element(std::string_view element);

}
