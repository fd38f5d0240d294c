#pragma once
// The status server's side of HTTP/1.1, without a socket: a request read
// line by line into its method, target and Host, and the answer's bytes.
// Only what a scraper, an uptime checker and a browser send is taken; every
// limit is an allow-list, so what nobody foresaw is refused.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::http {

// Bytes a request may hold at all: printable ASCII, tab, CR and LF. A TLS
// hello or any binary input fails this with its first byte.
bool TextOnly(std::string_view bytes);

// Whether a Host header names this machine: an IPv4 or bracketed IPv6
// literal, "localhost" or machineName (any case), each with an optional
// port. Anything else is a name that some DNS may point here.
bool HostAllowed(std::string_view host, std::string_view machineName);

class TRequest {
public:
    // Request line and headers: at most this many bytes each line, this many
    // header lines, this many bytes in all.
    static constexpr std::size_t MaxLine = 2048;
    static constexpr std::size_t MaxHeaders = 48;
    static constexpr std::size_t MaxBytes = 8192;

    enum class TState { Reading, Complete, Refused };

    // One received line, its CR LF included. After Complete or Refused
    // nothing more is taken.
    TState Add(std::string_view line);
    TState State() const { return state_; }

    // Set once Refused: the status to answer with (400, 431, 505).
    int Fault() const { return fault_; }
    const std::string& Method() const { return method_; }
    // The path, without a query.
    const std::string& Path() const { return path_; }
    const std::string& Host() const { return host_; }
    bool HasHost() const { return hasHost_; }
    // A body was announced (Content-Length other than 0, or chunked).
    bool HasBody() const { return hasBody_; }

private:
    TState Refuse(int status);
    TState RequestLine(std::string_view line);
    TState Header(std::string_view line);

    TState state_ = TState::Reading;
    int fault_ = 0;
    std::size_t bytes_ = 0;
    std::size_t headers_ = 0;
    bool started_ = false;
    std::string method_;
    std::string path_;
    std::string host_;
    bool hasHost_ = false;
    bool hasBody_ = false;
};

// A whole answer: status line, the fixed headers (no caching, no sniffing,
// nothing from other origins, closed after this answer), then the body
// unless head is set (HEAD gets the headers of GET).
std::string Response(int status, std::string_view contentType, std::string_view body, bool head);

// The reason phrase of a status this server sends.
const char* Reason(int status);

}  // namespace qel::http
