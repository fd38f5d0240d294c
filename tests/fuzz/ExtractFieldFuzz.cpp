// ExtractField on any delimiter and any text. A walk over the fields takes
// the text apart from the front: each call removes exactly the field, the
// quotes around it and one delimiter, the text only ever shrinks, and an
// empty text gives empties.

#include <string>
#include <string_view>

#include "common/TolvUtils.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel::fuzz::FuzzInput in(data, size);
    const std::string delimiter = in.Bytes(in.Byte() % 5);
    const std::string original = in.Rest();

    std::string empty;
    std::string field = "stale";
    qel::ExtractField(delimiter, empty, field);
    QEL_FUZZ_CHECK(empty.empty() && field.empty());

    std::string text = original;
    std::string joined;  // the fields put back together, for a text without quotes
    bool delimiterLast = false;
    std::size_t calls = 0;
    while (!text.empty()) {
        QEL_FUZZ_CHECK(++calls <= original.size());
        const std::string before = text;
        field = "stale";
        qel::ExtractField(delimiter, text, field);

        QEL_FUZZ_CHECK(text.size() < before.size());
        QEL_FUZZ_CHECK(field.size() + text.size() <= before.size());
        QEL_FUZZ_CHECK(std::string_view(before).ends_with(text));
        // The field comes from the front, behind an opening quote if any.
        const bool quoted = before.front() == '"';
        const std::string_view body = std::string_view(before).substr(quoted ? 1 : 0);
        QEL_FUZZ_CHECK(body.starts_with(field));
        // Between the field and the rest: the (quoted) delimiter, or at the
        // end of the text a closing quote or nothing.
        const std::string separator = (quoted ? "\"" : "") + delimiter;
        const std::string_view between = body.substr(field.size(), body.size() - field.size() - text.size());
        const bool cut = !separator.empty() && between == separator;
        QEL_FUZZ_CHECK(cut || (text.empty() && (between.empty() || between == "\"")));
        // The first occurrence decides.
        if (cut) QEL_FUZZ_CHECK(std::string_view(field).find(separator) == std::string_view::npos);

        if (calls > 1) joined += delimiter;
        joined += field;
        delimiterLast = cut;
    }
    if (original.find('"') == std::string::npos) {
        if (delimiterLast) joined += delimiter;
        QEL_FUZZ_CHECK(joined == original);
    }

    field = "stale";
    qel::ExtractField(delimiter, text, field);
    QEL_FUZZ_CHECK(text.empty() && field.empty());
    return 0;
}
