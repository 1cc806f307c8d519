#include "platform/fs.h"

namespace cm::platform::fs {

Error const& err_disk_full()
{
    static Error const e("no space left on the disk");
    return e;
}

Error const& err_locked()
{
    static Error const e("locked by another process");
    return e;
}

}
