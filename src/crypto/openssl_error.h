#pragma once

#include "core/error.h"

#include <string_view>

namespace cm::crypto {

// An error for a failed OpenSSL call: `what`, then the library's oldest queued reason, if any. Empties
// the thread's error queue so that later calls start clean.
Error openssl_error(std::string_view what);

}
