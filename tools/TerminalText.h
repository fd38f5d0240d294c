#pragma once
// Text between UTF-8 and the terminal's encoding (the locale's LC_CTYPE), for
// the lines qel-corvane-cmd prints and the commands it is given.

#include <iconv.h>

#include <string>
#include <string_view>

namespace qel::tools {

class TerminalText {
public:
    // The encoding of the current locale: call setlocale(LC_ALL, "") first.
    TerminalText();
    // For tests: a named encoding such as "UTF-8" or "ISO-8859-1".
    explicit TerminalText(const std::string& charset);
    ~TerminalText();
    TerminalText(const TerminalText&) = delete;
    TerminalText& operator=(const TerminalText&) = delete;

    const std::string& Charset() const { return charset_; }
    // UTF-8 to the terminal's encoding; what it cannot show becomes a close
    // look-alike where the system knows one, else "?".
    std::string FromUtf8(std::string_view utf8) const;
    // The terminal's encoding to UTF-8; a byte that is not valid there becomes "?".
    std::string ToUtf8(std::string_view text) const;

private:
    std::string charset_;
    bool utf8_ = false;
    iconv_t toTerminal_ = reinterpret_cast<iconv_t>(-1);
    iconv_t fromTerminal_ = reinterpret_cast<iconv_t>(-1);
};

}  // namespace qel::tools
