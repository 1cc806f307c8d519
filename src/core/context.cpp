/*
 * Implements Context as a chain of shared nodes: each derived context gets a new node pointing at
 * its parent, with the deadline already narrowed to the earliest along the chain. cancel() sets
 * only its own node's flag, so err() walks up through the parents to see an ancestor's
 * cancellation, while the deadline is read from the node alone. sleep_for polls err() in short
 * slices instead of waiting on a signal.
 */
#include "core/context.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace cm {

Error const& err_canceled()
{
    static Error const e("context canceled");
    return e;
}

Error const& err_deadline_exceeded()
{
    static Error const e("context deadline exceeded");
    return e;
}

struct Context::Node {
    std::shared_ptr<Node> parent;
    std::optional<Clock::time_point> deadline; // the earliest of this node's and its ancestors'
    std::atomic<bool> canceled { false };
};

Context::Context()
    : m_node(std::make_shared<Node>())
{
}

Context Context::with_deadline(Clock::time_point deadline) const
{
    auto node = std::make_shared<Node>();
    node->parent = m_node;
    // For a parent deadline in 5 s and a requested one in 10 s, the child keeps 5 s, so a child
    // can never outlive its parent's time.
    node->deadline = m_node->deadline ? std::min(*m_node->deadline, deadline) : deadline;
    return Context(std::move(node));
}

Context Context::with_timeout(Clock::duration timeout) const { return with_deadline(Clock::now() + timeout); }

Context Context::with_cancel() const
{
    auto node = std::make_shared<Node>();
    node->parent = m_node;
    // Inherits the parent's deadline unchanged, so a cancellable child still ends when the
    // parent's time runs out.
    node->deadline = m_node->deadline;
    return Context(std::move(node));
}

void Context::cancel() const { m_node->canceled.store(true, std::memory_order_release); }

std::optional<Error> Context::err() const
{
    // Cancellation is checked first, so a context that is both cancelled and past its deadline
    // reports err_canceled.
    for (Node const* n = m_node.get(); n; n = n->parent.get()) {
        if (n->canceled.load(std::memory_order_acquire))
            return err_canceled();
    }
    if (m_node->deadline && Clock::now() >= *m_node->deadline)
        return err_deadline_exceeded();
    return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

std::optional<Clock::time_point> Context::deadline() const { return m_node->deadline; }

bool Context::sleep_for(Clock::duration d) const
{
    // Short slices keep a cancelled sleeper's wake-up well under the human threshold without any
    // bookkeeping between parents and children.
    auto const until = Clock::now() + d;
    // With 10 ms slices a cancellation is noticed within about 10 ms; the final slice is cut to
    // what remains so the sleep does not overrun `until`.
    constexpr auto k_slice = std::chrono::milliseconds(10);
    while (true) {
        if (done())
            return false;
        auto now = Clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(k_slice, until - now));
    }
}

}
