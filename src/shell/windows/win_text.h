#pragma once

// Text at the Win32 boundary of the window shell: UTF-8 inside, UTF-16 outside, and the system's
// own error texts.

#include <string>
#include <string_view>

#include <windows.h>

namespace cm::shell::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The system's message for an error code or an HRESULT, without the trailing line break.
std::string system_text(DWORD code);

// "<what>: <system text> (0x<code>)".
std::string hresult_text(std::string_view what, HRESULT hr);

}
