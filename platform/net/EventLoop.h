#pragma once
// The one event loop of a program thread. Every socket, timer and posted call of
// a program runs its handlers on the thread that calls Run(), one at a time.

#include <chrono>
#include <functional>
#include <memory>

namespace asio { class io_context; }

namespace qel::net {

class OutputQueues;
class TTimer;

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs handlers until Stop() is called (or, with RunFor, the time is up).
    void Run();
    void RunFor(std::chrono::milliseconds limit);
    // Runs handlers that are ready now, without waiting; returns how many ran.
    std::size_t Poll();
    void Stop();
    bool Stopped() const;

    // Queues fn to run on the loop after the current handler returns.
    void Post(std::function<void()> fn);

    asio::io_context& Context();

    // Bytes that all connections of this loop together may hold for peers
    // that read slower than we send. Past it, the accepted connection that is
    // furthest behind is dropped first, so a crowd of stalled readers cannot
    // exhaust memory.
    void SetOutputBudget(std::size_t bytes);
    std::size_t OutputBudget() const;
    // Bytes held now.
    std::size_t OutputQueued() const;
    OutputQueues& Queues() { return *queues_; }

private:
    // Gives back the read buffers of connections that have waited since the
    // last sweep: a connection idle after a burst keeps none of it.
    void SweepIdleReaders();

    // Before ctx_: connections freed with the context still report to it.
    std::unique_ptr<OutputQueues> queues_;
    std::unique_ptr<asio::io_context> ctx_;
    // After ctx_: its timer goes first.
    std::unique_ptr<TTimer> sweep_;
};

// When a repeating timer fires next, given the expiry it has just fired for.
// It keeps its beat: one interval after that expiry, however long the tick
// took. After a stall of a whole interval or more the missed beats are
// dropped, not run in a burst (a burst would count seconds in which no input
// could be read), and the beat goes on with the first one still ahead.
std::chrono::steady_clock::time_point NextBeat(std::chrono::steady_clock::time_point expiry,
                                               std::chrono::steady_clock::duration interval,
                                               std::chrono::steady_clock::time_point now);

// A repeating or one-shot timer on the loop. Destroying or disabling it cancels
// any pending tick; a tick never runs after its timer is gone. A repeating
// timer keeps its beat (NextBeat).
class TTimer {
public:
    explicit TTimer(EventLoop& loop);
    ~TTimer();
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    std::chrono::milliseconds Interval{1000};
    bool Repeat = true;
    std::function<void(TTimer&)> OnTimer;

    void SetEnabled(bool on);
    bool Enabled() const { return enabled_; }

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    bool enabled_ = false;
    // Arms the first tick, one interval from now.
    void Arm();
    // Waits for the armed expiry; a repeating timer then arms the next beat.
    void Wait();
};

}  // namespace qel::net
