// Serial_SDPLoader: the POSIX terminal side of the i.MX RT ROM loader's UART.
#include "recovery/Serial_SDPLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "output/Log.h"

namespace {

// A read that keeps finding bytes stops here: the boot loader's answers are 8 bytes.
constexpr ssize_t kReadLimit = 4096;

int64_t sNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits up to `ms` for `events` on `fd`: 1 ready, 0 timed out, -1 the line failed or hung up.
int sWait(int fd, short events, int ms) {
    const int64_t deadline = sNowMs() + (ms < 0 ? 0 : ms);
    for (;;) {
        pollfd p{fd, events, 0};
        const int64_t left = deadline - sNowMs();
        const int n = poll(&p, 1, left > 0 ? int(left) : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (p.revents & events) return 1;
        return -1;  // POLLERR, POLLHUP or POLLNVAL without the event asked for
    }
}

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const std::string& path, int settleMs) : settleMs(settleMs) {
    line.path = path;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    closeLine();
}

void Serial_SDPLoader::closeLine() {
    if (line.fd < 0) return;
    tcflush(line.fd, TCIOFLUSH);
    ioctl(line.fd, TIOCNXCL);
    close(line.fd);
    line.fd = -1;
}

bool Serial_SDPLoader::init() {
    problem_.clear();
    if (line.fd >= 0) return true;
    const char* path = line.path.c_str();
    char text[600];
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT)
            snprintf(text, sizeof text, "Serial port %s does not exist", path);
        else if (e == EACCES || e == EPERM)
            snprintf(text, sizeof text, "No permission to open serial port %s", path);
        else if (e == EBUSY)
            snprintf(text, sizeof text, "Serial port %s is in use by another program", path);
        else
            snprintf(text, sizeof text, "Could not open serial port %s: %s", path, strerror(e));
        problem_ = text;
        return false;
    }
    if (!isatty(fd)) {
        close(fd);
        snprintf(text, sizeof text, "%s is not a serial port (not a terminal)", path);
        problem_ = text;
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        snprintf(text, sizeof text, "Serial port %s is in use by another program", path);
        problem_ = text;
        return false;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        snprintf(text, sizeof text, "Could not set up serial port %s: %s", path, strerror(errno));
        problem_ = text;
        return false;
    }
    ioctl(fd, TIOCEXCL);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        const int e = errno;
        ioctl(fd, TIOCNXCL);
        close(fd);
        snprintf(text, sizeof text, "Could not set up serial port %s: %s", path, strerror(e));
        problem_ = text;
        return false;
    }
    line.fd = fd;
    line.settings = t;
    // Let the line and the adapter settle, then forget what came in meanwhile.
    if (settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    tcflush(fd, TCIOFLUSH);
    alignToCommand();
    return true;
}

void Serial_SDPLoader::alignToCommand() {
    alignment = -1;
    int waitMs = ALIGN_WAIT_MS;
    for (int round = 1; round <= ALIGN_ROUNDS; ++round) {
        const int sent = findCommandEnd(waitMs);
        if (sent < 0) {
            Log::log(DEBUG_iMXSerial, "No answer to %d zero bytes on %s\n", ALIGN_BYTES,
                     line.path.c_str());
            return;
        }
        if (alignment < 0) alignment = sent;
        if (confirmCommandEnd()) {
            Log::log(DEBUG_iMXSerial, "Serial line at a command boundary after %d zero bytes\n",
                     sent);
            return;
        }
        // The answer came late and belonged to an earlier byte: the boot loader holds part of a
        // command still. Look again, giving each byte the whole answer time.
        Log::log(DEBUG_iMXSerial, "Late answer on %s: looking for the command boundary again\n",
                 line.path.c_str());
        waitMs = CONFIRM_WAIT_MS;
    }
}

int Serial_SDPLoader::findCommandEnd(int waitMs) {
    const uint8_t zero = 0;
    for (int sent = 1; sent <= ALIGN_BYTES; ++sent) {
        if (writeAll(&zero, 1) != 1) return -1;
        const int ready = sWait(line.fd, POLLIN, waitMs + lineBusyMs());
        if (ready < 0) return -1;
        if (ready == 0) continue;
        // A command was completed and is answered; take the whole answer.
        std::vector<uint8_t> answer;
        readData(answer, ALIGN_WAIT_MS);
        return sent;
    }
    return -1;
}

bool Serial_SDPLoader::confirmCommandEnd() {
    // At a boundary, one byte short of a command completes nothing; anywhere else these bytes
    // complete a command, and its answer comes.
    const uint8_t zeros[ALIGN_BYTES] = {};
    if (writeAll(zeros, ALIGN_BYTES - 1) != ALIGN_BYTES - 1) return false;
    std::vector<uint8_t> answer;
    int ready = sWait(line.fd, POLLIN, CONFIRM_WAIT_MS + lineBusyMs());
    if (ready != 0) {
        if (ready > 0) readData(answer, ALIGN_WAIT_MS);
        return false;
    }
    // The last byte completes the command; its answer ends the check.
    if (writeAll(zeros, 1) != 1) return false;
    ready = sWait(line.fd, POLLIN, CONFIRM_WAIT_MS + lineBusyMs());
    if (ready <= 0) return false;
    readData(answer, ALIGN_WAIT_MS);
    return true;
}

int Serial_SDPLoader::lineBusyMs() const {
    const auto left = lineFreeAt - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

ssize_t Serial_SDPLoader::writeAll(const uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(line.fd, bytes + done, length - done);
        if (n > 0) {
            done += size_t(n);
            // 10 bits a byte on the line, one after the other.
            const auto now = std::chrono::steady_clock::now();
            lineFreeAt = (lineFreeAt > now ? lineFreeAt : now) +
                         std::chrono::microseconds(int64_t(n) * 10 * 1000000 / BAUD_RATE);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            Log::log(DEBUG_iMXSerial, "Write to %s failed: %s\n", line.path.c_str(),
                     strerror(errno));
            return -1;
        }
        // The output queue is full: wait a bounded time for room.
        if (sWait(line.fd, POLLOUT, WRITE_STALL_MS) != 1) {
            Log::log(DEBUG_iMXSerial, "%s took no bytes for %d ms\n", line.path.c_str(),
                     WRITE_STALL_MS);
            return -1;
        }
    }
    return ssize_t(done);
}

ssize_t Serial_SDPLoader::writeData(const uint8_t* bytes, size_t length) {
    if (line.fd < 0 || !bytes || length < 2) return -1;
    // The report id has no meaning on the line.
    return writeAll(bytes + 1, length - 1);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& out, int timeoutMs) {
    if (line.fd < 0) return -1;
    // An answer cannot come before the bytes it answers have crossed the line.
    int waitMs = timeoutMs > 0 ? timeoutMs + lineBusyMs() : 0;
    ssize_t total = 0;
    uint8_t buffer[256];
    while (total < kReadLimit) {
        const int ready = sWait(line.fd, POLLIN, waitMs);
        if (ready < 0) return total > 0 ? total : -1;
        if (ready == 0) break;
        const ssize_t n = read(line.fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return total > 0 ? total : -1;
        out.insert(out.end(), buffer, buffer + n);
        total += n;
        // The rest of an answer follows at once; a pause ends it.
        waitMs = timeoutMs > 0 ? QUIET_MS : 0;
    }
    return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                                         uint32_t& value) {
    if (offset > 15 || bytes.size() < (offset + 2) * 4) return false;
    value |= uint32_t(bytes[offset + 4]) | uint32_t(bytes[offset + 5]) << 8 |
             uint32_t(bytes[offset + 6]) << 16 | uint32_t(bytes[offset + 7]) << 24;
    return true;
}
