#pragma once
// The core's text rules on Qt's strings.

#include <QString>

#include <string_view>

#include "console/core/Text.h"

namespace qel::console {

QString Trim(const QString& text);

// The at most 255 characters of line that follow its first prefixLength
// characters, trimmed.
QString Rest(const QString& line, qsizetype prefixLength);

// FieldCutter on a QString.
class QFieldCutter {
public:
    explicit QFieldCutter(const QString& text) : fields_(text.toStdString()) {}

    QString Cut(std::string_view delimiter) { return QString::fromStdString(fields_.Cut(delimiter)); }

private:
    FieldCutter fields_;
};

}  // namespace qel::console
