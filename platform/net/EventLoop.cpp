/*
 * Wraps a single-thread asio io_context in EventLoop and builds TTimer on its steady_timer. The
 * loop also owns the OutputQueues and a sweep timer: StartSweep enables the timer, and each tick
 * gives back the input buffers of readers in IdleReaders that were already flagged on the previous
 * tick. The timer turns itself off once that list is empty. A pending TTimer wait holds Impl
 * through a shared_ptr, and a destroyed TTimer clears Impl::owner, so a late completion finds no
 * owner and returns.
 */
#include "platform/net/EventLoop.h"

#include "platform/net/WSocketImpl.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace qel::net {

// The hint of 1 tells asio that only one thread runs the context.
EventLoop::EventLoop() : queues_(std::make_unique<OutputQueues>()), ctx_(std::make_unique<asio::io_context>(1))
{
    sweep_ = std::make_unique<TTimer>(*this);
    sweep_->OnTimer = [this](TTimer&) { SweepIdleReaders(); };
    queues_->StartSweep = [timer = sweep_.get()] { timer->SetEnabled(true); };
}

void EventLoop::SweepIdleReaders()
{
    // Two passes: the first tick only flags a reader, and a later tick releases it, so a reader
    // stays listed for at least one full interval before its buffer goes.
    std::erase_if(queues_->IdleReaders, [](TWSocket::Impl* impl) {
        if (!impl->swept) {
            impl->swept = true;
            return false;
        }
        impl->ReleaseInput();
        return true;
    });
    // Disabled once the list is empty, so an idle loop keeps no pending tick.
    if (queues_->IdleReaders.empty()) sweep_->SetEnabled(false);
}
EventLoop::~EventLoop() = default;

void EventLoop::Run()
{
    // Keep running while idle: Stop() is the only way out.
    auto guard = asio::make_work_guard(*ctx_);
    // Needed after an earlier Stop or a run that ran out of work, or run would return at once.
    ctx_->restart();
    ctx_->run();
}

void EventLoop::RunFor(std::chrono::milliseconds limit)
{
    auto guard = asio::make_work_guard(*ctx_);
    ctx_->restart();
    // The guard makes run_for wait out the whole limit even when no work is pending.
    ctx_->run_for(limit);
}

std::size_t EventLoop::Poll()
{
    ctx_->restart();
    // No guard here: poll runs only the handlers that are ready and returns their count.
    return ctx_->poll();
}

void EventLoop::Stop() { ctx_->stop(); }
bool EventLoop::Stopped() const { return ctx_->stopped(); }

void EventLoop::Post(std::function<void()> fn) { asio::post(*ctx_, std::move(fn)); }

asio::io_context& EventLoop::Context() { return *ctx_; }

void EventLoop::SetOutputBudget(std::size_t bytes) { queues_->Budget = bytes; }
std::size_t EventLoop::OutputBudget() const { return queues_->Budget; }
std::size_t EventLoop::OutputQueued() const { return queues_->Total; }

struct TTimer::Impl {
    explicit Impl(asio::io_context& ctx) : timer(ctx) {}
    asio::steady_timer timer;
    TTimer* owner = nullptr;
};

// Shared with every pending wait handler, so the steady_timer outlives the TTimer until its last
// completion has run.
TTimer::TTimer(EventLoop& loop) : impl_(std::make_shared<Impl>(loop.Context())) { impl_->owner = this; }

TTimer::~TTimer()
{
    // Cleared before the cancel, so a completion already queued with success still sees no owner
    // and does nothing.
    impl_->owner = nullptr;
    impl_->timer.cancel();
}

void TTimer::SetEnabled(bool on)
{
    // Enabling twice does not start a second wait on the same timer.
    if (on == enabled_) return;
    enabled_ = on;
    if (on)
        Arm();
    else
        impl_->timer.cancel();
}

// Example: expiry 10 s, interval 1 s, now 13.5 s: 11 s is past, (13.5 - 11) / 1 truncates to 2,
// plus 1 gives 3, so the result is 14 s. A zero or negative interval returns now, with no division
// by zero.
std::chrono::steady_clock::time_point NextBeat(std::chrono::steady_clock::time_point expiry,
                                               std::chrono::steady_clock::duration interval,
                                               std::chrono::steady_clock::time_point now)
{
    if (interval <= interval.zero()) return now;
    const auto next = expiry + interval;
    if (next >= now) return next;
    return next + ((now - next) / interval + 1) * interval;
}

void TTimer::Arm()
{
    impl_->timer.expires_after(Interval);
    Wait();
}

void TTimer::Wait()
{
    impl_->timer.async_wait([impl = impl_](const std::error_code& ec) {
        TTimer* self = impl->owner;
        if (ec || self == nullptr || !self->enabled_) return;
        // The next wait is armed before OnTimer runs, so a handler that calls SetEnabled(false)
        // cancels it. A one-shot timer is marked disabled first, so its handler can re-arm it with
        // SetEnabled(true).
        if (self->Repeat) {
            impl->timer.expires_at(NextBeat(impl->timer.expiry(), self->Interval, std::chrono::steady_clock::now()));
            self->Wait();
        } else {
            self->enabled_ = false;
        }
        if (self->OnTimer) self->OnTimer(*self);
    });
}

}  // namespace qel::net
