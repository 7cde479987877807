// Serial port streams over the POSIX terminal interface: raw mode, polled reads, drained writes.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "transport/aCobs.h"
#include "transport/aStreamSerial.h"
#include "transport/unix_pollwake.h"

namespace {

constexpr uint16_t kSerialCheck = 0xBEEF;
constexpr size_t kMaxPath = 4096;
// A write that makes no progress for this long ends with aErrIO: the port stopped taking bytes.
constexpr int kWriteStallMs = 2000;

struct SerialRef {
    int32_t speed;
    char path[kMaxPath];
    int fd;  // -1 when closed
    termios saved;
    termios settings;
    uint16_t check;
    int wakeFd;  // ends the reader's wait early (aStream_Wake); -1 when none
};

bool sValid(const SerialRef* r) {
    return r && r->check == kSerialCheck;
}

speed_t sSpeed(int32_t index) {
    static const speed_t table[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
    if (index < 0 || index >= static_cast<int32_t>(sizeof table / sizeof table[0])) return B0;
    return table[index];
}

aErr sStreamOpenSerial(SerialRef* r, bool parity, int32_t dataBits, int32_t stopBits) {
    if (dataBits > 1 || stopBits > 1 || dataBits < 0 || stopBits < 0) return aErrParam;
    int fd = open(r->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return aErrNotFound;
        if (errno == EACCES || errno == EPERM) return aErrPermission;
        if (errno == EBUSY) return aErrBusy;
        return aErrIO;
    }
    // Only a terminal is a serial port; a file or a pipe is refused before anything is written.
    if (!isatty(fd)) {
        close(fd);
        return aErrMode;
    }
    // One program at a time: the advisory lock stops programs that lock too (and a second stream
    // of ours), the exclusive mode stops any later open by an unprivileged program.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return errno == EWOULDBLOCK ? aErrBusy : aErrIO;
    }
    // The descriptor stays non-blocking so that a write to a port that stopped taking bytes
    // cannot hang (see sSerialWrite); reads return at once either way (VMIN and VTIME are 0).
    if (tcgetattr(fd, &r->saved) != 0) {
        close(fd);
        return aErrIO;
    }
    // The exclusive mode only adds to the lock: a terminal (or an interposed library) that
    // refuses it still gives a usable port.
    ioctl(fd, TIOCEXCL);
    termios t = r->saved;
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits == 0 ? CS8 : CS7) |
                (stopBits == 1 ? CSTOPB : 0);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, sSpeed(r->speed));
    cfsetospeed(&t, sSpeed(r->speed));
    if (tcsetattr(fd, TCSANOW, &t) != 0 || tcflush(fd, TCIOFLUSH) != 0) {
        tcsetattr(fd, TCSANOW, &r->saved);
        ioctl(fd, TIOCNXCL);
        close(fd);
        return aErrIO;
    }
    r->settings = t;
    r->fd = fd;
    return aErrNone;
}

aErr sSerialGet(uint8_t* byte, void* ref) {
    SerialRef* r = static_cast<SerialRef*>(ref);
    if (!sValid(r) || !byte || r->fd < 0) return aErrParam;
    ssize_t n = read(r->fd, byte, 1);
    if (n == 1) return aErrNone;
    if (n == 0 || errno == EAGAIN || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

aErr sSerialWrite(const uint8_t* bytes, size_t count, void* ref) {
    SerialRef* r = static_cast<SerialRef*>(ref);
    if (!sValid(r) || !bytes || r->fd < 0) return aErrParam;
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(r->fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return aErrIO;
        // The output queue is full: wait a bounded time for room, never for ever.
        pollfd p{r->fd, POLLOUT, 0};
        int ready = poll(&p, 1, kWriteStallMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return aErrIO;
    }
    tcdrain(r->fd);
    return aErrNone;
}

aErr sSerialPut(const uint8_t* byte, void* ref) {
    return sSerialWrite(byte, 1, ref);
}

aErr sSerialWait(uint32_t milliseconds, void* ref) {
    SerialRef* r = static_cast<SerialRef*>(ref);
    if (!sValid(r) || r->fd < 0) return aErrParam;
    short events = 0;
    const aErr err = aPollWake_Wait(r->fd, r->wakeFd, milliseconds, &events);
    // A hung-up or failed line with nothing left to read never becomes readable again (its
    // reads find nothing, as on an idle line, so only the poll tells).
    if (err == aErrNone && (events & (POLLHUP | POLLERR | POLLNVAL))) {
        int waiting = 0;
        if (ioctl(r->fd, FIONREAD, &waiting) != 0 || waiting <= 0) return aErrConnection;
    }
    return err;
}

void sSerialWake(void* ref) {
    SerialRef* r = static_cast<SerialRef*>(ref);
    if (sValid(r)) aPollWake_Signal(r->wakeFd);
}

aErr sSerialDelete(void* ref) {
    SerialRef* r = static_cast<SerialRef*>(ref);
    if (!sValid(r)) return aErrParam;
    if (r->fd >= 0) {
        tcsetattr(r->fd, TCSANOW, &r->saved);
        ioctl(r->fd, TIOCNXCL);
        close(r->fd);
        r->fd = -1;
    }
    aPollWake_Close(&r->wakeFd);
    r->check = 0;
    delete r;
    return aErrNone;
}

SerialRef* sNewRef(const char* path, int32_t speed) {
    SerialRef* r = new (std::nothrow) SerialRef;
    if (!r) return nullptr;
    memset(r, 0, sizeof *r);
    r->speed = speed;
    strncpy(r->path, path, kMaxPath - 1);
    r->fd = -1;
    r->wakeFd = aPollWake_Open();
    r->check = kSerialCheck;
    return r;
}

}  // namespace

aErr aStream_CreateSerial(const char* path, int32_t speed, bool parity, int32_t dataBits,
                          int32_t stopBits, aStream** stream) {
    if (!path || !stream || dataBits > 1 || stopBits > 1 || dataBits < 0 || stopBits < 0)
        return aErrParam;
    *stream = nullptr;
    SerialRef* r = sNewRef(path, speed);
    if (!r) return aErrMemory;
    aStream* s = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, r);
    if (!s) {
        delete r;
        return aErrResource;
    }
    aErr err = sStreamOpenSerial(r, parity, dataBits, stopBits);
    if (err != aErrNone) {
        aStream_Destroy(&s);
        return err;
    }
    aStream_SetWait(s, sSerialWait);
    if (r->wakeFd >= 0) aStream_SetWake(s, sSerialWake);
    *stream = s;
    return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* path, int32_t speed, bool parity, int32_t dataBits,
                                     int32_t stopBits, aStream** stream) {
    if (!path || !stream || dataBits > 1 || stopBits > 1 || dataBits < 0 || stopBits < 0)
        return aErrResource;
    *stream = nullptr;
    SerialRef* r = sNewRef(path, speed);
    if (!r) return aErrResource;
    aErr err = sStreamOpenSerial(r, parity, dataBits, stopBits);
    if (err != aErrNone) {
        aPollWake_Close(&r->wakeFd);
        delete r;
        return err;
    }
    aStream* s = nullptr;
    err = aStream_CreateCobsEncoding(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, r, &s);
    if (err != aErrNone) {
        sSerialDelete(r);
        return err;
    }
    aCobs_SetInnerWait(s, sSerialWait);
    if (r->wakeFd >= 0) aCobs_SetInnerWake(s, sSerialWake);
    *stream = s;
    return aErrNone;
}

aErr aStream_SerialSetSpeed(aStream* stream, int32_t speed) {
    if (!aVALIDSTREAM(stream) || stream->get != sSerialGet) return aErrParam;
    SerialRef* r = static_cast<SerialRef*>(stream->ref);
    if (!sValid(r) || r->fd < 0 || sSpeed(speed) == B0) return aErrParam;
    termios t = r->settings;
    cfsetispeed(&t, sSpeed(speed));
    cfsetospeed(&t, sSpeed(speed));
    // TCSADRAIN: bytes already written still leave at the old speed.
    if (tcsetattr(r->fd, TCSADRAIN, &t) != 0) return aErrIO;
    r->settings = t;
    r->speed = speed;
    return aErrNone;
}
