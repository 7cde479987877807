// The packet log's ring buffer.
#include "engine/aPacketLog.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kEntryHeader = 2;  // type byte and length byte

uint32_t sUsed(const aPacketLog* log) {
    // Bytes held, brought back into range: with capacity 16, readIndex 12 and writeIndex 3 this is
    // (3+16-12)%16 = 7. Equal indexes read as empty.
    return (log->writeIndex + log->capacity - log->readIndex) % log->capacity;
}

uint32_t sFree(const aPacketLog* log) {
    return log->capacity - sUsed(log);
}

uint8_t sByteAt(const aPacketLog* log, uint32_t offset) {
    return log->data[(log->readIndex + offset) % log->capacity];
}

void sPutByte(aPacketLog* log, uint8_t byte) {
    log->data[log->writeIndex] = byte;
    log->writeIndex = log->writeIndex + 1 == log->capacity ? 0 : log->writeIndex + 1;
}

// Copies in at writeIndex, in two runs where the ring wraps.
void sPutBytes(aPacketLog* log, const uint8_t* bytes, uint32_t length) {
    // Fills up to the ring's end, then the rest from byte 0; without a wrap the second copy moves
    // nothing. With capacity 16, writeIndex 14 and length 5: 2 bytes go to 14–15 and 3 to 0–2, and
    // writeIndex ends at 3.
    const uint32_t first = std::min(length, log->capacity - log->writeIndex);
    std::memcpy(log->data + log->writeIndex, bytes, first);
    std::memcpy(log->data, bytes + first, length - first);
    log->writeIndex = (log->writeIndex + length) % log->capacity;
}

// Copies out `length` bytes starting `offset` bytes after readIndex.
void sGetBytes(const aPacketLog* log, uint32_t offset, uint8_t* buffer, uint32_t length) {
    const uint32_t from = (log->readIndex + offset) % log->capacity;
    const uint32_t first = std::min(length, log->capacity - from);
    std::memcpy(buffer, log->data + from, first);
    std::memcpy(buffer + first, log->data, length - first);
}

void sDropOldest(aPacketLog* log) {
    // Skips the oldest entry's header and payload: readIndex 10 with a length byte of 5 moves to
    // 17.
    const uint32_t length = sByteAt(log, 1);
    log->readIndex = (log->readIndex + kEntryHeader + length) % log->capacity;
}

}  // namespace

aPacketLog* aPacketLog_Create(uint32_t capacity) {
    if (capacity == 0) return nullptr;
    aPacketLog* log = new (std::nothrow) aPacketLog{};
    if (!log) return nullptr;
    log->data = new (std::nothrow) uint8_t[capacity];
    if (!log->data) {
        delete log;
        return nullptr;
    }
    log->capacity = capacity;
    return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t type, uint32_t length, const uint8_t* bytes) {
    if (!log || length > aPACKETLOG_MAXENTRY || (length && !bytes)) return aErrParam;
    // Free space must exceed the entry, so at least one byte stays unused. The loop below drops
    // the oldest entries until that holds, and does not run when the ring could never hold the
    // entry.
    const uint32_t need = length + kEntryHeader;
    while (log->capacity > need && sFree(log) <= need) sDropOldest(log);
    // Reached when need is at least the capacity. With capacity 64, a 62-byte entry is refused,
    // and a 61-byte one fits only in an empty ring.
    if (sFree(log) <= need) return aErrOverrun;
    sPutByte(log, type);
    sPutByte(log, static_cast<uint8_t>(length));
    if (length) sPutBytes(log, bytes, length);
    if (log->waiters) log->filled.notify_all();
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* type, uint32_t* length, uint8_t* buffer) {
    // A null buffer passes only with a room of 0. That still reports a waiting entry's length
    // through aErrOverrun, unless the entry is empty.
    if (!log || !type || !length || (!buffer && *length)) return aErrParam;
    if (aPacketLog_IsEmpty(log)) return aErrNotFound;
    *type = sByteAt(log, 0);
    const uint32_t entryLength = sByteAt(log, 1);
    const uint32_t room = *length;
    *length = entryLength;
    if (room < entryLength) return aErrOverrun;
    if (entryLength) sGetBytes(log, kEntryHeader, buffer, entryLength);
    sDropOldest(log);
    return aErrNone;
}

bool aPacketLog_IsEmpty(const aPacketLog* log) {
    return !log || log->readIndex == log->writeIndex;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
    if (!log || !*log) return aErrNone;
    (*log)->enabled = 0;
    delete[](*log)->data;
    delete *log;
    *log = nullptr;
    return aErrNone;
}
