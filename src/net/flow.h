#pragma once

#include "core/context.h"
#include "core/error.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace cm::net {

// A read or a request refused because the flow it belongs to is paused. It is no failure of the
// server or the network: the work goes on from where it stopped once the flow is resumed.
Error const& err_paused();

// The arithmetic of a rate cap, on times the caller gives, so that it can be checked on a made-up
// clock. Bytes are taken after they came in, so the bucket may run into debt by what one piece of a
// body brought; whoever wants more waits until the debt is paid and a byte's worth is back. The
// bucket holds at most a twentieth of a second's bytes, which bounds a burst after an idle spell to
// half a percent of a 10-second window.
class TokenBucket {
public:
    // Bytes per second; 0 lifts the cap. The tokens earned so far at the old rate are kept (up to the
    // new depth); a bucket that had no cap starts full.
    void set_rate(std::int64_t bytes_per_second, Clock::time_point now);
    std::int64_t rate() const { return m_rate; }

    // The most tokens the bucket holds: a twentieth of the rate, and at least one byte.
    std::int64_t depth() const;

    // How long, from `now`, until the bucket holds at least one byte's worth; zero when it does now
    // or when there is no cap.
    Clock::duration wait(Clock::time_point now);

    // Takes `bytes` that came in at `now` (nothing without a cap).
    void take(std::int64_t bytes, Clock::time_point now);

    // The tokens held at `now`, negative while in debt.
    double tokens(Clock::time_point now);

private:
    void refill(Clock::time_point now);

    std::int64_t m_rate = 0;
    double m_tokens = 0;
    Clock::time_point m_last {};
};

// What every request of a client shares: a cap on the bytes per second of all their bodies together
// and a pause switch. Any thread may change either at any time; waiting requests see the change at
// once.
//
// While paused, no body byte is taken from the network: a read in progress fails with err_paused()
// (its connection then closes with the response) and a new request waits for the resume before it
// goes out.
class Flow {
public:
    void set_rate(std::int64_t bytes_per_second);
    std::int64_t rate() const;

    void pause();
    void resume();
    bool paused() const;

    // Waits until the cap lets more bytes in. Fails with err_paused() once the flow is paused, or
    // with the context's error once it ends. True when it had to wait.
    Expected<bool> await_tokens(Context const& ctx);

    // Whether the cap lets bytes in right now, without waiting.
    bool has_tokens();

    // Counts bytes that came in against the cap.
    void take(std::int64_t bytes);

    // Returns at once unless paused; then waits for the resume, or fails with the context's error once
    // it ends.
    Status await_resumed(Context const& ctx);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    TokenBucket m_bucket;
    bool m_paused = false;
};

}
