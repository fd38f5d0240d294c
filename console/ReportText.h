#pragma once
// Text rules of the console: trimming as the window's language trims, and
// cutting the fields of a report line apart.

#include <QString>

#include <string>
#include <string_view>

namespace qel::console {

// Removes blanks and control characters (everything up to U+0020) from both
// ends; other white space, such as a no-break space, stays.
QString Trim(const QString& text);

// The at most 255 characters of line that follow its first prefixLength
// characters, trimmed.
QString Rest(const QString& line, qsizetype prefixLength);

// Walks the fields of a text from left to right with ExtractField.
class FieldCutter {
public:
    explicit FieldCutter(const QString& text) : text_(text.toStdString()) {}

    // The text up to the delimiter's first occurrence, trimmed; the rest of
    // the text keeps what follows that occurrence.
    QString Cut(std::string_view delimiter);

private:
    std::string text_;
};

}  // namespace qel::console
