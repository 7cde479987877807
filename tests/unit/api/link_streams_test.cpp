// Link streams: key and sample helpers, the callback queue, and the stream table of a Link whose
// module is a scripted peer on loopback TCP — registrations and their rollback, generic masks and
// the cache entries they create, freshness, the full queue, status listing, disabling, a reply
// wait that meets a sample, two Links on one engine link, and destroying a Link under a flood.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedPeer.h"
#include "api/Link.h"
#include "api/LocklessQueue.h"
#include "protocol/aProtocol.h"

using namespace Kestrova::Halvorine;
using linktest::Bytes;
using linktest::Packet;

namespace {

// The serial number of every spec here; Links built from it share one engine link, as the two-Link
// test checks.
constexpr uint32_t kSerial = 0x00C0FFEF;
// The module address of every request and sample; the refusal test shows that odd addresses and
// 0xFF are rejected.
constexpr uint8_t kModule = 2;

linkSpec tcpSpec(uint16_t port) {
    linkSpec s{};
    s.type = TCPIP;
    s.serial_num = kSerial;
    s.ip_address = htonl(INADDR_LOOPBACK);
    s.ip_port = port;
    return s;
}

// Enabled and fallback are both cleared; every Link here takes this config before connecting.
aNexusConfig unshared() {
    aNexusConfig c;
    c.enabled = false;
    c.fallback = false;
    return c;
}

// A sample's data: command, option, index | stream bit, kind, [subindex], time stamp, value, 0.
Bytes sample(uint8_t command, uint8_t option, uint8_t index, uint8_t kind, uint32_t value,
             uint64_t time = 0x0102030405060708ull, int subindex = -1) {
    Bytes d{command, option, uint8_t(index | INDEX_STREAM), kind};
    if (subindex >= 0) d.push_back(uint8_t(subindex));
    // The time stamp goes out as eight bytes, most significant first, so 0x0102030405060708
    // appends 01 02 03 04 05 06 07 08.
    for (int s = 56; s >= 0; s -= 8) d.push_back(uint8_t(time >> s));
    // Kinds 1 and 5 carry a one-byte value, 2 and 6 two bytes, any other kind four; kind 2 with
    // 0x1234 appends 12 34, so a kind-1 sample without subindex is 4 + 8 + 1 + 1 = 14 bytes.
    const int width = (kind == 1 || kind == 5) ? 1 : (kind == 2 || kind == 6) ? 2 : 4;
    for (int s = (width - 1) * 8; s >= 0; s -= 8) d.push_back(uint8_t(value >> s));
    d.push_back(0);
    return d;
}

// Builds a free-standing packet for the decoder tests; each caller releases it with
// aPacket_Destroy.
aPacket* packetOf(uint8_t address, const Bytes& data) {
    return aPacket_CreateWithData(address, uint8_t(data.size()), data.data());
}

// A count that callbacks raise and the test thread waits on.
struct CallCounter {
    std::mutex lock;
    std::condition_variable raised;
    int n = 0;

    // Notifies while holding the lock, so a waiter cannot miss the raise between its check and its
    // wait.
    void bump() {
        std::lock_guard<std::mutex> hold(lock);
        ++n;
        raised.notify_all();
    }
    bool waitAtLeast(int count, int ms) {
        std::unique_lock<std::mutex> hold(lock);
        return raised.wait_for(hold, std::chrono::milliseconds(ms), [&] { return n >= count; });
    }
    int value() {
        std::lock_guard<std::mutex> hold(lock);
        return n;
    }
};

// Counts callback invocations and remembers on which thread and with which values they ran.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> tags;
    std::vector<uint32_t> values;
    std::vector<std::thread::id> threads;

    // The lambda holds this and a copy of tag, so the Recorder must outlive every Link that keeps
    // the callback. It records the decoded value and the calling thread so that tests can check
    // values and check that callbacks run off the test thread; every call returns 0.
    Link::StreamCallback callback(std::string tag) {
        return [this, tag](const aPacket* p, void*) -> uint8_t {
            uint32_t v = 0;
            Link::getStreamSample(p, nullptr, &v, nullptr);
            std::lock_guard<std::mutex> hold(lock);
            tags.push_back(tag);
            values.push_back(v);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
            return 0;
        };
    }
    bool waitFor(size_t count, int ms = 2000) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(ms),
                                [&] { return tags.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(lock);
        return tags.size();
    }
};

}  // namespace

// --- Keys and samples -------------------------------------------------------------------------

TEST(StreamKeys, LayoutAndElements) {
    const uint64_t key = Link::createStreamKey(0x02, 0x03, 0x07, 0x01, 0x05);
    // The key packs the elements into 40 bits: subindex 0x05 in bits 32–39, module 0x02 in 24–31,
    // command 0x03 in 16–23, option 0x07 in 8–15 and index 0x01 in 0–7.
    EXPECT_EQ(0x0502030701ull, key);
    struct Case {
        Link::STREAM_KEY element;
        uint8_t expected;
    };
    // The element numbers 5 and 200 name no element and read as 0.
    const Case cases[] = {
        {Link::STREAM_KEY_MODULE, 0x02},   {Link::STREAM_KEY_CMD, 0x03},
        {Link::STREAM_KEY_OPTION, 0x07},   {Link::STREAM_KEY_INDEX, 0x01},
        {Link::STREAM_KEY_SUBINDEX, 0x05}, {Link::STREAM_KEY(5), 0},
        {Link::STREAM_KEY(200), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Link::getStreamKeyElement(key, c.element)) << int(c.element);
    // All five fields at 0xFF fill exactly the low 40 bits, with nothing past them.
    EXPECT_EQ(0xFFFFFFFFFFull, Link::createStreamKey(0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
    uint32_t high = 0, low = 0;
    Link::getTimestampParts(0x1122334455667788ull, &high, &low);
    EXPECT_EQ(0x11223344u, high);
    EXPECT_EQ(0x55667788u, low);
    Link::getTimestampParts(1, nullptr, nullptr);  // null outputs are skipped
}

TEST(StreamSamples, ClassificationAndDecoding) {
    struct Case {
        const char* name;
        Bytes data;
        bool stream;
        bool typed;
        Link::STREAM_PACKET kind;
        bool isSample;
        aErr decoded;
        uint32_t value;
        uint8_t subindex;
    };
    // Each variant changes one thing in a valid u8 sample: an extra trailing byte, a last byte of
    // 0x81, a kind of 4, 0 or 8, or an added get or set flag in the option byte.
    Bytes tooLong = sample(3, 7, 0, 1, 0x12);
    tooLong.push_back(0);
    Bytes seqBits = sample(3, 7, 0, 3, 0x12);
    seqBits.back() = 0x81;
    Bytes kind4 = sample(3, 7, 0, 1, 0x12);
    kind4[3] = 4;
    Bytes kind0 = sample(3, 7, 0, 1, 0x12);
    kind0[3] = 0;
    Bytes kind8 = sample(3, 7, 0, 1, 0x12);
    kind8[3] = 8;
    Bytes getFlag = sample(3, 7, 0, 1, 0x12);
    getFlag[1] |= OPTION_GET;
    Bytes setFlag = sample(3, 7, 0, 1, 0x12);
    setFlag[1] |= OPTION_SET;
    const Case cases[] = {
        {"u8", sample(3, 7, 0, 1, 0xAB), true, true, Link::STREAM_PACKET_U8, true, aErrNone, 0xAB,
         0},
        {"u16", sample(3, 7, 0, 2, 0xABCD), true, true, Link::STREAM_PACKET_U16, true, aErrNone,
         0xABCD, 0},
        {"u32", sample(3, 7, 0, 3, 0xDEADBEEF), true, true, Link::STREAM_PACKET_U32, true, aErrNone,
         0xDEADBEEF, 0},
        {"sub u8", sample(3, 7, 0, 5, 0x7F, 1, 9), true, true, Link::STREAM_PACKET_SUBINDEX_U8,
         true, aErrNone, 0x7F, 9},
        {"sub u16", sample(3, 7, 0, 6, 0x1234, 1, 2), true, true, Link::STREAM_PACKET_SUBINDEX_U16,
         true, aErrNone, 0x1234, 2},
        {"sub u32", sample(3, 7, 0, 7, 0xCAFEF00D, 1, 3), true, true,
         Link::STREAM_PACKET_SUBINDEX_U32, true, aErrNone, 0xCAFEF00D, 3},
        {"one byte too long", tooLong, true, true, Link::STREAM_PACKET_U8, false, aErrPacket, 0, 0},
        {"sequence bits: a string chunk", seqBits, true, true, Link::STREAM_PACKET_BYTES, false,
         aErrSize, 0, 0},
        {"kind 4 with a zero last byte", kind4, true, true, Link::STREAM_PACKET_BYTES, false,
         aErrSize, 0, 0},
        {"kind 0", kind0, true, false, Link::STREAM_PACKET_INVALID, false, aErrPacket, 0, 0},
        {"kind 8", kind8, true, false, Link::STREAM_PACKET_INVALID, false, aErrPacket, 0, 0},
        {"data length 4", Bytes{3, 7, 0x40, 1}, false, false, Link::STREAM_PACKET_INVALID, false,
         aErrPacket, 0, 0},
        {"get flag", getFlag, false, false, Link::STREAM_PACKET_INVALID, false, aErrPacket, 0, 0},
        {"set flag", setFlag, false, false, Link::STREAM_PACKET_INVALID, false, aErrPacket, 0, 0},
        {"no stream bit", Bytes{3, 7, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, false, false,
         Link::STREAM_PACKET_INVALID, false, aErrPacket, 0, 0},
        {"not a UEI command", sample(73, 7, 0, 1, 1), false, false, Link::STREAM_PACKET_INVALID,
         false, aErrPacket, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aPacket* p = packetOf(kModule, c.data);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.stream, Link::isStreamPacket(p));
        // Starts at U32 so that the expectation shows getStreamPacketType overwriting it, even
        // with INVALID.
        Link::STREAM_PACKET kind = Link::STREAM_PACKET_U32;
        EXPECT_EQ(c.typed, Link::getStreamPacketType(p, &kind));
        EXPECT_EQ(c.kind, kind);
        EXPECT_EQ(c.isSample, Link::isStreamSample(p));
        uint64_t time = 0;
        uint32_t value = 0;
        // Starts at 0xEE so that non-subindex samples are seen writing 0 here.
        uint8_t subindex = 0xEE;
        EXPECT_EQ(c.decoded, Link::getStreamSample(p, &time, &value, &subindex));
        if (c.decoded == aErrNone) {
            EXPECT_EQ(c.value, value);
            EXPECT_EQ(c.subindex, subindex);
            // Subindex samples in the table were built with time 1; the others carry the default
            // time stamp.
            EXPECT_EQ(Link::isSubindexType(kind) ? 1u : 0x0102030405060708ull, time);
            EXPECT_EQ(aErrNone, Link::getStreamSample(p, nullptr, nullptr, nullptr));
        }
        aPacket_Destroy(&p);
    }
    EXPECT_FALSE(Link::isStreamPacket(nullptr));
    EXPECT_FALSE(Link::getStreamPacketType(nullptr, nullptr));
    EXPECT_EQ(aErrPacket, Link::getStreamSample(nullptr, nullptr, nullptr, nullptr));
    // Checks kinds 0 through 8: only 5, 6 and 7 count as subindex types.
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(k >= 5 && k <= 7, Link::isSubindexType(Link::STREAM_PACKET(k))) << k;
}

// --- The queue --------------------------------------------------------------------------------

TEST(LocklessQueue, HoldsOneLessThanItsSlotsAndKeepsOrderAcrossWraps) {
    Kestrova::LocklessQueue_SPSC<int> q(500);
    EXPECT_EQ(499u, q.capacity());
    EXPECT_TRUE(q.empty());
    for (int i = 0; i < 499; ++i) ASSERT_TRUE(q.push(int(i))) << i;
    EXPECT_TRUE(q.full());
    EXPECT_FALSE(q.push(499)) << "the 500th item has no room";
    int out = -1;
    for (int i = 0; i < 499; ++i) {
        ASSERT_TRUE(q.pop(out));
        EXPECT_EQ(i, out);
    }
    EXPECT_FALSE(q.pop(out));
    // Around the ring a few more times, with the queue never more than half full.
    int next = 0, expected = 0;
    for (int round = 0; round < 2000; ++round) {
        // Each round pushes round % 250 items (0 to 249), never more than half of the 500 slots;
        // over 2000 rounds that is 8 × 31125 = 249000 items, which wraps the ring about 500 times.
        for (int i = 0; i < round % 250; ++i) ASSERT_TRUE(q.push(int(next++)));
        while (q.pop(out)) ASSERT_EQ(expected++, out);
    }
    EXPECT_EQ(next, expected);
}

TEST(LocklessQueue, OneProducerOneConsumerThread) {
    // Move-only items across 16 slots: the producer yields while the ring is full and the consumer
    // yields while it is empty, and the values prove that nothing was lost or reordered.
    Kestrova::LocklessQueue_SPSC<std::unique_ptr<int>> q(16);
    constexpr int kItems = 100000;
    std::thread producer([&] {
        for (int i = 0; i < kItems;) {
            std::unique_ptr<int> item(new int(i));
            if (q.push(std::move(item)))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    int expected = 0;
    std::unique_ptr<int> out;
    while (expected < kItems) {
        if (q.pop(out))
            ASSERT_EQ(expected++, *out);
        else
            std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(q.empty());
}

// --- A Link with a scripted module ------------------------------------------------------------

namespace {

class ScriptedModule : public linktest::TcpModule {
  public:
    ScriptedModule() : TcpModule(0) {}
};

class StreamsOverTcp : public ::testing::Test {
  protected:
    // Every test starts with one accepted TCP connection, so later peer.read and peer.send reach
    // this Link.
    void SetUp() override {
        ASSERT_NE(0, peer.port());
        ASSERT_EQ(aErrNone, link.setLinkSpecifier(tcpSpec(peer.port())));
        ASSERT_EQ(aErrNone, link.setConfig(unshared()));
        ASSERT_EQ(aErrNone, link.connect());
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(link.isConnected());
    }
    // The module's acknowledgement of an enable (or disable), sent ahead of the request: the
    // reply wait finds it whichever comes first.
    void ack(bool enable = true, uint8_t module = kModule) {
        ASSERT_TRUE(peer.send(module, {cmdSTREAM, uint8_t(enable ? 0xC1 : 0xC2), 0}));
    }
    void expectRequest(bool enable, uint8_t module, uint8_t command, uint8_t option,
                       uint8_t index) {
        Packet p;
        ASSERT_TRUE(peer.read(&p));
        EXPECT_EQ(module, p.address);
        // A request reads cmdSTREAM, then 0x81 to enable or 0x82 to disable, then 0x20, module,
        // command, option and index; enabling 3/7/0 on module 2 reads cmdSTREAM 0x81 0x20 02 03 07
        // 00.
        EXPECT_EQ(
            (Bytes{cmdSTREAM, uint8_t(enable ? 0x81 : 0x82), 0x20, module, command, option, index}),
            p.data);
    }
    aErr registerWithAck(uint8_t command, uint8_t option, uint8_t index,
                         Link::StreamCallback cb = {}) {
        // The ack must be queued before the call because registerStreamCallback waits for it; the
        // request is checked afterwards, off the peer's socket.
        ack();
        aErr err = link.registerStreamCallback(kModule, command, option, index, true, std::move(cb),
                                               nullptr);
        expectRequest(true, kModule, command, option, index);
        return err;
    }
    void samples(const std::vector<Bytes>& list, uint8_t address = kModule) {
        for (const Bytes& s : list) ASSERT_TRUE(peer.send(address, s));
    }
    // Every packet sent before has passed the receive thread (and the filter) once the echo
    // marker sent after them is queued.
    void settle() {
        // A new marker on each call means this wait can match only its own echo.
        static uint8_t marker = 0;
        ++marker;
        ASSERT_TRUE(peer.send(kModule, {cmdDEBUG, marker}));
        const uint8_t match[2] = {cmdDEBUG, marker};
        uint8_t length = 2, data[28];
        ASSERT_EQ(aErrNone, link.receivePacket(kModule, match, &length, data));
    }
    // Whether a packet starting with these bytes reached the inbound queue (not consumed).
    bool queued(const Bytes& start) {
        uint8_t length = uint8_t(start.size()), data[28];
        // The start bytes serve as the match and set its length.
        return link.receivePacket(kModule, start.data(), &length, data) == aErrNone;
    }

    ScriptedModule peer;
    Link link{"streams"};
};

}  // namespace

TEST_F(StreamsOverTcp, RefusedRegistrationsLeaveNothingBehind) {
    struct Case {
        const char* name;
        uint8_t module;
        Bytes reply;  // what the module answers, empty: nothing
        aErr expected;
        bool sends;
    };
    // Odd addresses and 0xFF fail before anything is sent, and so does address 0 with aErrPacket.
    // A reply with 0x80 returns the module's code, and one with no code returns aErrUnknown.
    const Case cases[] = {
        {"odd module", 3, {}, aErrParam, false},
        {"module 0xFF", 0xFF, {}, aErrParam, false},
        {"module 0", 0, {}, aErrPacket, false},
        {"module error",
         kModule,
         {cmdSTREAM, 0xC1, 0x80, aErrInvalidEntity},
         aErrInvalidEntity,
         true},
        {"error without code", kModule, {cmdSTREAM, 0xC1, 0x80}, aErrUnknown, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.reply.empty()) {
            // Queued before the call, so the reply wait finds it already there.
            ASSERT_TRUE(peer.send(kModule, c.reply));
        }
        EXPECT_EQ(c.expected, link.registerStreamCallback(
                                  c.module, 3, 0xFF, 0, true,
                                  [](const aPacket*, void*) -> uint8_t { return 0; }, nullptr));
        // Each refusal leaves the table empty, so no pattern or filter is left over.
        EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
        if (c.sends)
            expectRequest(true, kModule, 3, 0xFF, 0);
        else
            EXPECT_TRUE(peer.silentFor(50));
    }
    // No answer at all: the wait runs out (the one slow case).
    EXPECT_EQ(aErrTimeout, link.enableStream(kModule, 3, 7, 0, true));
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());

    // A Link that never connected fails with aErrConnection and records no pattern.
    Link unconnected(tcpSpec(peer.port()), "unconnected");
    EXPECT_EQ(aErrConnection, unconnected.enableStream(kModule, 3, 7, 0, true));
    EXPECT_TRUE(unconnected.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
}

TEST_F(StreamsOverTcp, GenericMatchRunsCallbacksInMaskOrderAndCachesTheExactKey) {
    Recorder rec;
    // Registered in the reverse of the order the masks are tried in.
    ASSERT_EQ(aErrNone, registerWithAck(0xFF, 7, 0, rec.callback("any command")));
    ASSERT_EQ(aErrNone, registerWithAck(3, 0xFF, 0, rec.callback("any option")));
    ASSERT_EQ(aErrNone, registerWithAck(3, 7, 0xFF, rec.callback("any index")));
    ASSERT_EQ(aErrNone, registerWithAck(3, 7, 0, rec.callback("exact")));
    uint32_t value = 0;
    // A registration alone caches no value: the key reads aErrNotFound until a sample arrives.
    EXPECT_EQ(aErrNotFound, link.getStreamValue(kModule, 3, 7, 0, 0, &value));

    samples({sample(3, 7, 0, 2, 0x1234)});
    // One 3/7/0 sample matches all four patterns, so four callbacks run.
    ASSERT_TRUE(rec.waitFor(4));
    {
        std::lock_guard<std::mutex> hold(rec.lock);
        // Exact first, then index wildcard, option wildcard and command wildcard, whatever the
        // registration order was.
        EXPECT_EQ((std::vector<std::string>{"exact", "any index", "any option", "any command"}),
                  rec.tags);
        for (std::thread::id t : rec.threads) EXPECT_NE(std::this_thread::get_id(), t);
    }
    // The exact key (subindex 0) now holds the value: fresh once, then stale with the same value.
    EXPECT_EQ(aErrNone, link.getStreamValue(kModule, 3, 7, 0, 0, &value));
    EXPECT_EQ(0x1234u, value);
    value = 0;
    EXPECT_EQ(aErrStreamStale, link.getStreamValue(kModule, 3, 7, 0, 0, &value));
    EXPECT_EQ(0x1234u, value);

    // A second sample updates the cached entry, which runs no callback of its own.
    samples({sample(3, 7, 0, 2, 0x4321)});
    // 8 = four patterns × two samples; the cached exact-key entry adds no call of its own.
    ASSERT_TRUE(rec.waitFor(8));
    EXPECT_EQ(aErrNone, link.getStreamValue(kModule, 3, 7, 0, 0, &value));
    EXPECT_EQ(0x4321u, value);

    // Samples nothing covers: consumed, no callback, nothing cached, nothing queued for replies.
    samples({sample(3, 8, 1, 1, 5), sample(5, 8, 1, 1, 5)});
    samples({sample(3, 8, 1, 1, 5)}, 4);  // another module
    settle();
    // Still 8 after settle, so none of the three uncovered samples ran a callback.
    EXPECT_EQ(8u, rec.count());
    EXPECT_EQ(aErrNotFound, link.getStreamValue(kModule, 3, 8, 1, 0, &value));
    EXPECT_EQ(aErrNotFound, link.getStreamValue(4, 3, 8, 1, 0, &value));
    // The filter took them off the queue even though nothing matched.
    EXPECT_FALSE(queued({3, 8}));
}

TEST_F(StreamsOverTcp, SubindexSamplesAndStatusListing) {
    // Without a callback the registration still caches the values of its samples.
    ASSERT_EQ(aErrNone, registerWithAck(3, 39, 0));  // cached values only, no callback
    samples({sample(3, 39, 0, 7, 0x11, 1, 1), sample(3, 39, 0, 7, 0x22, 1, 2)});
    settle();
    uint32_t value = 0;
    EXPECT_EQ(aErrNone, link.getStreamValue(kModule, 3, 39, 0, 2, &value));
    EXPECT_EQ(0x22u, value);
    // Only subindex 1 and 2 arrived, so subindex 0 holds nothing.
    EXPECT_EQ(aErrNotFound, link.getStreamValue(kModule, 3, 39, 0, 0, &value));

    // The registration is keyed with subindex 0xFF, which places it after the cached subindex
    // entries.
    const uint64_t reg = Link::createStreamKey(kModule, 3, 39, 0, 0xFF);
    const uint64_t one = Link::createStreamKey(kModule, 3, 39, 0, 1);
    const uint64_t two = Link::createStreamKey(kModule, 3, 39, 0, 2);
    // Keys listed in ascending order: subindex 1, then 2, then the 0xFF registration.
    EXPECT_EQ((std::vector<uint64_t>{one, two, reg}),
              link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
    EXPECT_EQ((std::vector<uint64_t>{one}), link.filterActiveStreamKeys(kModule, 3, 39, 0, 1));
    EXPECT_EQ((std::vector<uint64_t>{one}),
              link.filterActiveStreamKeys(kModule, 0xFF, 0xFF, 0xFF, 1, false));
    EXPECT_TRUE(link.filterActiveStreamKeys(4, 0xFF, 0xFF, 0xFF, 0xFF).empty());

    Link::StreamStatusEntry entries[4] = {};
    size_t count = 99;
    // Room for one entry: aErrSize, while count and entries[0] still report the first cached
    // value.
    EXPECT_EQ(aErrSize, link.getStreamStatus(kModule, 3, 0xFF, 0, 0xFF, entries, 1, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(one, entries[0].key);
    EXPECT_EQ(0x11u, entries[0].value);
    EXPECT_EQ(aErrNone, link.getStreamStatus(kModule, 3, 0xFF, 0, 0xFF, entries, 4, &count));
    ASSERT_EQ(2u, count) << "the registration is not listed";
    EXPECT_EQ(two, entries[1].key);
    EXPECT_EQ(0x22u, entries[1].value);
    // A null array, zero room or a null count is a parameter error.
    EXPECT_EQ(aErrParam, link.getStreamStatus(kModule, 3, 0xFF, 0, 0xFF, nullptr, 4, &count));
    EXPECT_EQ(aErrParam, link.getStreamStatus(kModule, 3, 0xFF, 0, 0xFF, entries, 0, &count));
    EXPECT_EQ(aErrParam, link.getStreamStatus(kModule, 3, 0xFF, 0, 0xFF, entries, 4, nullptr));
    // Never connected, so the status listing fails with aErrConnection.
    Link unconnected("unconnected");
    EXPECT_EQ(aErrConnection,
              unconnected.getStreamStatus(kModule, 3, 0xFF, 0, 0xFF, entries, 4, &count));
}

TEST_F(StreamsOverTcp, MalformedSamplesAreConsumedAndUpdateNothing) {
    Recorder rec;
    ASSERT_EQ(aErrNone, registerWithAck(3, 7, 0, rec.callback("exact")));
    // Sets the cached value to 10; the malformed samples that follow must not change it.
    samples({sample(3, 7, 0, 1, 10)});
    ASSERT_TRUE(rec.waitFor(1));
    Bytes tooLong = sample(3, 7, 0, 1, 11);
    tooLong.push_back(0);
    Bytes chunk = sample(3, 7, 0, 1, 12);
    chunk.back() = 0x81;
    samples({tooLong, chunk});
    // The callback runs for the too-long sample and for the chunk, making 3 calls, while the cache
    // keeps 10.
    ASSERT_TRUE(rec.waitFor(3)) << "callbacks see malformed samples too, to judge them";
    uint32_t value = 0;
    EXPECT_EQ(aErrNone, link.getStreamValue(kModule, 3, 7, 0, 0, &value));
    EXPECT_EQ(10u, value);
    // Malformed samples do not fall through to the reply queue either.
    EXPECT_FALSE(queued({3, 7}));
}

TEST_F(StreamsOverTcp, FullQueueDropsTheInvocationAfter499ButKeepsTheCache) {
    std::mutex gate;
    std::condition_variable opened;
    bool open = false, entered = false;
    CallCounter calls;
    ASSERT_EQ(aErrNone, registerWithAck(3, 7, 0, [&](const aPacket*, void*) -> uint8_t {
                  std::unique_lock<std::mutex> hold(gate);
                  entered = true;
                  opened.notify_all();
                  // Holds the worker inside this first call until the test opens the gate, so
                  // later invocations pile up in the queue.
                  opened.wait(hold, [&] { return open; });
                  hold.unlock();
                  calls.bump();
                  return 0;
              }));
    // This first sample puts the worker inside the blocked callback.
    samples({sample(3, 7, 0, 3, 0)});
    {
        std::unique_lock<std::mutex> hold(gate);
        ASSERT_TRUE(opened.wait_for(hold, std::chrono::seconds(2), [&] { return entered; }));
    }
    // The worker is held inside the first callback: 499 invocations fit, the 500th is dropped.
    std::vector<Bytes> flood;
    // 500 more samples while the worker is blocked: 499 are queued and the 500th is dropped, so 1
    // + 499 = 500 calls in all.
    for (uint32_t v = 1; v <= 500; ++v) flood.push_back(sample(3, 7, 0, 3, v));
    samples(flood);
    settle();
    uint32_t value = 0;
    EXPECT_EQ(aErrNone, link.getStreamValue(kModule, 3, 7, 0, 0, &value));
    // The cache is updated on the receive path even for the dropped invocation.
    EXPECT_EQ(500u, value) << "the cache took every sample";
    {
        std::lock_guard<std::mutex> hold(gate);
        open = true;
    }
    opened.notify_all();
    EXPECT_TRUE(calls.waitAtLeast(500, 5000));
    settle();
    // settle gives any late invocation time to appear, so the count would show a delayed 501st
    // call.
    EXPECT_EQ(500, calls.value()) << "the 500th invocation was dropped, not delayed";
}

TEST_F(StreamsOverTcp, DisableDropsPatternAndCacheAndTheLastOneRemovesTheFilter) {
    Recorder rec;
    ASSERT_EQ(aErrNone, registerWithAck(3, 0xFF, 0, rec.callback("any option")));
    // No callback: this pattern only caches values.
    ASSERT_EQ(aErrNone, registerWithAck(10, 1, 0));
    samples({sample(3, 7, 0, 1, 1), sample(10, 1, 0, 1, 2)});
    ASSERT_TRUE(rec.waitFor(1));
    // Makes sure the 10/1/0 sample is cached before the table is listed.
    settle();
    ack(false);
    EXPECT_EQ(aErrNone, link.enableStream(kModule, 3, 0xFF, 0, false));
    expectRequest(false, kModule, 3, 0xFF, 0);
    // What is left is the cached exact key of 10/1/0 (subindex 0) and its registration (subindex
    // 0xFF).
    EXPECT_EQ((std::vector<uint64_t>{Link::createStreamKey(kModule, 10, 1, 0, 0),
                                     Link::createStreamKey(kModule, 10, 1, 0, 0xFF)}),
              link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF))
        << "the disabled pattern and the values it cached are gone";
    samples({sample(3, 7, 0, 1, 3)});
    settle();
    // Still 1, so the disabled pattern no longer runs its callback.
    EXPECT_EQ(1u, rec.count());
    EXPECT_FALSE(queued({3, 7})) << "the filter still takes samples";

    ack(false);
    EXPECT_EQ(aErrNone, link.enableStream(kModule, 10, 1, 0, false));
    expectRequest(false, kModule, 10, 1, 0);
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
    samples({sample(3, 7, 0, 1, 4)});
    // The last disable empties the table, and a sample then reaches the reply queue.
    EXPECT_TRUE(queued({3, 7})) << "with the table empty the filter is gone";

    // A stopped worker starts again with the next registration.
    ASSERT_EQ(aErrNone, registerWithAck(3, 7, 0, rec.callback("again")));
    samples({sample(3, 7, 0, 1, 5)});
    ASSERT_TRUE(rec.waitFor(2));
}

// A sample of the very value a get waits for is never taken as its reply.
TEST_F(StreamsOverTcp, ReplyWaitPassesOverSamples) {
    // The sample is queued ahead of the plain reply {3, 4, 0, 9}, and no pattern is registered, so
    // nothing filters it.
    samples({sample(3, 4, 0, 1, 0x77)});
    ASSERT_TRUE(peer.send(kModule, {3, 4, 0, 0x09}));
    uei r{};
    r.module = kModule;
    r.command = 3;
    r.option = 4;
    r.index = 0;
    r.type = ueiVoid;
    ASSERT_EQ(aErrNone, link.receiveUEI(kModule, 3, 4, 0, &r));
    // A one-byte value comes back typed ueiByte.
    EXPECT_EQ(ueiByte, r.type);
    EXPECT_EQ(0x09, r.value.byteVal);
    // The sample's leading bytes are its command, its option and its index with the stream bit.
    EXPECT_TRUE(queued({3, 4, 0x40})) << "the sample is still queued, untaken";
}

// Two Links on one engine link (same module serial number): both see the samples they
// registered for; one Link's disable does not stop at the module what the other still wants,
// and destroying one leaves the other streaming.
TEST_F(StreamsOverTcp, TwoLinksOnOneEngineLinkBothStream) {
    Recorder first, other;  // outlive the second Link, whose callbacks use them
    auto second = std::make_unique<Link>(tcpSpec(peer.port()), "second");
    ASSERT_EQ(aErrNone, second->setConfig(unshared()));
    ASSERT_EQ(aErrNone, second->connect());
    // No second TCP connection arrives, so the second Link rides the fixture's engine link.
    EXPECT_FALSE(peer.pending(100)) << "the engine link is shared, not a second connection";

    ASSERT_EQ(aErrNone, registerWithAck(3, 7, 0, first.callback("first")));
    ack();
    // A different pattern, so the module still receives an enable request, checked below.
    ASSERT_EQ(aErrNone, second->registerStreamCallback(kModule, 3, 0xFF, 0, true,
                                                       other.callback("second"), nullptr));
    expectRequest(true, kModule, 3, 0xFF, 0);

    samples({sample(3, 7, 0, 1, 1), sample(3, 9, 0, 1, 2)});
    ASSERT_TRUE(first.waitFor(1));
    // The option wildcard covers both 3/7 and 3/9, so the second Link sees 2 samples and the first
    // only 1.
    ASSERT_TRUE(other.waitFor(2));
    settle();
    EXPECT_EQ(1u, first.count());

    // The second Link's disable overlaps the first's registration: the module is not told.
    EXPECT_EQ(aErrNone, second->enableStream(kModule, 3, 0xFF, 0, false));
    // No disable reaches the module while the first Link's 3/7/0 still needs the stream.
    EXPECT_TRUE(peer.silentFor(100));
    samples({sample(3, 7, 0, 1, 3)});
    ASSERT_TRUE(first.waitFor(2));
    // The second Link's pattern is gone, so its count stays at 2.
    EXPECT_EQ(2u, other.count());

    // Destroying the second Link must not disconnect the shared engine link or stop the first
    // Link's stream.
    second.reset();
    samples({sample(3, 7, 0, 1, 4)});
    ASSERT_TRUE(first.waitFor(3));
    EXPECT_TRUE(link.isConnected());
}

// Destroying a Link while samples pour in: the filter and the worker must be done with it
// before it goes (the sanitizer builds see any use after that).
TEST_F(StreamsOverTcp, DestroyWhileSamplesFloodIn) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto flooded = std::make_unique<Link>(tcpSpec(peer.port()), "flooded");
        ASSERT_EQ(aErrNone, flooded->setConfig(unshared()));
        ASSERT_EQ(aErrNone, flooded->connect());
        Link* raw = flooded.get();
        CallCounter calls;
        ack();
        // The callback reads back through the very Link that is destroyed below, so that Link's
        // worker must stop first.
        ASSERT_EQ(aErrNone, raw->registerStreamCallback(
                                kModule, 3, 0xFF, 0xFF, true,
                                [raw, &calls](const aPacket*, void*) -> uint8_t {
                                    uint32_t v;
                                    raw->getStreamValue(kModule, 3, 7, 0, 0, &v);
                                    calls.bump();
                                    return 0;
                                },
                                nullptr));
        expectRequest(true, kModule, 3, 0xFF, 0xFF);
        std::atomic<bool> stop{false};
        std::thread pour([&] {
            // Sends until told to stop, with no check of each send's result.
            for (uint32_t v = 0; !stop; ++v) peer.send(kModule, sample(3, 7, 0, 3, v));
        });
        // At least 100 calls have run, so the reset below lands mid-flood.
        EXPECT_TRUE(calls.waitAtLeast(100, 2000));
        // Reset before stop, so samples keep arriving while the Link is destroyed.
        flooded.reset();
        stop = true;
        pour.join();
        settle();  // the fixture's Link still works on the shared engine link
    }
}
