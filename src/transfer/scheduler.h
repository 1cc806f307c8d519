#pragma once

#include "core/context.h"
#include "core/error.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The jobs of a run's transfers (whole files, byte ranges of one, chunks of a delta) on one pool of
// workers, each with a connection of its own.
namespace cm::transfer {

// One transfer, run on a worker with the pool's context: ending that context ends the job.
using Job = std::function<Status(Context const& ctx)>;

// A pool of workers that take jobs in the order they are added. The first job to fail cancels the
// others through the pool's context (a child of the run's) and is the pool's result; after it no job
// starts. Jobs may be added while others run.
class Scheduler {
public:
    // Starts `workers` threads (at least one). `after_job` is called after each job ends, outside the
    // pool's lock, so that whoever waits for a job's result can look again.
    Scheduler(Context const& ctx, std::size_t workers, std::function<void()> after_job = {});
    // Cancels what still runs and waits for every worker.
    ~Scheduler();
    Scheduler(Scheduler const&) = delete;
    Scheduler& operator=(Scheduler const&) = delete;

    void add(Job job);
    // No job will be added any more: the workers end once none is left.
    void close();
    // Closes the pool, waits for every job and returns the first failure.
    Status wait();

    // How many jobs run at once at most: all the workers until it is set. Lowering it lets running jobs
    // end; no new one starts until fewer than the new number run.
    void limit(std::size_t most);
    std::size_t limit() const;

    // The first failure so far.
    std::optional<Error> failure() const;
    // Whether the pool is closed and no job runs or will start: every job ended, or one failed and
    // the others ended.
    bool finished() const;
    // The context every job runs with.
    Context const& context() const { return m_ctx; }

private:
    void work();
    // The one place where a worker takes its next job: nothing once the pool failed, or once it is
    // closed and empty; otherwise waits for a job and for fewer running jobs than the limit.
    std::optional<Job> next_job();
    void record(Error const& err);

    Context const m_ctx;
    std::function<void()> const m_after_job;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by `m_mutex`.
    std::deque<Job> m_queue;
    bool m_closed = false;
    std::size_t m_running = 0;
    std::size_t m_limit = 0;
    std::optional<Error> m_failure;
    std::vector<std::thread> m_threads;
};

// A total of bytes shown to the player that never goes back: bytes that a transfer threw away to start
// over move it again only once their replacements pass what was shown.
class RisingTotal {
public:
    // Whether `counted` is news to show; when it is, it becomes what is shown.
    bool rise(std::int64_t counted)
    {
        if (counted <= m_shown)
            return false;
        m_shown = counted;
        return true;
    }
    std::int64_t shown() const { return m_shown; }

private:
    std::int64_t m_shown = 0;
};

}
