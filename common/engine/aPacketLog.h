// aPacketLog: a ring buffer of bytes that records a link's traffic for diagnosis.
//
// An entry is one type byte, one length byte and that many bytes; the oldest entries make room for
// new ones. Index arithmetic is modulo the capacity, and one byte always stays free so that a full
// ring and an empty ring never look alike. Nothing is allocated after creation.
//
// The record belongs to one owner (a link), who creates and destroys it. The ring has no lock of
// its own: the owner guards every put, get and change of `enabled` with its lock (the link's
// logSema, engine/aLinkPacketDebug.h), which is also the lock the `filled` condition waits with.
//
// Threads: any thread, while holding the owner's lock.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "platform/aError.h"

// Entry types.
enum : uint8_t {
    aPACKETLOG_OUT = 1,   // a packet written to the stream
    aPACKETLOG_IN = 2,    // a packet received
    aPACKETLOG_TEXT = 3,  // text written by the application
};

constexpr uint32_t aPACKETLOG_MAXENTRY = 255;  // the length byte's limit

struct aPacketLog {
    uint8_t enabled;      // recording is on
    uint8_t* data;        // the ring of `capacity` bytes
    uint32_t capacity;    // ring size in bytes
    uint32_t readIndex;   // first byte of the oldest entry
    uint32_t writeIndex;  // next free byte
    // Signalled on every put and on a wake, so that a reader can sleep until there is work.
    std::condition_variable_any filled;
    bool wakePending;  // a wake not yet seen by a waiting reader
    uint32_t waiters;  // readers waiting on `filled`; a put signals only when there are some
};

// An empty, not enabled log with a ring of `capacity` bytes; null when memory is short or the
// capacity is 0.
aPacketLog* aPacketLog_Create(uint32_t capacity);

// Appends one entry, dropping the oldest entries while it does not fit. aErrParam for a null log
// or a length above aPACKETLOG_MAXENTRY (or null bytes with a length), aErrOverrun when the entry
// could never fit (length + 2 must stay below the capacity).
aErr aPacketLog_Put(aPacketLog* log, uint8_t type, uint32_t length, const uint8_t* bytes);

// Takes the oldest entry. On entry *length is the buffer's capacity; it becomes the entry's
// length. aErrNotFound when empty; aErrOverrun when the buffer is too small, and the entry stays
// (the caller learns the size it needs). aErrParam for a null argument.
aErr aPacketLog_Get(aPacketLog* log, uint8_t* type, uint32_t* length, uint8_t* buffer);

bool aPacketLog_IsEmpty(const aPacketLog* log);

// Clears `enabled`, releases the ring and the record and nulls the caller's pointer; a null log is
// fine.
aErr aPacketLog_Destroy(aPacketLog** log);
