/*
 * Test doubles for the console core's platform. FakeConnection records each connect attempt, close
 * and sent line, and the test plays the other side through Accept, Refuse, Drop and Receive, each
 * of which calls the listener. FakeServiceControl keeps one command pending until the test calls
 * Finish. Describe flattens a parsed report into one comparable text.
 */
#include "tests/console/core/FakePlatform.h"

#include <utility>

namespace qel::console::test {

// Only records and moves to Connecting; nothing reaches the listener until the test calls Accept
// or Refuse.
void FakeConnection::Connect(const std::string& host, const std::string& port)
{
    attempts.push_back(host + ":" + port);
    state_ = State::Connecting;
}

// Every call is counted, but the listener hears OnClosed only when the state was not already
// Closed, so two Close calls give one notice.
void FakeConnection::Close()
{
    ++closes;
    const bool wasOpen = state_ != State::Closed;
    state_ = State::Closed;
    if (wasOpen && listener_)
        listener_->OnClosed({});
}

// Only counts the request; the state stays as it was.
void FakeConnection::CloseWhenSent()
{
    ++closesWhenSent;
}

// Lines sent while not Connected are dropped, not queued.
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

// A drop is a refusal with a default-built reason, the same one Close reports.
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

namespace {

std::string Name(ItemId item)
{
    return RowOf(item).reportName;
}

// Switches are named by their control, e.g. "switch labActivityLog on".
std::string Name(SwitchId id)
{
    return RowOf(id).control;
}

}  // namespace

std::string Describe(const Report& report)
{
    struct Describer {
        std::string operator()(const NotAReport&) const { return "none"; }
        std::string operator()(const SettingsReloaded&) const { return "reloaded"; }
        std::string operator()(const AccessCode& r) const { return "code <" + r.code + ">"; }
        std::string operator()(const ItemSetting& r) const
        {
            return "setting " + Name(r.item) + " <" + r.address + "> <" + r.port + ">";
        }
        std::string operator()(const ItemStatus& r) const
        {
            // Every state besides Working and Disabled reads "other".
            const char* state = r.state == ItemState::Working ? "working"
                                : r.state == ItemState::Disabled ? "disabled"
                                                                 : "other";
            return "status " + Name(r.item) + " " + state;
        }
        std::string operator()(const SwitchSetting& r) const
        {
            return "switch " + Name(r.id) + (r.on ? " on" : " off");
        }
        std::string operator()(const FoundServer& r) const
        {
            return "server " + std::to_string(r.index) + " <" + r.address + "> <" + r.port + ">";
        }
        std::string operator()(const OtherReport&) const { return "other"; }
    };
    return std::visit(Describer{}, report);
}

bool FakeServiceControl::Run(Action action, Done done)
{
    // A second command while one is pending is refused and not recorded.
    if (done_)
        return false;
    runs.push_back(action);
    done_ = std::move(done);
    return true;
}

void FakeServiceControl::Finish(const std::string& failure)
{
    // done_ is emptied before the callback runs, so the callback may start a new Run.
    std::exchange(done_, {})(failure);
}

}  // namespace qel::console::test
