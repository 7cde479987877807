// Byte-string pooling of the link sharing server.
#include "sharing/aServerPools.h"

#include <algorithm>

#include "platform/aDebug.h"
#include "sharing/aSharePackets.h"

// Each call lowers every pool's ttl by one and removes a pool whose ttl was already 0 or less, so
// with kTimeToLive 2000 a stalled pool goes on the 2001st call.
void ServerPools::age() {
    pools_.erase(
        std::remove_if(pools_.begin(), pools_.end(), [](Pool& pool) { return pool.ttl-- <= 0; }),
        pools_.end());
}

ServerPools::Outcome ServerPools::offer(const std::string& identity, const aPacket& packet,
                                        std::vector<aPacket>* complete) {
    // Only UEI payloads age the pools; other packets pass through untouched.
    if (!aShare_IsUEIPayload(packet)) return Outcome::NotPooled;
    age();
    auto pool = std::find_if(pools_.begin(), pools_.end(),
                             [&](const Pool& p) { return p.identity == identity; });
    if (pool == pools_.end()) {
        // Only a full first chunk (sequence 0, continue bit set) opens a pool; a single-chunk
        // write or a stray later chunk goes on as its own request.
        if (packet.dataSize != aPACKET_MAXDATA || aShare_BytesSequence(packet) != 0 ||
            !aShare_BytesContinue(packet))
            return Outcome::NotPooled;
        if (pools_.size() >= kMaxPools) {
            // The ttl is never reset, so the smallest ttl marks the pool opened earliest.
            auto oldest =
                std::min_element(pools_.begin(), pools_.end(),
                                 [](const Pool& a, const Pool& b) { return a.ttl < b.ttl; });
            pools_.erase(oldest);
        }
        Pool fresh;
        fresh.identity = identity;
        fresh.packets.push_back(packet);
        pools_.push_back(std::move(fresh));
        return Outcome::Taken;
    }
    // Sequence numbers count modulo 128, as the module counts them.
    const uint8_t expected = static_cast<uint8_t>((pool->count + 1) & 0x7F);
    if (aShare_BytesSequence(packet) != expected) {
        aDebug_Trace(aDEBUG_SERVER, "server: chunk %u out of sequence (%u expected), dropped",
                     aShare_BytesSequence(packet), expected);
        return Outcome::Taken;
    }
    pool->packets.push_back(packet);
    // A full chunk with the continue bit keeps the pool open; after 127 more chunks, count 127
    // makes the next expected sequence (128 & 0x7F) = 0.
    if (aShare_BytesFullPacket(packet) && aShare_BytesContinue(packet)) {
        ++pool->count;
        if (pool->packets.size() > kMaxChunks) {
            aDebug_Trace(aDEBUG_SERVER, "server: byte string longer than %zu chunks, dropped",
                         kMaxChunks);
            pools_.erase(pool);
        }
        return Outcome::Taken;
    }
    // A short chunk or one without the continue bit ends the write, handing every chunk over in
    // arrival order.
    if (complete) *complete = std::move(pool->packets);
    pools_.erase(pool);
    return Outcome::Complete;
}
