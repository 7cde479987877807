/*
 * Keeps a sparse image of a 32-bit address space in pages and writes to a file only the span
 * [low_, high_) ever written. Pages are created on demand and filled with 0xFF, read returns 0xFF
 * wherever nothing was written, and writeAt places bytes at their offset from low_. dump replaces
 * the file whole through a temporary file and records its path and span. dumpWritten then patches
 * that file in place, falling back to dump whenever the file or the span has changed.
 */
#include "Flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace modsim {

// Bytes past the top of the 4 GiB space are dropped, so 32 bytes at 0xFFFFFFF0 keep 16. high_ is
// 64-bit because the span can end exactly at 2^32.
void Flash::write(uint32_t address, const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    uint64_t last = uint64_t(address) + count;
    if (last > (uint64_t(1) << 32)) count = size_t((uint64_t(1) << 32) - address);
    if (pages_.empty()) {
        low_ = address;
        high_ = uint64_t(address) + count;
    } else {
        if (address < low_) low_ = address;
        if (uint64_t(address) + count > high_) high_ = uint64_t(address) + count;
    }
    for (size_t i = 0; i < count;) {
        uint32_t a = uint32_t(address + i);
        uint32_t page = a / kPage * kPage;
        auto it = pages_.find(page);
        if (it == pages_.end()) {
            it = pages_.emplace(page, std::array<uint8_t, kPage>{}).first;
            it->second.fill(0xFF);
        }
        size_t off = a - page;
        size_t n = std::min(count - i, size_t(kPage) - off);
        std::memcpy(it->second.data() + off, bytes + i, n);
        i += n;
    }
}

std::vector<uint8_t> Flash::read(uint32_t address, size_t count) const {
    std::vector<uint8_t> out(count, 0xFF);
    for (size_t i = 0; i < count;) {
        uint64_t a64 = uint64_t(address) + i;
        if (a64 >= (uint64_t(1) << 32)) break;
        uint32_t a = uint32_t(a64);
        uint32_t page = a / kPage * kPage;
        size_t off = a - page;
        size_t n = std::min(count - i, size_t(kPage) - off);
        auto it = pages_.find(page);
        if (it != pages_.end()) std::memcpy(out.data() + i, it->second.data() + off, n);
        i += n;
    }
    return out;
}

// Reads in chunks of up to 64 KiB and loops over short writes. EINTR retries; an error or a
// zero-byte write returns false.
bool Flash::writeAt(int fd, uint64_t from, uint64_t to) const {
    for (uint64_t a = from; a < to;) {
        const size_t n = size_t(std::min<uint64_t>(to - a, 65536));
        const std::vector<uint8_t> chunk = read(uint32_t(a), n);
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::pwrite(fd, chunk.data() + done, n - done, off_t(a - low_ + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += size_t(w);
        }
        a += n;
    }
    return true;
}

bool Flash::dump(const std::string& path, std::string& error) {
    // Cleared first, so after a failed dump the next dumpWritten dumps in full. An empty image
    // writes an empty file. The rename happens only after writing and closing succeed, so path
    // never holds a partial dump.
    dumpedPath_.clear();
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = pages_.empty() || writeAt(fd, low_, high_);
    if (!ok) error = tmp + ": " + std::strerror(errno);
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = tmp + ": " + std::strerror(errno);
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = path + ": " + std::strerror(errno);
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    dumpedPath_ = path;
    dumpedLow_ = low_;
    dumpedHigh_ = pages_.empty() ? low_ : high_;
    return true;
}

bool Flash::dumpWritten(const std::string& path, uint32_t address, size_t count,
                        std::string& error) {
    // Patching needs the same low_, because file offsets are counted from it; a write below low_
    // therefore forces a full dump.
    if (dumpedPath_ != path || pages_.empty() || dumpedLow_ != low_ || dumpedHigh_ <= low_)
        return dump(path, error);
    // The file must still be the one the last dump left (nobody replaced or cut it).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return dump(path, error);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) != dumpedHigh_ - dumpedLow_) {
        ::close(fd);
        return dump(path, error);
    }
    // The bytes written, then whatever lies past the old end (gaps included, as 0xFF).
    bool ok = writeAt(fd, std::max<uint64_t>(address, low_),
                      std::min<uint64_t>(uint64_t(address) + count, high_)) &&
              writeAt(fd, dumpedHigh_, high_);
    if (!ok) error = path + ": " + std::strerror(errno);
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = path + ": " + std::strerror(errno);
    }
    if (!ok) {
        dumpedPath_.clear();
        return false;
    }
    // After a dump of [0x1000, 0x3000), writing 0x20 bytes at 0x2FF0 rewrites [0x2FF0, 0x3010),
    // then [0x3000, 0x3010), and the file grows to 0x2010 bytes.
    dumpedHigh_ = high_;
    return true;
}

}  // namespace modsim
