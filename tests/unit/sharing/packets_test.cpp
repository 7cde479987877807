// The link sharing server's packet rules without sockets: packet frames, the classification of
// requests and replies, the error reply for an unreachable module, and byte-string pooling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/aProtocol.h"
#include "sharing/aServerPools.h"
#include "sharing/aSharePackets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The size is narrowed to uint8_t, so data must stay under 256 bytes; every case in this file
// passes 28 bytes or fewer.
aPacket Make(uint8_t address, const Bytes& data) {
    return aShare_MakePacket(address, data.data(), static_cast<uint8_t>(data.size()));
}

// ---------------------------------------------------------------------------------------------
// Frames

struct FrameCase {
    const char* name;
    Bytes frame;
    bool accepted;
};

// Builds a frame of `size` bytes filled with 0x11, then puts address 0x04 in byte 0 and the
// claimed data length in byte 1 where they fit. For example, FrameOf(3, 1) is {0x04, 1, 0x11}, and
// FrameOf(1, 0) is just {0x04}.
Bytes FrameOf(size_t size, uint8_t claimed) {
    Bytes f(size, 0x11);
    if (size > 0) f[0] = 0x04;
    if (size > 1) f[1] = claimed;
    return f;
}

// A frame is accepted only when it has 2 to 30 bytes and byte 1 equals the frame size minus 2.
// {4,1,9,4,1,9} is refused because byte 1 claims 1 data byte while 4 follow. FrameOf(31, 29) is
// refused because it has 29 data bytes, one more than the 28 that FrameOf(30, 28) carries.
TEST(SharePackets, FramesHoldExactlyOnePacket) {
    const FrameCase cases[] = {
        {"empty", {}, false},
        {"1 byte", FrameOf(1, 0), false},
        {"2 bytes, no data", FrameOf(2, 0), true},
        {"3 bytes, one data byte", FrameOf(3, 1), true},
        {"30 bytes, 28 data bytes", FrameOf(30, 28), true},
        {"31 bytes", FrameOf(31, 29), false},
        {"31 bytes claiming 28", FrameOf(31, 28), false},
        {"byte 1 claims more than carried", FrameOf(5, 20), false},
        {"byte 1 claims fewer than carried (two packets)", Bytes{4, 1, 9, 4, 1, 9}, false},
        {"byte 1 beyond 28 in a short frame", FrameOf(4, 200), false},
    };
    for (const FrameCase& c : cases) {
        // The address is preset to 0x77 so a refused frame can be shown to leave the output packet
        // unwritten.
        aPacket p{};
        p.address = 0x77;
        const bool got = aShare_FrameToPacket(c.frame.data(), c.frame.size(), &p);
        EXPECT_EQ(got, c.accepted) << c.name;
        if (got) {
            EXPECT_EQ(p.address, 0x04) << c.name;
            // The data size is the frame length less its two header bytes, for example 30 - 2 =
            // 28.
            EXPECT_EQ(p.dataSize, c.frame.size() - 2) << c.name;
            EXPECT_TRUE(aPacket_IsComplete(&p)) << c.name;
            // Data bytes are copied in order from frame offset 2.
            for (size_t i = 2; i < c.frame.size(); ++i) EXPECT_EQ(p.data[i - 2], c.frame[i]);
        } else {
            EXPECT_EQ(p.address, 0x77) << c.name << ": left untouched";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Classification

struct KindCase {
    const char* name;
    aPacket packet;
    bool uei, stream, heartbeat, streamEnable, fullChunk, continues, replyDue;
};

// `full` has 28 data bytes with 0x80 set in its last byte, which Chunk below uses to mean more
// chunks follow. `fullLast` clears that bit (0x01), `short27` has 27 bytes and ends in 0x83, and
// `rawFull` swaps the command for cmdDEBUG.
TEST(SharePackets, Classification) {
    Bytes full(28, 0);
    full[0] = cmdSYSTEM;
    full[27] = 0x80;
    Bytes fullLast = full;
    fullLast[27] = 0x01;
    Bytes short27(27, 0);
    short27[0] = cmdSYSTEM;
    short27[26] = 0x83;
    Bytes rawFull = full;
    rawFull[0] = cmdDEBUG;
    // Flags run uei, stream, heartbeat, streamEnable, fullChunk, continues, replyDue. Only chunks
    // that continue and the route packet expect no reply. A 27-byte chunk still counts as full. A
    // raw command with bit 7 set in byte 27 is full but does not continue.
    const KindCase cases[] = {
        {"uei get", Make(4, {3, 0x48, 0x20}), true, false, false, false, false, false, true},
        {"sample", Make(4, {3, 0x08, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0}), true, true, false,
         false, false, false, true},
        {"sample-like get reply", Make(4, {3, 0x48, 0x40, 1, 0}), true, false, false, false, false,
         false, true},
        {"4 bytes never a sample", Make(4, {3, 0x08, 0x40, 1}), true, false, false, false, false,
         false, true},
        {"heartbeat", Make(4, {0, 1}), false, false, true, false, false, false, true},
        {"three bytes from 0 no heartbeat", Make(4, {0, 1, 2}), false, false, false, false, false,
         false, true},
        {"stream enable", Make(4, {93, 0x81, 0x20, 0, 0, 0, 1}), true, false, false, true, false,
         false, true},
        {"stream enable, wrong length", Make(4, {93, 0x81, 0x20, 0, 0, 1}), true, false, false,
         false, false, false, true},
        {"full chunk, more follow", Make(4, full), true, false, false, false, true, true, false},
        {"full chunk, last", Make(4, fullLast), true, false, false, false, true, false, true},
        {"27-byte chunk, more follow", Make(4, short27), true, false, false, false, true, true,
         false},
        {"raw command, full, bit 7", Make(4, rawFull), false, false, false, false, true, false,
         true},
        {"route packet", Make(cmdFORCEROUTE, {1}), false, false, false, false, false, false, false},
        {"magic", Make(cmdMAGIC, {}), false, false, false, false, false, false, true},
    };
    for (const KindCase& c : cases) {
        EXPECT_EQ(aShare_IsUEIPayload(c.packet), c.uei) << c.name;
        EXPECT_EQ(aShare_IsStreamPacket(c.packet), c.stream) << c.name;
        EXPECT_EQ(aShare_IsHeartbeat(c.packet), c.heartbeat) << c.name;
        EXPECT_EQ(aShare_IsStreamEnable(c.packet), c.streamEnable) << c.name;
        EXPECT_EQ(aShare_BytesFullPacket(c.packet), c.fullChunk) << c.name;
        EXPECT_EQ(aShare_ChunkContinues(c.packet), c.continues) << c.name;
        EXPECT_EQ(aShare_ResponseRequired(c.packet), c.replyDue) << c.name;
    }
}

// The reply keeps the command and the address and appends the error code. For a get, {3,0x48,0x20}
// becomes {3,0x08,0x80,err}; for a set, {3,0x84,0x22,1} becomes {3,0xC4,0x82,err}, keeping the low
// index bits (2). Command 8, a 2-byte request and a raw command get no reply.
TEST(SharePackets, ErrorReplyLooksLikeTheModules) {
    struct Case {
        const char* name;
        aPacket request;
        bool made;
        Bytes reply;
    } cases[] = {
        {"get", Make(6, {3, 0x48, 0x20}), true, {3, 0x08, 0x80, aErrConnection}},
        {"get with subindex", Make(6, {8, 0x42, 0x21, 5}), false, {}},  // 8: not UEI
        {"set", Make(6, {3, 0x84, 0x22, 1}), true, {3, 0xC4, 0x82, aErrConnection}},
        {"too short", Make(6, {3, 0x48}), false, {}},
        {"raw", Make(6, {cmdDEBUG, 1, 2}), false, {}},
    };
    for (auto& c : cases) {
        aPacket reply{};
        // ASSERT stops the run before comparing bytes when whether a reply was made is already
        // wrong.
        ASSERT_EQ(aShare_MakeErrorReply(c.request, aErrConnection, &reply), c.made) << c.name;
        if (!c.made) continue;
        EXPECT_EQ(reply.address, c.request.address) << c.name;
        EXPECT_EQ(Bytes(reply.data, reply.data + reply.dataSize), c.reply) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Pooling

// Chunk `sequence` of a byte string of command 3, option 0x80|32, index 0x20.
aPacket Chunk(uint8_t sequence, bool more, size_t bytes = 24) {
    // The data is command 3, option 0x80|32, index 0x20, then `bytes` payload bytes counting up
    // from `sequence`, then a sequence byte. The default of 24 gives 3+24+1 = 28 data bytes, a
    // full chunk; 23 gives 27.
    Bytes d{3, 0x80 | 32, 0x20};
    for (size_t i = 0; i < bytes; ++i) d.push_back(uint8_t(sequence + i));
    // The low 7 bits carry the sequence, so it wraps at 128, and 0x80 marks that more chunks
    // follow.
    d.push_back(uint8_t((sequence & 0x7F) | (more ? 0x80 : 0)));
    return Make(4, d);
}

using Outcome = ServerPools::Outcome;

// Chunks 0 and 1 are held. Chunk 2 has only 12 payload bytes (16 data bytes) and clears the more
// bit, so the pool hands back all three in order and empties.
TEST(ServerPools, AWriteIsHeldUntilItsLastChunk) {
    ServerPools pools;
    std::vector<aPacket> whole;
    EXPECT_EQ(pools.offer("A", Chunk(0, true), &whole), Outcome::Taken);
    EXPECT_EQ(pools.offer("A", Chunk(1, true), &whole), Outcome::Taken);
    EXPECT_EQ(pools.offer("A", Chunk(2, false, 12), &whole), Outcome::Complete);
    ASSERT_EQ(whole.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(aShare_BytesSequence(whole[i]), i);
    EXPECT_EQ(pools.size(), 0u);
}

// None of these starts a pool: a get, a first chunk that is also the last, a chunk with no pool
// that does not start at 0, a 27-byte first chunk, and 28 raw bytes.
TEST(ServerPools, WhatIsNotPooled) {
    ServerPools pools;
    std::vector<aPacket> whole;
    const struct {
        const char* name;
        aPacket packet;
    } cases[] = {
        {"a get", Make(4, {3, 0x48, 0x20})},
        {"a one-packet string", Chunk(0, false)},
        {"a string starting at 1", Chunk(1, true)},
        {"a 27-byte first chunk", Chunk(0, true, 23)},
        {"a raw command", Make(4, Bytes(28, cmdDEBUG))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pools.offer("A", c.packet, &whole), Outcome::NotPooled) << c.name;
    EXPECT_EQ(pools.size(), 0u);
}

// Pools are kept per client name, so A's and B's chunk 0 start two separate pools.
TEST(ServerPools, ClientsPoolApartAndGapsAreDropped) {
    ServerPools pools;
    std::vector<aPacket> whole;
    EXPECT_EQ(pools.offer("A", Chunk(0, true), &whole), Outcome::Taken);
    EXPECT_EQ(pools.offer("B", Chunk(0, true), &whole), Outcome::Taken);
    // A skips chunk 1: chunk 2 is dropped, and so is any other packet of A's while it pools.
    EXPECT_EQ(pools.offer("A", Chunk(2, true), &whole), Outcome::Taken);
    EXPECT_EQ(pools.offer("A", Make(4, {3, 0x48, 0x20}), &whole), Outcome::Taken);
    // B's short chunk 1 (3 payload bytes) ends B's write, so `whole` gets B's two chunks.
    EXPECT_EQ(pools.offer("B", Chunk(1, false, 3), &whole), Outcome::Complete);
    ASSERT_EQ(whole.size(), 2u);
    // A's pool is still open.
    EXPECT_EQ(pools.size(), 1u);
    // A's late chunk 1 and its end still complete A's write, without the dropped chunk.
    EXPECT_EQ(pools.offer("A", Chunk(1, true), &whole), Outcome::Taken);
    EXPECT_EQ(pools.offer("A", Chunk(2, false, 1), &whole), Outcome::Complete);
    // The count is 3, not 5, so `whole` is refilled on each completion rather than appended to: it
    // holds A's chunks 0, 1 and 2.
    EXPECT_EQ(whole.size(), 3u);
}

// Only UEI packets age pools. The 5000 raw packets leave A's pool in place, kTimeToLive gets still
// keep it, and the next get removes it.
TEST(ServerPools, AnUnfinishedWriteLivesFor2000UEIPackets) {
    ServerPools pools;
    std::vector<aPacket> whole;
    ASSERT_EQ(pools.offer("A", Chunk(0, true), &whole), Outcome::Taken);
    const aPacket get = Make(4, {3, 0x48, 0x20});
    const aPacket raw = Make(4, {cmdDEBUG, 1});
    for (int i = 0; i < 5000; ++i) pools.offer("B", raw, &whole);  // raw packets do not age
    EXPECT_EQ(pools.size(), 1u);
    for (int i = 0; i < ServerPools::kTimeToLive; ++i) pools.offer("B", get, &whole);
    EXPECT_EQ(pools.size(), 1u);
    pools.offer("B", get, &whole);
    EXPECT_EQ(pools.size(), 0u);
    // A's next chunk finds no pool and goes on alone.
    EXPECT_EQ(pools.offer("A", Chunk(1, true), &whole), Outcome::NotPooled);
}

// 134 chunks run through sequences 0 to 127 and then 0 to 5; (134 - 1) & 0x7F = 5 ends the write,
// and every chunk comes back.
TEST(ServerPools, SequenceNumbersWrapAfter128Chunks) {
    ServerPools pools;
    std::vector<aPacket> whole;
    const int chunks = 129 + 5;
    for (int i = 0; i < chunks - 1; ++i)
        ASSERT_EQ(pools.offer("A", Chunk(uint8_t(i & 0x7F), true), &whole), Outcome::Taken) << i;
    EXPECT_EQ(pools.offer("A", Chunk(uint8_t((chunks - 1) & 0x7F), false, 2), &whole),
              Outcome::Complete);
    EXPECT_EQ(whole.size(), size_t(chunks));
}

}  // namespace
