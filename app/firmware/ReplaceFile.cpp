#include "firmware/ReplaceFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr char kSuffix[] = ".tmp";
constexpr int kNameTries = 16;

// 64 random bits as 16 hex digits.
std::string sRandomHex() {
    unsigned char bytes[8] = {};
    if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        // No entropy source: the process id and the clock still make clashes rare, and O_EXCL
        // turns a clash into another try instead of a shared file.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const unsigned long long mix =
            (unsigned long long)now.tv_nsec ^ ((unsigned long long)now.tv_sec << 30);
        memcpy(bytes, &mix, sizeof bytes);
    }
    char text[17];
    for (size_t i = 0; i < sizeof bytes; ++i) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

// The process id in a temporary name "<...>.<pid>.<16 hex>.tmp", or 0 when the name is not one.
pid_t sTemporaryOwner(const char* name) {
    const size_t length = strlen(name);
    const size_t suffix = sizeof kSuffix - 1;
    if (name[0] != '.' || length < suffix + 20 || strcmp(name + length - suffix, kSuffix) != 0)
        return 0;
    const char* hex = name + length - suffix - 16;
    if (hex[-1] != '.') return 0;
    for (size_t i = 0; i < 16; ++i) {
        if (!isxdigit(static_cast<unsigned char>(hex[i]))) return 0;
    }
    const char* end = hex - 1;  // the "." before the hex digits
    const char* begin = end;
    while (begin > name && isdigit(static_cast<unsigned char>(begin[-1]))) --begin;
    if (begin == end || begin == name || begin[-1] != '.') return 0;
    const long pid = strtol(begin, nullptr, 10);
    return pid > 0 ? pid_t(pid) : 0;
}

bool sProcessIsGone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

int sSyncDirectory(const std::string& directory) {
    const int fd =
        open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int result = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    // Some file systems cannot sync a directory; that is no reason to fail the write.
    return result == EINVAL || result == EROFS ? 0 : result;
}

}  // namespace

ReplaceFile::ReplaceFile(const std::string& target) : target_(target) {
    const size_t slash = target.rfind('/');
    directory_ = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    RemoveStaleTemporaries(directory_.empty() ? "." : directory_);
    for (int attempt = 0; attempt < kNameTries && fd_ < 0; ++attempt) {
        temporary_ =
            directory_ + "." + name + "." + std::to_string(getpid()) + "." + sRandomHex() + kSuffix;
        fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        error_ = fd_ < 0 ? errno : 0;
        if (fd_ < 0 && error_ != EEXIST) break;
    }
    if (fd_ < 0) {
        temporary_.clear();
        return;
    }
    // Held until the file is closed: a running writer's file is never taken for a leftover.
    flock(fd_, LOCK_EX | LOCK_NB);
}

ReplaceFile::~ReplaceFile() {
    if (!committed_ && !temporary_.empty()) unlink(temporary_.c_str());
    if (fd_ >= 0) close(fd_);
}

aErr ReplaceFile::Write(const void* bytes, size_t length) {
    if (fd_ < 0) return aErrWrite;
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t n = write(fd_, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            return aErrWrite;
        }
        p += n;
        length -= size_t(n);
    }
    return aErrNone;
}

aErr ReplaceFile::Commit() {
    if (fd_ < 0) return aErrWrite;
    if (fsync(fd_) != 0) {
        error_ = errno;
        return aErrWrite;
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        error_ = errno;
        return aErrWrite;
    }
    committed_ = true;
    // The lock goes with the descriptor, after the file has its final name.
    const int closed = close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    const int synced = sSyncDirectory(directory_);
    // The target is the new file now whatever follows; a failed close or directory sync (the
    // data itself was synced before the rename) is kept in error() but is not a failed replace.
    error_ = closed ? closed : synced;
    return aErrNone;
}

size_t ReplaceFile::RemoveStaleTemporaries(const std::string& directory) {
    DIR* dir = opendir(directory.c_str());
    if (!dir) return 0;
    size_t removed = 0;
    const int dirFd = dirfd(dir);
    while (const struct dirent* entry = readdir(dir)) {
        const pid_t owner = sTemporaryOwner(entry->d_name);
        if (owner == 0 || owner == getpid() || !sProcessIsGone(owner)) continue;
        // A process of that number may run in another namespace: its lock still shows it.
        const int fd = openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            unlinkat(dirFd, entry->d_name, 0) == 0)
            ++removed;
        close(fd);
    }
    closedir(dir);
    return removed;
}
