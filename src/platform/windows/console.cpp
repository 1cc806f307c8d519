#include "platform/console.h"

#include <windows.h>

namespace cm::platform {

bool stderr_is_terminal()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// The Windows heap keeps freed blocks for reuse on its own.
void retain_freed_memory() { }

}
