// The logger thread.
#include "engine/aLogger.h"

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "platform/aDebug.h"

struct aLogger {
    uint32_t value;         // passed to every call of the procedure
    aLoggerProc procedure;  // called in a loop
    aLoggerWake wake;       // ends a procedure's wait on disable, or null
    aFile* file;            // appended to, unbuffered
    std::thread thread;     // the logger thread; not joinable when none runs
    // The logger thread's id, set by the thread itself (the owner may still be storing `thread`
    // when the procedure first runs).
    std::atomic<std::thread::id> threadId;
    std::atomic<uint8_t> running;  // the thread loops while it is set
    uint16_t check;                // aLOGGER_CHECK
};

namespace {

bool sValid(const aLogger* logger) {
    return logger && logger->check == aLOGGER_CHECK;
}

void sRunLog(aLogger* logger) {
    logger->threadId = std::this_thread::get_id();
    while (logger->running) logger->procedure(logger->file, logger->value);
}

bool sOnLoggerThread(const aLogger* logger) {
    return logger->threadId.load() == std::this_thread::get_id();
}

}  // namespace

aLogger* aLogger_Create(uint32_t value, aLoggerProc procedure, const char* path) {
    if (!procedure) return nullptr;
    aFile* file = aFile_Open(path, aFileModeAppend);
    if (!file) {
        aDebug_Trace(aDEBUG_LINK, "logger: cannot open %s for appending", path ? path : "(null)");
        return nullptr;
    }
    if (aFile_SetUnbuffered(file) != aErrNone) {
        aFile_Close(&file);
        return nullptr;
    }
    aLogger* logger = new (std::nothrow) aLogger{};
    if (!logger) {
        aFile_Close(&file);
        return nullptr;
    }
    logger->value = value;
    logger->procedure = procedure;
    logger->file = file;
    logger->check = aLOGGER_CHECK;
    return logger;
}

aErr aLogger_SetWake(aLogger* logger, aLoggerWake wake) {
    if (!sValid(logger)) return aErrParam;
    if (logger->running) return aErrBusy;
    logger->wake = wake;
    return aErrNone;
}

aErr aLogger_Enable(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    if (logger->running) return aErrNone;
    logger->running = 1;
    try {
        logger->thread = std::thread(sRunLog, logger);
    } catch (const std::system_error&) {
        logger->running = 0;
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    if (!logger->running && !logger->thread.joinable()) return aErrNone;
    if (sOnLoggerThread(logger)) return aErrNone;
    logger->running = 0;
    if (logger->wake) logger->wake(logger->value);
    try {
        logger->thread.join();
    } catch (const std::system_error&) {
        return aErrUnknown;
    }
    logger->threadId = std::thread::id();
    return aErrNone;
}

bool aLogger_IsRunning(const aLogger* logger) {
    return sValid(logger) && logger->running;
}

aFile* aLogger_GetFile(aLogger* logger) {
    return sValid(logger) ? logger->file : nullptr;
}

aErr aLogger_Destroy(aLogger** logger) {
    if (!logger || !sValid(*logger)) return aErrNone;
    aLogger* l = *logger;
    if (sOnLoggerThread(l)) return aErrBusy;
    aErr err = aLogger_Disable(l);
    if (err != aErrNone) return err;
    aFile_Close(&l->file);
    l->check = 0;
    delete l;
    *logger = nullptr;
    return aErrNone;
}
