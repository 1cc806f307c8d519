#pragma once

// Text at the Win32 boundary of the window shell: UTF-8 inside, UTF-16 outside (the platform layer's
// one converter), and the system's own error texts.

#include "platform/windows/win32.h"

#include <string>
#include <string_view>

#include <windows.h>

namespace cm::shell::win {

using platform::win32::narrow;
using platform::win32::widen_lossy;

// The system's message for an error code or an HRESULT, without the trailing line break.
std::string system_text(DWORD code);

// "<what>: <system text> (0x<code>)".
std::string hresult_text(std::string_view what, HRESULT hr);

}
