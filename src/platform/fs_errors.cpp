#include "platform/fs.h"

namespace cm::platform::fs {

Error const& err_not_found()
{
    static Error const e("no such file or directory");
    return e;
}

}
