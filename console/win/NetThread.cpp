/*
 * Joins an event-loop thread to the window's thread. NetThread runs its EventLoop on its own
 * std::thread. Post queues work on that thread. Deliver heap-allocates a function and posts its
 * pointer to the window as a message, and Dispatch, called by the window procedure, takes it back,
 * runs it and frees it. Each LineConnectionWin keeps its window-side state (state_, listener_)
 * apart from a Remote that holds the socket, timer and pending close reason and is touched only on
 * the event thread. Socket events travel back through Remote::ToWindow and end in Report.
 */
#include "console/win/NetThread.h"

#include <winsock2.h>

#include <chrono>
#include <string>
#include <utility>

#include "common/CodePage.h"
#include "platform/net/WSocket.h"

namespace qel::console::win {

namespace {

// How often CloseDelayed looks whether the queue has been written.
constexpr std::chrono::milliseconds kFlushStep{10};

// Every socket state other than connected and closed counts as Connecting for the window.
LineConnectionWin::State StateOf(net::TSocketState state)
{
    switch (state) {
    case net::wsConnected: return LineConnectionWin::State::Connected;
    case net::wsClosed: return LineConnectionWin::State::Closed;
    default: return LineConnectionWin::State::Connecting;
    }
}

}  // namespace

// Several lookup errors share one text; any code not listed here, n, gives "socket error n".
std::string DescribeSocketError(int error)
{
    switch (error) {
    case 0: return {};
    case WSAECONNREFUSED: return "connection refused";
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
    case WSATRY_AGAIN: return "host not found";
    case WSAETIMEDOUT: return "timed out";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH: return "network unreachable";
    case WSAECONNRESET:
    case WSAECONNABORTED: return "connection reset";
    default: return "socket error " + std::to_string(error);
    }
}

// thread_ is declared after loop_, so the loop is fully built before the thread starts Run on it.
NetThread::NetThread(HWND window, UINT message)
    : window_(window), message_(message), thread_([this] { loop_.Run(); })
{
}

// The loop is stopped first; otherwise join would wait for a Run that never returns.
NetThread::~NetThread()
{
    loop_.Stop();
    thread_.join();
}

void NetThread::Post(std::function<void()> fn) { loop_.Post(std::move(fn)); }

void NetThread::Deliver(std::function<void()> fn)
{
    // Only a pointer fits in LPARAM, so the function goes on the heap. If PostMessageW fails, no
    // Dispatch will ever see the pointer, so it is freed here.
    auto* call = new std::function<void()>(std::move(fn));
    if (!PostMessageW(window_, message_, 0, reinterpret_cast<LPARAM>(call)))
        delete call;
}

void NetThread::Dispatch(LPARAM lParam)
{
    // The unique_ptr frees the function even if the call throws. Each pointer posted by Deliver
    // must reach Dispatch exactly once.
    const std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(lParam));
    (*call)();
}

// The event thread's half of a connection; touched only on that thread.
struct LineConnectionWin::Remote {
    Remote(NetThread& netThread, std::weak_ptr<LineConnectionWin*> window, std::string name)
        : thread(netThread), owner(std::move(window)), socket(netThread.Loop(), std::move(name)), timer(netThread.Loop())
    {
        // Incoming data is split into lines of at most LineLimit bytes. The timer is one-shot:
        // each use arms it again.
        socket.LineMode = true;
        socket.LineLimit = 65536;
        timer.Repeat = false;
    }

    // Runs fn with the window's half, on the window's thread, if it still exists.
    template <typename Fn>
    void ToWindow(Fn fn)
    {
        // owner is a weak copy of the window's self_. It is locked on the window's thread at
        // delivery, so after the window half is destroyed fn is dropped.
        thread.Deliver([owner = owner, fn = std::move(fn)] {
            if (const auto self = owner.lock())
                fn(**self);
        });
    }

    // Remembers why the attempt or the connection failed; told with the close.
    void Failed(int error, std::string text)
    {
        // Only the first failure of an attempt is kept; the Closed report takes it and resets
        // reason.
        if (reason.kind != CloseReason::Closed)
            return;
        // For example, a timeout records kind Failed with the text "timed out", while
        // WSAECONNREFUSED records Refused.
        reason.kind = error == WSAECONNREFUSED ? CloseReason::Refused : CloseReason::Failed;
        reason.text = std::move(text);
    }

    void Bind()
    {
        socket.OnChangeState = [this](net::TWSocketBase&, net::TSocketState, net::TSocketState newState) {
            if (newState == net::wsConnecting) {
                // Each new attempt starts with an empty reason, so an earlier attempt's failure is
                // never reported with this one.
                reason = {};
                timer.Interval = std::chrono::milliseconds(kConnectTimeoutMs);
                timer.OnTimer = [this](net::TTimer&) {
                    // By the time the timer fires the attempt may already have ended; only an
                    // attempt still under way is failed and closed.
                    if (socket.State() == net::wsConnected || socket.State() == net::wsClosed)
                        return;
                    Failed(WSAETIMEDOUT, DescribeSocketError(WSAETIMEDOUT));
                    socket.Close();
                };
                timer.SetEnabled(true);
            } else if (newState == net::wsConnected) {
                timer.SetEnabled(false);
            } else if (newState == net::wsClosed) {
                timer.SetEnabled(false);
            }
            // A reason travels only with Closed and is cleared there; every other state reports an
            // empty CloseReason.
            const CloseReason told = newState == net::wsClosed ? std::exchange(reason, {}) : CloseReason{};
            ToWindow([state = StateOf(newState), told](LineConnectionWin& window) { window.Report(state, told); });
        };
        // An address or port that cannot be used at all fails at once.
        socket.OnError = [this](net::TWSocketBase&) { Failed(-1, socket.LastError()); };
        socket.OnSessionConnected = [this](net::TWSocket&, int error) {
            if (error != 0)
                Failed(error, DescribeSocketError(error));
        };
        socket.OnSessionClosed = [this](net::TWSocket&, int error) {
            if (error != 0)
                Failed(error, DescribeSocketError(error));
        };
        socket.OnDataAvailable = [this](net::TWSocket& sender, int) {
            std::string_view line = sender.ReceivedLine();
            // Only a trailing CR LF is removed, so a line ending in a lone LF keeps it.
            if (line.ends_with("\r\n"))
                line.remove_suffix(2);
            // The line is converted to UTF-8 on the event thread. Whether there is a listener is
            // checked on the window's thread, at delivery.
            ToWindow([text = codePage.ToUtf8(line)](LineConnectionWin& window) {
                if (window.listener_ != nullptr)
                    window.listener_->OnLine(text);
            });
        };
    }

    // Closes once the queue is empty, looking every kFlushStep, at most
    // until deadline.
    void CloseWhenWritten(std::chrono::steady_clock::time_point deadline)
    {
        // Closes at once when not connected, when nothing is queued, or when the deadline has
        // passed. Otherwise it looks again after kFlushStep; with a 5000 ms deadline and a queue
        // that never drains, that is about 500 looks before the close.
        if (socket.State() != net::wsConnected || socket.BufferedBytes() == 0 ||
            std::chrono::steady_clock::now() >= deadline) {
            socket.Close();
            return;
        }
        // This reuses the connect timer, which the connected state has already disabled.
        timer.Interval = kFlushStep;
        timer.OnTimer = [this, deadline](net::TTimer&) { CloseWhenWritten(deadline); };
        timer.SetEnabled(true);
    }

    NetThread& thread;
    std::weak_ptr<LineConnectionWin*> owner;
    net::TWSocket socket;
    net::TTimer timer;
    // The code page is read from the environment when each connection is built.
    CodePage codePage = CodePage::FromEnvironment();
    CloseReason reason;
};

LineConnectionWin::LineConnectionWin(NetThread& thread, std::string name)
    : thread_(thread), self_(std::make_shared<LineConnectionWin*>(this))
{
    // self_ already exists here, so Remote gets a weak pointer to it. Bind is posted so that the
    // socket's handlers are set on the event thread.
    remote_ = std::make_shared<Remote>(thread_, self_, std::move(name));
    thread_.Post([remote = remote_] { remote->Bind(); });
}

LineConnectionWin::~LineConnectionWin()
{
    // Resetting self_ first makes any delivery already posted for this object find nothing to run.
    self_.reset();
    // The socket ends on its own thread, which also frees it.
    thread_.Post([remote = std::move(remote_)] {
        // The handler is removed before Close, so closing reports nothing back to a window half
        // that no longer exists.
        remote->socket.OnChangeState = nullptr;
        remote->socket.Close();
    });
}

void LineConnectionWin::Connect(const std::string& host, const std::string& port)
{
    // A call while connecting or connected is ignored, judged by the state as the window last saw
    // it.
    if (state_ != State::Closed)
        return;
    // Under way at once: a second call before the event thread has reported
    // starts no second attempt.
    state_ = State::Connecting;
    thread_.Post([remote = remote_, host, port] {
        // The event thread looks again, since an earlier Connect or a close may still be in
        // progress there.
        if (remote->socket.State() != net::wsClosed)
            return;
        remote->socket.SetAddr(host);
        remote->socket.SetPort(port);
        remote->socket.Connect();
        // Refused at once (no usable address or port): the state never changed.
        if (remote->socket.State() == net::wsClosed)
            remote->ToWindow([told = std::exchange(remote->reason, {})](LineConnectionWin& window) {
                // The reason that OnError recorded during Connect goes with this Closed report.
                window.Report(State::Closed, told);
            });
    });
}

void LineConnectionWin::Close()
{
    // The resulting Closed state reaches the window through OnChangeState, like any other close.
    thread_.Post([remote = remote_] { remote->socket.Close(); });
}

void LineConnectionWin::CloseWhenSent()
{
    thread_.Post([remote = remote_] {
        // The deadline is taken when the event thread runs this task, not when CloseWhenSent was
        // called.
        remote->CloseWhenWritten(std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushLimitMs));
    });
}

void LineConnectionWin::SendLine(const std::string& line)
{
    // A line sent while the window does not see the connection as Connected is dropped.
    if (state_ != State::Connected)
        return;
    // The line is copied into the task and converted to the protocol's code page on the event
    // thread.
    thread_.Post([remote = remote_, line] { remote->socket.SendLine(remote->codePage.FromUtf8(line)); });
}

// Runs on the window's thread for each state the socket reported, in order.
void LineConnectionWin::Report(State newState, const CloseReason& reason)
{
    // state_ is updated even without a listener, so GetState stays current.
    const State oldState = state_;
    state_ = newState;
    if (listener_ == nullptr)
        return;
    // The listener hears only changes. Two Closed reports in a row, such as Connect's immediate
    // one followed by another, give a single OnClosed, and Connecting to Connecting gives nothing.
    if (newState == State::Connected && oldState != State::Connected)
        listener_->OnConnected();
    else if (newState == State::Closed && oldState != State::Closed)
        listener_->OnClosed(reason);
}

}  // namespace qel::console::win
