/*
 * Screens and takes apart one HTTP request, fed line by line through TRequest::Add. Add checks
 * each line for length, running total and text bytes, strips its line ending, and then hands it
 * on: the first line that is not blank goes to RequestLine, and the lines after it go to Header
 * until a blank line ends the request. Any failed check goes through Refuse, which stores the
 * status to answer with and freezes the state. HostAllowed and TextOnly screen the request from
 * outside the class, and Response builds the answer, taking its status phrase from Reason.
 */
#include "service/HttpRequest.h"

#include <cctype>

namespace qel::http {

namespace {

// Compares ASCII letters without regard to case. The cast to unsigned char keeps bytes above 127
// from reaching tolower as negative values.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Strips only spaces and tabs, the blanks HTTP allows around a header value.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool AllDigits(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool IsIPv4(std::string_view text)
{
    int parts = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // Because the checks short-circuit, stoi only ever sees one to three digits, so it cannot
        // throw or overflow.
        if (!AllDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// A loose test: at least one colon, and nothing but hex digits, colons and dots (dots for an
// embedded IPv4 tail).
bool IsIPv6(std::string_view text)
{
    if (text.size() < 2 || text.find(':') == std::string_view::npos) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    return true;
}

// A token of the request line's method: capital letters only.
bool IsMethod(std::string_view text)
{
    if (text.empty() || text.size() > 16) return false;
    for (char c : text)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

}  // namespace

bool TextOnly(std::string_view bytes)
{
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // DEL (127) and every byte above it fail as well, so UTF-8 in a request is refused too.
        if ((byte < 32 || byte > 126) && byte != '\t' && byte != '\r' && byte != '\n') return false;
    }
    return true;
}

bool HostAllowed(std::string_view host, std::string_view machineName)
{
    std::string_view name = host;
    std::string_view port;
    // In the bracketed form, only an optional ":digits" may follow the ']'. The literal inside
    // must pass IsIPv6.
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (!rest.starts_with(':') || !AllDigits(rest.substr(1)))) return false;
        return IsIPv6(name);
    }
    // An IPv6 literal without brackets is split at its last colon. For "::1" that leaves the name
    // ":" and the port "1", which matches nothing, so it is refused.
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (!AllDigits(port) || port.size() > 5) return false;
    }
    if (name.empty()) return false;
    // An empty machineName never matches, so an unknown host name admits only literals and
    // "localhost".
    return IsIPv4(name) || EqualNoCase(name, "localhost") || (!machineName.empty() && EqualNoCase(name, machineName));
}

TRequest::TState TRequest::Refuse(int status)
{
    fault_ = status;
    return state_ = TState::Refused;
}

TRequest::TState TRequest::Add(std::string_view line)
{
    if (state_ != TState::Reading) return state_;
    // The count includes line endings and blank leading lines, so the whole read is bounded by
    // MaxBytes.
    bytes_ += line.size();
    // The extra 2 bytes leave room for the CR LF. An over-long line before the request line counts
    // as a long URI (414); an over-long line after it counts as a long header (431).
    if (line.size() > MaxLine + 2) return Refuse(started_ ? 431 : 414);
    if (bytes_ > MaxBytes) return Refuse(431);
    if (!TextOnly(line)) return Refuse(400);
    if (line.ends_with("\r\n"))
        line.remove_suffix(2);
    else if (line.ends_with('\n'))
        line.remove_suffix(1);
    else
        return Refuse(400);  // cut off by the peer's close
    if (!started_) {
        // Blank lines before a request line are allowed and skipped.
        if (line.empty()) return state_;
        started_ = true;
        return RequestLine(line);
    }
    if (line.empty()) {
        // HTTP/1.0 requests also need a Host, since HostAllowed has to judge one.
        if (!hasHost_) return Refuse(400);
        return state_ = TState::Complete;
    }
    return Header(line);
}

// METHOD SP /path[?query] SP HTTP/1.x
TRequest::TState TRequest::RequestLine(std::string_view line)
{
    // Needs exactly two spaces. "GET /metrics?x=1 HTTP/1.1" splits into GET, "/metrics?x=1" and
    // HTTP/1.1; a third space is refused.
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return Refuse(400);
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!IsMethod(method) || !target.starts_with('/')) return Refuse(400);
    // "HTTP/2.0" gets 505 because it looks like a version this server does not speak; anything not
    // starting "HTTP/" gets 400.
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refuse(version.starts_with("HTTP/") ? 505 : 400);
    for (char c : target)
        if (c == '\t') return Refuse(400);
    method_ = method;
    // The query is dropped, so "/metrics?x=1" is routed as "/metrics".
    path_ = target.substr(0, target.find('?'));
    return state_;
}

TRequest::TState TRequest::Header(std::string_view line)
{
    // Counted before the line is checked, so even header lines that are refused count toward
    // MaxHeaders.
    if (++headers_ > MaxHeaders) return Refuse(431);
    // No folded continuation lines, no blank before the colon.
    if (line.front() == ' ' || line.front() == '\t') return Refuse(400);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Refuse(400);
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
        if (c == ' ' || c == '\t') return Refuse(400);
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (EqualNoCase(name, "Host")) {
        // Two Host headers could each tell a different layer a different story.
        if (hasHost_) return Refuse(400);
        hasHost_ = true;
        host_ = value;
    } else if (EqualNoCase(name, "Content-Length")) {
        if (!AllDigits(value)) return Refuse(400);
        // "000" declares no body; any nonzero digit, as in "0012", marks one. Transfer-Encoding
        // marks a body whatever its value.
        if (value.find_first_not_of('0') != std::string_view::npos) hasBody_ = true;
    } else if (EqualNoCase(name, "Transfer-Encoding")) {
        hasBody_ = true;
    }
    return state_;
}

const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

std::string Response(int status, std::string_view contentType, std::string_view body, bool head)
{
    // Statuses not listed in Reason still go out, with the phrase "Error".
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    out += "Content-Type: ";
    out += contentType;
    // Content-Length is the body's size even for HEAD, so HEAD sends the same headers as GET
    // would.
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // Only a 405 lists what is allowed.
    if (status == 405) out += "Allow: GET, HEAD\r\n";
    // The page's own inline style is all it may use; nothing may frame it.
    out += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Cache-Control: no-store\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Connection: close\r\n\r\n";
    if (!head) out += body;
    return out;
}

}  // namespace qel::http
