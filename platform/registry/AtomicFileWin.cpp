/*
 * Implements the whole-file read, the atomic replacement and the writer lock with Win32 handles.
 * ReplaceFileAtomically first sweeps away stale temporaries named with TempPrefix, then writes a
 * TempFile, flushes and closes it and moves it over the target. The TempFile destructor deletes
 * the temporary whenever anything throws before the move. TFileLock uses the same ".name." prefix
 * but ends in "lock", which RemoveLeftovers never matches because it only deletes names whose tail
 * is all digits. Errors become std::system_error carrying the Win32 code, or a generic errno value
 * for refusals.
 */
#include "platform/registry/AtomicFile.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

namespace qel::reg {

namespace {

// The code is taken as a default argument, so it is read before the message strings are built;
// callers that made other calls since the failure pass the code they saved.
[[noreturn]] void ThrowLastError(const std::string& what, const std::string& path, DWORD error = GetLastError())
{
    throw std::system_error(static_cast<int>(error), std::system_category(), what + " " + path);
}

std::wstring Wide(const std::string& path) { return std::filesystem::path(path).wstring(); }

// A bare name such as "app.reg" has no parent path, so its directory is the current one;
// temporaries and the lock file then still sit beside the target.
std::filesystem::path DirectoryOf(const std::string& path)
{
    const std::filesystem::path target(path);
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// ".name." followed by digits: a temporary file of ours for name.
std::string TempPrefix(const std::filesystem::path& target) { return "." + target.filename().string() + "."; }

// Deletes each regular file in dir named prefix plus one or more digits, e.g. ".app.reg.48213" for
// target "app.reg"; ".app.reg.lock" and ".app.reg." alone are kept. A listing error ends the sweep
// quietly, and failed deletions are ignored.
void RemoveLeftovers(const std::filesystem::path& dir, const std::filesystem::path& target)
{
    const std::string prefix = TempPrefix(target);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > prefix.size() && name.starts_with(prefix) &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos && it->is_regular_file(ec))
            DeleteFileW(it->path().wstring().c_str());
    }
}

// Closes the handle and removes the temporary file unless it was renamed.
class TempFile {
public:
    // CREATE_NEW never reuses or truncates an existing name; only a name collision
    // (ERROR_FILE_EXISTS) leads to another random suffix, for at most 16 tries, and any other
    // failure throws at once with the last name tried.
    explicit TempFile(const std::filesystem::path& dir, const std::filesystem::path& base)
    {
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            name_ = (dir / (TempPrefix(base) + std::to_string(random()))).string();
            handle_ = CreateFileW(Wide(name_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_HIDDEN, nullptr);
            if (handle_ != INVALID_HANDLE_VALUE)
                return;
            if (GetLastError() != ERROR_FILE_EXISTS)
                break;
        }
        ThrowLastError("cannot create a temporary file", name_);
    }
    // Runs on every throw between creation and the move, so a failed replacement leaves no
    // temporary behind.
    ~TempFile()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        if (!renamed_)
            DeleteFileW(Wide(name_).c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    HANDLE Handle() const { return handle_; }
    const std::string& Name() const { return name_; }
    // The member is cleared before closing so the destructor never closes the handle a second
    // time, even when CloseHandle fails; the failure is reported as a write error of the
    // temporary.
    void CloseOrThrow()
    {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        if (!CloseHandle(handle))
            ThrowLastError("cannot write", name_);
    }
    // Called once the move succeeded: the temporary name is gone by then and must not be deleted.
    void MarkRenamed() { renamed_ = true; }

private:
    std::string name_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool renamed_ = false;
};

}  // namespace

std::optional<std::string> ReadFileIfExists(const std::string& path)
{
    // The link itself is opened, never its target.
    const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // A missing file or missing directory both mean absent; any other open failure, such as access
    // denied, throws.
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::nullopt;
        ThrowLastError("cannot open", path, error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        ThrowLastError("cannot read", path, error);
    }
    // FILE_FLAG_OPEN_REPARSE_POINT opened the link itself, so a reparse point is reported as
    // absent without reading from it.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        CloseHandle(file);
        return std::nullopt;
    }
    // The size comes in two 32-bit halves: high 1 and low 0 give 4294967296 bytes.
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Pipes and character devices report other file types; an oversized file is refused with EFBIG
    // before any read, other refusals with EINVAL.
    if (GetFileType(file) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || size > kMaxFileSize) {
        CloseHandle(file);
        throw std::system_error(size > kMaxFileSize ? EFBIG : EINVAL, std::generic_category(),
                                "refusing to read " + path +
                                    (size > kMaxFileSize ? ": larger than " + std::to_string(kMaxFileSize) + " bytes"
                                                         : ": not a regular file"));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            const DWORD error = GetLastError();
            CloseHandle(file);
            ThrowLastError("cannot read", path, error);
        }
        if (n == 0)
            break;
        text.append(buffer, n);
        // The limit is checked again on the bytes actually read, so a file that grew after the
        // size check is still refused.
        if (text.size() > kMaxFileSize) {
            CloseHandle(file);
            throw std::system_error(EFBIG, std::generic_category(),
                                    "refusing to read more than " + std::to_string(kMaxFileSize) + " bytes of " + path);
        }
    }
    CloseHandle(file);
    return text;
}

// Windows has no file modes of the POSIX kind: newMode does not apply.
void ReplaceFileAtomically(const std::string& path, const std::string& contents, unsigned /*newMode*/)
{
    const std::filesystem::path target(path);
    const std::filesystem::path dir = DirectoryOf(path);
    // Stale temporaries are swept before this call creates its own, which the sweep would
    // otherwise delete.
    RemoveLeftovers(dir, target);

    TempFile temp(dir, target);
    std::size_t done = 0;
    while (done < contents.size()) {
        // WriteFile takes a DWORD count, so the data goes in pieces of at most 1 GiB, and after a
        // short write the loop resumes where it stopped.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(temp.Handle(), contents.data() + done, chunk, &n, nullptr))
            ThrowLastError("cannot write", temp.Name());
        done += n;
    }
    // The data reaches the disk before the name points to it, so a crash after the move cannot
    // expose a file whose contents were never written.
    if (!FlushFileBuffers(temp.Handle()))
        ThrowLastError("cannot sync", temp.Name());
    // The temporary was opened without any sharing, so its handle is closed first; left open, it
    // would conflict with the move.
    temp.CloseOrThrow();
    // MOVEFILE_REPLACE_EXISTING overwrites the target in one step and MOVEFILE_WRITE_THROUGH
    // returns only once the move is on disk; on failure the target keeps its old contents and the
    // destructor deletes the temporary.
    if (!MoveFileExW(Wide(temp.Name()).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ThrowLastError("cannot replace", path);
    temp.MarkRenamed();
}

// The lock is the file ".name.lock" beside the file, opened without sharing
// (never through a link), so a second writer's open fails until the first
// closes it; the system removes it when it is closed.
TFileLock::TFileLock(const std::string& path, std::chrono::milliseconds timeout)
{
    // For "C:\cfg\app.reg" the lock is "C:\cfg\.app.reg.lock".
    const std::wstring lock = (DirectoryOf(path) / (TempPrefix(std::filesystem::path(path)) + "lock")).wstring();
    // A zero timeout puts the deadline at the current time, so the first sharing violation already
    // throws.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const HANDLE handle = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr);
        // Saved at once, before CloseHandle or the clock calls can change the last error.
        const DWORD error = GetLastError();
        if (handle != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION info{};
            // A handle on a link, or one whose attributes cannot be read, is closed and refused.
            if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                CloseHandle(handle);
                throw std::system_error(EPERM, std::generic_category(), "the lock file of " + path + " is a link");
            }
            // The handle goes into a CRT descriptor so the portable fd_ member owns it; closing
            // the descriptor closes the handle.
            fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR);
            return;
        }
        // Only a sharing violation, meaning another handle is open, is retried, every 5 ms until
        // the deadline; any other failure throws at once.
        if (error != ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() >= deadline)
            throw std::system_error(static_cast<int>(error), std::system_category(),
                                    error == ERROR_SHARING_VIOLATION ? "another writer holds the lock on " + path
                                                                     : "cannot lock " + path);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Closing the last handle deletes the lock file (FILE_FLAG_DELETE_ON_CLOSE) and lets the next
// writer's open succeed.
TFileLock::~TFileLock() { _close(fd_); }

}  // namespace qel::reg
