// The activity log and the daily input log beside the executable.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "service/Corvane.h"

namespace qel {

namespace {

std::tm LocalTime(TDateTime when)
{
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

// Local calendar date as one comparable number.
long LocalDay(TDateTime when)
{
    std::tm t = LocalTime(when);
    return (t.tm_year + 1900L) * 10000L + (t.tm_mon + 1L) * 100L + t.tm_mday;
}

std::FILE* OpenForAppend(const std::string& path, const char* what)
{
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr)
        throw std::runtime_error(std::string("cannot open ") + what + " " + path + ": " + std::strerror(errno));
    return file;
}

void WriteAll(std::FILE* file, std::string_view text, const std::string& path)
{
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

std::string TQelCorvane::LogDirectory() const { return options_.LogDir.empty() ? options_.HomeDir : options_.LogDir; }
std::string TQelCorvane::ActivityLogFileName() const { return LogDirectory() + "/Qel_Corvane.log"; }
std::string TQelCorvane::IniFileName() const { return options_.HomeDir + "/Qel_Corvane.ini"; }

std::string TQelCorvane::InputLogFileName(TDateTime day) const
{
    std::tm t = LocalTime(day);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &t);
    return LogDirectory() + "/Qel_Corvane_" + date + ".log";
}

void TQelCorvane::OpenInputLog()
{
    CloseInputLog();
    logdate = options_.Now();
    logfilename = InputLogFileName(logdate);
    LogFile = OpenForAppend(logfilename, "input log");
    // Relayed lines are not flushed one by one: a small buffer, as the log
    // receives every line of the feed.
    std::setvbuf(LogFile, logBuffer_, _IOFBF, sizeof logBuffer_);
    inputLogFailed_ = false;
    WriteAll(LogFile, codepage_.FromUtf8("---- [] ---- Qel_Corvane Input Log created at: " + TimeStamp() + "\r\n"),
             logfilename);
}

void TQelCorvane::CloseInputLog()
{
    if (LogFile == nullptr) return;
    std::fclose(LogFile);
    LogFile = nullptr;
}

void TQelCorvane::FlushInputLog()
{
    if (LogFile != nullptr && !inputLogFailed_ && std::fflush(LogFile) != 0) ReportInputLogFailure(std::strerror(errno));
}

void TQelCorvane::WriteInputLog(std::string_view text)
{
    if (!loginput || LogFile == nullptr || inputLogFailed_) return;
    if (std::fwrite(text.data(), 1, text.size(), LogFile) != text.size()) ReportInputLogFailure(std::strerror(errno));
}

// A failing input log (disk full, say) must not cut the feed: the line has
// been relayed already, so stop writing this log and say so once.
void TQelCorvane::ReportInputLogFailure(const std::string& what)
{
    inputLogFailed_ = true;
    std::string text = "Input log " + logfilename + " cannot be written (" + what + "); input logging stopped.";
    svc::LogEvent(text);
    try {
        WriteActivityLog("[" + TimeStamp() + "] " + text);
    } catch (const std::exception&) {
    }
}

void TQelCorvane::RollOverInputLog()
{
    if (LocalDay(options_.Now()) <= LocalDay(logdate)) return;
    CloseInputLog();
    try {
        OpenInputLog();
    } catch (const std::exception&) {
        // The log stays closed until the next day or "$ENABLE INPUTLOG".
        CloseInputLog();
    }
}

void TQelCorvane::OpenActivityLog()
{
    CloseActivityLog();
    activitylogname = ActivityLogFileName();
    ActivityLog = OpenForAppend(activitylogname, "activity log");
    WriteAll(ActivityLog, codepage_.FromUtf8("---- [] ---- Qel_Corvane started at: " + TimeStamp() + "\r\n"),
             activitylogname);
    if (std::fflush(ActivityLog) != 0)
        throw std::runtime_error("cannot write " + activitylogname + ": " + std::strerror(errno));
}

void TQelCorvane::CloseActivityLog()
{
    if (ActivityLog == nullptr) return;
    std::fclose(ActivityLog);
    ActivityLog = nullptr;
}

void TQelCorvane::WriteActivityLog(const std::string& line)
{
    if (!logactivity || ActivityLog == nullptr) return;
    // Lines carry text from peers: a control byte in it must not start a
    // forged line of its own.
    WriteAll(ActivityLog, codepage_.FromUtf8(ShowControlBytes(line) + "\r\n"), activitylogname);
    if (std::fflush(ActivityLog) != 0)
        throw std::runtime_error("cannot write " + activitylogname + ": " + std::strerror(errno));
}

}  // namespace qel
