/*
 * Converts text between UTF-8 and the terminal's character set with iconv, or copies it unchanged
 * when that set is already UTF-8. The constructor opens one descriptor per direction and the
 * destructor closes whichever were opened. FromUtf8 and ToUtf8 both go through Convert, which
 * resets the descriptor before each call and flushes it after, so no call carries shift state into
 * the next.
 */
#include "tools/TerminalText.h"

#include <langinfo.h>

#include <cerrno>
#include <stdexcept>

namespace qel::tools {

namespace {

// iconv_open's failure value; both descriptors start at it, so the destructor closes only those
// that opened, and none on the UTF-8 path.
const iconv_t kNoConversion = reinterpret_cast<iconv_t>(-1);

// Takes charset by value to upper-case a copy, so "utf-8" and "Utf8" both count as UTF-8.
bool IsUtf8(std::string charset)
{
    for (char& c : charset)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return charset == "UTF-8" || charset == "UTF8";
}

// Converts all of in; an unconvertible or invalid sequence costs one input
// byte and gives "?" (and, going to UTF-8, the rest of that character too).
std::string Convert(iconv_t cd, std::string_view in)
{
    std::string out;
    // Resets the shift state so that a previous call's state cannot leak into this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    char buffer[1024];
    while (inLeft > 0) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t result = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (result == static_cast<std::size_t>(-1)) {
            // E2BIG only means the buffer is full; what was converted is already appended, so the
            // loop goes on with the rest.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL (cut off at the end): skip the byte.
            out += '?';
            ++inPtr;
            --inLeft;
            // Resets the state after the skipped byte so the next byte starts a fresh sequence.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    // Flushes any closing shift sequence the output encoding needs.
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    return out;
}

}  // namespace

TerminalText::TerminalText() : TerminalText(nl_langinfo(CODESET)) {}

TerminalText::TerminalText(const std::string& charset) : charset_(charset), utf8_(IsUtf8(charset))
{
    if (utf8_) return;
    // //TRANSLIT asks iconv for look-alikes in place of characters the terminal cannot show.
    toTerminal_ = iconv_open((charset_ + "//TRANSLIT").c_str(), "UTF-8");
    fromTerminal_ = iconv_open("UTF-8", charset_.c_str());
    // The destructor does not run when a constructor throws, so a descriptor that did open is
    // closed here first.
    if (toTerminal_ == kNoConversion || fromTerminal_ == kNoConversion) {
        if (toTerminal_ != kNoConversion) iconv_close(toTerminal_);
        if (fromTerminal_ != kNoConversion) iconv_close(fromTerminal_);
        throw std::invalid_argument("the terminal's encoding " + charset_ + " is not known to the system");
    }
}

TerminalText::~TerminalText()
{
    if (toTerminal_ != kNoConversion) iconv_close(toTerminal_);
    if (fromTerminal_ != kNoConversion) iconv_close(fromTerminal_);
}

std::string TerminalText::FromUtf8(std::string_view utf8) const
{
    return utf8_ ? std::string(utf8) : Convert(toTerminal_, utf8);
}

std::string TerminalText::ToUtf8(std::string_view text) const
{
    return utf8_ ? std::string(text) : Convert(fromTerminal_, text);
}

}  // namespace qel::tools
