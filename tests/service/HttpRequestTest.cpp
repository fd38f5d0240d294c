// The status server's request parser and Host allow-list, without a socket.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/HttpRequest.h"

namespace qel::test {
namespace {

using http::TRequest;
using State = TRequest::TState;

// Feeds the lines (each given without its CR LF) and returns the request.
TRequest Read(const std::vector<std::string>& lines)
{
    // Each line is given its CR LF here, since Add expects whole lines.
    TRequest request;
    for (const std::string& line : lines) request.Add(line + "\r\n");
    return request;
}

TEST(HttpRequest, TakesAScrapersGetWithItsHostAndPath)
{
    const TRequest request =
        Read({"GET /metrics?x=1 HTTP/1.1", "Host: 127.0.0.1:9100", "Accept: text/plain;version=0.0.4", ""});
    EXPECT_EQ(request.State(), State::Complete);
    EXPECT_EQ(request.Method(), "GET");
    // The query "?x=1" is not part of Path().
    EXPECT_EQ(request.Path(), "/metrics");
    EXPECT_EQ(request.Host(), "127.0.0.1:9100");
    EXPECT_FALSE(request.HasBody());
}

TEST(HttpRequest, StaysReadingUntilTheBlankLine)
{
    TRequest request;
    // A blank line before any request line is skipped and leaves the parser reading.
    EXPECT_EQ(request.Add("\r\n"), State::Reading);  // a stray blank line first is allowed
    EXPECT_EQ(request.Add("HEAD / HTTP/1.0\r\n"), State::Reading);
    EXPECT_EQ(request.Add("Host: localhost\r\n"), State::Reading);
    EXPECT_EQ(request.Add("\r\n"), State::Complete);
    // Once Complete, further lines are ignored: the state stays Complete and Path() still holds
    // the first request's "/".
    EXPECT_EQ(request.Add("GET /other HTTP/1.1\r\n"), State::Complete);
    EXPECT_EQ(request.Path(), "/");
}

TEST(HttpRequest, NotesAnAnnouncedBody)
{
    EXPECT_TRUE(Read({"POST / HTTP/1.1", "Host: localhost", "Content-Length: 12", ""}).HasBody());
    EXPECT_TRUE(Read({"POST / HTTP/1.1", "Host: localhost", "Transfer-Encoding: chunked", ""}).HasBody());
    // Content-Length 0 counts as no body; chunked transfer or a nonzero length does.
    EXPECT_FALSE(Read({"POST / HTTP/1.1", "Host: localhost", "Content-Length: 0", ""}).HasBody());
}

std::vector<std::string> ManyHeaders()
{
    std::vector<std::string> lines{"GET / HTTP/1.1", "Host: localhost"};
    // The vector is filled to MaxHeaders + 2 lines, giving MaxHeaders + 1 header lines after the
    // request line, one over the bound.
    lines.resize(TRequest::MaxHeaders + 2, "Accept: */*");
    return lines;
}

struct RefusedCase {
    // What labels the case in failure output; Status is the code expected from Fault().
    const char* What;
    std::vector<std::string> Lines;
    int Status;
};

class HttpRequestRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HttpRequestRefused, AnswersWithItsFault)
{
    const TRequest request = Read(GetParam().Lines);
    EXPECT_EQ(request.State(), State::Refused) << GetParam().What;
    EXPECT_EQ(request.Fault(), GetParam().Status) << GetParam().What;
}

// 505 is for an unsupported version, 414 for an over-long request line and 431 for too many
// headers or header bytes; the other faults give 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRequestRefused,
    ::testing::Values(
        RefusedCase{"no Host", {"GET / HTTP/1.1", ""}, 400},
        RefusedCase{"two Hosts", {"GET / HTTP/1.1", "Host: localhost", "Host: evil.example", ""}, 400},
        RefusedCase{"a lower-case method", {"get / HTTP/1.1"}, 400},
        RefusedCase{"an absolute target", {"GET http://localhost/ HTTP/1.1"}, 400},
        RefusedCase{"no version", {"GET /"}, 400},
        RefusedCase{"an extra word", {"GET / HTTP/1.1 x"}, 400},
        RefusedCase{"HTTP/2", {"GET / HTTP/2.0"}, 505},
        RefusedCase{"a folded header", {"GET / HTTP/1.1", " folded"}, 400},
        RefusedCase{"a header without a colon", {"GET / HTTP/1.1", "Host localhost"}, 400},
        RefusedCase{"a blank before the colon", {"GET / HTTP/1.1", "Host : localhost"}, 400},
        RefusedCase{"a length that is no number", {"GET / HTTP/1.1", "Content-Length: -1"}, 400},
        RefusedCase{"a control byte", {"GET / HTTP/1.1", std::string("Host: a\x01") + "b"}, 400},
        RefusedCase{"a byte above 126", {"GET /\xc3\xa9 HTTP/1.1"}, 400},
        RefusedCase{"an over-long request line", {"GET /" + std::string(3000, 'a') + " HTTP/1.1"}, 414},
        RefusedCase{"too many headers", ManyHeaders(), 431},
        RefusedCase{"too many bytes in all",
                    {"GET / HTTP/1.1", "A: " + std::string(2000, 'a'), "B: " + std::string(2000, 'a'),
                     "C: " + std::string(2000, 'a'), "D: " + std::string(2000, 'a'), "E: " + std::string(2000, 'a')},
                    431}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return "Case" + std::to_string(param.index); });

TEST(HttpRequest, ALineCutOffByTheCloseIsRefused)
{
    TRequest request;
    // A line without CR LF, as when the peer closes mid-line, is refused.
    EXPECT_EQ(request.Add("GET / HTTP/1.1"), State::Refused);
}

TEST(HttpRequest, TextOnlyRefusesATlsHelloAndBinary)
{
    // Tab and CR LF count as text.
    EXPECT_TRUE(http::TextOnly("GET / HTTP/1.1\r\nHost: x\r\n\tfolded\r\n"));
    // 0x16 starting the bytes is the first byte of a TLS record.
    EXPECT_FALSE(http::TextOnly(std::string("\x16\x03\x01\x02\x00", 5)));
    // The explicit length 15 keeps the embedded NUL in the string.
    EXPECT_FALSE(http::TextOnly(std::string("GET /\0 HTTP/1.1", 15)));
    EXPECT_FALSE(http::TextOnly("caf\xc3\xa9"));
}

TEST(HttpRequest, HostAllowListTakesOnlyNamesOfThisMachine)
{
    struct Case {
        const char* Host;
        bool Allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},        {"127.0.0.1:9100", true},     {"192.168.1.20:8080", true},
        {"localhost", true},        {"LocalHost:80", true},       {"[::1]:9100", true},
        {"[::1]", true},            {"venuepc", true},            {"VENUEPC:9100", true},
        {"evil.example", false},    {"evil.example:9100", false}, {"localhost.evil.example", false},
        {"127.0.0.1.nip.io", false}, {"venuepc.evil.example", false}, {"", false},
        {":9100", false},           {"localhost:", false},        {"localhost:x", false},
        {"256.0.0.1", false},       {"1.2.3", false},             {"[::1]x", false},
        {"[evil.example]", false},  {"2130706433", false},
    };
    // The check ignores case and takes an optional all-digit port; IPv4 must be four dotted parts
    // each at most 255, and IPv6 only in brackets. The integer form and names that merely begin
    // with an allowed name are refused.
    for (const Case& c : cases) EXPECT_EQ(http::HostAllowed(c.Host, "venuepc"), c.Allowed) << c.Host;
    // An empty machine name is expected to refuse any host.
    EXPECT_FALSE(http::HostAllowed("anything", ""));
}

TEST(HttpRequest, ResponseCarriesTheFixedHeadersAndNoCors)
{
    const std::string get = http::Response(200, "text/plain", "body\n", false);
    EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    for (const char* header :
         {"Content-Length: 5\r\n", "Cache-Control: no-store\r\n", "X-Content-Type-Options: nosniff\r\n",
          "Content-Security-Policy: default-src 'none'", "Connection: close\r\n"})
        EXPECT_NE(get.find(header), std::string::npos) << header;
    EXPECT_EQ(get.find("Access-Control"), std::string::npos);
    EXPECT_TRUE(get.ends_with("\r\n\r\nbody\n"));
    // HEAD: the same headers, no body.
    const std::string head = http::Response(200, "text/plain", "body\n", true);
    EXPECT_TRUE(head.ends_with("Content-Length: 5\r\n") || head.ends_with("\r\n\r\n"));
    // HEAD gives the GET response minus its 5-byte body, so Content-Length still reads 5.
    EXPECT_EQ(head, get.substr(0, get.size() - 5));
    // A 405 carries an Allow header listing GET and HEAD.
    EXPECT_NE(http::Response(405, "text/plain", "", false).find("Allow: GET, HEAD\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qel::test
