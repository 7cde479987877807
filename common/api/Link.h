// Link: the handle to one connection to a module (or to a chain of modules behind one physical
// connection), built on the link engine's packet queues.
//
// A Link keeps the specifier that says how to reach the module, its network-sharing settings and,
// once connected, one id in the process-wide link table. It offers connecting (from the stored
// specifier, by discovery, or through another link), status, disconnecting and resetting, the
// module-address query, UEI commands and replies, and raw command packets.
//
// Ownership: a Link owns its specifier copy, its name and its hold on the engine link, which the
// destructor releases (other holders of a shared link keep it running). Packets received are
// consumed by the Link and never handed out.
//
// Threads: one thread at a time drives a Link; its configuration, specifier and link id are not
// locked. Link creations pass LinkCreateGate: direct links to different modules are made at the
// same time, every other creation alone under linkCreateHelperSerializer(), which is taken before
// the link table lock.
//
// Streams (LinkStreams.cpp): a Link keeps a table of streamed values keyed by a 40-bit stream key,
// a cache of the latest value of each with a freshness flag, and callbacks. The first
// registration attaches a filter to the engine link that takes every stream sample off the
// receive thread and starts a worker thread that runs the callbacks in arrival order; the
// receive thread never runs a callback itself. Several Links may hold one engine link (a module
// reached through a router, or two Links to one module): each of them that streams sees every
// sample that arrives on it and matches it against its own table, and a Link's disable does not
// stop at the module what another Link on the same engine link still has registered.
// Registrations outlive a disconnect: after a reset or a new connection the Link sets up its
// filter again and tells the modules again what it streams.
//
// Threads: callbacks run on the Link's worker thread with no library lock held. A callback may
// read cached values (getStreamValue, getStreamStatus) but must not drive the Link (register,
// disable, send, wait for replies, connect, destroy): that is the owner thread's. The destructor,
// and a disable that empties the table, wait for the callback running at that moment, so a
// callback must never wait for the owner thread.
//
// Threads: owner thread only (docs/architecture.md); the stream reads getStreamValue,
// filterActiveStreamKeys and getStreamStatus also from any thread, the callbacks included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/aUEI.h"
#include "discovery/discover.h"
#include "discovery/linkSpec.h"
#include "engine/aLink.h"
#include "engine/packetfifo.h"
#include "platform/aError.h"

// Network-sharing settings of a Link; a plain record copied by value.
struct aNexusConfig {
    bool enabled = true;    // share the link through a local link server; allow types 4-7
    bool fallback = true;   // discoverAndConnect retries with the other kind of link
    bool localOnly = true;  // a server binds and answers discovery on loopback only
    uint16_t port = 0;      // server port; written back when a server is made
    uint32_t networkInterface = aDISCOVERY_LOOPBACK;  // IPv4, network byte order (127.0.0.1)
};

namespace Kestrova {
namespace Halvorine {

// The one process-wide lock of link creation: held for the whole of a creation that runs alone,
// and while a direct creation takes or gives back its module's place (LinkCreateGate).
std::mutex& linkCreateHelperSerializer();

class Link {
  public:
    // Longest name kept; longer names are cut.
    static constexpr size_t kMaxNameLength = 1024;

    explicit Link(const char* name = nullptr);
    Link(linkSpec spec, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // --- Configuration ---
    aErr getConfig(aNexusConfig* out) const;     // aErrParam for null
    aErr setConfig(aNexusConfig config);         // aErrMode while connected
    aErr getLinkSpecifier(linkSpec* out) const;  // aErrNotFound when none is stored
    aErr setLinkSpecifier(linkSpec spec);        // aErrBusy while connected
    const char* getName() const;

    // --- Connection ---
    // Connects with the stored specifier; aErrConnection when a link id is already held.
    aErr connect();
    // Finds the module (serial number, or the first of `model` for serial number 0), stores its
    // specifier and connects; retries once with the other kind of link when allowed.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    // Connects with the stored specifier while `other` holds its engine link, so that the engine
    // shares that physical link. aErrInitialization when `other` holds none.
    aErr connectThroughLinkModule(Link& other);
    bool isConnected() const;
    linkStatus getStatus() const;  // kLinkStatusPacketError when no link id is held
    // Waits up to `msTimeout` until the status is no longer `status`, waking on the change itself,
    // and returns the status then (`status` on time-out). Without a link id, or with one the
    // engine does not know, it returns at once what getStatus() does.
    linkStatus awaitStatusChange(linkStatus status, uint32_t msTimeout) const;
    aErr disconnect();
    aErr reset();
    aErr enablePooledPackets(bool enable);

    // --- Module traffic ---
    // The address of the module at the end of the link (magic packet); *address is 0 unless found.
    aErr getModuleAddress(uint8_t* address);
    // Queues one UEI command; the record's option and index go out exactly as they are.
    aErr sendUEI(uei record);
    aErr sendUEI(uei record, uint8_t subindex);
    // Waits for the first reply that the filter (default sUEIFilter) accepts with `record` as its
    // context; the module, command, option and index arguments are not used for matching — the
    // record's own fields are. An error reply gives aErrNone with INDEX_ERROR set in record->index.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record,
                    aPacketProc filter);
    // Removes the queued packets of this value: replies, and samples that no filter took.
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    // One packet to `module`: `command` then `length` (at most 27) bytes.
    aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
    // The first received packet whose first *length data bytes equal `match` (any address); on
    // success *length is its data length and `data` (28 bytes) holds its data.
    aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data);

    // --- Store slots and factory data (LinkSlots.cpp) ---
    // A module keeps byte blobs in numbered slots of numbered stores, and a small area of factory
    // data per option code (0-15). Every exchange is one request and one awaited reply; a reply
    // that does not come gives aErrTimeout, and a module's error reply gives its code. Lengths
    // travel as 16-bit numbers, so more than 65535 bytes are refused (aErrSize) before anything
    // is sent. A slot, once opened, is always closed again; the first error is the one returned.
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
    // Writes `length` bytes (data may be null for 0) as the slot's new contents.
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                       size_t length);
    // Reads the slot into `buffer`; *count is the number of bytes delivered. A slot larger than
    // `capacity` delivers its first `capacity` bytes and returns aErrOverrun.
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                         size_t capacity, size_t* count);
    // Reads the factory data of `option`; the buffer needs at least one byte more than the data
    // (aErrOverrun otherwise).
    aErr getFactoryData(uint8_t module, uint8_t option, uint8_t* buffer, size_t capacity,
                        size_t* count);
    aErr setFactoryData(uint8_t module, uint8_t option, const uint8_t* data, size_t length);

    // --- Packet log ---
    // Records the link's packets in both directions and has a logger thread append them to the
    // file at `path`, one line per packet: "<length> > " (sent) or "<length> < " (received, or
    // text), the bytes, CR LF. The file is chosen on the first enable and kept until the link is
    // given up; a "START" text line marks each enable. aErrConfiguration when not connected,
    // aErrParam for no path, aErrIO when the file cannot be opened.
    aErr enablePacketLog(const char* path);
    // Stops recording and the logger once what was recorded is in the file; the logger's result
    // (aErrParam when no packet log was ever enabled).
    aErr disablePacketLog();

    // --- Streams ---
    // Elements of a stream key: bits 24-31 module, 16-23 command, 8-15 option, 0-7 index,
    // 32-39 subindex. 0xFF in an element means any value.
    enum STREAM_KEY : uint8_t {
        STREAM_KEY_MODULE = 0,
        STREAM_KEY_CMD = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    // Kinds of stream samples (data byte 3 of a sample).
    enum STREAM_PACKET : uint8_t {
        STREAM_PACKET_INVALID = 0,
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_SUBINDEX_U8 = 5,
        STREAM_PACKET_SUBINDEX_U16 = 6,
        STREAM_PACKET_SUBINDEX_U32 = 7,
    };
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };
    // Runs on the worker thread with a copy of the sample (valid during the call only) and the
    // user data given at registration; the result is not used.
    using StreamCallback = std::function<uint8_t(const aPacket* packet, void* userData)>;

    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);  // 0 above 4
    static bool isStreamPacket(const aPacket* packet);
    // False (kind 0) unless a stream packet of a known kind; a non-zero last byte means a chunk
    // of a streamed byte string.
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind);
    static bool isSubindexType(STREAM_PACKET kind);
    // A sample of a scalar kind with exactly its kind's length and a zero last byte.
    static bool isStreamSample(const aPacket* packet);
    // aErrPacket for a non-sample or a malformed one, aErrSize for a byte-string chunk; else
    // fills the non-null outputs.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                                uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

    // Registers (enable) or removes (disable) the pattern at this Link and at the module; 0xFF in
    // command, option or index covers every value of it. aErrParam for an odd module; a failure
    // of the filter, the send, the reply or the module leaves no entry of the pattern behind.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, StreamCallback callback, void* userData);
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // Asks the module whether it streams; *state is its answer.
    aErr isLinkStreaming(uint8_t module, uint8_t* state);
    // The cached value: aErrNone when fresh (then no longer fresh), aErrStreamStale when read
    // before, aErrNotFound when no sample of the key has been seen.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t* value);
    // Keys of the table, in key order, whose elements equal the arguments (0xFF: any).
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock = true);
    // The cached values matching the arguments (registrations are not listed); aErrSize with
    // *count = capacity when more match than fit.
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                         size_t* count);
    // The stream filter of one Link, run on the engine's receive thread; `impl` is the Link's
    // Link::impl. True for every stream packet (consumed).
    static bool linkStreamFilter(const aPacket* packet, void* impl);

    class impl;

  private:
    std::unique_ptr<impl> m_impl;
};

// The default reply filter: address, data length >= 3, command and the whole option byte equal
// to the record's, index bits 0-4 equal, and not a stream sample (INDEX_STREAM clear); on
// acceptance the record takes the error flag and code, or the value decoded by data length.
// `ref` is the uei record.
bool sUEIFilter(const aPacket* packet, void* ref);

}  // namespace Halvorine
}  // namespace Kestrova
