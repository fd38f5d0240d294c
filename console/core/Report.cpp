/*
 * Classifies one received line by testing prefixes in a fixed order: the report opener, the
 * settings-reloaded and source lines, then the item table, the found-server line and the switch
 * table. Each test builds its expected prefix from constants or table rows and compares it exactly
 * with BeginsWith. The first match decides, so the order of the tests and of the table rows
 * matters. Fields are cut from the line with FieldCutter, which trims each piece.
 */
#include "console/core/Report.h"

#include "common/CorvaneProtocol.h"
#include "console/core/Text.h"

namespace qel::console {

namespace {

namespace p = qel::protocol;

// Builds a whole expected prefix, opener then name then an optional tail, so each test compares
// from the line's first byte.
std::string ReportOf(const char* name, std::string_view after = {})
{
    std::string text = p::kReportStart;
    text += name;
    text += after;
    return text;
}

// Null entries are skipped, so a row may fill one or both pieces.
std::string Joined(const std::array<const char*, 2>& pieces)
{
    std::string text;
    for (const char* piece : pieces)
        if (piece)
            text += piece;
    return text;
}

// An item's "Set to:" line: the address up to the first ":", the port up to
// the closing bracket and of that only the first word, as the servers' lines
// go on with their connection count.
ItemSetting SettingOf(const ItemRow& row, std::string_view line, std::size_t prefixLength)
{
    FieldCutter fields(Rest(line, prefixLength));
    std::string address = fields.Cut(":");
    std::string port = fields.Cut("]");
    // Only the first word of the port is kept; with no blank, find gives npos and the whole field
    // stays.
    port = port.substr(0, port.find(' '));
    return {row.id, std::move(address), std::move(port)};
}

ItemState StateOf(const ItemRow& row, std::string_view line)
{
    // Working is tried first and needs the first working piece set; a status line matching neither
    // gives Other.
    if (row.working[0] && BeginsWith(line, ReportOf(row.reportName, Joined(row.working))))
        return ItemState::Working;
    for (const char* disabled : row.disabled)
        if (disabled && BeginsWith(line, ReportOf(row.reportName, disabled)))
            return ItemState::Disabled;
    return ItemState::Other;
}

// Rows 3 to 11: an item's "Set to:" line, then its status lines.
std::optional<Report> ItemReport(std::string_view line)
{
    for (const ItemRow& row : kItems) {
        const std::string setTo = ReportOf(row.reportName, p::kSetTo);
        // Rows with setToFillsFields false skip this test, so their "Set to:" line can only match
        // a status prefix.
        if (row.setToFillsFields && BeginsWith(line, setTo))
            return SettingOf(row, line, setTo.size());
        for (const char* after : row.statusAfter)
            if (after && BeginsWith(line, ReportOf(row.reportName, after)))
                return ItemStatus{row.id, StateOf(row, line)};
    }
    return std::nullopt;
}

std::optional<Report> SwitchReport(std::string_view line)
{
    for (const SwitchRow& row : kSwitches) {
        if (!BeginsWith(line, row.reportPrefix))
            continue;
        // A row either names an on-prefix tested against the whole line or an on-mark that may
        // stand anywhere in it.
        const bool on = row.onPrefix ? BeginsWith(line, row.onPrefix)
                                     : line.find(row.onMark) != std::string_view::npos;
        return SwitchSetting{row.id, on};
    }
    return std::nullopt;
}

// "[Server[" index "] - " address ":" port "]", cut from the whole line.
FoundServer FoundServerOf(std::string_view line)
{
    FieldCutter fields(line);
    fields.Cut("Server[");
    // A non-numeric or overflowing index field gives -1 through IndexOf.
    const int index = IndexOf(fields.Cut("] -"));
    std::string address = fields.Cut(":");
    return {index, std::move(address), fields.Cut("]")};
}

}  // namespace

Report ParseReport(std::string_view line)
{
    if (!BeginsWith(line, p::kReportStart))
        return NotAReport{};
    if (BeginsWith(line, p::kSettingsReloaded))
        return SettingsReloaded{};
    if (BeginsWith(line, p::kSource)) {
        std::string code(line);
        // The first occurrence is at position 0, as the line begins with it; afterwards only the
        // first "]" is removed.
        code.erase(code.find(p::kSource), std::string_view(p::kSource).size());
        if (const std::size_t bracket = code.find(']'); bracket != std::string::npos)
            code.erase(bracket, 1);
        return AccessCode{Trim(code)};
    }
    // Item prefixes are tried before the found-server prefix and the switch rows after it; moving
    // a test changes which report wins where prefixes overlap.
    if (std::optional<Report> report = ItemReport(line))
        return *report;
    if (BeginsWith(line, p::kFoundServer))
        return FoundServerOf(line);
    if (std::optional<Report> report = SwitchReport(line))
        return *report;
    // Lines that begin with the opener but match no test are OtherReport, unlike NotAReport.
    return OtherReport{};
}

}  // namespace qel::console
