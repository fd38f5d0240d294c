#pragma once
// The "ANSI code page": the single-byte page (or UTF-8) in which the feed, the
// command protocol and the logs are written. 1252 unless QEL_CODEPAGE says
// otherwise.
//
// Supported pages:
//   1252   Windows Latin 1, mapped exactly as Windows maps it: every one of
//          the 256 bytes is one code point (0x81, 0x8D, 0x8F, 0x90 and 0x9D
//          become U+0081, U+008D, U+008F, U+0090 and U+009D), so every byte
//          survives a trip through UTF-8 and back.
//   65001  UTF-8. Bytes that do not form a well-formed UTF-8 sequence decode
//          one by one to the lone surrogates U+DC80..U+DCFF (byte 0x80 + n
//          becomes U+DC80 + n); Encode turns those back into the original
//          bytes, so nothing is lost either way.

#include <array>
#include <string>
#include <string_view>

namespace qel {

class CodePage {
public:
    // The page named by QEL_CODEPAGE (1252 when unset or empty). Throws
    // std::invalid_argument naming the variable, the value and the supported
    // pages when it is not supported.
    static CodePage FromEnvironment();
    // Throws std::invalid_argument for an unsupported page number.
    explicit CodePage(int number);

    int Number() const { return number_; }

    // Decodes bytes of this page into code points. Never drops a byte.
    std::u32string Decode(std::string_view bytes) const;
    // Decodes bytes of this page and encodes them as UTF-8 in one pass. For
    // 65001 the bytes pass unchanged, well-formed or not.
    std::string ToUtf8(std::string_view bytes) const;
    // As ToUtf8, appending to out so that a caller can reuse its buffer.
    void AppendUtf8(std::string_view bytes, std::string& out) const;
    // As ToUtf8, for a caller that passes the result straight on: bytes
    // itself when it is UTF-8 already (plain ASCII, or page 65001), else a
    // view into scratch, which is only ever grown so that reusing it is free.
    // Valid until bytes or scratch change.
    std::string_view Utf8View(std::string_view bytes, std::string& scratch) const;
    // Encodes code points in this page ('?' for what the page cannot hold).
    // U+DC80..U+DCFF, as Decode of 65001 makes them, become their raw byte.
    std::string Encode(std::u32string_view text) const;
    // Encodes UTF-8 text in this page. For 65001 the bytes pass unchanged.
    std::string FromUtf8(std::string_view utf8) const;

    // The bytes a text line of this page may hold: the page's printable
    // characters and TAB, and CR and LF for its line end. No control
    // character (C0, DEL, C1) is among them, so bytes outside it are not
    // text (a TLS record, a binary file). For 65001 the bytes that appear in
    // well-formed UTF-8 (IsUtf8: the reader checks the sequences); a page the
    // system converts: every byte but C0 and DEL.
    std::array<bool, 256> LineBytes() const;
    bool IsUtf8() const;

private:
    int number_;
};

}  // namespace qel
