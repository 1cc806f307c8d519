/*
 * Runs a pool of worker threads that share one queue, mutex and condition variable. Each worker
 * loops on next_job, runs the job with the pool's cancellable context, records a failure, and
 * lowers the running count. The first failure cancels that context and stops new jobs from
 * starting. wait closes the pool and blocks until nothing runs and either the queue is empty or a
 * failure is set.
 */
#include "transfer/scheduler.h"

#include "core/format.h"

#include <algorithm>
#include <exception>

namespace cm::transfer {

Scheduler::Scheduler(Context const& ctx, std::size_t workers, std::function<void()> after_job)
    : m_ctx(ctx.with_cancel())
    , m_after_job(std::move(after_job))
{
    // Zero is raised to one, so the pool always tries to start a thread.
    workers = std::max<std::size_t>(workers, 1);
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            m_threads.emplace_back([this] { work(); });
        } catch (std::exception const& err) {
            // The workers already running share the jobs among themselves.
            if (m_threads.empty())
                record(errorf("cannot start a transfer: %s", err.what()));
            break;
        }
    }
    // The limit starts at the threads actually started, which can be fewer than asked.
    m_limit = m_threads.size();
}

Scheduler::~Scheduler()
{
    // Cancelling first lets running jobs end early; close then wakes idle workers so every join
    // returns.
    m_ctx.cancel();
    close();
    for (auto& thread : m_threads)
        thread.join();
}

void Scheduler::add(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(job));
    }
    m_changed.notify_one();
}

void Scheduler::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

bool Scheduler::finished() const
{
    std::lock_guard lock(m_mutex);
    return m_closed && m_running == 0 && (m_failure || m_queue.empty());
}

Status Scheduler::wait()
{
    close();
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_running == 0 && (m_failure || m_queue.empty()); });
    if (m_failure)
        return fail(*m_failure);
    return {};
}

void Scheduler::limit(std::size_t most)
{
    {
        std::lock_guard lock(m_mutex);
        m_limit = std::max<std::size_t>(most, 1);
    }
    m_changed.notify_all();
}

std::size_t Scheduler::limit() const
{
    std::lock_guard lock(m_mutex);
    return m_limit;
}

std::optional<Error> Scheduler::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

std::optional<Job> Scheduler::next_job()
{
    std::unique_lock lock(m_mutex);
    // A lowered limit simply holds workers here until enough running jobs end.
    m_changed.wait(lock, [&] { return m_failure || (m_closed && m_queue.empty()) || (!m_queue.empty() && m_running < m_limit); });
    if (m_failure || m_queue.empty())
        return std::nullopt;
    Job job = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_running;
    return job;
}

void Scheduler::work()
{
    while (auto job = next_job()) {
        auto done = (*job)(m_ctx);
        if (!done)
            record(done.error());
        {
            std::lock_guard lock(m_mutex);
            --m_running;
        }
        // Every waiter is woken: wait() and workers held back by the limit both re-check their
        // conditions.
        m_changed.notify_all();
        if (m_after_job)
            m_after_job();
    }
}

void Scheduler::record(Error const& err)
{
    {
        std::lock_guard lock(m_mutex);
        // Only the first error is kept; a later one still cancels and wakes.
        if (!m_failure)
            m_failure = err;
    }
    m_ctx.cancel();
    m_changed.notify_all();
    if (m_after_job)
        m_after_job();
}

}
