#pragma once
// The console core's platform in the test's hands: a line connection that
// records what it is asked to do and reports what the test says happened, a
// service command that ends when the test says, and a clock that moves only
// when the test moves it.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/core/FeedSearch.h"
#include "console/core/Platform.h"
#include "console/core/Report.h"

namespace qel::console::test {

class FakeConnection : public ILineConnection {
public:
    void SetListener(ILineListener* listener) override { listener_ = listener; }
    State GetState() const override { return state_; }
    void Connect(const std::string& host, const std::string& port) override;
    void Close() override;
    void CloseWhenSent() override;
    void SendLine(const std::string& line) override;

    // What the other side does.
    void Accept();
    void Refuse(CloseReason reason = {CloseReason::Refused, "connection refused"});
    void Drop();
    void Receive(const std::string& line);

    // The lines sent since the last call.
    std::vector<std::string> Sent();
    // "host:port" of each attempt, and how the connection was ended.
    std::vector<std::string> attempts;
    int closes = 0;
    int closesWhenSent = 0;

private:
    ILineListener* listener_ = nullptr;
    State state_ = State::Closed;
    std::vector<std::string> sent_;
};

class FakeServiceControl : public IServiceControl {
public:
    bool Run(Action action, Done done) override;
    // Ends the command under way with this failure ("" on success).
    void Finish(const std::string& failure);

    std::vector<Action> runs;

private:
    Done done_;
};

// One report as one text, for tables: "status InputClient working" and the like.
std::string Describe(const Report& report);

// Names a parameterised test after its case's name.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& tested)
{
    return tested.param.name;
}

struct FakeClock {
    Clock::time_point now{};
    std::function<Clock::time_point()> Function()
    {
        return [this] { return now; };
    }
};

}  // namespace qel::console::test
