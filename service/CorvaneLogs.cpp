// The activity log and the daily input log beside the executable.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/system/System.h"
#include "service/Corvane.h"

namespace qel {

namespace {

// Local calendar date as one comparable number.
long LocalDay(TDateTime when)
{
    std::tm t = sys::LocalTime(when);
    return (t.tm_year + 1900L) * 10000L + (t.tm_mon + 1L) * 100L + t.tm_mday;
}

// name in dir, joined with the system's own separator.
std::string FileIn(const std::string& dir, const std::string& name) { return (std::filesystem::path(dir) / name).string(); }

// Appends, creating the file 0640. Only a regular file of the service's own
// is taken: the directory may be writable by others, who could plant a link,
// a pipe (whose open or write would stall or kill the service) or a file of
// theirs. Such a log is refused and the service goes on without it.
std::FILE* OpenForAppend(const std::string& path, const char* what)
{
    try {
        return sys::OpenForAppendNoFollow(path, 0640);
    } catch (const sys::EForeignFile& e) {
        throw ELogRefused(std::string("refusing to open ") + what + " " + e.what() + "; the " + what +
                          " stays closed");
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("cannot open ") + what + " " + path + ": " + e.code().message());
    }
}

void WriteAll(std::FILE* file, std::string_view text, const std::string& path)
{
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

std::string TQelCorvane::LogDirectory() const { return options_.LogDir.empty() ? options_.HomeDir : options_.LogDir; }
std::string TQelCorvane::ActivityLogFileName() const { return FileIn(LogDirectory(), "Qel_Corvane.log"); }
std::string TQelCorvane::IniFileName() const { return FileIn(options_.HomeDir, "Qel_Corvane.ini"); }

std::string TQelCorvane::InputLogFileName(TDateTime day) const
{
    std::tm t = sys::LocalTime(day);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &t);
    return FileIn(LogDirectory(), "Qel_Corvane_" + std::string(date) + ".log");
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
    WriteActivityEvent(text);
}

void TQelCorvane::RollOverInputLog()
{
    if (LocalDay(options_.Now()) <= LocalDay(logdate)) return;
    CloseInputLog();
    // The log stays closed until the next day or "$ENABLE INPUTLOG".
    if (!RunBackgroundStep(kOpenInputLog, [this] { OpenInputLog(); })) CloseInputLog();
}

void TQelCorvane::OpenActivityLog()
{
    CloseActivityLog();
    activitylogname = ActivityLogFileName();
    ActivityLog = OpenForAppend(activitylogname, "activity log");
    activityLogFailed_ = false;
    WriteAll(ActivityLog, codepage_.FromUtf8("---- [] ---- Qel_Corvane started at: " + TimeStamp() + "\r\n"),
             activitylogname);
    if (std::fflush(ActivityLog) != 0)
        throw std::runtime_error("cannot write " + activitylogname + ": " + std::strerror(errno));
}

// logrotate has renamed the activity log: later lines go to a file under its
// name again. The input logs are daily files that nothing renames.
// A reopen that fails goes the way of every failing background step, and
// the next SIGHUP tries again.
void TQelCorvane::ServiceReopenLogs()
{
    if (ActivityLog == nullptr && !failingSteps_.contains(kOpenActivityLog)) return;
    CloseActivityLog();
    RunBackgroundStep(kOpenActivityLog, [this] {
        ActivityLog = OpenForAppend(activitylogname, "activity log");
        activityLogFailed_ = false;
    });
}

// The service never ran, so the activity log is not open yet: the refusal is
// its only line after the opening one.
void TQelCorvane::ServiceRefused(const std::string& why)
{
    if (!logactivity) return;
    if (ActivityLog == nullptr && !RunBackgroundStep(kOpenActivityLog, [this] { OpenActivityLog(); })) return;
    WriteActivityEvent(why);
}

void TQelCorvane::CloseActivityLog()
{
    if (ActivityLog == nullptr) return;
    std::fclose(ActivityLog);
    ActivityLog = nullptr;
}

// Never throws: a log that cannot be written must not end what is being
// logged. The first failure goes to the system log; the log is then left
// alone until it is opened again.
void TQelCorvane::WriteActivityLog(const std::string& line) noexcept
{
    if (!logactivity || ActivityLog == nullptr || activityLogFailed_) return;
    try {
        // Lines carry text from peers: a control byte in it must not start a
        // forged line of its own.
        const std::string text = codepage_.FromUtf8(ShowControlBytes(line) + "\r\n");
        if (std::fwrite(text.data(), 1, text.size(), ActivityLog) == text.size() && std::fflush(ActivityLog) == 0)
            return;
        ReportActivityLogFailure(std::strerror(errno));
    } catch (const std::exception& e) {
        ReportActivityLogFailure(e.what());
    }
}

void TQelCorvane::WriteActivityEvent(const std::string& text) noexcept
{
    try {
        WriteActivityLog(Stamped(text));
    } catch (const std::exception& e) {
        ReportActivityLogFailure(e.what());
    }
}

void TQelCorvane::BackgroundStep(const std::string& step, const std::string& failure) noexcept
{
    try {
        const auto failing = failingSteps_.find(step);
        if (failing == failingSteps_.end() ? failure.empty() : failing->second == failure) return;
        const std::string text = failure.empty() ? step + " works again." : step + " failed: " + failure;
        if (failure.empty())
            failingSteps_.erase(failing);
        else
            failingSteps_[step] = failure;
        svc::LogEvent(ShowControlBytes(text));
        WriteActivityEvent(text);
    } catch (const std::exception&) {
        // Out of memory for the text: the next call tries again.
    }
}

bool TQelCorvane::RunBackgroundStep(const char* step, const std::function<void()>& action) noexcept
{
    try {
        action();
    } catch (const std::exception& e) {
        BackgroundStep(step, e.what());
        return false;
    }
    BackgroundStep(step, "");
    return true;
}

void TQelCorvane::ReportActivityLogFailure(const std::string& what) noexcept
{
    activityLogFailed_ = true;
    try {
        svc::LogEvent("Activity log " + activitylogname + " cannot be written (" + what + "); activity logging stopped.");
    } catch (const std::exception&) {
        // Out of memory for the text: the flag above is all that can be done.
    }
}

}  // namespace qel
