// The TCP socket stream: non-blocking, no-delay, linger 0, reconnecting on broken connections.
#include "transport/aStreamSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/aTime.h"
#include "transport/unix_pollwake.h"

namespace {

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr uint32_t kConnected = 0x1;
constexpr int kWriteAttempts = 10;
constexpr uint64_t kWritePauseMs = 60;
// Two connects are at least this far apart, so that a peer that takes every connection and drops
// it again is not knocked on in a tight loop. A connection that breaks later than that after its
// connect is tried again at once, and a peer that is gone shows at once as a failed reconnect.
constexpr std::chrono::milliseconds kReconnectPause{10};
// A connect that has not completed by then fails as timed out: a host that drops the SYN would
// otherwise hold the caller for the kernel's own limit (about two minutes), and with it a link
// that is being stopped. Long enough for one lost SYN to be sent again.
constexpr int kConnectTimeoutMs = 2000;
// After a failed reconnect the next one is tried no sooner than this, so that a receive loop
// finding the stream disconnected does not knock on the peer's port at every turn, and so that a
// peer that restarts is seen gone for a while (its link's status shows the loss for at least this
// long) rather than repaired behind the back of whoever watches for the restart.
constexpr uint64_t kRetryPauseMs = 1000;
constexpr size_t kReceiveBlock = 4096;

struct SocketRef {
    uint16_t port;
    sockaddr_in address;
    std::atomic<int> socket;  // -1 when closed
    std::atomic<uint32_t> flags;
    std::atomic<uint32_t> generation;  // counts connections made; the descriptor number stays
    uint16_t check;
    std::mutex reconnect;  // one reconnect at a time
    uint64_t failedAt;     // when the last reconnect failed, 0 if it did not; under `reconnect`
    // When the last connect began (kReconnectPause); under `reconnect`.
    std::chrono::steady_clock::time_point triedAt;
    int wakeFd;  // ends the reader's wait early (aStream_Wake); -1 when none
    // Receive side, used by the reading thread only (one at a time, see aStream_TakesTurns). The
    // two counts are atomic because a waiting thread looks at them without the reader's lock.
    uint8_t block[kReceiveBlock];
    std::atomic<size_t> blockCount;
    std::atomic<size_t> blockNext;
};

bool sValid(const SocketRef* r) {
    return r && r->check == kSocketCheck;
}

bool sWouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

aErr sSocketStreamSetOptions(int fd) {
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return aErrIO;
    timeval zero{};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &zero, sizeof zero) != 0) return aErrIO;
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) return aErrIO;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return aErrIO;
    return aErrNone;
}

// Ends the connection but keeps its descriptor number: the other thread may be about to use it,
// and a number given back to the system could meanwhile name an unrelated file. The number is
// reused for the next connection (dup2) or closed when the stream is deleted.
void sCloseSocket(SocketRef* r) {
    r->flags &= ~kConnected;
    int fd = r->socket;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Holds a connect back until kReconnectPause has passed since the one before; called with the
// reconnect lock held (or before the stream is shared).
void sPaceConnect(SocketRef* r) {
    std::this_thread::sleep_until(r->triedAt + kReconnectPause);
    r->triedAt = std::chrono::steady_clock::now();
}

// Connects a new non-blocking socket to the stream's address within kConnectTimeoutMs; the
// descriptor, or -1 with the reason in `*err`.
int sConnect(const SocketRef* r, aErr* err) {
    *err = aErrIO;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int e = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&r->address), sizeof r->address) != 0) {
        e = errno;
        if (e == EINPROGRESS || e == EINTR) {
            pollfd p{fd, POLLOUT, 0};
            int n;
            do {
                n = poll(&p, 1, kConnectTimeoutMs);
            } while (n < 0 && errno == EINTR);
            socklen_t len = sizeof e;
            if (n == 0)
                e = ETIMEDOUT;
            else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0)
                e = errno;
        }
    }
    if (e != 0) {
        close(fd);
        if (e == ECONNREFUSED || e == ECONNRESET || e == ETIMEDOUT || sWouldBlock(e))
            *err = aErrConnection;
        return -1;
    }
    *err = sSocketStreamSetOptions(fd);
    if (*err != aErrNone) {
        close(fd);
        return -1;
    }
    return fd;
}

// Closes an open socket and connects again; called with the reconnect lock held (or before the
// stream is shared).
aErr sSocketStreamReset(SocketRef* r) {
    if (!sValid(r)) return aErrInitialization;
    sCloseSocket(r);
    sPaceConnect(r);
    aErr err = aErrNone;
    int fd = sConnect(r, &err);
    if (fd < 0) return err;
    const int old = r->socket;
    if (old >= 0) {
        // Put the new connection under the old number, so a thread still holding that number
        // now reaches the new connection instead of a closed or recycled descriptor.
        if (dup2(fd, old) < 0 || fcntl(old, F_SETFD, FD_CLOEXEC) != 0) {
            close(fd);
            return aErrIO;
        }
        close(fd);
        fd = old;
    }
    r->socket = fd;
    ++r->generation;
    r->flags |= kConnected;
    return aErrNone;
}

// Repairs the connection `failed` (a generation), unless the other side has already replaced it,
// in which case the current connection is used.
aErr sReconnect(SocketRef* r, uint32_t failed) {
    std::lock_guard<std::mutex> hold(r->reconnect);
    if ((r->flags & kConnected) && r->generation != failed) return aErrNone;
    const aErr err = sSocketStreamReset(r);
    r->failedAt = err == aErrNone ? 0 : aTime_GetMSTicks();
    return err;
}

// A stream whose last reconnect failed tries again (once kRetryPauseMs has passed since that
// failure): the peer may be back. aErrNone when connected again, else aErrConnection or the
// reconnect's reason.
aErr sRetry(SocketRef* r) {
    std::lock_guard<std::mutex> hold(r->reconnect);
    if (r->flags & kConnected) return aErrNone;
    if (r->failedAt != 0 && aTime_GetMSTicks() - r->failedAt < kRetryPauseMs) return aErrConnection;
    const aErr err = sSocketStreamReset(r);
    r->failedAt = err == aErrNone ? 0 : aTime_GetMSTicks();
    return err;
}

bool sBroken(int e) {
    return e == ECONNRESET || e == ENOTCONN || e == ETIMEDOUT || e == EPIPE;
}

bool sBuffered(const SocketRef* r) {
    return r->blockNext.load(std::memory_order_relaxed) <
           r->blockCount.load(std::memory_order_relaxed);
}

// The next byte of the block, if one is left; the reading thread only.
bool sTakeBuffered(SocketRef* r, uint8_t* byte) {
    const size_t next = r->blockNext.load(std::memory_order_relaxed);
    if (next >= r->blockCount.load(std::memory_order_relaxed)) return false;
    *byte = r->block[next];
    r->blockNext.store(next + 1, std::memory_order_relaxed);
    return true;
}

// One receive into the block: aErrNone with bytes, aErrNotReady for none, or the reason it broke.
// `broken` reports a connection that needs repair (reset, or closed by the peer).
aErr sFill(SocketRef* r, int fd, bool* broken) {
    *broken = false;
    ssize_t n = recv(fd, r->block, sizeof r->block, 0);
    if (n > 0) {
        r->blockNext.store(0, std::memory_order_relaxed);
        r->blockCount.store(static_cast<size_t>(n), std::memory_order_relaxed);
        return aErrNone;
    }
    if (n == 0) {
        // The peer closed its end: a stream that polls forever on a dead connection would never
        // report the loss, so an orderly close is repaired like a reset.
        *broken = true;
        return aErrConnection;
    }
    const int e = errno;
    if (sWouldBlock(e) || e == EINTR) return aErrNotReady;
    if (sBroken(e)) {
        *broken = true;
        return aErrConnection;
    }
    return aErrConnection;
}

aErr sSocketStreamGet(uint8_t* byte, void* ref) {
    SocketRef* r = static_cast<SocketRef*>(ref);
    if (!sValid(r) || !byte) return aErrParam;
    if (sTakeBuffered(r, byte)) return aErrNone;
    if (!(r->flags & kConnected)) {
        const aErr err = sRetry(r);
        if (err != aErrNone) return err;
    }
    const uint32_t generation = r->generation;
    int fd = r->socket;
    bool broken = false;
    aErr err = sFill(r, fd, &broken);
    if (broken) {
        err = sReconnect(r, generation);
        if (err != aErrNone) return err;
        err = sFill(r, r->socket, &broken);
        if (err != aErrNone) return aErrNotReady;
    }
    if (err != aErrNone) return err;
    sTakeBuffered(r, byte);
    return aErrNone;
}

aErr sSocketStreamWrite(const uint8_t* bytes, size_t count, void* ref) {
    SocketRef* r = static_cast<SocketRef*>(ref);
    if (!sValid(r) || !bytes) return aErrParam;
    if (!(r->flags & kConnected)) {
        const aErr err = sRetry(r);
        if (err != aErrNone) return err;
    }
    size_t done = 0;
    int attempts = 0;
    while (done < count) {
        const uint32_t generation = r->generation;
        ssize_t n = send(r->socket, bytes + done, count - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            if (done < count) attempts = 1;
        } else {
            const int e = errno;
            if (sWouldBlock(e)) {
                ++attempts;
            } else if (e == EPIPE || e == ECONNRESET || e == ENOTCONN) {
                aErr err = sReconnect(r, generation);
                if (err != aErrNone) return err;
                ++attempts;
            } else if (e != EINTR) {
                return aErrIO;
            }
        }
        if (done >= count) break;
        if (attempts >= kWriteAttempts) return aErrBusy;
        aTime_MSSleep(kWritePauseMs);
    }
    return aErrNone;
}

aErr sSocketStreamPut(const uint8_t* byte, void* ref) {
    return sSocketStreamWrite(byte, 1, ref);
}

// Readable, closed or in error, or woken: aErrNone, and the next get finds out which.
aErr sSocketStreamWait(uint32_t milliseconds, void* ref) {
    SocketRef* r = static_cast<SocketRef*>(ref);
    if (!sValid(r)) return aErrParam;
    if (sBuffered(r)) return aErrNone;
    if (!(r->flags & kConnected)) return aErrConnection;
    return aPollWake_Wait(r->socket, r->wakeFd, milliseconds, nullptr);
}

// The same for a caller reading in turn; a wake is left for the receive thread.
aErr sSocketStreamTurnWait(uint32_t milliseconds, void* ref) {
    SocketRef* r = static_cast<SocketRef*>(ref);
    if (!sValid(r)) return aErrParam;
    if (sBuffered(r)) return aErrNone;
    if (!(r->flags & kConnected)) return aErrConnection;
    return aPollWake_WaitBeside(r->socket, r->wakeFd, milliseconds);
}

void sSocketStreamWake(void* ref) {
    SocketRef* r = static_cast<SocketRef*>(ref);
    if (sValid(r)) aPollWake_Signal(r->wakeFd);
}

aErr sSocketStreamDelete(void* ref) {
    SocketRef* r = static_cast<SocketRef*>(ref);
    if (!sValid(r)) return aErrIO;
    int fd = r->socket.exchange(-1);
    if (fd >= 0) close(fd);
    aPollWake_Close(&r->wakeFd);
    r->flags = 0;
    r->check = 0;
    delete r;
    return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
    if (!stream) return aErrResource;
    *stream = nullptr;
    SocketRef* r = new (std::nothrow) SocketRef;
    if (!r) return aErrResource;
    r->port = port;
    memset(&r->address, 0, sizeof r->address);
    r->address.sin_family = AF_INET;
    r->address.sin_port = htons(port);
    r->address.sin_addr.s_addr = address;
    r->socket = -1;
    r->flags = 0;
    r->generation = 0;
    r->failedAt = 0;
    r->triedAt = std::chrono::steady_clock::time_point{};
    r->wakeFd = aPollWake_Open();
    r->check = kSocketCheck;
    r->blockCount = 0;
    r->blockNext = 0;
    if (sSocketStreamReset(r) != aErrNone) {
        sSocketStreamDelete(r);
        return aErrResource;
    }
    aStream* s = aStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite,
                                sSocketStreamDelete, r);
    if (!s) {
        sSocketStreamDelete(r);
        return aErrResource;
    }
    aStream_SetWait(s, sSocketStreamWait);
    if (r->wakeFd >= 0) {
        aStream_SetWake(s, sSocketStreamWake);
        // Turns need the wake: a caller reading in turn steps aside when the receive thread is
        // wanted (a stop, a sync).
        aStream_SetTurnWait(s, sSocketStreamTurnWait);
    }
    *stream = s;
    return aErrNone;
}
