#include "tests/console/core/FakePlatform.h"

#include <utility>

namespace qel::console::test {

void FakeConnection::Connect(const std::string& host, const std::string& port)
{
    attempts.push_back(host + ":" + port);
    state_ = State::Connecting;
}

void FakeConnection::Close()
{
    ++closes;
    const bool wasOpen = state_ != State::Closed;
    state_ = State::Closed;
    if (wasOpen && listener_)
        listener_->OnClosed({});
}

void FakeConnection::CloseWhenSent()
{
    ++closesWhenSent;
}

void FakeConnection::SendLine(const std::string& line)
{
    if (state_ == State::Connected)
        sent_.push_back(line);
}

void FakeConnection::Accept()
{
    state_ = State::Connected;
    if (listener_)
        listener_->OnConnected();
}

void FakeConnection::Refuse(CloseReason reason)
{
    state_ = State::Closed;
    if (listener_)
        listener_->OnClosed(reason);
}

void FakeConnection::Drop()
{
    Refuse({});
}

void FakeConnection::Receive(const std::string& line)
{
    if (listener_)
        listener_->OnLine(line);
}

std::vector<std::string> FakeConnection::Sent()
{
    return std::exchange(sent_, {});
}

bool FakeServiceControl::Run(Action action, Done done)
{
    if (done_)
        return false;
    runs.push_back(action);
    done_ = std::move(done);
    return true;
}

void FakeServiceControl::Finish(const std::string& failure)
{
    std::exchange(done_, {})(failure);
}

}  // namespace qel::console::test
