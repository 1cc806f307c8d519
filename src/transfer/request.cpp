/*
 * Chooses the source for each request of a release, builds its URL and headers, sends it, and
 * makes sure the mirror set hears how the request went exactly once. send calls origin_for, then
 * build_request, then the client's get; a request with no answer goes through SourceUse::failed,
 * which may set attempt.failed_source for the retry logic. SourceUse keeps that once-only rule
 * with m_open: report clears it before telling the set, moves take it from the moved-from object,
 * and the destructor reports Abandoned while it is still set.
 */
#include "transfer/request.h"

#include "core/format.h"
#include "net/url.h"
#include "transfer/response.h"
#include "transfer/retry.h"

#include <utility>

namespace cm::transfer {

Error const& err_wrong_answer()
{
    // A function-local static, so each call returns the same Error object for wrapped errors to be
    // matched against.
    static Error const e("resposta diferente da pedida");
    return e;
}

bool is_source_fault(Error const& err)
{
    return is(err, net::err_connection()) || is(err, net::err_stalled()) || is(err, err_passing_status()) || is(err, err_unexpected_status())
        || is(err, err_wrong_answer()) || is(err, err_too_large());
}

// m_open starts true only when there is a set, so a use of the settled origin without a set never
// reports, even from its destructor.
SourceUse::SourceUse(MirrorSet* set, std::size_t index, std::string base)
    : m_set(set)
    , m_index(index)
    , m_base(std::move(base))
    , m_open(set != nullptr)
{
}

// std::exchange leaves `other` closed, so only the new object reports; m_set and m_index are
// simply copied.
SourceUse::SourceUse(SourceUse&& other) noexcept
    : m_set(other.m_set)
    , m_index(other.m_index)
    , m_base(std::move(other.m_base))
    , m_open(std::exchange(other.m_open, false))
{
}

SourceUse& SourceUse::operator=(SourceUse&& other) noexcept
{
    // The use being replaced is settled as Abandoned before it takes the other's place; a
    // self-move is skipped, since it would report and close the very use it keeps.
    if (this != &other) {
        report(MirrorSet::Outcome::Abandoned);
        m_set = other.m_set;
        m_index = other.m_index;
        m_base = std::move(other.m_base);
        m_open = std::exchange(other.m_open, false);
    }
    return *this;
}

SourceUse::~SourceUse() { report(MirrorSet::Outcome::Abandoned); }

std::optional<std::size_t> SourceUse::index() const
{
    if (!m_set)
        return std::nullopt;
    return m_index;
}

void SourceUse::report(MirrorSet::Outcome outcome)
{
    if (!m_open)
        return;
    // Cleared before telling the set, so any later report, failed or destructor call does nothing.
    m_open = false;
    m_set->report(m_index, outcome);
}

Error SourceUse::failed(Context const& ctx, Error err, Attempt& attempt, MirrorSet::Outcome outcome)
{
    // WrongBytes counts against the source even when the error itself is not one of
    // is_source_fault's.
    bool const fault = outcome == MirrorSet::Outcome::WrongBytes || is_source_fault(err);
    if (ctx.done() || !fault) {
        report(MirrorSet::Outcome::Abandoned);
        return err;
    }
    // Read before report clears it: a use that had already reported sets no failed_source, and the
    // null-set case never reaches the failover check.
    bool const open = m_open;
    report(outcome);
    // Only a source of a set with others can be failed over: not one of a release without mirrors, nor
    // one that was already told.
    if (open && m_set->another_first(m_index))
        attempt.failed_source = m_base;
    return err;
}

SourceUse origin_for(Release const& release, ReleaseRequest const& request)
{
    // A single-source set sends to `base` without touching the set, so nothing is counted there.
    if (!release.mirrors || request.kind == Kind::Document || request.settled_origin || release.mirrors->size() < 2)
        return SourceUse(nullptr, 0, release.base);
    std::size_t const index = release.mirrors->choose();
    // Source 0 is the settled origin, whatever text the set holds for it.
    return SourceUse(release.mirrors, index, index == 0 ? release.base : release.mirrors->source(index));
}

Expected<BuiltRequest> build_request(Release const& release, SourceUse const& source, ReleaseRequest const& request)
{
    BuiltRequest built;
    built.url = TRY(net::join_url(source.base(), request.path));
    auto& options = built.options;
    if (request.fresh)
        options.headers.push_back({ "Cache-Control", "no-cache" });
    if (request.range) {
        // For example, first 100 with no last gives "bytes=100-"; with last 199 it gives
        // "bytes=100-199".
        std::string const last = request.range->last ? format("%d", *request.range->last) : std::string();
        options.headers.push_back({ "Range", format("bytes=%d-%s", request.range->first, last) });
        if (request.if_range && !source.is_mirror())
            options.headers.push_back({ "If-Range", *request.if_range });
    }
    // A range turns gzip off, since the offsets of a range refer to the stored bytes.
    options.accept_gzip = request.gzip && !request.range;
    // A body that stalls fails as any transfer does, rather than holding the run to its deadline.
    options.stall = net::StallLimit { release.limits.stall_window, release.limits.stall_min_bytes };
    return built;
}

Expected<Sent> send(Context const& ctx, Release const& release, ReleaseRequest const& request, Attempt& attempt)
{
    if (!release.client)
        return fail(Error("atualizador sem cliente HTTPS"));
    // Built before the request; if build_request fails, the use's destructor reports Abandoned.
    SourceUse source = origin_for(release, request);
    auto built = build_request(release, source, request);
    if (!built)
        return fail(built.error());
    auto response = release.client->get(ctx, built->url, built->options);
    if (!response)
        return fail(source.failed(ctx, response.error(), attempt));
    // The use moves into Sent, so the caller reports the request's outcome once the body has been
    // read.
    return Sent { std::move(*response), std::move(source) };
}

}
