// LinkStreams: the private records of a Link's stream table and callback worker, and the shared
// filter that lets several Links stream on one engine link.
//
// StreamEntry is one value of the table (a registration, or a cached value of a concrete key).
// asyncPacket is one queued callback invocation, owning its copy of the sample. AsyncChannel is
// what the receive thread and the worker share: the single-producer single-consumer queue, and a
// wake-up and stop flag under one small lock. The worker holds the channel through a shared
// pointer and touches nothing else of its Link, so it can never reach a freed Link.
//
// The engine calls one user filter per engine link. attachStreamFilter() installs, once per
// engine link, a dispatcher that offers each stream packet to every Link attached to that engine
// link (Link::linkStreamFilter); detachStreamFilter() removes one Link and, with the last one,
// the engine filter. Once detachStreamFilter() returns the dispatcher no longer uses that Link.
//
// Threads: attach, detach and anyOtherRegistration from any thread, serialised internally.
// Lock order: the registry lock, then the engine's user-filter lock (taken inside the engine),
// then a dispatcher's lock, then a Link's streamsLock; AsyncChannel::lock is taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "api/Link.h"
#include "api/LocklessQueue.h"
#include "protocol/aPacket.h"

namespace Kestrova {
namespace Halvorine {

struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;  // a sample arrived since the value was last read
    Link::StreamCallback callback;
    void* userData = nullptr;
    uint32_t value = 0;  // latest sample value
};

// A packet owned by a queued invocation; released with aPacket_Destroy.
struct PacketRelease {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using OwnedPacket = std::unique_ptr<aPacket, PacketRelease>;

struct asyncPacket {
    Link::StreamCallback callback;
    void* userData = nullptr;
    OwnedPacket packet;
};

// Capacity of a Link's callback queue: 500 slots hold 499 invocations.
constexpr uint16_t kAsyncQueueSlots = 500;

struct AsyncChannel {
    LocklessQueue_SPSC<asyncPacket> queue{kAsyncQueueSlots};
    std::mutex lock;                // orders the sleep/wake hand-over and the stop
    std::condition_variable wake;   // signalled after a push while the worker sleeps, and on stop
    std::atomic<bool> stop{false};  // the worker returns as soon as it sees this
    std::atomic<bool> sleeping{false};  // the worker found the queue empty and waits on `wake`
    std::atomic<uint64_t> dropped{0};   // invocations dropped because the queue was full

    // Producer side: queues one invocation; false (counted in `dropped`) when the queue is full.
    bool push(asyncPacket&& item);
    // Producer side, after one or more pushes: wakes the worker if it sleeps. Costs one atomic
    // load while the worker is busy.
    void wakeIfSleeping();
    // Worker side: runs the invocations in order and sleeps while there are none; returns once
    // stopped (invocations still queued are dropped with the channel).
    void run();
    // Any thread: the worker returns after the callback it may be running.
    void requestStop();
};

// The engine filter of `linkId` offers stream packets to `link` (a Link::impl) from now on.
aErr attachStreamFilter(uint32_t linkId, Link::impl* link);
// `link` no longer sees packets of `linkId`; the last Link removes the engine filter.
void detachStreamFilter(uint32_t linkId, Link::impl* link);
// After the engine link was reset (which drops its user filter): installs the fan-out again
// and returns the registration keys of every Link attached to it, in table order.
std::vector<uint64_t> reattachStreamFilter(uint32_t linkId);
// True when a Link other than `self` attached to `linkId` holds a registration (an entry whose
// subindex is 0xFF) that overlaps the pattern (each element equal, or 0xFF on either side).
bool anyOtherRegistration(uint32_t linkId, const Link::impl* self, uint8_t module, uint8_t command,
                          uint8_t option, uint8_t index);

}  // namespace Halvorine
}  // namespace Kestrova
