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
#include "engine/aLogger.h"

namespace Kestrova {
namespace Halvorine {

class Link::impl {
  public:
    impl(Link& o, const char* n) : owner(o) {
        if (n != nullptr) name.assign(n, strnlen(n, kMaxNameLength));
    }
    // The stream filter, the callback worker and the packet logger use the link's record, so they
    // stop before the link is let go.
    ~impl() {
        stopStreaming();
        releasePacketLog();
        aLink_Destroy(&linkId);
    }

    bool connected() const { return linkId != 0 && aLink_GetStatus(linkId) == kLinkStatusRunning; }

    aErr connectHelper();
    aErr linkCreateHelper();
    aErr waitForLink(uint32_t rounds) const;
    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    bool fallbackHelper(linkType type, aErr err, linkType* other) const;

    // Packet log (LinkPacketLog.cpp). The logger's procedure: writes the oldest record of the
    // link's packet log to the file as one line, or waits a while for one.
    static aErr readDebugBuffer(aFile* file, uint32_t id);
    // Stops the logger thread and writes what the log still holds; the logger's disable result.
    aErr stopPacketLogger();
    // Stops recording and the logger, and closes the log file; before the link id is given up.
    void releasePacketLog();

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
    aLogger* logger = nullptr;  // null until a packet log is enabled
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
