// unix_pollwake: eventfd-backed wakes for polled transports.
#include "transport/unix_pollwake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

// The counter starts at 0, so no wake is pending. Non-blocking, so a read of an empty counter
// returns at once instead of stalling the waiter.
int aPollWake_Open() {
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void aPollWake_Close(int* wakeFd) {
    if (!wakeFd || *wakeFd < 0) return;
    close(*wakeFd);
    *wakeFd = -1;
}

void aPollWake_Signal(int wakeFd) {
    if (wakeFd < 0) return;
    const eventfd_t one = 1;
    // Fails only when the counter is full, and then a wake is pending anyway.
    (void)eventfd_write(wakeFd, one);
}

aErr aPollWake_Wait(int fd, int wakeFd, uint32_t milliseconds, short* events) {
    if (events) *events = 0;
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    // Limits above INT_MAX, UINT32_MAX among them, become -1, which poll takes as no limit.
    const int timeout = milliseconds > INT_MAX ? -1 : static_cast<int>(milliseconds);
    const int n = poll(p, count, timeout);
    if (n < 0) return errno == EINTR ? aErrNone : aErrIO;
    if (n == 0) return aErrTimeout;
    // One read resets the eventfd counter to 0, so every signal sent since the last wait is
    // consumed by this single wake.
    if (count == 2 && p[1].revents) {
        eventfd_t value = 0;
        (void)eventfd_read(wakeFd, &value);
    }
    if (events) *events = p[0].revents;
    return aErrNone;
}

aErr aPollWake_WaitBeside(int fd, int wakeFd, uint32_t milliseconds) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    const int timeout = milliseconds > INT_MAX ? -1 : static_cast<int>(milliseconds);
    const int n = poll(p, count, timeout);
    if (n < 0) return errno == EINTR ? aErrNone : aErrIO;
    if (n == 0) return aErrTimeout;
    // A pending wake outranks input on `fd`. It is not read here, so the counter stays set for the
    // owning thread's next aPollWake_Wait.
    if (count == 2 && p[1].revents) return aErrBusy;
    return aErrNone;
}
