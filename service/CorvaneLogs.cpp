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

// The size a log has now; 0 when it cannot be told (it is then counted from here).
std::uintmax_t SizeOf(const std::string& path)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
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
    inputLogFull_ = false;
    inputLogBytes_ = SizeOf(logfilename);
    const std::string header =
        codepage_.FromUtf8(ShapeLogLine(TLogKind::TimeAtEnd, "---- [] ---- Qel_Corvane Input Log created at: ",
                                        TimeStamp()) +
                           "\r\n");
    inputLogBytes_ += header.size();
    WriteAll(LogFile, header, logfilename);
}

// Its last buffered lines are written by the close: a close that fails has
// lost them, which the error policy says.
void TQelCorvane::CloseInputLog()
{
    if (LogFile == nullptr) return;
    const bool closed = std::fclose(LogFile) == 0;
    LogFile = nullptr;
    BackgroundStep(kCloseInputLog, closed ? std::string() : logfilename + ": " + std::strerror(errno));
}

void TQelCorvane::FlushInputLog()
{
    if (LogFile != nullptr && !inputLogFailed_ && std::fflush(LogFile) != 0) ReportInputLogFailure(std::strerror(errno));
}

void TQelCorvane::WriteInputLog(std::string_view text)
{
    if (!loginput || LogFile == nullptr || inputLogFailed_) return;
    // The day's limit: a flood on the input server cannot fill the disk. A
    // full log stays full until the next day or a higher limit, so that its
    // lines never come and go with the size of the next line.
    if (inputLogFull_) {
        if (inputloglimit <= inputLogFullAt_) return;
        InputLogFull(false);
    }
    const std::uintmax_t limit = static_cast<std::uintmax_t>(inputloglimit) * 1024 * 1024;
    const std::uintmax_t room = inputLogBytes_ < limit ? limit - inputLogBytes_ : 0;
    std::string_view part = text;
    if (text.size() > room) {
        // The whole lines that still fit.
        const std::size_t end = room == 0 ? std::string_view::npos : text.rfind('\n', room - 1);
        part = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
    }
    inputLogBytes_ += part.size();
    if (!part.empty() && std::fwrite(part.data(), 1, part.size(), LogFile) != part.size())
        ReportInputLogFailure(std::strerror(errno));
    if (part.size() < text.size()) InputLogFull(true);
}

// Said once when the limit is reached, and once when a higher limit lets
// the same day's log go on; a new day starts a new file below the limit.
void TQelCorvane::InputLogFull(bool full) noexcept
{
    inputLogFull_ = full;
    inputLogFullAt_ = inputloglimit;
    try {
        Log(TLogKind::Stamped,
            full ? "Input log " + logfilename + " has reached its daily limit of " + std::to_string(inputloglimit) +
                       " MB (the setting \"Input Log Limit\"): feed lines are not written to it until the next day."
                 : "Input log " + logfilename + " is written again, below its new limit of " +
                       std::to_string(inputloglimit) + " MB.",
            TLogTo::Both);
    } catch (const std::exception&) {
        // Out of memory for the text: the flag above is all that can be done.
    }
}

// A failing input log (disk full, say) must not cut the feed: the line has
// been relayed already, so stop writing this log and say so once.
void TQelCorvane::ReportInputLogFailure(const std::string& what)
{
    inputLogFailed_ = true;
    Log(TLogKind::Stamped, "Input log " + logfilename + " cannot be written (" + what + "); input logging stopped.",
        TLogTo::Both);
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
    WriteAll(ActivityLog,
             codepage_.FromUtf8(ShapeLogLine(TLogKind::TimeAtEnd, "---- [] ---- Qel_Corvane started at: ", TimeStamp()) +
                                "\r\n"),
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
    const bool closed = std::fclose(ActivityLog) == 0;
    ActivityLog = nullptr;
    BackgroundStep(kCloseActivityLog, closed ? std::string() : activitylogname + ": " + std::strerror(errno));
}

void TQelCorvane::Log(TLogKind kind, std::string_view text, TLogTo to) noexcept
{
    try {
        // The system log stamps its own lines.
        if (to != TLogTo::Activity) svc::LogEvent(ShapeLogLine(kind == TLogKind::Stamped ? TLogKind::Bare : kind, text,
                                                               kind == TLogKind::Stamped ? "" : TimeStamp()));
        if (to != TLogTo::System && logactivity && ActivityLog != nullptr && !activityLogFailed_)
            WriteActivityLine(ShapeLogLine(kind, text, TimeStamp()));
    } catch (const std::exception&) {
        // Out of memory for the line: there is nothing to write it with.
    }
}

void TQelCorvane::LogRated(const net::TWSocketBase& source, const char* about, TLogKind kind,
                           std::string_view text) noexcept
{
    LogRated(&source, source.Name, about, kind, text);
}

void TQelCorvane::LogRated(const void* key, const std::string& name, const char* about, TLogKind kind,
                           std::string_view text, TLogTo to) noexcept
{
    try {
        if (logRate_.Admit(key, about, name, options_.Now())) Log(kind, text, to);
    } catch (const std::exception&) {
        // Out of memory for the count: the line is not written.
    }
}

// Never throws: a log that cannot be written must not end what is being
// logged. The first failure goes to the system log; the log is then left
// alone until it is opened again.
void TQelCorvane::WriteActivityLine(const std::string& line) noexcept
{
    try {
        const std::string text = codepage_.FromUtf8(line + "\r\n");
        if (std::fwrite(text.data(), 1, text.size(), ActivityLog) == text.size() && std::fflush(ActivityLog) == 0)
            return;
        ReportActivityLogFailure(std::strerror(errno));
    } catch (const std::exception& e) {
        ReportActivityLogFailure(e.what());
    }
}

void TQelCorvane::BackgroundStep(const std::string& step, const std::string& failure) noexcept
{
    try {
        const auto failing = failingSteps_.find(step);
        if (failing == failingSteps_.end() && failure.empty()) return;
        if (failing != failingSteps_.end() && failing->second.Reason == failure) {
            ++failing->second.Repeats;
            return;
        }
        std::string text = failure.empty() ? step + " works again." : step + " failed: " + failure;
        if (failure.empty()) {
            if (failing->second.Repeats > 0)
                text += " The failure came " + std::to_string(failing->second.Repeats) + " more times.";
            failingSteps_.erase(failing);
        } else {
            failingSteps_[step].Reason = failure;
        }
        Log(TLogKind::Stamped, text, TLogTo::Both);
    } catch (const std::exception&) {
        // Out of memory for the text: the next call tries again.
    }
}

// An error that escaped a handler with no handler of its own to go to.
// Where it came from stands for the step: written once, then counted, and
// said to work again at the first tick that none came.
void TQelCorvane::ApplicationError(const std::string& where, const std::exception& e) noexcept
{
    try {
        applicationErrors_[where] = true;
        BackgroundStep(where, e.what());
    } catch (const std::exception&) {
        // Out of memory for the name: the error is not written.
    }
}

void TQelCorvane::ApplicationErrorsQuiet() noexcept
{
    for (auto it = applicationErrors_.begin(); it != applicationErrors_.end();) {
        if (it->second) {
            it->second = false;
            ++it;
            continue;
        }
        BackgroundStep(it->first, "");
        it = applicationErrors_.erase(it);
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
        Log(TLogKind::Bare,
            "Activity log " + activitylogname + " cannot be written (" + what + "); activity logging stopped.",
            TLogTo::System);
    } catch (const std::exception&) {
        // Out of memory for the text: the flag above is all that can be done.
    }
}

}  // namespace qel
