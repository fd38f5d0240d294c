// The command interpreter's pure part on any received line: decoding and
// trimming, the keyword it is taken as, and the arguments cut from it.

#include <cstring>
#include <string>
#include <string_view>

#include "common/CodePage.h"
#include "platform/net/WSocket.h"
#include "service/Corvane.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using qel::TQelCorvane;

// The keyword's words, as the argument cutting drops them ("$SET OUTPUT " is two).
int KeywordWords(std::string_view keyword)
{
    int words = 0;
    bool inWord = false;
    for (char c : keyword) {
        if (c != ' ' && !inWord) ++words;
        inWord = c != ' ';
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel::fuzz::FuzzInput in(data, size);
    const qel::CodePage page(in.Byte() % 2 == 0 ? 1252 : 65001);
    const std::string received = in.Rest();

    // A reply that echoes the line ("[UNKNOWN Command:" line "]") gives the
    // sender back its own bytes.
    const std::string utf8 = page.ToUtf8(received);
    QEL_FUZZ_CHECK(page.FromUtf8(utf8) == received);

    const std::string line = qel::net::TrimBlanks(utf8);
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    QEL_FUZZ_CHECK(line.empty() || (!blank(line.front()) && !blank(line.back())));

    // Matching is by prefix, and where keywords overlap the longest wins.
    const TQelCorvane::Command* command = TQelCorvane::FindCommand(line);
    for (const TQelCorvane::Command& candidate : TQelCorvane::CommandTable()) {
        QEL_FUZZ_CHECK(candidate.Keyword[0] == '$');
        if (line.starts_with(candidate.Keyword))
            QEL_FUZZ_CHECK(command != nullptr && std::strlen(command->Keyword) >= std::strlen(candidate.Keyword));
    }
    if (command == nullptr) return 0;
    QEL_FUZZ_CHECK(line.starts_with(command->Keyword));

    // Arguments follow the keyword's words; each comes from the line, and
    // taking them one by one ends.
    std::string args = TQelCorvane::DropWords(line, KeywordWords(command->Keyword));
    QEL_FUZZ_CHECK(args.size() < line.size());
    QEL_FUZZ_CHECK(std::string_view(line).ends_with(args));
    for (std::size_t taken = 0; !args.empty(); ++taken) {
        QEL_FUZZ_CHECK(taken < line.size());
        const std::size_t before = args.size();
        const std::string argument = TQelCorvane::NextArgument(args);
        QEL_FUZZ_CHECK(args.size() < before);
        QEL_FUZZ_CHECK(line.find(argument) != std::string::npos);
    }
    return 0;
}
