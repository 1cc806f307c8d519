#include "transfer/request.h"

#include "core/format.h"
#include "net/url.h"

namespace cm::transfer {

std::string const& origin_for(Release const& release, ReleaseRequest const&) { return release.base; }

Expected<BuiltRequest> build_request(Release const& release, ReleaseRequest const& request)
{
    BuiltRequest built;
    built.url = TRY(net::join_url(origin_for(release, request), request.path));
    auto& options = built.options;
    if (request.fresh)
        options.headers.push_back({ "Cache-Control", "no-cache" });
    if (request.range) {
        std::string const last = request.range->last ? format("%d", *request.range->last) : std::string();
        options.headers.push_back({ "Range", format("bytes=%d-%s", request.range->first, last) });
        if (request.if_range)
            options.headers.push_back({ "If-Range", *request.if_range });
    }
    options.accept_gzip = request.gzip && !request.range;
    // A body that stalls fails as any transfer does, rather than holding the run to its deadline.
    options.stall = net::StallLimit { release.limits.stall_window, release.limits.stall_min_bytes };
    return built;
}

Expected<net::Response> send(Context const& ctx, Release const& release, ReleaseRequest const& request)
{
    if (!release.client)
        return fail(Error("atualizador sem cliente HTTPS"));
    auto built = TRY(build_request(release, request));
    return release.client->get(ctx, built.url, built.options);
}

}
