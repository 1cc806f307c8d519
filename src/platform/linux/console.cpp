#include "platform/console.h"

#include <cstdio>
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

void write_stdout_text(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}
