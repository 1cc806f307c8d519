#include "platform/console.h"

#include <malloc.h>
#include <unistd.h>

namespace cm::platform {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void retain_freed_memory()
{
    // With glibc's defaults each free at the top of the heap returns the memory and the next file
    // asks for it again: two system calls and a TLB flush per file. Keeping a few MiB is cheaper.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}
