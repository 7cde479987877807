// aLogger: a thread that calls a procedure over and over with an open log file, until it is
// stopped. The procedure paces itself (it waits for work rather than returning at once when there
// is none). The file is opened for appending (made if missing) and unbuffered, so every write
// reaches it at once.
//
// The creator owns the logger and its file; destroying it stops the thread first.
//
// Threads: owner thread only for create, enable, disable and destroy; the procedure and the wake
// run on the logger's thread and on the disabling thread respectively.
#pragma once

#include <cstdint>

#include "platform/aError.h"
#include "platform/aFile.h"

struct aLogger;

constexpr uint16_t aLOGGER_CHECK = 0xDEED;  // validity word of a live logger

// Called in a loop on the logger's thread with the file and the logger's value.
typedef aErr (*aLoggerProc)(aFile* file, uint32_t value);
// Called by aLogger_Disable once the loop has been told to stop, so that a procedure waiting for
// work returns at once.
typedef void (*aLoggerWake)(uint32_t value);

// A stopped logger writing to `path`; null when memory is short or the file cannot be opened
// (a missing directory, no permission) or made unbuffered.
aLogger* aLogger_Create(uint32_t value, aLoggerProc procedure, const char* path);

// Sets (or with null removes) the wake of a stopped logger. aErrParam for an invalid logger,
// aErrBusy while it runs.
aErr aLogger_SetWake(aLogger* logger, aLoggerWake wake);

// Starts the thread. aErrParam for an invalid logger; aErrNone when it already runs; aErrResource
// when the thread cannot be started.
aErr aLogger_Enable(aLogger* logger);

// Stops the thread and waits for it to end. aErrParam for an invalid logger; aErrNone when it does
// not run, and when called from the logger's own thread (nothing changes then).
aErr aLogger_Disable(aLogger* logger);

bool aLogger_IsRunning(const aLogger* logger);

// The logger's file, for its owner while the logger is stopped (to write what is left); null for
// an invalid logger.
aFile* aLogger_GetFile(aLogger* logger);

// Stops a running logger, closes its file, releases it and nulls the caller's pointer; aErrNone
// for an invalid logger. Called from the logger's own thread it changes nothing and answers
// aErrBusy (the thread cannot end itself and go on using the record).
aErr aLogger_Destroy(aLogger** logger);
