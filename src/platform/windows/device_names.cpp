#include "platform/device_names.h"

#include "platform/windows/win32.h"

namespace cm::platform {

// The system's own answer: Windows 7 to 10 resolve "CON.txt" or "NUL " to the device, later versions
// keep such names as ordinary files in the current folder.
bool resolves_to_device(std::string_view element)
{
    auto const full = win32::full_path(element);
    // A name that the system cannot even resolve is no file we could safely write either.
    if (!full)
        return true;
    return full->starts_with(R"(\\.\)");
}

}
