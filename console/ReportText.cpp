#include "console/ReportText.h"

#include "common/TolvUtils.h"

namespace qel::console {

namespace {

bool IsBlankOrControl(QChar c)
{
    return c.unicode() <= u' ';
}

}  // namespace

QString Trim(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlankOrControl(text[begin]))
        ++begin;
    while (end > begin && IsBlankOrControl(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

QString Rest(const QString& line, qsizetype prefixLength)
{
    return Trim(line.mid(prefixLength, 255));
}

QString FieldCutter::Cut(std::string_view delimiter)
{
    std::string field;
    qel::ExtractField(delimiter, text_, field);
    return Trim(QString::fromStdString(field));
}

}  // namespace qel::console
