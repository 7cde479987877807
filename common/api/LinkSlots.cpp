// Link: store slots and factory data. Each exchange queues one request packet to the module and
// awaits one reply that the slot or factory filter accepts; replies left over from an earlier,
// abandoned exchange are dropped before a request goes out, so that a late reply is never taken
// for the answer to a newer request.
#include "api/LinkSlots.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "api/Link.h"
#include "api/LinkImpl.h"
#include "engine/aLink.h"
#include "protocol/aByteOrder.h"
#include "protocol/aPacket.h"
#include "protocol/aProtocol.h"

namespace Kestrova {
namespace Halvorine {

namespace {

constexpr size_t kMaxTransfer = 0xFFFF;  // lengths and sizes travel as 16-bit numbers

// Data-byte positions in slot replies.
constexpr uint8_t kSlotOpAt = 1;
constexpr uint8_t kSlotValueAt = 4;       // capacity, size (16 bits) or handle after store, slot
constexpr uint8_t kSlotCodeAt = 3;        // error code after the handle
constexpr uint8_t kSlotStoreCodeAt = 4;   // error code after store and slot
constexpr uint8_t kSlotValueLength = 6;   // capacity and size replies
constexpr uint8_t kSlotHandleLength = 5;  // open replies
constexpr uint8_t kSlotAckLength = 4;     // write and close replies
constexpr uint8_t kSlotDataAt = 3;        // read replies: the slot's bytes
constexpr uint8_t kSlotHeaderLength = 4;  // shortest slot reply

// Data-byte positions in factory replies.
constexpr uint8_t kFactoryCodeAt = 2;
constexpr uint8_t kFactoryOptions = aPROTO_FACTORY_OPTION_MASK;  // highest option code

struct PacketRelease {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using Reply = std::unique_ptr<aPacket, PacketRelease>;

// The module's error code at `at`; an error reply without one, or with 0 (which would read as
// success), is an unknown error.
aErr sModuleCode(const aPacket* reply, uint8_t at) {
    if (reply->dataSize <= at || reply->data[at] == aErrNone) return aErrUnknown;
    return static_cast<aErr>(reply->data[at]);
}

uint8_t sChecksum(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// One exchange: queues `request` to `module` and waits `ms` for the reply `filter` accepts with
// the request as context. aErrResource when the packet cannot be built, the queuing error, or
// aErrTimeout when no reply came; else aErrNone with the reply in *reply.
aErr sExchange(uint32_t linkId, uint8_t module, const uint8_t* request, uint8_t length,
               aPacketProc filter, uint32_t ms, Reply* reply) {
    reply->reset();
    void* context = const_cast<uint8_t*>(request);
    aLink_DrainPackets(linkId, filter, context);
    aPacket* packet = aPacket_CreateWithData(module, length, request);
    if (packet == nullptr) return aErrResource;
    const aErr err = aLink_PutPacket(linkId, packet);
    aPacket_Destroy(&packet);
    if (err != aErrNone) return err;
    reply->reset(aLink_AwaitFirst(linkId, filter, context, ms));
    return *reply ? aErrNone : aErrTimeout;
}

bool sSlotFailed(const aPacket* reply) {
    return (reply->data[kSlotOpAt] & aPROTO_SLOT_ERROR) != 0;
}

bool sFactoryFailed(const aPacket* reply) {
    return (reply->data[1] & aPROTO_FACTORY_ERROR) != 0;
}

// Capacity or size of a slot: the 16-bit value of a reply of length 6.
aErr sSlotValue(uint32_t linkId, uint8_t module, uint8_t op, uint8_t store, uint8_t slot,
                size_t* out) {
    const uint8_t request[] = {cmdSLOT, op, store, slot};
    Reply reply;
    aErr err = sExchange(linkId, module, request, sizeof request, sSlotFilter,
                         aPROTO_REPLY_TIMEOUT_MS, &reply);
    if (err != aErrNone) return err;
    if (sSlotFailed(reply.get())) return sModuleCode(reply.get(), kSlotStoreCodeAt);
    if (reply->dataSize != kSlotValueLength) return aErrUnknown;
    *out = aByteOrder_GetBE16(reply->data + kSlotValueAt);
    return aErrNone;
}

// Opens a slot for reading (slotOpenRead) or writing (slotOpenWrite); the module's handle, or
// aPROTO_SLOT_NO_HANDLE when the request was not queued, not answered or refused.
uint8_t sOpenSlot(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint8_t mode) {
    const uint8_t request[] = {cmdSLOT, mode, store, slot};
    Reply reply;
    if (sExchange(linkId, module, request, sizeof request, sSlotFilter, aPROTO_SLOT_OPEN_TIMEOUT_MS,
                  &reply) != aErrNone)
        return aPROTO_SLOT_NO_HANDLE;
    // A success reply too short to carry a handle opened nothing we could close.
    if (sSlotFailed(reply.get()) || reply->dataSize < kSlotHandleLength)
        return aPROTO_SLOT_NO_HANDLE;
    return reply->data[kSlotValueAt];
}

aErr sCloseSlot(uint32_t linkId, uint8_t module, uint8_t handle) {
    const uint8_t request[] = {cmdSLOT, slotClose, handle};
    Reply reply;
    aErr err = sExchange(linkId, module, request, sizeof request, sSlotFilter,
                         aPROTO_REPLY_TIMEOUT_MS, &reply);
    if (err != aErrNone) return err;
    if (reply->dataSize != kSlotAckLength) return aErrIO;
    if (sSlotFailed(reply.get())) return sModuleCode(reply.get(), kSlotCodeAt);
    return aErrNone;
}

// Sends the slot's bytes in chunks of at most 25, each acknowledged with its checksum.
aErr sWriteChunks(uint32_t linkId, uint8_t module, uint8_t handle, const uint8_t* data,
                  size_t length) {
    for (size_t at = 0; at < length;) {
        const size_t chunk = std::min<size_t>(aPROTO_SLOT_WRITE_MAX, length - at);
        uint8_t request[aPROTO_MAX_DATA] = {cmdSLOT, slotWrite, handle};
        std::memcpy(request + 3, data + at, chunk);
        Reply reply;
        aErr err = sExchange(linkId, module, request, static_cast<uint8_t>(3 + chunk), sSlotFilter,
                             aPROTO_REPLY_TIMEOUT_MS, &reply);
        if (err != aErrNone) return err;
        // An error reply is one at any length: a missing code byte does not make it a success.
        if (sSlotFailed(reply.get())) return sModuleCode(reply.get(), kSlotCodeAt);
        if (reply->dataSize == kSlotAckLength &&
            reply->data[kSlotCodeAt] != sChecksum(data + at, chunk))
            return aErrIO;
        at += chunk;
    }
    return aErrNone;
}

// Reads `wanted` bytes into `buffer`; a reply's bytes beyond what is still wanted are dropped.
aErr sReadChunks(uint32_t linkId, uint8_t module, uint8_t handle, uint8_t* buffer, size_t wanted) {
    const uint8_t request[] = {cmdSLOT, slotRead, handle};
    for (size_t got = 0; got < wanted;) {
        Reply reply;
        aErr err = sExchange(linkId, module, request, sizeof request, sSlotFilter,
                             aPROTO_REPLY_TIMEOUT_MS, &reply);
        if (err != aErrNone) return err;
        if (reply->dataSize <= kSlotDataAt) return aErrUnknown;
        if (sSlotFailed(reply.get())) return sModuleCode(reply.get(), kSlotCodeAt);
        const size_t take = std::min<size_t>(reply->dataSize - kSlotDataAt, wanted - got);
        std::memcpy(buffer + got, reply->data + kSlotDataAt, take);
        got += take;
    }
    return aErrNone;
}

// The request that ends a factory transfer, carrying the number of bytes moved.
aErr sCloseFactory(uint32_t linkId, uint8_t module, size_t total) {
    uint8_t request[] = {cmdFACTORY, aPROTO_FACTORY_CLOSE, 0, 0};
    aByteOrder_PutBE16(request + 2, static_cast<uint16_t>(total));
    Reply reply;
    aErr err = sExchange(linkId, module, request, sizeof request, sFactoryFilter,
                         aPROTO_REPLY_TIMEOUT_MS, &reply);
    if (err != aErrNone) return err;
    if (sFactoryFailed(reply.get())) return sModuleCode(reply.get(), kFactoryCodeAt);
    return aErrNone;
}

}  // namespace

bool sSlotFilter(const aPacket* packet, void* ref) {
    const uint8_t* request = static_cast<const uint8_t*>(ref);
    if (!aVALIDPACKET(packet) || request == nullptr) return false;
    if (packet->dataSize < kSlotHeaderLength || packet->data[0] != cmdSLOT) return false;
    const uint8_t op = packet->data[kSlotOpAt] & static_cast<uint8_t>(~aPROTO_SLOT_ERROR);
    if (op < slotCapacity || op > slotClose || op != request[kSlotOpAt]) return false;
    if (op <= slotOpenWrite) return packet->data[2] == request[2] && packet->data[3] == request[3];
    return packet->data[2] == request[2];
}

bool sFactoryFilter(const aPacket* packet, void* ref) {
    const uint8_t* request = static_cast<const uint8_t*>(ref);
    if (!aVALIDPACKET(packet) || request == nullptr) return false;
    if (packet->dataSize < COMMAND_OVERHEAD || packet->data[0] != cmdFACTORY) return false;
    const uint8_t option = request[1] & aPROTO_FACTORY_OPTION_MASK;
    return packet->data[1] == option || packet->data[1] == (option | aPROTO_FACTORY_ERROR);
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
    if (!m_impl->connected()) return aErrConnection;
    if (capacity == nullptr) return aErrParam;
    if (!aProto_IsModuleAddress(module)) return aErrPacket;
    return sSlotValue(m_impl->linkId, module, slotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
    if (size == nullptr) return aErrParam;
    if (!m_impl->connected()) return aErrConnection;
    if (!aProto_IsModuleAddress(module)) return aErrPacket;
    return sSlotValue(m_impl->linkId, module, slotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
    if (data == nullptr && length != 0) return aErrParam;
    if (!m_impl->connected()) return aErrConnection;
    if (!aProto_IsModuleAddress(module)) return aErrPacket;
    // No slot holds more than a 16-bit size: refuse before the slot is opened and half written.
    if (length > kMaxTransfer) return aErrSize;
    const uint32_t id = m_impl->linkId;
    const uint8_t handle = sOpenSlot(id, module, store, slot, slotOpenWrite);
    if (handle == aPROTO_SLOT_NO_HANDLE) return aErrMedia;
    const aErr err = sWriteChunks(id, module, handle, data, length);
    const aErr closed = sCloseSlot(id, module, handle);
    return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t capacity, size_t* count) {
    if (buffer == nullptr || count == nullptr) return aErrParam;
    if (!m_impl->connected()) return aErrConnection;
    if (!aProto_IsModuleAddress(module)) return aErrPacket;
    *count = 0;
    const uint32_t id = m_impl->linkId;
    size_t size = 0;
    aErr err = sSlotValue(id, module, slotSize, store, slot, &size);
    if (err != aErrNone) return err;
    const uint8_t handle = sOpenSlot(id, module, store, slot, slotOpenRead);
    if (handle == aPROTO_SLOT_NO_HANDLE) return aErrMedia;
    const size_t wanted = std::min(capacity, size);
    err = sReadChunks(id, module, handle, buffer, wanted);
    const aErr closed = sCloseSlot(id, module, handle);
    if (err == aErrNone) err = closed;
    if (err != aErrNone) return err;
    *count = wanted;
    return capacity < size ? aErrOverrun : aErrNone;
}

aErr Link::getFactoryData(uint8_t module, uint8_t option, uint8_t* buffer, size_t capacity,
                          size_t* count) {
    if (!m_impl->connected()) return aErrConnection;
    if (buffer == nullptr || count == nullptr) return aErrParam;
    // Bits above the option code are the request's flags (write, close, first).
    if (option > kFactoryOptions) return aErrParam;
    if (!aProto_IsModuleAddress(module)) return aErrPacket;
    *count = 0;
    const uint32_t id = m_impl->linkId;
    size_t got = 0;
    bool more = true;
    for (bool first = true; more; first = false) {
        const uint8_t request[] = {
            cmdFACTORY, static_cast<uint8_t>(option | (first ? aPROTO_FACTORY_FIRST : 0))};
        Reply reply;
        aErr err = sExchange(id, module, request, sizeof request, sFactoryFilter,
                             aPROTO_REPLY_TIMEOUT_MS, &reply);
        if (err != aErrNone) return err;
        if (sFactoryFailed(reply.get())) return sModuleCode(reply.get(), kFactoryCodeAt);
        const size_t k = reply->dataSize - COMMAND_OVERHEAD;
        // The buffer must keep one byte free beyond the data.
        if (got + k >= capacity) return aErrOverrun;
        // The closing request reports the total in 16 bits: never let it wrap.
        if (got + k > kMaxTransfer) return aErrSize;
        std::memcpy(buffer + got, reply->data + COMMAND_OVERHEAD, k);
        got += k;
        more = reply->dataSize == aPROTO_MAX_DATA;
    }
    const aErr err = sCloseFactory(id, module, got);
    if (err == aErrNone) *count = got;
    return err;
}

aErr Link::setFactoryData(uint8_t module, uint8_t option, const uint8_t* data, size_t length) {
    if (!m_impl->connected()) return aErrConnection;
    if (data == nullptr && length != 0) return aErrParam;
    if (option > kFactoryOptions) return aErrParam;
    if (!aProto_IsModuleAddress(module)) return aErrPacket;
    if (length > kMaxTransfer) return aErrSize;
    const uint32_t id = m_impl->linkId;
    for (size_t at = 0; at < length;) {
        const size_t chunk = std::min<size_t>(aPROTO_FACTORY_CHUNK, length - at);
        uint8_t request[aPROTO_MAX_DATA] = {
            cmdFACTORY, static_cast<uint8_t>(option | aPROTO_FACTORY_WRITE |
                                             (at == 0 ? aPROTO_FACTORY_FIRST : 0))};
        std::memcpy(request + COMMAND_OVERHEAD, data + at, chunk);
        Reply reply;
        aErr err = sExchange(id, module, request, static_cast<uint8_t>(COMMAND_OVERHEAD + chunk),
                             sFactoryFilter, aPROTO_REPLY_TIMEOUT_MS, &reply);
        if (err != aErrNone) return err;
        if (sFactoryFailed(reply.get())) return sModuleCode(reply.get(), kFactoryCodeAt);
        if (reply->dataSize != COMMAND_OVERHEAD) return aErrSize;
        at += chunk;
    }
    return sCloseFactory(id, module, length);
}

}  // namespace Halvorine
}  // namespace Kestrova
