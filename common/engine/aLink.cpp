// The link engine: one link's record, its receive and send threads, sync and heartbeat handling,
// and the per-link packet operations. The table that names links by id lives in aLinkTable.cpp;
// this unit reaches a record through aLink_GetRecord.
#include "engine/aLink.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine/aLinkPacketDebug.h"
#include "protocol/aProtocol.h"

#include "platform/aDebug.h"
#include "platform/aMutex.h"
#include "platform/aThread.h"
#include "platform/aTime.h"

namespace {

// How long aLink_Start waits for its threads, and aLink_Sync for the handshake.
constexpr uint32_t kStartLimitMs = 2000;
constexpr uint32_t kSyncLimitMs = 2000;
constexpr uint32_t kReadErrorPauseMs = 100;
constexpr uint32_t kSyncSettleMs = 100;  // late answers to magic packets arrive within this
// Waits that end only on their event (a packet to send, a byte to read, a stop).
constexpr uint32_t kForever = UINT32_MAX;
// The send thread finding its FIFO gone (a record being torn down) looks again after this.
constexpr uint32_t kFifoGonePauseMs = 100;

// Receive loop pacing. A polling transport (socket, serial) answers "nothing now" at once; rather
// than read again at once, the loop sleeps in the stream's "wait until readable". In step, on a
// stream that can be woken (a stop or a sync wakes it), it sleeps until a byte comes; otherwise,
// and while the handshake runs, for at most kIdleWaitMs, so that a byte is seen as soon as it
// arrives and a stop or a silent module within kIdleWaitMs.
constexpr uint32_t kIdleWaitMs = 20;
// A stream without a wait operation: the loop pauses this long after each empty read.
constexpr uint32_t kNoWaitPauseMs = 1;
// A transport that keeps reporting "readable" while its get yields nothing: the COBS stream
// consumes a frame's encoded bytes that way (up to 33 per packet), a socket whose peer has closed
// does it forever. Past this many in a row the loop paces itself with kStalePauseMs per read.
constexpr uint32_t kStaleWakeLimit = 256;
constexpr uint32_t kStalePauseMs = 10;
// A get that took this long waited inside the transport (USB waits up to 1000 ms for a transfer).
constexpr auto kBlockingGet = std::chrono::milliseconds(10);

constexpr size_t kPoolBytes = 4096;
constexpr size_t kPoolAppendLimit = kPoolBytes - aPACKET_MAXBYTES;  // 4066: a full packet fits

// Packets the link makes itself; the FIFOs copy them, so they can live on the stack.
aPacket sLinkPacket(uint8_t address, uint8_t length, const uint8_t* data) {
    aPacket p;
    std::memset(&p, 0, sizeof p);
    p.check = aPACKET_CHECK;
    p.address = address;
    p.dataSize = length;
    if (length) std::memcpy(p.data, data, length);
    p.curSize = static_cast<uint8_t>(length + aPACKET_HEADERBYTES);
    return p;
}

bool sAll(const aPacket*, void*) {
    return true;
}

// Marks the links' receive threads: a put made there (from a user filter) is always queued, so
// that a receive thread never waits for a write. A thread-specific key rather than a thread_local
// variable: some linkers lay out a one-byte TLS block so that the loader cannot protect the
// program's relocated data, and the program does not start.
pthread_key_t sReceiveThreadKey() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, nullptr);
        return k;
    }();
    return key;
}

bool sOnReceiveThread() {
    return pthread_getspecific(sReceiveThreadKey()) != nullptr;
}

// Wakes whoever waits on the link's signal (aLink_Start, aLink_Sync, a pausing thread).
void sSignal(aLink* link) {
    { std::lock_guard<std::mutex> hold(link->signalLock); }
    link->signal.notify_all();
}

// Waits at most `ms` until `done()`; true when it is.
template <class Done>
bool sAwaitSignal(aLink* link, uint32_t ms, Done done) {
    std::unique_lock<std::mutex> hold(link->signalLock);
    return link->signal.wait_for(hold, std::chrono::milliseconds(ms), done);
}

// Sets the status; a change wakes whoever waits for one (aLink_AwaitStatusChange, aLink_Start,
// aLink_Sync).
void sSetStatus(aLink* link, linkStatus status) {
    if (link->status.exchange(status) != status) sSignal(link);
}

// Sleeps `ms`, or less when the link is being stopped.
void sPause(aLink* link, uint32_t ms) {
    sAwaitSignal(link, ms, [link] { return !link->running; });
}

bool sIsMagic(const aPacket* packet) {
    return packet->address == cmdMAGIC && packet->dataSize == 0;
}

// Counts one answer to a magic packet (receive thread). Answers beyond the magic packets written
// (a module may send zero-length packets of its own) are not counted, so that they cannot stand
// in for the answers a later sync waits for.
void sCountMagicAnswer(aLink* link) {
    if (static_cast<int32_t>(link->magicWritten - link->magicAnswers) > 0) ++link->magicAnswers;
}

// Recording into the packet log happens only once a log has been made for the link. Writers record
// a packet just before writing it, so that an answer never precedes its request in the log.
void sRecordPacket(aLink* link, uint8_t type, const aPacket* packet) {
    aLink_PacketDebug_Record(link, type, packet);
}

// Writes one packet in one write; the caller holds writeLock.
void sWritePacket(aLink* link, const aPacket* packet) {
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t count = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &count) == aErrNone) {
        // Counted before the write: the answer may be read before the write call returns.
        const uint32_t magic = sIsMagic(packet) ? 1 : 0;
        link->magicWritten += magic;
        sRecordPacket(link, 1, packet);
        if (aStream_Write(link->stream, bytes, count) != aErrNone) link->magicWritten -= magic;
    }
}

// A caller's packet goes out at once, written by the caller, when the send thread runs and nothing
// is queued before it: that saves waking the send thread. Otherwise it is queued behind the others.
// The send thread takes packets only under writeLock, so the writes keep the order of the puts.
aErr sPut(aLink* link, const aPacket* packet) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    if (!sOnReceiveThread()) {
        std::lock_guard<std::mutex> hold(link->writeLock);
        if (link->running && link->outReady && aPacketFifo_GetLength(link->outFifo) == 0) {
            sWritePacket(link, packet);
            return aErrNone;
        }
    }
    return aPacketFifo_Put(link->outFifo, packet);
}

aErr sQueueRoute(aLink* link, uint8_t value) {
    aPacket* route = aPacket_CreateWithData(cmdFORCEROUTE, 1, &value);
    if (!route) return aErrMemory;
    aErr err = sPut(link, route);
    aPacket_Destroy(&route);
    return err;
}

// Puts the six magic packets whose answers (A, 0 from the module's address A) bring the byte
// stream back into step.
void sStartSync(aLink* link) {
    sSetStatus(link, kLinkStatusSyncing);
    link->syncState = kSyncStateStart;
    aPacket_Reset(link->workPacket);
    const aPacket magic = sLinkPacket(cmdMAGIC, 0, nullptr);
    aErr err = aErrNone;
    for (unsigned i = 0; i < aPROTO_SYNC_MAGIC_COUNT; ++i)
        err = aPacketFifo_Put(link->outFifo, &magic);
    if (err == aErrNone) link->syncState = kSyncStateByte1;
}

// The sync recogniser: in step again after two zero-length packets from one even address.
void sSyncByte(aLink* link, uint8_t byte) {
    switch (link->syncState) {
        case kSyncStateByte1:
            if (byte != 0 && (byte & 1) == 0) {
                link->syncAddress = byte;
                link->syncState = kSyncStateByte2;
            } else {
                sStartSync(link);
            }
            break;
        case kSyncStateByte2:
            if (byte == 0) {
                sCountMagicAnswer(link);
                link->syncState = kSyncStateByte3;
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        case kSyncStateByte3:
            link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
            break;
        case kSyncStateByte4:
            if (byte == 0) {
                sCountMagicAnswer(link);
                link->syncState = kSyncStateIdle;
                sSetStatus(link, kLinkStatusRunning);
                aDebug_Trace(aDEBUG_LINK, "link %u: in sync with module 0x%02X", link->id,
                             link->syncAddress);
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        case kSyncStateIdle:
        case kSyncStateStart:
        default:
            sStartSync(link);
            break;
    }
}

// A heartbeat (two data bytes, the first 0) is answered at once with the second byte plus 2 and
// is not queued. True when the packet was a heartbeat.
bool sHandleHBBackChannel(aLink* link) {
    const aPacket* p = link->workPacket;
    if (p->dataSize != aPROTO_HEARTBEAT_LENGTH || p->data[0] != aPROTO_HEARTBEAT_CMD) return false;
    const uint8_t answer[aPROTO_HEARTBEAT_LENGTH] = {
        aPROTO_HEARTBEAT_CMD, static_cast<uint8_t>(p->data[1] + aPROTO_HEARTBEAT_ANSWER_ADD)};
    const aPacket reply = sLinkPacket(p->address, aPROTO_HEARTBEAT_LENGTH, answer);
    aPacketFifo_Put(link->outFifo, &reply);
    return true;
}

// Delivers workPacket once it is complete: user filter, heartbeat rule, then the inbound FIFO.
aErr sHandlePacket(aLink* link) {
    aPacket* p = link->workPacket;
    if (!aPacket_IsComplete(p)) return aErrNone;
    sRecordPacket(link, 2, p);
    bool consumed = false;
    aMutex_Lock(link->userFilterSema);
    if (link->userFilter) consumed = link->userFilter(p, link->userFilterRef);
    aMutex_Unlock(link->userFilterSema);
    aErr err = aErrNone;
    // A zero-length packet from the module the link synced with answers a magic packet.
    const bool magicAnswer = p->dataSize == 0 && p->address == link->syncAddress;
    if (!consumed && !sHandleHBBackChannel(link)) err = aPacketFifo_Put(link->inFifo, p);
    aPacket_Reset(p);
    if (magicAnswer) {
        sCountMagicAnswer(link);
        sSignal(link);  // aLink_Sync waits for the late ones
    }
    return err;
}

// One byte read from the stream, by whoever holds readLock: into the sync recogniser while the
// handshake runs, otherwise into the packet being assembled.
void sTakeByte(aLink* link, uint8_t byte) {
    if (link->status == kLinkStatusSyncing) {
        sSyncByte(link, byte);
        return;
    }
    const aErr err = aPacket_AddByte(link->workPacket, byte);
    if (err != aErrNone || (link->workPacket->address & 1) != 0) {
        aDebug_Trace(aDEBUG_LINK, "link %u: out of step at byte 0x%02X, resyncing", link->id, byte);
        sStartSync(link);
    } else if (sHandlePacket(link) != aErrNone) {
        sSetStatus(link, kLinkStatusPacketError);
    }
}

// A read that failed; the receive thread pauses before it reads again.
void sReadFailed(aLink* link, aErr err) {
    if (link->status != kLinkStatusIOError)
        aDebug_Trace(aDEBUG_LINK, "link %u: read failed (%s)", link->id, aError_GetErrorText(err));
    sSetStatus(link, kLinkStatusIOError);
}

// Sleeps after an empty read until the stream may have a byte; see the pacing constants above.
void sAwaitBytes(aLink* link, uint32_t* staleWakes) {
    const uint32_t status = link->status;
    const bool inStep = status != kLinkStatusSyncing && status != kLinkStatusIOError;
    const bool wakeable = link->stream->wake != nullptr;
    aErr err = aStream_WaitReadable(link->stream, inStep && wakeable ? kForever : kIdleWaitMs);
    if (err == aErrTimeout) {
        *staleWakes = 0;
        return;
    }
    if (err == aErrNone) {
        if (*staleWakes < kStaleWakeLimit) {
            ++*staleWakes;
            return;
        }
        sPause(link, kStalePauseMs);
        return;
    }
    sPause(link, err == aErrUnimplemented ? kNoWaitPauseMs : kStalePauseMs);
}

// While the link is out of step, an empty read restarts the handshake. Whether a "nothing now"
// from the stream is an empty read: a COBS stream answers so for each encoded byte it takes while
// a frame is still arriving, which is progress, and restarting there would drop every answer that
// spans more than one frame. Nor is the gap between two answers of one burst silence: each answer
// comes in a frame of its own, and restarting between them would reset the recogniser after every
// answer and send six more magic packets each time, which a busy machine turns into a flood. So
// the module counts as silent when the get itself waited (USB), or when nothing more arrives
// within kIdleWaitMs; `pending` bounds a run of "readable but nothing" from a stream that never
// delivers.
bool sModuleSilent(aLink* link, std::chrono::steady_clock::time_point readStart,
                   uint32_t* pending) {
    if (std::chrono::steady_clock::now() - readStart >= kBlockingGet ||
        *pending >= kStaleWakeLimit ||
        aStream_WaitReadable(link->stream, kIdleWaitMs) != aErrNone) {
        *pending = 0;
        return true;
    }
    ++*pending;
    return false;
}

void* sInPipeProcess(void* argument) {
    aLink* link = static_cast<aLink*>(argument);
    pthread_setspecific(sReceiveThreadKey(), link);
    link->syncState = kSyncStateIdle;
    link->inReady = 1;
    sSetStatus(link, kLinkStatusRunning);
    sSignal(link);  // aLink_Start waits for inReady too
    uint32_t staleWakes = 0;
    uint32_t pending = 0;
    std::unique_lock<aTimedLock> reading(link->readLock);
    while (link->running) {
        uint32_t status = link->status;
        const bool outOfStep = status == kLinkStatusSyncing || status == kLinkStatusIOError;
        const auto readStart =
            outOfStep ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        uint8_t byte = 0;
        aErr err = aStream_Read(link->stream, &byte, 1);
        if (err == aErrNotReady) {
            // A stop's wake may have ended the read itself (the client stream's get waits on it
            // too): the wait below would not see that wake again.
            if (!link->running) break;
            status = link->status;
            if (status == kLinkStatusSyncing || status == kLinkStatusIOError) {
                // A handshake asked for (aLink_Sync, a failed read) but not begun starts at this
                // empty read; one under way restarts only when the module has gone silent.
                const bool begun = link->syncState != kSyncStateIdle;
                if (outOfStep && begun && !sModuleSilent(link, readStart, &pending)) continue;
                sStartSync(link);
            }
            // Callers may read in turn while this thread waits for bytes.
            uint32_t turns = link->turnReads;
            reading.unlock();
            for (;;) {
                sAwaitBytes(link, &staleWakes);
                if (reading.try_lock()) break;
                // A caller is reading in turn. The wake of a stop or a sync may have ended this
                // thread's wait instead of the caller's: the caller steps aside on a wake.
                if (!link->running || link->status != kLinkStatusRunning)
                    aStream_Wake(link->stream);
                // The caller reads whatever comes until its turn ends. This thread waits for that
                // end, not for the lock: the next caller then finds the lock free, and the bytes
                // of the turns to come do not wake this thread.
                link->readLock.awaitFree();
                if (link->turnReads != turns) {
                    turns = link->turnReads;
                    staleWakes = 0;
                }
                if (!link->running) {
                    reading.lock();
                    break;
                }
            }
            // Bytes a caller read in its turn woke this thread too: not a stale wake.
            if (link->turnReads != turns) staleWakes = 0;
            continue;
        }
        staleWakes = 0;
        pending = 0;
        if (err != aErrNone) {
            sReadFailed(link, err);
            reading.unlock();
            sPause(link, kReadErrorPauseMs);
            reading.lock();
            continue;
        }
        sTakeByte(link, byte);
    }
    return nullptr;
}

// Pooled sending: the first packet and as many more as are queued now, in one write; the caller
// holds writeLock.
void sWritePool(aLink* link, aPacket* first, uint8_t* pool) {
    std::memset(pool, 0, kPoolBytes);
    size_t total = 0;
    size_t count = 0;
    uint32_t magic = sIsMagic(first) ? 1 : 0;
    aPacket_GetBytes(first, pool, kPoolBytes, &total);
    sRecordPacket(link, 1, first);
    while (total <= kPoolAppendLimit) {
        aPacket* next = aPacketFifo_Get(link->outFifo);
        if (!next) break;
        if (aPacket_GetBytes(next, pool + total, kPoolBytes - total, &count) == aErrNone) {
            total += count;
            if (sIsMagic(next)) ++magic;
            // Every packet of the run goes into the log, in the order it leaves.
            sRecordPacket(link, 1, next);
        }
        aPacket_Destroy(&next);
    }
    link->magicWritten += magic;
    if (total && aStream_Write(link->stream, pool, total) != aErrNone) link->magicWritten -= magic;
}

// The send thread sleeps until a packet is queued or the link stops.
bool sSendReady(size_t queued, void* ref) {
    return queued != 0 || !static_cast<aLink*>(ref)->running;
}

void* sOutPipeProcess(void* argument) {
    aLink* link = static_cast<aLink*>(argument);
    uint8_t pool[kPoolBytes];
    link->outReady = 1;
    sSignal(link);
    while (link->running) {
        if (!aPacketFifo_AwaitReady(link->outFifo, kForever, sSendReady, link)) {
            sPause(link, kFifoGonePauseMs);
            continue;
        }
        std::lock_guard<std::mutex> hold(link->writeLock);
        aPacket* packet = aPacketFifo_Get(link->outFifo);
        if (!packet) continue;
        if (link->pooled)
            sWritePool(link, packet, pool);
        else
            sWritePacket(link, packet);
        aPacket_Destroy(&packet);
    }
    // What is still queued (the route packet of aLink_Stop among it) goes out one write each.
    std::lock_guard<std::mutex> hold(link->writeLock);
    while (aPacket* packet = aPacketFifo_Get(link->outFifo)) {
        sWritePacket(link, packet);
        aPacket_Destroy(&packet);
    }
    return nullptr;
}

// After a sync, the module's answers to the magic packets beyond the two the handshake used come
// in as zero-length packets, which are not for callers. Waits until every magic packet written
// has had its answer, at most kSyncSettleMs: answers that were lost, or a module that never
// answered (its magic packets stay counted), cost the whole of it, as every sync once did.
void sAwaitLateAnswers(aLink* link) {
    sAwaitSignal(link, kSyncSettleMs, [link] {
        return !link->running || static_cast<int32_t>(link->magicWritten - link->magicAnswers) <= 0;
    });
}

// A caller waiting for its answer reads it in turn. When the stream lets threads take turns, the
// caller takes readLock as soon as the receive thread waits for bytes (it holds readLock only
// while it reads) and does the receive thread's work itself until the answer is in the inbound
// FIFO: the answer then wakes the caller alone, not the receive thread first and the caller after
// it, one thread hand-off less per exchange. The receive thread, if the same bytes woke it, waits
// for the turn to end and then waits for bytes again.
enum class Turn {
    kAgain,      // the time is not up and the caller may take another turn
    kStepAside,  // the link left the running status, or a wake wants the receive thread
};

// Reads in the caller's turn for at most `ms` until a packet `proc` accepts is in the inbound
// FIFO (*packet), the link stops or leaves the running status, or a wake (a stop, a sync) wants
// the receive thread. The caller holds readLock. Packets handled in the turn are handled as on the
// receive thread: a put made by a user filter is queued, never written by this thread.
Turn sReadInTurn(aLink* link, aPacketProc proc, void* ref, uint32_t ms, aPacket** packet) {
    void* const mark = pthread_getspecific(sReceiveThreadKey());
    pthread_setspecific(sReceiveThreadKey(), link);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Turn turn = Turn::kAgain;
    for (;;) {
        aErr err = aErrNotReady;
        bool read = false;
        uint8_t byte = 0;
        while (link->running && link->status == kLinkStatusRunning &&
               (err = aStream_Read(link->stream, &byte, 1)) == aErrNone) {
            read = true;
            sTakeByte(link, byte);
        }
        if (read) ++link->turnReads;
        *packet = aPacketFifo_GetFirst(link->inFifo, proc, ref);
        if (*packet) break;
        if (!link->running || link->status != kLinkStatusRunning) {
            turn = Turn::kStepAside;
            break;
        }
        if (err != aErrNotReady) {
            sReadFailed(link, err);
            turn = Turn::kStepAside;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        err = aStream_WaitInTurn(link->stream, static_cast<uint32_t>(left));
        if (err == aErrTimeout) break;
        if (err != aErrNone) {
            turn = Turn::kStepAside;
            break;
        }
    }
    pthread_setspecific(sReceiveThreadKey(), mark);
    // The receive thread waits as for a link in step; a handshake or a failed read begun in this
    // turn is its work now.
    if (link->running && link->status != kLinkStatusRunning) aStream_Wake(link->stream);
    return turn;
}

aLink* sValidLink(uint32_t linkId) {
    aLink* link = aLink_GetRecord(linkId);
    return aVALIDLINK(link) ? link : nullptr;
}

// Clears `running` and joins both threads; 0 or the first join error.
int sJoinThreads(aLink* link) {
    {
        // A caller writing a packet of its own finishes first; later ones queue it.
        std::lock_guard<std::mutex> hold(link->writeLock);
        link->running = 0;
    }
    // Both threads notice the stop at once: the send thread waits on its FIFO, the receive thread
    // in the transport (USB get, a socket's wait) or in a pause.
    aPacketFifo_Wake(link->outFifo);
    sSignal(link);
    if (link->inThread) aStream_Wake(link->stream);
    int rc = 0;
    if (link->inThread) rc = aThread_Destroy(&link->inThread);
    // A caller reading in turn has seen the wake too; its turn ends before the stream is left
    // to whatever comes after the stop.
    { std::lock_guard<aTimedLock> turnOver(link->readLock); }
    if (link->outThread) {
        int out = aThread_Destroy(&link->outThread);
        if (rc == 0) rc = out;
    }
    link->inReady = 0;
    link->outReady = 0;
    return rc;
}

}  // namespace

uint32_t aLink_Init(uint32_t linkId, aStream* stream) {
    aLink* link = aLink_GetRecord(linkId);
    if (!link || link->inThread || link->outThread) {
        // No record, or one whose threads still run on its stream.
        aStream_Destroy(&stream);
        return 0;
    }
    // A record initialised before (a reset) gives back what it held.
    if (link->stream == stream) link->stream = nullptr;
    aLink_ReleaseParts(link);
    link->check = 0;
    link->id = linkId;
    link->running = 0;
    link->stream = stream;
    link->status = stream ? kLinkStatusStopped : kLinkStatusNoStream;
    link->inThread = nullptr;
    link->outThread = nullptr;
    link->inFifo = aPacketFifo_Create();
    link->outFifo = aPacketFifo_Create();
    link->inProcess = sInPipeProcess;
    link->outProcess = sOutPipeProcess;
    link->inReady = 0;
    link->outReady = 0;
    link->workPacket = aPacket_Create();
    link->syncState = kSyncStateIdle;
    link->syncAddress = 0;
    link->packetLog = nullptr;
    link->logSize = 0;
    link->logSema = nullptr;
    link->pooled = 0;
    link->magicWritten = 0;
    link->magicAnswers = 0;
    link->turnReads = 0;
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    char name[64];
    std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
    link->userFilterSema = aMutex_Create(name);
    if (!link->inFifo || !link->outFifo || !link->workPacket || !link->userFilterSema) {
        aDebug_Trace(aDEBUG_LINK, "link %u: cannot initialise the record", linkId);
        aLink_ReleaseParts(link);
        return 0;
    }
    link->check = aLINK_CHECK;
    return linkId;
}

void aLink_ReleaseParts(aLink* link) {
    if (!link) return;
    if (link->inFifo) aPacketFifo_Destroy(&link->inFifo);
    if (link->outFifo) aPacketFifo_Destroy(&link->outFifo);
    if (link->workPacket) aPacket_Destroy(&link->workPacket);
    aLink_PacketDebug_Release(link);
    if (link->userFilterSema) aMutex_Destroy(&link->userFilterSema);
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    if (link->stream) aStream_Destroy(&link->stream);
}

aErr aLink_Start(uint32_t linkId) {
    aLink* link = sValidLink(linkId);
    if (!link || !link->stream) return aErrParam;
    if (link->running) return aErrNone;
    link->running = 1;
    sSetStatus(link, kLinkStatusStarting);
    link->inReady = 0;
    link->outReady = 0;
    link->inThread = aThread_Create(link->inProcess, link);
    if (link->inThread) link->outThread = aThread_Create(link->outProcess, link);
    if (!link->inThread || !link->outThread) {
        aDebug_Trace(aDEBUG_LINK, "link %u: cannot start its threads", linkId);
        sJoinThreads(link);
        sSetStatus(link, kLinkStatusStopped);
        return aErrResource;
    }
    const bool started = sAwaitSignal(link, kStartLimitMs, [link] {
        return link->inReady && link->outReady && link->status == kLinkStatusRunning;
    });
    if (!started) return aErrIndexRange;
    return sQueueRoute(link, aPROTO_ROUTE_ON);
}

aErr aLink_Stop(aLink* link) {
    if (!aVALIDLINK(link)) return aErrParam;
    uint32_t status = link->status;
    if (status == kLinkStatusStopping || status == kLinkStatusStopped) return aErrNone;
    sSetStatus(link, kLinkStatusStopping);
    aErr result = aErrNone;
    if (link->inThread || link->outThread) {
        if (link->outThread) result = sQueueRoute(link, aPROTO_ROUTE_OFF);
        if (sJoinThreads(link) != 0) result = aErrUnknown;
        aPacket_Reset(link->workPacket);
    }
    sSetStatus(link, kLinkStatusStopped);
    return result;
}

aErr aLink_Sync(uint32_t linkId) {
    aLink* link = sValidLink(linkId);
    if (!link) return aErrParam;
    sSetStatus(link, kLinkStatusSyncing);
    // The receive thread starts the handshake on its next empty read; one waiting for bytes (a
    // USB IN transfer, a socket's wait) is woken so that it comes at once.
    if (link->inThread) aStream_Wake(link->stream);
    const bool synced =
        sAwaitSignal(link, kSyncLimitMs, [link] { return link->status == kLinkStatusRunning; });
    {
        // Left-over magic packets; none is being written once the lock is had.
        std::lock_guard<std::mutex> hold(link->writeLock);
        aPacketFifo_DrainPackets(link->outFifo, sAll, nullptr);
    }
    sAwaitLateAnswers(link);
    aPacketFifo_DrainPackets(link->inFifo, sAll, nullptr);
    return synced ? aErrNone : aErrNotReady;
}

aErr aLink_ForceRoute(uint32_t linkId, uint8_t value) {
    aLink* link = aLink_GetRecord(linkId);
    if (!link) return aErrNotFound;
    if (!aVALIDLINK(link)) return aErrParam;
    return sQueueRoute(link, value);
}

linkStatus aLink_GetStatus(uint32_t linkId) {
    aLink* link = sValidLink(linkId);
    return link ? static_cast<linkStatus>(link->status.load()) : kLinkStatusNoStream;
}

linkStatus aLink_AwaitStatusChange(uint32_t linkId, linkStatus status, uint32_t msTimeout) {
    aLink* link = sValidLink(linkId);
    if (!link) return kLinkStatusNoStream;
    sAwaitSignal(link, msTimeout, [link, status] { return link->status != status; });
    return static_cast<linkStatus>(link->status.load());
}

aErr aLink_PutPacket(uint32_t linkId, const aPacket* packet) {
    aLink* link = sValidLink(linkId);
    if (!link) return aErrParam;
    return sPut(link, packet);
}

aErr aLink_PutPackets(uint32_t linkId, const aPacket* const* packets, size_t count) {
    aLink* link = sValidLink(linkId);
    if (!link) return aErrParam;
    return aPacketFifo_PutRun(link->outFifo, packets, count);
}

aPacket* aLink_GetPacket(uint32_t linkId) {
    aLink* link = sValidLink(linkId);
    return link ? aPacketFifo_Get(link->inFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t linkId, uint32_t msTimeout) {
    aLink* link = sValidLink(linkId);
    return link ? aPacketFifo_Await(link->inFifo, msTimeout) : nullptr;
}

aPacket* aLink_GetFirst(uint32_t linkId, aPacketProc proc, void* ref) {
    aLink* link = sValidLink(linkId);
    return link ? aPacketFifo_GetFirst(link->inFifo, proc, ref) : nullptr;
}

aPacket* aLink_AwaitFirst(uint32_t linkId, aPacketProc proc, void* ref, uint32_t msTimeout) {
    aLink* link = sValidLink(linkId);
    if (!link) return nullptr;
    const uint64_t start = aTime_GetMSTicks();
    const uint64_t end = start + msTimeout;
    // A receive thread (a user filter) never takes a turn: it may hold readLock already.
    bool mayTakeTurn = aStream_TakesTurns(link->stream) && !sOnReceiveThread();
    aPacket* packet = nullptr;
    while (!packet && link->running && link->status == kLinkStatusRunning) {
        uint64_t now = aTime_GetMSTicks();
        if (now >= end) break;
        // A clock stepped backwards must not stretch the wait beyond the caller's limit.
        uint64_t remaining = now < start ? msTimeout : end - now;
        if (mayTakeTurn) {
            // The receive thread holds readLock only while it reads (and hands what it reads to
            // the FIFO, which the turn looks at first); it lets go before it waits for bytes.
            std::unique_lock<aTimedLock> reading(link->readLock,
                                                 std::chrono::milliseconds(remaining));
            if (reading.owns_lock()) {
                if (sReadInTurn(link, proc, ref, static_cast<uint32_t>(remaining), &packet) ==
                    Turn::kStepAside)
                    mayTakeTurn = false;
            } else {
                packet = aPacketFifo_GetFirst(link->inFifo, proc, ref);
            }
            continue;
        }
        packet = aPacketFifo_AwaitFirst(link->inFifo, proc, ref, static_cast<uint32_t>(remaining));
    }
    return packet;
}

uint32_t aLink_DrainPackets(uint32_t linkId, aPacketProc proc, void* ref) {
    aLink* link = sValidLink(linkId);
    return link ? static_cast<uint32_t>(aPacketFifo_DrainPackets(link->inFifo, proc, ref)) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t linkId, aPacketProc proc, void* ref) {
    aLink* link = sValidLink(linkId);
    if (!link) return aErrParam;
    aMutex_Lock(link->userFilterSema);
    link->userFilter = proc;
    link->userFilterRef = proc ? ref : nullptr;
    aMutex_Unlock(link->userFilterSema);
    return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t linkId, bool enable) {
    aLink* link = sValidLink(linkId);
    if (!link) return aErrParam;
    link->pooled = enable ? 1 : 0;
    return aErrNone;
}
