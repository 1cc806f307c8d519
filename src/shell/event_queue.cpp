/*
 * A mutex guards the deque and the closed flag. push signals a wake only when the queue goes from
 * empty to non-empty, and take swaps the whole deque out, so the first push after a drain wakes
 * again.
 */
#include "shell/event_queue.h"

namespace cm::shell {

EventQueue::Wake EventQueue::push(QueuedEvent event)
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return Wake::No;
    bool const was_empty = m_events.empty();
    m_events.push_back(std::move(event));
    return was_empty ? Wake::Yes : Wake::No;
}

std::deque<QueuedEvent> EventQueue::take()
{
    std::lock_guard lock(m_mutex);
    std::deque<QueuedEvent> events;
    events.swap(m_events);
    return events;
}

void EventQueue::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_events.clear();
}

bool EventQueue::is_closed()
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

}
