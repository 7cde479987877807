// Serial port streams: a raw line (used directly by the LPC serial client) and the same line
// with COBS packet framing (used by serial links).
//
// The port is opened non-blocking, switched to raw mode at the chosen speed and, on delete, given
// back its previous settings. A get returns at once (aErrNotReady when nothing is waiting); a
// write returns after the bytes have left the port. The stream's wait operation polls the port.
// One thread may read while another writes.
//
// Implemented in unix_streamserial.cpp.
// Threads: one reader and one writer (docs/architecture.md).
#pragma once

#include <cstdint>

#include "platform/aError.h"
#include "transport/aStream.h"

// Speed index: 0 → 2400, 1 → 4800, 2 → 9600, 3 → 19200, 4 → 38400, 5 → 57600, 6 → 115200,
// 7 → 230400 baud; another index sets the speed to 0.
enum : int32_t {
    aSERIAL_2400 = 0,
    aSERIAL_4800 = 1,
    aSERIAL_9600 = 2,
    aSERIAL_19200 = 3,
    aSERIAL_38400 = 4,
    aSERIAL_57600 = 5,
    aSERIAL_115200 = 6,
    aSERIAL_230400 = 7,
};

// `parity` turns on even parity; `dataBits` 0 = 8 bits, 1 = 7 bits; `stopBits` 0 = one, 1 = two.
// aErrParam for a null path or out pointer or a code above 1; aErrNotFound, aErrPermission or
// aErrIO when the port cannot be opened or set up; aErrMode when the path is not a terminal;
// aErrBusy when another stream or program holds the port. The port is held exclusively until
// the stream is destroyed. A write that makes no progress for 2 s fails with aErrIO, and the
// wait operation answers aErrConnection for a line that hung up.
aErr aStream_CreateSerial(const char* path, int32_t speed, bool parity, int32_t dataBits,
                          int32_t stopBits, aStream** stream);

// The same port wrapped in COBS framing (see aCobs.h). Argument and allocation errors give
// aErrResource; open failures give the open's code.
aErr aStream_CreateSerial_Packetized(const char* path, int32_t speed, bool parity, int32_t dataBits,
                                     int32_t stopBits, aStream** stream);

// Changes the line speed of a raw serial stream (aStream_CreateSerial) once the bytes already
// written have left. aErrParam for another kind of stream or a speed index outside the table;
// aErrIO when the port refuses. Called by the stream's writer.
aErr aStream_SerialSetSpeed(aStream* stream, int32_t speed);
