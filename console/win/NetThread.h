#pragma once
// The console's sockets on Windows. platform/net's sockets run on an event
// thread of their own, and what they report reaches the window's thread as a
// posted window message.
//
// Why a thread and not the window's own message loop: Winsock completions
// (I/O completion ports under Asio) cannot wake GetMessage, and the loops
// that Windows runs itself -- a modal dialog, a message box, a pop-up menu,
// the operator dragging or sizing the window -- never return to ours. On one
// event thread the connection keeps being served all that time, and its
// events wait as posted messages, which every one of those loops dispatches.
//
//   window thread                          event thread (EventLoop::Run)
//   LineConnectionWin::Connect/SendLine -> Post    -> TWSocket
//   ILineListener                       <- Deliver <- TWSocket events
//                                   (PostMessage to the window)

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "console/core/Platform.h"
#include "platform/net/EventLoop.h"

namespace qel::console::win {

class NetThread {
public:
    // What the event thread delivers is posted to window as message.
    NetThread(HWND window, UINT message);
    ~NetThread();
    NetThread(const NetThread&) = delete;
    NetThread& operator=(const NetThread&) = delete;

    // Runs fn on the event thread.
    void Post(std::function<void()> fn);
    // From the event thread: runs fn on the window's thread.
    void Deliver(std::function<void()> fn);
    // The window procedure's part: runs and frees what Deliver posted.
    static void Dispatch(LPARAM lParam);

    net::EventLoop& Loop() { return loop_; }

private:
    HWND window_;
    UINT message_;
    net::EventLoop loop_;
    std::thread thread_;
};

// A line-mode TCP client for the window's thread: lines in and out as UTF-8,
// on the wire in the protocol's code page (the ANSI code page, as the
// service), CR LF appended. Every method returns at once; the listener hears
// of each change on the window's thread.
class LineConnectionWin : public ILineConnection {
public:
    LineConnectionWin(NetThread& thread, std::string name);
    ~LineConnectionWin() override;
    LineConnectionWin(const LineConnectionWin&) = delete;
    LineConnectionWin& operator=(const LineConnectionWin&) = delete;

    // A connection attempt that has not succeeded after this long is given up.
    static constexpr int kConnectTimeoutMs = 10000;
    // How long CloseWhenSent lets the peer take what is still queued.
    static constexpr int kFlushLimitMs = 5000;

    void SetListener(ILineListener* listener) override { listener_ = listener; }
    // As last reported on the window's thread.
    State GetState() const override { return state_; }
    // Starts connecting unless an attempt or a connection is under way.
    void Connect(const std::string& host, const std::string& port) override;
    void Close() override;
    void CloseWhenSent() override;
    void SendLine(const std::string& line) override;

    struct Remote;

private:
    void Report(State newState, const CloseReason& reason);

    NetThread& thread_;
    std::shared_ptr<Remote> remote_;
    // Expires with this object: deliveries for it are dropped after that.
    std::shared_ptr<LineConnectionWin*> self_;
    ILineListener* listener_ = nullptr;
    State state_ = State::Closed;
};

// The reason in words for a Winsock error number (0: none).
std::string DescribeSocketError(int error);

}  // namespace qel::console::win
