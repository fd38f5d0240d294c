#pragma once
// Runs a test inside a fresh network namespace in which only loopback is up,
// for tests that must bind the default ports (50000, 51000, 45000) or let the
// relay scan "every local network" without touching a real one.
//
// The test binary runs itself again under unshare with a filter that selects
// just the calling test; that inner run finds the marker variable set and goes
// on with the test's body, so the test, its LineClients and every ChildProcess
// it starts share the one namespace. The outer run only reports the result:
//
//   TEST(RelayScan, FindsFeedOnDefaultPort)
//   {
//       QEL_RUN_IN_OWN_NETWORK();
//       ChildProcess feed(QEL_FEED_SIM, {.args = {"--port", "50000"}});
//       ...
//   }
//
// Where no namespace can be made (no unshare, no rights) the test is skipped.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qel::test {

struct OwnNetworkRun {
    enum Outcome { Inside, Skipped, Done } outcome;
    std::string message;
};

// Outside the namespace: runs the current test again inside one, waits for it
// (at most timeout), records its failure in the current test and returns Done
// or Skipped. Inside: returns Inside at once.
OwnNetworkRun RunInOwnNetwork(std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace qel::test

// The first statement of a test that needs its own network namespace.
#define QEL_RUN_IN_OWN_NETWORK()                                                  \
    do {                                                                          \
        ::qel::test::OwnNetworkRun qelRun_ = ::qel::test::RunInOwnNetwork();      \
        if (qelRun_.outcome == ::qel::test::OwnNetworkRun::Skipped)               \
            GTEST_SKIP() << qelRun_.message;                                      \
        if (qelRun_.outcome == ::qel::test::OwnNetworkRun::Done) return;          \
    } while (false)
