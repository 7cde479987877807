// aUEI: UEI encoders and classifiers.
#include "api/aUEI.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "protocol/aByteOrder.h"

// aUEI builds packets with the packet layer's size limit and checks them against the protocol's
// lengths. If the two limits differed, compilation would fail here.
static_assert(aPROTO_MAX_DATA == aPACKET_MAXDATA, "one packet size for both layers");

namespace {

// The data length of a packet that can be read safely (0 for none or an oversize length).
size_t sDataLength(const aPacket* p) {
    // A null packet or a dataSize beyond the data buffer reads as empty. The helpers below then
    // never index past the buffer.
    if (!p || p->dataSize > aPACKET_MAXDATA) return 0;
    return p->dataSize;
}

uint8_t sLastByte(const aPacket* p) {
    size_t n = sDataLength(p);
    // An empty packet gives 0, which reads as sequence 0 with no continue flag.
    return n ? p->data[n - 1] : 0;
}

}  // namespace

uint16_t aUEI_RetrieveShort(const uint8_t* p) {
    return aByteOrder_GetBE16(p);
}

void aUEI_StoreShort(uint8_t* p, uint16_t v) {
    aByteOrder_PutBE16(p, v);
}

uint32_t aUEI_RetrieveInt(const uint8_t* p) {
    return aByteOrder_GetBE32(p);
}

void aUEI_StoreInt(uint8_t* p, uint32_t v) {
    aByteOrder_PutBE32(p, v);
}

void aUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
    if (!words) return;
    for (size_t i = 0; i < count; ++i) {
        uint8_t bytes[4];
        // Each word's memory bytes are reread as big-endian. A word stored as bytes 00 00 01 02
        // becomes 0x102 on any host.
        memcpy(bytes, &words[i], 4);
        words[i] = aUEI_RetrieveInt(bytes);
    }
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
    return sLastByte(packet) & aPROTO_UEI_BYTES_SEQ_MASK;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
    return (sLastByte(packet) & aPROTO_UEI_BYTES_CONTINUE) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
    size_t n = sDataLength(packet);
    // Both the maximum data size and one less count as a full packet.
    return n == aPACKET_MAXDATA || n == aPACKET_MAXDATA - 1;
}

size_t aUEI_getBytesChunkLength(const aPacket* packet) {
    size_t n = sDataLength(packet);
    // The chunk is what remains after the UEI header and the trailing sequence byte. Anything no
    // longer than that overhead yields 0.
    return n > aPROTO_UEI_BYTES_OVERHEAD ? n - aPROTO_UEI_BYTES_OVERHEAD : 0;
}

size_t aUEI_BytesPacketCount(size_t length) {
    // An empty transfer still takes one packet, which carries an empty chunk and its sequence
    // byte. For chunk size C, a length of C takes 1 packet and C + 1 takes 2.
    return length == 0 ? 1 : (length + aPROTO_UEI_BYTES_CHUNK - 1) / aPROTO_UEI_BYTES_CHUNK;
}

aPacket* aUEI_CreateBytesPacket(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                const uint8_t* bytes, size_t length, size_t number) {
    // A null source with a non-zero length, or a packet number past the last, gives nullptr.
    if ((!bytes && length) || number >= aUEI_BytesPacketCount(length)) return nullptr;
    const size_t offset = number * aPROTO_UEI_BYTES_CHUNK;
    const size_t chunk = std::min<size_t>(length - offset, aPROTO_UEI_BYTES_CHUNK);
    // For length 2C + 5, packet 1 carries C bytes with the continue flag set. Packet 2 carries the
    // last 5 bytes without it.
    const bool more = offset + chunk < length;
    uint8_t data[aPACKET_MAXDATA];
    data[0] = command;
    data[1] = option;
    data[2] = index;
    if (chunk) memcpy(data + aPROTO_UEI_HEADER, bytes + offset, chunk);
    // The sequence number is masked, so it wraps in long transfers. The byte sits right after the
    // chunk.
    data[aPROTO_UEI_HEADER + chunk] = static_cast<uint8_t>((number & aPROTO_UEI_BYTES_SEQ_MASK) |
                                                           (more ? aPROTO_UEI_BYTES_CONTINUE : 0));
    return aPacket_CreateWithData(module, static_cast<uint8_t>(chunk + aPROTO_UEI_BYTES_OVERHEAD),
                                  data);
}

bool aUEI_DecodeValue(const aPacket* packet, uei* record) {
    if (!aVALIDPACKET(packet) || !record) return false;
    const uint8_t* v = packet->data + aPROTO_UEI_HEADER;
    // The value type is chosen from dataSize alone. Any other size returns false and leaves the
    // record unchanged.
    switch (packet->dataSize) {
        case aPROTO_UEI_LENGTH_VOID:
            record->type = ueiVoid;
            return true;
        case aPROTO_UEI_LENGTH_BYTE:
            record->type = ueiByte;
            record->value.byteVal = v[0];
            return true;
        case aPROTO_UEI_LENGTH_SHORT:
            record->type = ueiShort;
            record->value.shortVal = aUEI_RetrieveShort(v);
            return true;
        case aPROTO_UEI_LENGTH_INT:
            record->type = ueiInt;
            record->value.intVal = aUEI_RetrieveInt(v);
            return true;
        default:
            return false;
    }
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
    // A null packet counts as not "not UEI", so aUEI_isUEIPayload(nullptr) is true. isStreamPacket
    // tests the length first to rule that case out.
    if (!packet) return false;
    const uint8_t cmd = packet->data[0];
    return std::find(std::begin(aPROTO_NOT_UEI_COMMANDS), std::end(aPROTO_NOT_UEI_COMMANDS), cmd) !=
           std::end(aPROTO_NOT_UEI_COMMANDS);
}

bool aUEI_isUEIPayload(const aPacket* packet) {
    return !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet) {
    // A stream sample has at least the minimum length and a UEI command. Its option has neither
    // the get nor the set bit, and its index has the stream bit.
    return sDataLength(packet) >= aPROTO_STREAM_MIN_LENGTH && aUEI_isUEIPayload(packet) &&
           (packet->data[1] & (OPTION_GET | OPTION_SET)) == 0 &&
           (packet->data[2] & INDEX_STREAM) != 0;
}
