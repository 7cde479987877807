// Link: streamed values — stream keys and samples, the stream table and its cache, the filter that
// takes samples off the engine's receive thread, and the worker that runs the callbacks.
#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <vector>

#include "api/Link.h"
#include "api/LinkImpl.h"
#include "api/LinkStreams.h"
#include "protocol/aProtocol.h"

namespace Kestrova {
namespace Halvorine {

namespace {

constexpr uint8_t kAny = aPROTO_STREAM_ALL;

// Wildcards tried for a concrete key, in this order: every non-empty combination over index,
// option, command and subindex. The module element is never a wildcard.
constexpr uint64_t kGenericMasks[] = {
    0xFF,         0xFF00,       0xFFFF,       0xFF0000,     0xFF00FF,
    0xFFFF00,     0xFFFFFF,     0xFF00000000, 0xFF000000FF, 0xFF0000FF00,
    0xFF0000FFFF, 0xFF00FF0000, 0xFF00FF00FF, 0xFF00FFFF00, 0xFF00FFFFFF,
};

constexpr unsigned kKeyShift[] = {24, 16, 8, 0, 32};  // by STREAM_KEY element

// Data length of each sample kind; 0 for kinds that are not fixed-size samples.
uint8_t sSampleLength(Link::STREAM_PACKET kind) {
    switch (kind) {
        case Link::STREAM_PACKET_U8:
            return aPROTO_STREAM_LENGTH_U8;
        case Link::STREAM_PACKET_U16:
            return aPROTO_STREAM_LENGTH_U16;
        case Link::STREAM_PACKET_U32:
            return aPROTO_STREAM_LENGTH_U32;
        case Link::STREAM_PACKET_SUBINDEX_U8:
            return aPROTO_STREAM_LENGTH_SUBINDEX_U8;
        case Link::STREAM_PACKET_SUBINDEX_U16:
            return aPROTO_STREAM_LENGTH_SUBINDEX_U16;
        case Link::STREAM_PACKET_SUBINDEX_U32:
            return aPROTO_STREAM_LENGTH_SUBINDEX_U32;
        default:
            return 0;
    }
}

bool sElementMatches(uint8_t element, uint8_t wanted) {
    return wanted == kAny || element == wanted;
}

// Whether `key` has each of its five elements equal to the pattern's (0xFF in the pattern: any).
bool sKeyMatches(uint64_t key, const uint8_t pattern[5]) {
    for (unsigned e = 0; e < 5; ++e)
        if (!sElementMatches(Link::getStreamKeyElement(key, Link::STREAM_KEY(e)), pattern[e]))
            return false;
    return true;
}

bool sIsRegistration(uint64_t key) {
    return Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX) == kAny;
}

// --- Engine filters shared by the Links on one engine link ---------------------------------------

// The Links attached to one engine link; the engine runs `sFanOut` with this as its reference.
struct FanOut {
    std::mutex lock;  // guards links; held while they are offered a packet
    std::vector<Link::impl*> links;
};

struct FilterRegistry {
    std::mutex lock;  // guards byLink; taken before the engine's user-filter lock
    std::map<uint32_t, std::unique_ptr<FanOut>> byLink;
};

FilterRegistry& sRegistry() {
    // Never destroyed, so that Links torn down at exit still find it.
    static FilterRegistry* const registry = new FilterRegistry;
    return *registry;
}

bool sFanOut(const aPacket* packet, void* ref) {
    // Everything but samples goes on at the cost of this test.
    if (!aUEI_isStreamPacket(packet)) return false;
    FanOut* fan = static_cast<FanOut*>(ref);
    std::lock_guard<std::mutex> hold(fan->lock);
    bool consumed = false;
    for (Link::impl* link : fan->links) consumed = Link::linkStreamFilter(packet, link) || consumed;
    return consumed;
}

}  // namespace

aErr attachStreamFilter(uint32_t linkId, Link::impl* link) {
    FilterRegistry& r = sRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    std::unique_ptr<FanOut>& fan = r.byLink[linkId];
    const bool fresh = !fan;
    if (fresh) fan.reset(new FanOut);
    {
        std::lock_guard<std::mutex> links(fan->lock);
        if (std::find(fan->links.begin(), fan->links.end(), link) == fan->links.end())
            fan->links.push_back(link);
    }
    if (!fresh) return aErrNone;
    aErr err = aLink_InstallUserPacketFilter(linkId, sFanOut, fan.get());
    if (err != aErrNone) r.byLink.erase(linkId);
    return err;
}

void detachStreamFilter(uint32_t linkId, Link::impl* link) {
    FilterRegistry& r = sRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.byLink.find(linkId);
    if (it == r.byLink.end()) return;
    bool last;
    {
        // Waits for a dispatch in progress; after this the filter never sees `link` again.
        std::lock_guard<std::mutex> links(it->second->lock);
        auto& v = it->second->links;
        v.erase(std::remove(v.begin(), v.end(), link), v.end());
        last = v.empty();
    }
    if (!last) return;
    // When this returns the engine no longer runs the fan-out (an engine link already gone
    // answers aErrParam and runs nothing either), so it can be freed.
    aLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
    r.byLink.erase(it);
}

std::vector<uint64_t> reattachStreamFilter(uint32_t linkId) {
    FilterRegistry& r = sRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    std::vector<uint64_t> keys;
    auto it = r.byLink.find(linkId);
    if (it == r.byLink.end()) return keys;
    if (aLink_InstallUserPacketFilter(linkId, sFanOut, it->second.get()) != aErrNone) return keys;
    std::lock_guard<std::mutex> links(it->second->lock);
    for (Link::impl* link : it->second->links) {
        std::lock_guard<std::mutex> table(link->streamsLock);
        for (const auto& kv : link->streams)
            if (sIsRegistration(kv.first)) keys.push_back(kv.first);
    }
    return keys;
}

bool anyOtherRegistration(uint32_t linkId, const Link::impl* self, uint8_t module, uint8_t command,
                          uint8_t option, uint8_t index) {
    FilterRegistry& r = sRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.byLink.find(linkId);
    if (it == r.byLink.end()) return false;
    const uint8_t pattern[4] = {module, command, option, index};
    std::lock_guard<std::mutex> links(it->second->lock);
    for (Link::impl* other : it->second->links) {
        if (other == self) continue;
        std::lock_guard<std::mutex> table(other->streamsLock);
        for (const auto& kv : other->streams) {
            if (!sIsRegistration(kv.first)) continue;
            bool overlaps = true;
            for (unsigned e = 0; e < 4 && overlaps; ++e) {
                const uint8_t mine = pattern[e];
                const uint8_t theirs = Link::getStreamKeyElement(kv.first, Link::STREAM_KEY(e));
                overlaps = mine == kAny || theirs == kAny || mine == theirs;
            }
            if (overlaps) return true;
        }
    }
    return false;
}

// --- The callback worker ----------------------------------------------------------------------

bool AsyncChannel::push(asyncPacket&& item) {
    if (!queue.push(std::move(item))) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void AsyncChannel::wakeIfSleeping() {
    // The push above is a seq_cst store and the worker sets `sleeping` (seq_cst) before it looks
    // at the queue a last time: either it sees the item, or this sees it sleeping. Taking the
    // lock orders the notification after the worker's wait has begun.
    if (!sleeping.load(std::memory_order_seq_cst)) return;
    { std::lock_guard<std::mutex> hold(lock); }
    wake.notify_one();
}

void AsyncChannel::requestStop() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stop.store(true);
    }
    wake.notify_all();
}

void AsyncChannel::run() {
    asyncPacket item;
    while (!stop.load()) {
        if (queue.pop(item)) {
            if (item.callback) item.callback(item.packet.get(), item.userData);
            item = asyncPacket();  // the sample copy goes now, not with the next one
            continue;
        }
        std::unique_lock<std::mutex> hold(lock);
        sleeping.store(true, std::memory_order_seq_cst);
        wake.wait(hold, [this] { return stop.load() || !queue.empty(); });
        sleeping.store(false, std::memory_order_seq_cst);
    }
}

// --- Key and packet helpers -------------------------------------------------------------------

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    return (uint64_t(subindex) << 32) | (uint64_t(module) << 24) | (uint64_t(command) << 16) |
           (uint64_t(option) << 8) | uint64_t(index);
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    if (element > STREAM_KEY_SUBINDEX) return 0;
    return uint8_t(key >> kKeyShift[element]);
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind) {
    STREAM_PACKET found = STREAM_PACKET_INVALID;
    bool ok = false;
    if (aUEI_isStreamPacket(packet)) {
        const uint8_t byte = packet->data[aPROTO_STREAM_KIND_AT];
        if (packet->data[packet->dataSize - 1] != 0) {
            found = STREAM_PACKET_BYTES;
            ok = true;
        } else if (byte >= STREAM_PACKET_U8 && byte <= STREAM_PACKET_SUBINDEX_U32) {
            found = STREAM_PACKET(byte);
            ok = true;
        }
    }
    if (kind != nullptr) *kind = found;
    return ok;
}

bool Link::isSubindexType(STREAM_PACKET kind) {
    return kind >= STREAM_PACKET_SUBINDEX_U8 && kind <= STREAM_PACKET_SUBINDEX_U32;
}

bool Link::isStreamSample(const aPacket* packet) {
    STREAM_PACKET kind;
    if (!getStreamPacketType(packet, &kind)) return false;
    const uint8_t length = sSampleLength(kind);
    return length != 0 && packet->dataSize == length && packet->data[length - 1] == 0;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
    STREAM_PACKET kind;
    if (!getStreamPacketType(packet, &kind)) return aErrPacket;
    if (kind == STREAM_PACKET_BYTES) return aErrSize;
    if (!isStreamSample(packet)) return aErrPacket;
    const bool sub = isSubindexType(kind);
    const uint8_t* at = packet->data + aPROTO_STREAM_KIND_AT + 1 + (sub ? 1 : 0);
    const uint64_t time = (uint64_t(aUEI_RetrieveInt(at)) << 32) | aUEI_RetrieveInt(at + 4);
    at += 8;
    uint32_t v = 0;
    switch (kind) {
        case STREAM_PACKET_U8:
        case STREAM_PACKET_SUBINDEX_U8:
            v = at[0];
            break;
        case STREAM_PACKET_U16:
        case STREAM_PACKET_SUBINDEX_U16:
            v = aUEI_RetrieveShort(at);
            break;
        default:
            v = aUEI_RetrieveInt(at);
            break;
    }
    if (timestamp != nullptr) *timestamp = time;
    if (value != nullptr) *value = v;
    if (subindex != nullptr) *subindex = sub ? packet->data[aPROTO_STREAM_KIND_AT + 1] : 0;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high != nullptr) *high = uint32_t(timestamp >> 32);
    if (low != nullptr) *low = uint32_t(timestamp);
}

// --- The filter -------------------------------------------------------------------------------

bool Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
    if (!entry.callback || !async) return false;
    if (async->queue.full()) {  // dropped: spare the copies
        async->dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    aPacket* copy = aPacket_Copy(packet);
    if (copy == nullptr) return false;
    asyncPacket item;
    item.callback = entry.callback;
    item.userData = entry.userData;
    item.packet.reset(copy);
    return async->push(std::move(item));
}

bool Link::linkStreamFilter(const aPacket* packet, void* ref) {
    STREAM_PACKET kind;
    if (ref == nullptr || !getStreamPacketType(packet, &kind)) return false;
    impl* self = static_cast<impl*>(ref);
    const uint8_t subindex = isSubindexType(kind) ? packet->data[aPROTO_STREAM_KIND_AT + 1] : 0;
    const uint64_t key =
        createStreamKey(packet->address, packet->data[0], packet->data[1] & OPTION_MASK,
                        packet->data[2] & INDEX_MASK, subindex);
    uint32_t value = 0;
    const bool decoded = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;
    bool queued = false;
    std::shared_ptr<AsyncChannel> channel;
    {
        std::lock_guard<std::mutex> hold(self->streamsLock);
        auto exact = self->streams.find(key);
        if (exact != self->streams.end()) {
            queued = self->queueAsyncCallback(exact->second, packet) || queued;
            if (decoded) {
                exact->second.value = value;
                exact->second.fresh = true;
            }
        }
        bool generic = false;
        for (uint64_t mask : kGenericMasks) {
            auto it = self->streams.find(key | mask);
            if (it == self->streams.end()) continue;
            generic = true;
            queued = self->queueAsyncCallback(it->second, packet) || queued;
        }
        if (exact == self->streams.end() && generic && decoded) {
            StreamEntry cached;
            cached.key = key;
            cached.fresh = true;
            cached.value = value;
            self->streams.emplace(key, std::move(cached));
        }
        if (queued) channel = self->async;
    }
    // Woken outside the table lock, so that the wake-up lock never nests in it.
    if (channel) channel->wakeIfSleeping();
    return true;
}

namespace {

// Sends the module a streaming request for the low 32 bits of `key` (module, command, option,
// index) and waits for its acknowledgement; an error reply gives the module's code.
aErr sTellModule(Link& link, uint8_t module, uint64_t key, bool enable) {
    const uint8_t option = enable ? streamEnable : streamDisable;
    uei r{};
    r.module = module;
    r.command = cmdSTREAM;
    r.option = uint8_t(option | OPTION_SET);
    r.index = INDEX_REQUEST;
    r.type = ueiInt;
    r.value.intVal = uint32_t(key);
    aErr err = link.sendUEI(r);
    if (err != aErrNone) return err;
    r.option = uint8_t(option | OPTION_SET_REPLY);
    r.index = 0;
    err = link.receiveUEI(module, cmdSTREAM, r.option, 0, &r);
    if (err == aErrNone && (r.index & INDEX_ERROR))
        err = r.value.byteVal != aErrNone ? aErr(r.value.byteVal) : aErr(aErrUnknown);
    return err;
}

}  // namespace

// --- Filter and worker life cycle -------------------------------------------------------------

void Link::impl::asyncWork(std::shared_ptr<AsyncChannel> channel) {
    channel->run();
}

aErr Link::impl::installStreamFilter(bool on) {
    if (linkId == 0) return aErrConnection;
    if (!on) {
        stopStreaming();
        return aErrNone;
    }
    // A Link that reconnected on another engine link leaves the old one's filter first, so that
    // its queue keeps a single producer.
    if (filterLinkId != 0 && filterLinkId != linkId) {
        detachStreamFilter(filterLinkId, this);
        filterLinkId = 0;
    }
    std::shared_ptr<AsyncChannel> channel;
    if (!asyncThread) {
        channel = std::make_shared<AsyncChannel>();
        std::lock_guard<std::mutex> hold(streamsLock);
        async = channel;
    }
    if (filterLinkId != linkId) {
        aErr err = attachStreamFilter(linkId, this);
        if (err != aErrNone) return err;
        filterLinkId = linkId;
    }
    if (!asyncThread) {
        try {
            asyncThread.reset(new std::thread(asyncWork, channel));
        } catch (const std::exception&) {
            return aErrResource;
        }
    }
    return aErrNone;
}

void Link::impl::stopStreaming() {
    if (filterLinkId != 0) {
        detachStreamFilter(filterLinkId, this);
        filterLinkId = 0;
    }
    std::shared_ptr<AsyncChannel> channel;
    {
        std::lock_guard<std::mutex> hold(streamsLock);
        streams.clear();
        channel.swap(async);
    }
    if (channel) channel->requestStop();
    if (!asyncThread) return;
    if (asyncThread->get_id() == std::this_thread::get_id()) {
        // Called from a callback: the worker cannot wait for itself. It holds the channel, sees
        // the stop when the callback returns and ends without touching this Link again.
        asyncThread->detach();
    } else {
        asyncThread->join();
    }
    asyncThread.reset();
}

void Link::impl::resumeStreaming() {
    if (linkId == 0) return;
    if (filterLinkId != linkId) {
        // Connected again (on this or another engine link) with registrations kept from before.
        bool registered = false;
        {
            std::lock_guard<std::mutex> hold(streamsLock);
            for (const auto& kv : streams) registered = registered || sIsRegistration(kv.first);
        }
        if (!registered || installStreamFilter(true) != aErrNone) return;
    }
    std::vector<uint64_t> keys = reattachStreamFilter(linkId);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // The module may have lost them with the connection; telling it again does no harm.
    for (uint64_t key : keys)
        sTellModule(owner, getStreamKeyElement(key, STREAM_KEY_MODULE), key, true);
}

// --- Registration -----------------------------------------------------------------------------

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* userData) {
    const uint64_t key = createStreamKey(module, command, option, index, kAny);
    if (module & 1) return aErrParam;
    impl& d = *m_impl;
    bool nonEmpty;
    {
        std::lock_guard<std::mutex> hold(d.streamsLock);
        if (enable) {
            StreamEntry& e = d.streams[key];
            e.key = key;
            e.callback = std::move(callback);
            e.userData = userData;
        } else {
            for (uint64_t k : filterActiveStreamKeys(module, command, option, index, kAny, false))
                d.streams.erase(k);
        }
        nonEmpty = !d.streams.empty();
    }
    const uint32_t engineLink = d.linkId;
    aErr err = d.installStreamFilter(nonEmpty);
    // A disable leaves the module streaming what another Link on this engine link still wants.
    const bool tellModule =
        enable || !anyOtherRegistration(engineLink, &d, module, command, option, index);
    if (err == aErrNone && tellModule) err = sTellModule(*this, module, key, enable);
    if (err != aErrNone) {
        std::lock_guard<std::mutex> hold(d.streamsLock);
        for (uint64_t k : filterActiveStreamKeys(module, command, option, index, kAny, false))
            d.streams.erase(k);
    }
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    return registerStreamCallback(module, command, option, index, enable, StreamCallback(),
                                  nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
    if (state == nullptr) return aErrParam;
    uei r{};
    r.module = module;
    r.command = cmdSTREAM;
    r.option = uint8_t(streamEnable | OPTION_GET);
    r.index = INDEX_REQUEST;
    r.type = ueiVoid;
    aErr err = sendUEI(r);
    if (err != aErrNone) return err;
    r.option = streamEnable;
    r.index = 0;
    err = receiveUEI(module, cmdSTREAM, streamEnable, 0, &r);
    if (err != aErrNone) return err;
    if (r.index & INDEX_ERROR)
        return r.value.byteVal != aErrNone ? aErr(r.value.byteVal) : aErr(aErrUnknown);
    // A reply without its byte does not say anything about the state.
    if (r.type != ueiByte) return aErrSize;
    *state = r.value.byteVal;
    return aErrNone;
}

// --- Cached values ----------------------------------------------------------------------------

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
    if (value == nullptr) return aErrParam;
    const uint64_t key = createStreamKey(module, command, option, index, subindex);
    std::lock_guard<std::mutex> hold(m_impl->streamsLock);
    auto it = m_impl->streams.find(key);
    if (it == m_impl->streams.end()) return aErrNotFound;
    *value = it->second.value;
    if (!it->second.fresh) return aErrStreamStale;
    it->second.fresh = false;
    return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    const uint8_t pattern[5] = {module, command, option, index, subindex};
    std::unique_lock<std::mutex> hold(m_impl->streamsLock, std::defer_lock);
    if (lock) hold.lock();
    std::vector<uint64_t> keys;
    for (const auto& kv : m_impl->streams)
        if (sKeyMatches(kv.first, pattern)) keys.push_back(kv.first);
    return keys;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                           size_t* count) {
    if (!m_impl->connected()) return aErrConnection;
    if (entries == nullptr || count == nullptr || capacity == 0) return aErrParam;
    const std::vector<uint64_t> keys =
        filterActiveStreamKeys(module, command, option, index, subindex, true);
    std::lock_guard<std::mutex> hold(m_impl->streamsLock);
    *count = 0;
    for (uint64_t key : keys) {
        bool concrete = true;
        for (unsigned e = 0; e < 5; ++e)
            if (getStreamKeyElement(key, STREAM_KEY(e)) == kAny) concrete = false;
        if (!concrete) continue;  // a registration, not a value
        auto it = m_impl->streams.find(key);
        if (it == m_impl->streams.end()) continue;  // removed since the scan
        if (*count == capacity) return aErrSize;
        entries[*count].key = key;
        entries[*count].value = it->second.value;
        ++*count;
    }
    return aErrNone;
}

}  // namespace Halvorine
}  // namespace Kestrova
