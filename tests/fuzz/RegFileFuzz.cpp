// The .reg parser on any bytes: it either refuses the file with
// ERegistryException or reads it, and what it reads it writes back so that
// reading that again gives the same text. A value written into a parsed file
// (as a text, then as a number) reads back exactly.

#include <string>

#include "platform/registry/RegFile.h"
#include "platform/registry/Registry.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using qel::reg::TRegDocument;
using qel::reg::TRegValue;

constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane";

// Reading the document's own text again changes nothing.
void CheckRoundTrip(const TRegDocument& doc)
{
    const std::string text = doc.Text();
    QEL_FUZZ_CHECK(TRegDocument::Parse(text, "again.reg").Text() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel::fuzz::FuzzInput in(data, size);
    const std::string name = in.Bytes(in.Byte() % 16);
    const std::string value = in.Bytes(in.Byte() % 32);
    const std::uint32_t number = in.Number(4);
    const std::string file = in.Rest();

    TRegDocument doc("fuzz.reg");
    try {
        doc = TRegDocument::Parse(file, "fuzz.reg");
    } catch (const qel::reg::ERegistryException&) {
        return 0;
    }
    CheckRoundTrip(doc);

    if (doc.FindSection(kKey) == nullptr) doc.AddSection(kKey);
    CheckRoundTrip(doc);
    const bool lineBreak = (name + value).find_first_of("\r\n") != std::string::npos;
    try {
        doc.SetString(kKey, name, value);
        QEL_FUZZ_CHECK(!lineBreak);
    } catch (const qel::reg::ERegistryException&) {
        QEL_FUZZ_CHECK(lineBreak);
        return 0;
    }
    CheckRoundTrip(doc);
    TRegDocument reread = TRegDocument::Parse(doc.Text(), "reread.reg");
    const TRegValue* stored = TRegDocument::FindValue(*reread.FindSection(kKey), name);
    QEL_FUZZ_CHECK(stored != nullptr && stored->kind == TRegValue::Kind::String && stored->text == value);

    doc.SetDword(kKey, name, number);
    CheckRoundTrip(doc);
    reread = TRegDocument::Parse(doc.Text(), "reread.reg");
    stored = TRegDocument::FindValue(*reread.FindSection(kKey), name);
    QEL_FUZZ_CHECK(stored != nullptr && stored->kind == TRegValue::Kind::Dword && stored->dword == number);
    return 0;
}
