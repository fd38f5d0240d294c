#include "common/TolvUtils.h"

#include "common/VersionRecord.h"

namespace qel {

void ExtractField(std::string_view delimiter, std::string& text, std::string& field)
{
    field.clear();

    // A leading quote lets the field hold the delimiter: it then ends at the
    // first quote that is directly followed by the delimiter.
    std::string delim(delimiter);
    if (!text.empty() && text.front() == '"') {
        delim.insert(delim.begin(), '"');
        text.erase(0, 1);
    }

    // An empty delimiter never occurs, although find() would report it at 0.
    const std::size_t at = delim.empty() ? std::string::npos : text.find(delim);
    if (at != std::string::npos) {
        field.assign(text, 0, at);
        text.erase(0, at + delim.size());
        return;
    }

    // A quoted last field loses its closing quote.
    if (delim.size() >= 2 && delim.front() == '"' && !text.empty() && text.back() == '"')
        field.assign(text, 0, text.size() - 1);
    else
        field = std::move(text);
    text.clear();
}

std::string GetFileVersionString(const std::string& path)
{
    const std::optional<VersionRecord> record = ReadVersionRecord(path);
    if (!record)
        return {};
    return std::to_string(record->Major) + '.' + std::to_string(record->Minor) + '.' +
           std::to_string(record->Release) + '.' + std::to_string(record->Build);
}

}  // namespace qel
