#pragma once
// The "ANSI code page": the single-byte page (or UTF-8) in which the feed, the
// command protocol and the logs are written. 1252 unless QEL_CODEPAGE says
// otherwise.

#include <string>
#include <string_view>

namespace qel {

class CodePage {
public:
    // The page named by QEL_CODEPAGE (1252 when unset). Throws
    // std::invalid_argument naming the value when it is not supported.
    static CodePage FromEnvironment();
    // Throws std::invalid_argument for an unsupported page number.
    explicit CodePage(int number);

    int Number() const { return number_; }

    // Decodes bytes of this page into code points. Never drops a byte.
    std::u32string Decode(std::string_view bytes) const;
    // Decodes bytes of this page and encodes them as UTF-8 in one pass.
    std::string ToUtf8(std::string_view bytes) const;
    // Encodes code points in this page ('?' for what the page cannot hold).
    std::string Encode(std::u32string_view text) const;
    // Encodes UTF-8 text in this page.
    std::string FromUtf8(std::string_view utf8) const;

private:
    int number_;
};

}  // namespace qel
