// Link::impl: the private state of a Link, shared by the files that implement the facade (the
// connection handling in Link.cpp and any further part of the facade in its own file).
//
// Threads: owner thread only, as the Link it belongs to.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/Link.h"
#include "api/LinkStreams.h"

namespace Kestrova {
namespace Halvorine {

class Link::impl {
  public:
    impl(Link& o, const char* n) : owner(o) {
        if (n != nullptr) name.assign(n, strnlen(n, kMaxNameLength));
    }
    ~impl() {
        stopStreaming();  // no filter or worker may outlive this record
        aLink_Destroy(&linkId);
    }

    bool connected() const { return linkId != 0 && aLink_GetStatus(linkId) == kLinkStatusRunning; }

    aErr connectHelper();
    aErr linkCreateHelper();
    aErr waitForLink(uint32_t rounds) const;
    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    bool fallbackHelper(linkType type, aErr err, linkType* other) const;

    // Streams (LinkStreams.cpp).
    aErr installStreamFilter(bool on);
    void stopStreaming();  // detaches the filter, empties the table, stops the worker
    // After a reset or a new connection: the filter again, the modules told again.
    void resumeStreaming();
    // Called by the filter with streamsLock held; true when the worker needs a wake-up.
    bool queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    static void asyncWork(std::shared_ptr<AsyncChannel> channel);

    Link& owner;
    uint32_t linkId = 0;
    aNexusConfig config;
    std::string name;
    std::unique_ptr<linkSpec> spec;

    std::mutex streamsLock;                    // guards streams and async (the pointer)
    std::map<uint64_t, StreamEntry> streams;   // the stream table
    std::shared_ptr<AsyncChannel> async;       // callback queue shared with the worker
    std::unique_ptr<std::thread> asyncThread;  // the callback worker, null when not running
    uint32_t filterLinkId = 0;  // engine link whose filter offers samples to this Link, 0: none
};

}  // namespace Halvorine
}  // namespace Kestrova
