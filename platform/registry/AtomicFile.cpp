#include "platform/registry/AtomicFile.h"

#include "platform/system/System.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::reg {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path)
{
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Closes the descriptor and removes the temporary file unless it was renamed.
class TempFile {
public:
    explicit TempFile(std::string pattern) : name_(std::move(pattern))
    {
        fd_ = ::mkstemp(name_.data());
        if (fd_ < 0) ThrowErrno("cannot create a temporary file", name_);
    }
    ~TempFile()
    {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(name_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int Fd() const { return fd_; }
    const std::string& Name() const { return name_; }
    void CloseOrThrow()
    {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) ThrowErrno("cannot write", name_);
    }
    void MarkRenamed() { renamed_ = true; }

private:
    std::string name_;
    int fd_ = -1;
    bool renamed_ = false;
};

std::filesystem::path DirectoryOf(const std::string& path)
{
    const std::filesystem::path target(path);
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// The temporary files of target are "." + its name + "." + the six letters
// or digits that mkstemp picks.
std::string TempPrefix(const std::filesystem::path& target) { return "." + target.filename().string() + "."; }

bool IsOurTempFile(const std::string& name, const std::string& prefix)
{
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// A save killed part way leaves its temporary file; the next save clears it.
void RemoveLeftovers(const std::filesystem::path& dir, const std::filesystem::path& target)
{
    const std::string prefix = TempPrefix(target);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (IsOurTempFile(name, prefix) && it->is_regular_file(ec)) ::unlink(it->path().c_str());
    }
}

void WriteAll(int fd, const std::string& contents, const std::string& name)
{
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("cannot write", name);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Settings in a directory that others can write to are theirs to plant or
// swap: neither read from nor written to.
void RefuseForeignDirectory(const std::string& path)
{
    const std::string dir = DirectoryOf(path).string();
    const std::string why = sys::ForeignWritersOf(dir);
    if (!why.empty())
        throw std::system_error(EPERM, std::generic_category(),
                                "refusing the settings directory " + dir + " of " + path + ": " + why +
                                    "; make it writable by the service's user only");
}

}  // namespace

std::optional<std::string> ReadFileIfExists(const std::string& path)
{
    RefuseForeignDirectory(path);
    int fd = -1;
    try {
        fd = sys::OpenOwnFile(path, O_RDONLY);
    } catch (const sys::ESymbolicLink&) {
        return std::nullopt;
    } catch (const sys::EForeignFile& e) {
        throw std::system_error(EINVAL, std::generic_category(), std::string("refusing to read ") + e.what());
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw std::system_error(e.code(), "cannot open " + path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        ThrowErrno("cannot read", path);
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        throw std::system_error(EFBIG, std::generic_category(),
                                "refusing to read " + path + ": larger than " + std::to_string(kMaxFileSize) + " bytes");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            errno = error;
            ThrowErrno("cannot read", path);
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // It may grow while it is read.
        if (text.size() > kMaxFileSize) {
            ::close(fd);
            errno = EFBIG;
            ThrowErrno("refusing to read more than " + std::to_string(kMaxFileSize) + " bytes of", path);
        }
    }
    ::close(fd);
    return text;
}

void ReplaceFileAtomically(const std::string& path, const std::string& contents, unsigned newMode)
{
    const std::filesystem::path target(path);
    const std::filesystem::path dir = DirectoryOf(path);
    RefuseForeignDirectory(path);
    RemoveLeftovers(dir, target);

    // A link in the file's place is replaced like an absent file: its
    // target's owner and mode are someone else's.
    struct stat existing {};
    bool exists = ::lstat(path.c_str(), &existing) == 0;
    if (exists && S_ISLNK(existing.st_mode)) exists = false;
    if (exists && !S_ISREG(existing.st_mode)) {
        errno = EINVAL;
        ThrowErrno("refusing to replace what is not a regular file:", path);
    }
    // The mode is always ours to say: a file made readable by all by hand
    // would go on showing the access code.
    const mode_t mode = static_cast<mode_t>(newMode);

    // A hidden name, so that a crash mid-write leaves nothing that looks like settings.
    TempFile temp((dir / (TempPrefix(target) + "XXXXXX")).string());
    WriteAll(temp.Fd(), contents, temp.Name());
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
        ::fchown(temp.Fd(), existing.st_uid, existing.st_gid) != 0)
        ThrowErrno("cannot keep the owner of " + path + " on", temp.Name());
    if (::fchmod(temp.Fd(), mode) != 0) ThrowErrno("cannot set the permissions of", temp.Name());
    if (::fsync(temp.Fd()) != 0) ThrowErrno("cannot sync", temp.Name());
    temp.CloseOrThrow();
    if (::rename(temp.Name().c_str(), path.c_str()) != 0) ThrowErrno("cannot replace", path);
    temp.MarkRenamed();

    // The rename itself is durable only once the directory entry is synced.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

TFileLock::TFileLock(const std::string& path, std::chrono::milliseconds timeout)
{
    const std::filesystem::path target(path);
    const std::string lock = (DirectoryOf(path) / (TempPrefix(target) + "lock")).string();
    RefuseForeignDirectory(path);
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) ThrowErrno("cannot open the lock file", lock);
    // The directory's owner decides what lies in it. Root installing into the
    // service user's directory gives the lock file to that user, as the
    // settings file beside it keeps its owner, so the service can open it.
    struct stat dir {};
    struct stat st {};
    const bool known = ::stat(DirectoryOf(path).c_str(), &dir) == 0 && ::fstat(fd_, &st) == 0;
    if (known && S_ISREG(st.st_mode) && ::geteuid() == 0 && st.st_uid == 0 && dir.st_uid != 0 &&
        ::fchown(fd_, dir.st_uid, dir.st_gid) == 0)
        st.st_uid = dir.st_uid;
    // A file of any other user in its place could be held by that user for
    // ever, even when that user owns the directory; only root takes the
    // directory owner's (the service user's) lock.
    const bool ours = st.st_uid == ::geteuid() || (::geteuid() == 0 && st.st_uid == dir.st_uid);
    if (!known || !S_ISREG(st.st_mode) || !ours) {
        ::close(fd_);
        throw std::system_error(EPERM, std::generic_category(),
                                "the lock file " + lock + " is not a regular file of this user" +
                                    (::geteuid() == 0 ? " or of its directory's owner" : ""));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            throw std::system_error(error, std::generic_category(),
                                    error == EWOULDBLOCK ? "another writer holds the lock on " + path
                                                         : "cannot lock " + lock);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TFileLock::~TFileLock() { ::close(fd_); }

}  // namespace qel::reg
