#pragma once

#include "core/context.h"
#include "net/client.h"

#include <memory>
#include <string>

namespace cm::serveraddr {

// Asks each candidate origin in turn, `preferido` first, for its status document ("/api/status" after
// the origin without its trailing "/" characters) and returns the first that says it is online, exactly
// as it was passed in. An empty candidate is skipped. When none is online, `preferido` comes back all
// the same: every failure counts as "not online" and none leaves this function.
//
// Every request is bound to `ctx`. With no `cliente`, a probe client is made for this call (3 s per
// request in all, redirects not followed) and its idle connections are closed before returning; a
// client passed in is used as it is and never closed.
std::string Choose(Context const& ctx, std::string const& preferido, std::string const& reserva, std::shared_ptr<net::Client> cliente);

}
