#pragma once
// Loopback sockets for the benchmarks. Every address here is 127.0.0.1: the
// benchmarks never send a packet anywhere else.

#include <chrono>
#include <cstdint>

namespace qel::bench {

// A listening socket on 127.0.0.1 (port 0 picks a free one); throws on failure.
int ListenLoopback(std::uint16_t port = 0);
// The local port of a socket.
std::uint16_t LocalPort(int fd);
// A port that was free a moment ago, for a child that must be told its port.
std::uint16_t FreeLoopbackPort();
// Accepts one connection within the time; -1 when none came.
int AcceptWithin(int listener, std::chrono::milliseconds within);
// Connects to 127.0.0.1:port, trying again while nobody listens yet; -1 when
// the deadline passes.
int ConnectLoopback(std::uint16_t port, std::chrono::milliseconds within);
void SetNonBlocking(int fd);
void SetNoDelay(int fd);

// CLOCK_MONOTONIC in nanoseconds: the time stamps the lines carry.
std::int64_t NowNs();

}  // namespace qel::bench
