#pragma once

// The back end's events on their way to the page: a first-in, first-out queue that any thread may
// fill and the window thread drains. The window thread needs one wake-up per batch, not per event:
// `push` says when the queue was empty, and only then does the caller wake the window thread.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace cm::shell {

struct QueuedEvent {
    std::string name;
    std::vector<std::string> values;
};

class EventQueue {
public:
    enum class Wake { No,
        Yes };

    // Appends the event; Wake::Yes when the queue was empty, so that no drain is pending yet. After
    // `close`, events are dropped and nobody needs waking.
    Wake push(QueuedEvent event);

    // Takes every queued event, oldest first.
    std::deque<QueuedEvent> take();

    // Drops what is queued and refuses what comes later (the window is gone).
    void close();

    bool is_closed();

private:
    std::mutex m_mutex;
    std::deque<QueuedEvent> m_events;
    bool m_closed = false;
};

}
