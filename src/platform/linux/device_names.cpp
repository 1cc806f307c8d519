#include "platform/device_names.h"

namespace cm::platform {

// Linux has no device names in paths, so the answer here is about the Windows machines that will install
// the same release: Windows 7 to 10 resolve "CON.txt" or "NUL " to the device, and only later versions
// treat such names as ordinary files. A release checked here must be safe on all of them, so every
// element with a reserved base is taken as a device.
bool resolves_to_device(std::string_view) { return true; }

}
