// Preloaded into a tool under test (LD_PRELOAD): every rename whose destination ends in the text of
// CM_RENAME_RECUSADO fails with EACCES, as the system answers a rename it does not allow; the others
// go through. Root is not stopped by file modes, so a test cannot make such a refusal any other way.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

static int refused(char const* to)
{
    char const* suffix = getenv("CM_RENAME_RECUSADO");
    if (!suffix || !*suffix || !to)
        return 0;
    size_t const n = strlen(to);
    size_t const m = strlen(suffix);
    return n >= m && strcmp(to + n - m, suffix) == 0;
}

int rename(char const* from, char const* to)
{
    if (refused(to)) {
        errno = EACCES;
        return -1;
    }
    int (*next)(char const*, char const*) = (int (*)(char const*, char const*))dlsym(RTLD_NEXT, "rename");
    return next(from, to);
}

int renameat(int from_dir, char const* from, int to_dir, char const* to)
{
    if (refused(to)) {
        errno = EACCES;
        return -1;
    }
    int (*next)(int, char const*, int, char const*) = (int (*)(int, char const*, int, char const*))dlsym(RTLD_NEXT, "renameat");
    return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, char const* from, int to_dir, char const* to, unsigned flags)
{
    if (refused(to)) {
        errno = EACCES;
        return -1;
    }
    int (*next)(int, char const*, int, char const*, unsigned) = (int (*)(int, char const*, int, char const*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    return next(from_dir, from, to_dir, to, flags);
}
