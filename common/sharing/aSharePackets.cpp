// Packet frames and the classification of the packets the link sharing server passes on.
#include "sharing/aSharePackets.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "protocol/aProtocol.h"

namespace {

constexpr uint8_t kStreamMinLength = 5;
constexpr uint8_t kStreamEnableLength = 7;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kFullChunkShort = aPACKET_MAXDATA - 1;

}  // namespace

bool aShare_FrameToPacket(const uint8_t* bytes, size_t size, aPacket* out) {
    // The size bounds come first, so bytes[1] exists before it is read; a frame of fewer than the
    // header bytes never reaches it.
    if (!bytes || !out || size < aPACKET_HEADERBYTES || size > aPACKET_MAXBYTES) return false;
    const uint8_t length = bytes[1];
    // Example: a 6-byte frame whose byte 1 is 4 passes (4 + 2 = 6); with byte 1 set to 5 the sizes
    // disagree and it is rejected.
    if (length > aPACKET_MAXDATA || size != size_t(length) + aPACKET_HEADERBYTES) return false;
    *out = aShare_MakePacket(bytes[0], bytes + aPACKET_HEADERBYTES, length);
    return true;
}

aPacket aShare_MakePacket(uint8_t address, const uint8_t* data, uint8_t length) {
    aPacket p;
    // Zeroing the whole packet leaves every byte past dataSize at zero, which aShare_IsUEIPayload
    // relies on when it reads data[0] of an empty packet.
    std::memset(&p, 0, sizeof p);
    p.check = aPACKET_CHECK;
    p.address = address;
    // Longer input is cut rather than refused: a length of 40 gives a dataSize of aPACKET_MAXDATA.
    p.dataSize = std::min(length, aPACKET_MAXDATA);
    if (data && p.dataSize) std::memcpy(p.data, data, p.dataSize);
    p.curSize = static_cast<uint8_t>(p.dataSize + aPACKET_HEADERBYTES);
    return p;
}

bool aShare_IsUEIPayload(const aPacket& packet) {
    // Bytes beyond the data size are zero, so a packet without data reads as command 0.
    const uint8_t command = packet.data[0];
    return std::find(std::begin(aPROTO_NOT_UEI_COMMANDS), std::end(aPROTO_NOT_UEI_COMMANDS),
                     command) == std::end(aPROTO_NOT_UEI_COMMANDS);
}

bool aShare_IsStreamPacket(const aPacket& packet) {
    // The length test runs first, so data[1] and data[2] are only read when they hold real bytes.
    return packet.dataSize >= kStreamMinLength && aShare_IsUEIPayload(packet) &&
           (packet.data[1] & (OPTION_GET | OPTION_SET)) == 0 &&
           (packet.data[2] & INDEX_STREAM) != 0;
}

bool aShare_IsHeartbeat(const aPacket& packet) {
    return packet.dataSize == aPROTO_HEARTBEAT_LENGTH && packet.data[0] == aPROTO_HEARTBEAT_CMD;
}

bool aShare_IsStreamEnable(const aPacket& packet) {
    return packet.dataSize == kStreamEnableLength && packet.data[0] == cmdSTREAM &&
           packet.data[1] == kStreamEnableOption;
}

uint8_t aShare_BytesSequence(const aPacket& packet) {
    // Without data there is no last byte; the guard keeps data[dataSize - 1] from reading before
    // the array.
    if (packet.dataSize == 0) return 0;
    return packet.data[packet.dataSize - 1] & aPROTO_UEI_BYTES_SEQ_MASK;
}

bool aShare_BytesContinue(const aPacket& packet) {
    if (packet.dataSize == 0) return false;
    return (packet.data[packet.dataSize - 1] & aPROTO_UEI_BYTES_CONTINUE) != 0;
}

bool aShare_BytesFullPacket(const aPacket& packet) {
    // Both lengths count as full, so a chunk of either size with the continue bit set makes
    // aShare_ChunkContinues true.
    return packet.dataSize == aPACKET_MAXDATA || packet.dataSize == kFullChunkShort;
}

bool aShare_ChunkContinues(const aPacket& packet) {
    return aShare_IsUEIPayload(packet) && aShare_BytesFullPacket(packet) &&
           aShare_BytesContinue(packet);
}

bool aShare_ResponseRequired(const aPacket& request) {
    return request.address != cmdFORCEROUTE && !aShare_ChunkContinues(request);
}

bool aShare_MakeErrorReply(const aPacket& request, aErr code, aPacket* reply) {
    // At least the header's bytes must be present, since data[1] and data[2] are copied into the
    // reply.
    if (!reply || request.dataSize < aPROTO_UEI_HEADER || !aShare_IsUEIPayload(request))
        return false;
    const uint8_t option = request.data[1];
    // A get keeps only the option code bits; a set also gains OPTION_SET_REPLY.
    const uint8_t replyOption = static_cast<uint8_t>(
        (option & OPTION_MASK) | ((option & OPTION_SET) ? OPTION_SET_REPLY : 0));
    // The reply carries four data bytes: command, reply option, index with INDEX_ERROR, then the
    // error code.
    const uint8_t data[] = {request.data[0], replyOption,
                            static_cast<uint8_t>((request.data[2] & INDEX_MASK) | INDEX_ERROR),
                            static_cast<uint8_t>(code)};
    *reply = aShare_MakePacket(request.address, data, sizeof data);
    return true;
}
