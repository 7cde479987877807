// unix_pollwake: a wait for input that another thread can end early, for the transports whose
// gets never block (TCP socket, serial port, the kernel driver's node).
//
// A transport keeps one wake descriptor (an eventfd) beside its own. Its "wait until readable"
// polls both; its "wake the reader" signals the wake descriptor, which ends the wait in progress
// or, when none is, the next one, so a wake is never lost. A wait that ends on a wake consumes it.
//
// Threads: one thread waits while any other may signal; open and close belong to the owner.
#pragma once

#include <cstdint>

#include "platform/aError.h"

// A new wake descriptor, or -1 when none can be made (the transport then waits without one).
int aPollWake_Open();
// Closes the descriptor (if any) and sets it to -1.
void aPollWake_Close(int* wakeFd);
// Ends the current or next wait on `wakeFd`. Nothing for -1.
void aPollWake_Signal(int wakeFd);
// Waits at most `milliseconds` (UINT32_MAX: no limit) for input on `fd` or a wake on `wakeFd`
// (-1 for none). aErrNone when `fd` has input, hung up or failed (its events in `*events`, if
// given), or when woken (`*events` 0); aErrTimeout when the time passed; aErrIO when the poll
// failed. An interrupted poll counts as woken.
aErr aPollWake_Wait(int fd, int wakeFd, uint32_t milliseconds, short* events);
// The same wait for a thread that is not the one the wakes are for: a wake pending on `wakeFd` or
// arriving ends it with aErrBusy and is left in place for that thread's next wait.
aErr aPollWake_WaitBeside(int fd, int wakeFd, uint32_t milliseconds);
