/*
 * Wraps the core's std::string_view text rules so Qt code can call them on QString.
 */
#include "console/ReportText.h"

namespace qel::console {

QString Trim(const QString& text)
{
    return QString::fromStdString(Trim(std::string_view(text.toStdString())));
}

QString Rest(const QString& line, qsizetype prefixLength)
{
    return Trim(line.mid(prefixLength, 255));
}

}  // namespace qel::console
