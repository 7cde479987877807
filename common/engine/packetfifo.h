// packetfifo: process-wide, numbered, thread-safe queues of packets with timed and filtered waits.
//
// Each link owns two FIFOs (received packets, packets to send). A FIFO is named by a 64-bit id
// (never 0) handed out by aPacketFifo_Create and retired by aPacketFifo_Destroy; an id that names
// no FIFO is answered as stated per operation. The FIFO keeps its own copies: Put copies the
// caller's packet, and every packet handed out is a fresh copy that the receiver owns and destroys
// with aPacket_Destroy. Any thread may call any operation; waits sleep on a condition variable
// with deadlines on the monotonic clock, and a FIFO destroyed while a thread waits on it wakes
// that thread, which then returns null. No exception leaves this API.
//
// Threads: any thread (docs/architecture.md).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aError.h"
#include "protocol/aPacket.h"

typedef uint64_t aPacketFifoId;

// The longest a queue may grow: the put that would make it longer empties it instead.
constexpr size_t kPacketFifoLimit = 1000;
// How long a run longer than the room left waits for a taker to make more before it gives up.
// Generous: a slow serial link's send thread takes a pool of packets and then writes for seconds.
constexpr uint32_t kRunStallMs = 30000;
// A run longer than the room left fills the queue up to the high mark and goes on once takers have
// brought it down to the low mark, keeping room for single puts beside it.
constexpr size_t kRunHighMark = kPacketFifoLimit / 2;
constexpr size_t kRunLowMark = kPacketFifoLimit / 4;

// A caller's packet predicate: true when `packet` is the one wanted. It runs in the calling thread
// under the FIFO's lock, so it must be quick and must not call back into the same FIFO.
typedef bool (*aPacketProc)(const aPacket* packet, void* ref);

// A caller's readiness test for aPacketFifo_AwaitReady: `queued` is the FIFO's length. It runs in
// the calling thread under the FIFO's lock, so it must be quick and must not call into the FIFO.
typedef bool (*aPacketFifoReadyProc)(size_t queued, void* ref);

// A new empty FIFO; 0 when it cannot be made.
aPacketFifoId aPacketFifo_Create();

// Retires the FIFO: its queued packets are destroyed, waiters wake and return null, and `*id`
// becomes 0. aErrParam for a null pointer, aErrNotFound for an id that names no FIFO.
aErr aPacketFifo_Destroy(aPacketFifoId* id);

// The number of queued packets; 0 for an unknown id.
size_t aPacketFifo_GetLength(aPacketFifoId id);

// Queues a copy of `packet` and wakes the waiters. aErrParam for an unknown id or an invalid
// packet, aErrResource when memory is short. When the queue would grow past kPacketFifoLimit it
// is emptied (the new packet included) and the result is still aErrNone; not while a run is being
// put (aPacketFifo_PutRun), whose packets are never dropped that way.
aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet);

// Queues copies of `count` packets in order, as one run: when the run fits in the room the limit
// leaves, a taker sees either none of them or the first with the rest right behind it, and the
// waiters are woken once. A longer run is never cut by the limit: it is queued piece by piece as
// takers make room, the caller waiting meanwhile (single puts may come between two pieces, other
// runs wait for this one). aErrNone once all of it is queued; aErrTimeout when no packet was
// taken for kRunStallMs and the rest of the run is dropped; aErrParam for an unknown id, an
// invalid packet (nothing queued) or a FIFO destroyed meanwhile.
aErr aPacketFifo_PutRun(aPacketFifoId id, const aPacket* const* packets, size_t count);

// Waits up to `msTimeout` until ready(queued, ref) is true and takes nothing. The test runs at the
// start, after every put, and after every aPacketFifo_Wake. True when ready; false on time-out, for
// an unknown id, or when the FIFO is destroyed meanwhile.
bool aPacketFifo_AwaitReady(aPacketFifoId id, uint32_t msTimeout, aPacketFifoReadyProc ready,
                            void* ref);

// Makes every waiter test its condition again: for a waiter of aPacketFifo_AwaitReady whose
// condition depends on something besides the queue that has just changed. Nothing for an unknown
// id. Any thread; the caller must not hold a predicate's lock.
void aPacketFifo_Wake(aPacketFifoId id);

// Takes the oldest packet; null when the FIFO is empty or unknown.
aPacket* aPacketFifo_Get(aPacketFifoId id);

// Waits up to `msTimeout` for a packet and takes the oldest; null on time-out, for an unknown id,
// or when the FIFO is destroyed meanwhile.
aPacket* aPacketFifo_Await(aPacketFifoId id, uint32_t msTimeout);

// Takes the oldest packet for which proc(packet, ref) is true; null when none matches.
aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketProc proc, void* ref);

// Waits up to `msTimeout` for a packet for which proc(packet, ref) is true and takes it. Each
// packet is shown to `proc` at most once per call: those queued at the start, then each one as it
// arrives. Null on time-out, for an unknown id, or when the FIFO is destroyed meanwhile.
aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketProc proc, void* ref, uint32_t msTimeout);

// Destroys every queued packet for which proc(packet, ref) is true and keeps the others in order;
// returns how many were removed (0 for an unknown id).
size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketProc proc, void* ref);
