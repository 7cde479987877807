// A link's packet log: making it, recording into it, reading it and waiting for it.
#include "engine/aLinkPacketDebug.h"

#include <chrono>
#include <cstdio>

#include "engine/aLink.h"
#include "platform/aMutex.h"

namespace {

// logSema as the lock of the log's condition variable.
class SemaLock {
  public:
    // Adapts logSema to the lock and unlock pair that std::unique_lock needs, so the log's wait in
    // aLink_PacketDebug_Await can release logSema while it sleeps and retake it on waking.
    explicit SemaLock(aMutex* sema) : m_sema(sema) {}
    void lock() { aMutex_Lock(m_sema); }
    void unlock() { aMutex_Unlock(m_sema); }

  private:
    aMutex* m_sema;
};

// Every public entry point below answers aErrParam when this is null: an unknown id, or a record
// without the validity word.
aLink* sValidLink(uint32_t linkId) {
    aLink* link = aLink_GetRecord(linkId);
    return aVALIDLINK(link) ? link : nullptr;
}

// The link's log, or null. logSema is made before the log is published and goes with it.
aPacketLog* sLog(aLink* link) {
    // The acquire load pairs with the release store in aLink_PacketDebug_Enable, so a thread that
    // sees the log also sees the logSema made before it.
    return link->packetLog.load(std::memory_order_acquire);
}

}  // namespace

aErr aLink_PacketDebug_SetLogSize(uint32_t linkId, int32_t size) {
    aLink* link = sValidLink(linkId);
    if (!link || size > aPACKETDEBUG_MAXSIZE) return aErrParam;
    // The size only sets the capacity of a log not yet made, so it cannot change while a log
    // exists. A negative size is stored as 0, which Enable turns into the default.
    if (sLog(link)) return aErrBusy;
    link->logSize = size < 0 ? 0 : size;
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(uint32_t linkId) {
    aLink* link = sValidLink(linkId);
    if (!link) return aErrParam;
    if (link->logSize == 0) link->logSize = aPACKETDEBUG_DEFAULTSIZE;
    aPacketLog* log = sLog(link);
    if (!log) {
        // A logSema left from an earlier call whose log could not be made is reused rather than
        // made again.
        if (!link->logSema) {
            char name[64];
            std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
            link->logSema = aMutex_Create(name);
            if (!link->logSema) return aErrResource;
        }
        log = aPacketLog_Create(static_cast<uint32_t>(link->logSize));
        if (!log) return aErrResource;
        // The log is published only after logSema exists, so every function that finds the log can
        // lock it.
        link->packetLog.store(log, std::memory_order_release);
    }
    // Enabling a log that already exists only sets its flag, so repeated calls are harmless.
    aMutex_Lock(link->logSema);
    log->enabled = 1;
    aMutex_Unlock(link->logSema);
    return aErrNone;
}

aErr aLink_PacketDebug_Disable(uint32_t linkId) {
    aLink* link = sValidLink(linkId);
    if (!link) return aErrParam;
    aPacketLog* log = sLog(link);
    if (!log) return aErrNotReady;
    aMutex_Lock(link->logSema);
    log->enabled = 0;
    aMutex_Unlock(link->logSema);
    return aErrNone;
}

aErr aLink_PacketDebug_Read(uint32_t linkId, uint8_t* type, uint32_t* length, uint8_t* buffer) {
    aLink* link = sValidLink(linkId);
    if (!link) return aErrParam;
    aPacketLog* log = sLog(link);
    if (!log) return aErrNotReady;
    aMutex_Lock(link->logSema);
    aErr err = aPacketLog_Get(log, type, length, buffer);
    aMutex_Unlock(link->logSema);
    return err;
}

aErr aLink_PacketDebug_Write(uint32_t linkId, uint8_t type, uint32_t length, const uint8_t* bytes) {
    aLink* link = sValidLink(linkId);
    if (!link) return aErrParam;
    aPacketLog* log = sLog(link);
    if (!log) return aErrNotReady;
    aMutex_Lock(link->logSema);
    aErr err = aPacketLog_Put(log, type, length, bytes);
    aMutex_Unlock(link->logSema);
    return err;
}

aErr aLink_PacketDebug_Await(uint32_t linkId, uint32_t msTimeout) {
    aLink* link = sValidLink(linkId);
    if (!link) return aErrParam;
    aPacketLog* log = sLog(link);
    if (!log) return aErrNotReady;
    SemaLock lock(link->logSema);
    std::unique_lock<SemaLock> held(lock);
    ++log->waiters;
    // The predicate is checked before sleeping, so a log that already holds entries returns at
    // once. A Wake with nothing logged ends the wait with aErrTimeout.
    const bool ready = log->filled.wait_for(held, std::chrono::milliseconds(msTimeout), [log] {
        return !aPacketLog_IsEmpty(log) || log->wakePending;
    });
    --log->waiters;
    log->wakePending = false;
    return ready && !aPacketLog_IsEmpty(log) ? aErrNone : aErrTimeout;
}

aErr aLink_PacketDebug_Wake(uint32_t linkId) {
    aLink* link = sValidLink(linkId);
    if (!link) return aErrParam;
    aPacketLog* log = sLog(link);
    if (!log) return aErrNotReady;
    aMutex_Lock(link->logSema);
    log->wakePending = true;
    log->filled.notify_all();
    aMutex_Unlock(link->logSema);
    return aErrNone;
}

void aLink_PacketDebug_Record(aLink* link, uint8_t type, const aPacket* packet) {
    aPacketLog* log = sLog(link);
    if (!log) return;
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t count = 0;
    // The packet is serialised before logSema is taken. A packet whose bytes cannot be fetched is
    // not recorded.
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &count) != aErrNone) return;
    aMutex_Lock(link->logSema);
    // A disabled log keeps its contents but takes no new entries.
    if (log->enabled) aPacketLog_Put(log, type, static_cast<uint32_t>(count), bytes);
    aMutex_Unlock(link->logSema);
}

void aLink_PacketDebug_Release(aLink* link) {
    // The log is unpublished before it is destroyed, so a later sLog finds null.
    aPacketLog* log = link->packetLog.exchange(nullptr);
    aPacketLog_Destroy(&log);
    if (link->logSema) aMutex_Destroy(&link->logSema);
}
