#include "firmware/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool sFail(RegularFileError* error, int number, const std::string& reason) {
    if (error) {
        error->number = number;
        error->reason = reason;
    }
    return false;
}

bool sSystemFail(RegularFileError* error, int number) {
    return sFail(error, number, strerror(number));
}

// Opens `path` for reading without blocking and checks that it is a regular file. Returns the
// descriptor (blocking again, for ordinary reads) and the file's size, or -1.
int sOpenRegular(const std::string& path, size_t* size, RegularFileError* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        sSystemFail(error, errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        sSystemFail(error, errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        sFail(error, 0, "not a regular file");
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        sSystemFail(error, errno);
        close(fd);
        return -1;
    }
    *size = size_t(st.st_size);
    return fd;
}

// Reads up to `count` bytes; fewer only at the end of the file.
bool sReadUpTo(int fd, size_t count, std::vector<uint8_t>* bytes, RegularFileError* error) {
    bytes->resize(count);
    size_t got = 0;
    while (got < count) {
        const ssize_t n = read(fd, bytes->data() + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sSystemFail(error, errno);
        if (n == 0) break;
        got += size_t(n);
    }
    bytes->resize(got);
    return true;
}

}  // namespace

bool ReadRegularFile(const std::string& path, size_t limit, std::vector<uint8_t>* bytes,
                     RegularFileError* error) {
    bytes->clear();
    size_t size = 0;
    const int fd = sOpenRegular(path, &size, error);
    if (fd < 0) return false;
    bool ok = true;
    if (size > limit) {
        ok = sFail(error, 0, "larger than " + std::to_string(limit) + " bytes");
    } else {
        // One byte more than the size seen, so that a file that grew meanwhile is noticed.
        ok = sReadUpTo(fd, size + 1, bytes, error);
        if (ok && bytes->size() != size) {
            ok = sFail(error, 0, "changed while it was read");
            bytes->clear();
        }
    }
    close(fd);
    return ok;
}

bool ReadRegularFileHead(const std::string& path, size_t count, std::vector<uint8_t>* bytes,
                         RegularFileError* error) {
    bytes->clear();
    size_t size = 0;
    const int fd = sOpenRegular(path, &size, error);
    if (fd < 0) return false;
    const bool ok = sReadUpTo(fd, count, bytes, error);
    close(fd);
    return ok;
}
