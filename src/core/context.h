#pragma once

#include "core/error.h"

#include <chrono>
#include <memory>
#include <optional>

namespace cm {

using Clock = std::chrono::steady_clock;

// The errors of an ended context.
Error const& err_canceled();          // "context canceled"
Error const& err_deadline_exceeded(); // "context deadline exceeded"

// Deadline and cancellation for a piece of work, passed by value (copies share state). A derived
// context ends when its own deadline passes, when it is cancelled, or when any ancestor ends. Checking
// is a few atomic loads and a clock read, so transfer loops can check it on every turn.
class Context {
public:
    // The background context: never ends.
    Context();

    Context with_deadline(Clock::time_point deadline) const;
    Context with_timeout(Clock::duration timeout) const;
    Context with_cancel() const;

    // Ends this context and every context derived from it. Releasing a deadline is a cancel: the work
    // bound to it must stop. Safe from any thread, any number of times.
    void cancel() const;

    bool done() const;

    // Why the context ended, or nothing while it runs.
    std::optional<Error> err() const;

    // The earliest deadline of this context and its ancestors.
    std::optional<Clock::time_point> deadline() const;

    // Sleeps for `d`, waking early when the context ends; returns false when it ended.
    bool sleep_for(Clock::duration d) const;

private:
    struct Node;
    explicit Context(std::shared_ptr<Node> node)
        : m_node(std::move(node))
    {
    }
    std::shared_ptr<Node> m_node;
};

}
