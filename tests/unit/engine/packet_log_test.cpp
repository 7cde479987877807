// The packet log: its ring buffer, a link's packet-debug operations against a scripted module on a
// SOCK_SEQPACKET socketpair, and the logger thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "ScriptedPeer.h"
#include "engine/aLink.h"
#include "engine/aLinkPacketDebug.h"
#include "engine/aLogger.h"
#include "engine/aPacketLog.h"

using linktest::Bytes;
using linktest::Framing;
using linktest::Peer;

namespace {

// Tests a bounded log of typed byte entries at three levels: the ring alone through aPacketLog_Put
// and aPacketLog_Get, a link's packet-debug calls against a scripted module across a socketpair,
// and a logger thread that runs a procedure against a file. Entry pairs an entry's type with its
// bytes so whole read-backs compare as vectors, and drain and readAll read entries until the first
// error. Each ring entry costs its data length plus two bytes, the entries kept total less than
// the capacity, and the oldest are dropped to make room. The logger tests share one global Ticker,
// reset under its lock before the logger is enabled.
struct Entry {
    uint8_t type;
    Bytes bytes;
    bool operator==(const Entry& o) const { return type == o.type && bytes == o.bytes; }
};

// Lets gtest print an Entry in a failed comparison, as its type and then its bytes in decimal.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    os << "{type " << int(e.type) << ":";
    for (uint8_t b : e.bytes) os << " " << int(b);
    return os << "}";
}

// Bytes counting up from `first` and wrapping past 255, so puts with different starts differ in
// content: filled(3, 254) gives 254, 255, 0.
Bytes filled(size_t length, uint8_t first) {
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = uint8_t(first + i);
    return b;
}

// Reads the log empty, oldest entry first; an empty log gives an empty vector, and any error other
// than aErrNotFound fails the test but still ends the read.
std::vector<Entry> drain(aPacketLog* log) {
    std::vector<Entry> out;
    for (;;) {
        Entry e{};
        uint8_t buffer[aPACKETLOG_MAXENTRY];
        // The length goes both ways: the room in the buffer on the way in, the entry's length on
        // the way out, so it is set afresh for each read.
        uint32_t length = sizeof buffer;
        aErr err = aPacketLog_Get(log, &e.type, &length, buffer);
        if (err != aErrNone) {
            EXPECT_EQ(err, aErrNotFound);
            return out;
        }
        e.bytes.assign(buffer, buffer + length);
        out.push_back(e);
    }
}

// --- The ring --------------------------------------------------------------------------------

struct RingCase {
    const char* name;
    uint32_t capacity;
    std::vector<size_t> puts;  // data lengths, put one after another (contents differ per put)
    std::vector<aErr> results;
    std::vector<size_t> kept;  // indexes into `puts` of the entries left, oldest first
};

TEST(PacketLogRing, KeepsTheNewestEntriesThatFit) {
    // With 16, a 10-byte put costs 12, so two (24) never fit and each put drops the one before; 14
    // costs exactly 16 and is refused, 13 costs 15 and fits. With 32, five 2-byte entries cost 20
    // and the 20-byte one costs 22, so only two small ones (8) stay beside it, 30 in all.
    const RingCase cases[] = {
        {"one entry of 12 bytes fills most of 16: only the newest stays",
         16,
         {10, 10, 10},
         {aErrNone, aErrNone, aErrNone},
         {2}},
        {"an entry that needs the whole ring is refused", 16, {14}, {aErrOverrun}, {}},
        {"one byte less than that fits", 16, {13}, {aErrNone}, {0}},
        {"a refused entry leaves the others alone", 16, {4, 14}, {aErrNone, aErrOverrun}, {0}},
        {"empty entries", 8, {0, 0, 0, 0}, {aErrNone, aErrNone, aErrNone, aErrNone}, {1, 2, 3}},
        {"entries wrap around the end intact",
         20,
         {5, 5, 5, 5, 5},
         {aErrNone, aErrNone, aErrNone, aErrNone, aErrNone},
         {3, 4}},
        {"a large entry drops several small ones",
         32,
         {2, 2, 2, 2, 2, 20},
         {aErrNone, aErrNone, aErrNone, aErrNone, aErrNone, aErrNone},
         {3, 4, 5}},
        {"the length byte caps an entry at 255", 1024, {255, 256}, {aErrNone, aErrParam}, {0}},
        {"a ring too small for any entry", 2, {0}, {aErrOverrun}, {}},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(c.name);
        aPacketLog* log = aPacketLog_Create(c.capacity);
        ASSERT_NE(log, nullptr);
        // A new log starts with its enabled flag clear; puts to the ring succeed regardless.
        EXPECT_EQ(log->enabled, 0);
        std::vector<Entry> put;
        for (size_t i = 0; i < c.puts.size(); ++i) {
            // Types cycle 1, 2, 3 and each put's bytes start at i * 16, so the kept entries are
            // told apart by content.
            Entry e{uint8_t(1 + i % 3), filled(c.puts[i], uint8_t(i * 16))};
            put.push_back(e);
            EXPECT_EQ(aPacketLog_Put(log, e.type, uint32_t(c.puts[i]), e.bytes.data()),
                      c.results[i])
                << "put " << i;
        }
        std::vector<Entry> expected;
        for (size_t k : c.kept) expected.push_back(put[k]);
        EXPECT_EQ(drain(log), expected);
        EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
        // Destroy also clears the caller's pointer.
        EXPECT_EQ(log, nullptr);
    }
}

TEST(PacketLogRing, LongRunsKeepEntriesWhole) {
    // Lengths that never divide the capacity: every entry read back must be one that was put.
    aPacketLog* log = aPacketLog_Create(97);
    ASSERT_NE(log, nullptr);
    std::vector<Entry> put;
    for (int i = 0; i < 500; ++i) {
        // Lengths run 0 to 28, costing 2 to 30 bytes, so every put fits in 97 and none fails.
        Entry e{2, filled(size_t(i % 29), uint8_t(i))};
        ASSERT_EQ(aPacketLog_Put(log, e.type, uint32_t(e.bytes.size()), e.bytes.data()), aErrNone);
        put.push_back(e);
        if (i % 7 == 0) {
            std::vector<Entry> got = drain(log);
            // The newest entry always survives, so a drain is never empty; compared from the back,
            // what is read must be the tail of `put`, whatever the ring dropped before it.
            ASSERT_FALSE(got.empty());
            // What is left is the newest entries, in order.
            ASSERT_TRUE(std::equal(got.rbegin(), got.rend(), put.rbegin())) << "after put " << i;
        }
    }
    aPacketLog_Destroy(&log);
}

TEST(PacketLogRing, TooSmallReadsKeepTheEntry) {
    aPacketLog* log = aPacketLog_Create(64);
    ASSERT_NE(log, nullptr);
    const Bytes six{1, 2, 3, 4, 5, 6};
    ASSERT_EQ(aPacketLog_Put(log, 3, 6, six.data()), aErrNone);
    struct Read {
        uint32_t room;
        aErr result;
        uint32_t length;
    };
    // Too little room, even none, fails with aErrOverrun and reports the 6 bytes needed while the
    // entry stays; the read with room 6 takes it, and the next finds the log empty.
    const Read reads[] = {
        {0, aErrOverrun, 6}, {4, aErrOverrun, 6},  {5, aErrOverrun, 6},
        {6, aErrNone, 6},    {6, aErrNotFound, 6},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.room);
        uint8_t buffer[8] = {};
        uint8_t type = 0;
        uint32_t length = r.room;
        EXPECT_EQ(aPacketLog_Get(log, &type, &length, buffer), r.result);
        // Length and type are not checked when the log is empty.
        if (r.result == aErrNotFound) continue;
        EXPECT_EQ(length, r.length);
        EXPECT_EQ(type, 3);
        if (r.result == aErrNone) {
            EXPECT_EQ(Bytes(buffer, buffer + 6), six);
        }
    }
    aPacketLog_Destroy(&log);
}

TEST(PacketLogRing, RefusesNullArguments) {
    uint8_t type = 0;
    uint32_t length = 4;
    uint8_t buffer[4];
    // A zero capacity gives no log; destroying through a null pointer, or a pointer to null, is
    // accepted.
    EXPECT_EQ(aPacketLog_Create(0), nullptr);
    EXPECT_EQ(aPacketLog_Put(nullptr, 1, 0, nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Get(nullptr, &type, &length, buffer), aErrParam);
    aPacketLog* none = nullptr;
    EXPECT_EQ(aPacketLog_Destroy(&none), aErrNone);
    EXPECT_EQ(aPacketLog_Destroy(nullptr), aErrNone);
    aPacketLog* log = aPacketLog_Create(16);
    // Null data with a nonzero length is refused, as are null type or length pointers on a read.
    EXPECT_EQ(aPacketLog_Put(log, 1, 3, nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Get(log, nullptr, &length, buffer), aErrParam);
    EXPECT_EQ(aPacketLog_Get(log, &type, nullptr, buffer), aErrParam);
    aPacketLog_Destroy(&log);
}

// --- A link's packet debug -------------------------------------------------------------------

const Bytes kRouteOn{0xAF, 0x01, 0x01};

// Each test gets a link on one end of a SOCK_SEQPACKET socketpair, with a scripted Peer on the
// other acting as the module.
class LinkPacketDebug : public ::testing::Test {
  protected:
    void SetUp() override {
        aStream* stream = nullptr;
        int fd = linktest::makeSeqPacketPair(&stream);
        ASSERT_GE(fd, 0);
        peer = std::make_unique<Peer>(fd, Framing::Writes);
        id = aLink_Create(stream);
        ASSERT_NE(id, 0u);
        // Creating the link sends kRouteOn to the module first; taking it here keeps it out of
        // each test's waits.
        ASSERT_EQ(peer->next(1000), kRouteOn);
    }
    void TearDown() override {
        // Skips the destroy when SetUp stopped before a link was made.
        if (id) {
            EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        }
        peer.reset();
    }

    // Sends a packet through the link and waits until the module has it.
    void sendOut(const Bytes& data) {
        aPacket* p = aPacket_CreateWithData(0x04, uint8_t(data.size()), data.data());
        ASSERT_EQ(aLink_PutPacket(id, p), aErrNone);
        aPacket_Destroy(&p);
        Bytes wire{0x04, uint8_t(data.size())};
        wire.insert(wire.end(), data.begin(), data.end());
        // Waiting for the wire form, address 0x04, the length, then the data, holds the test until
        // the packet is out.
        ASSERT_TRUE(peer->waitFor(wire, 1000));
    }
    // The module sends a packet and the link queues it.
    void receiveIn(const Bytes& data) {
        Bytes wire{0x04, uint8_t(data.size())};
        wire.insert(wire.end(), data.begin(), data.end());
        peer->send(wire);
        // Awaiting the packet holds the test until the link has read it, and destroying it keeps
        // the inbound queue empty for later awaits.
        aPacket* p = aLink_AwaitPacket(id, 1000);
        ASSERT_NE(p, nullptr);
        aPacket_Destroy(&p);
    }
    std::vector<Entry> readAll() {
        std::vector<Entry> out;
        for (;;) {
            Entry e{};
            uint8_t buffer[aPACKETLOG_MAXENTRY];
            uint32_t length = sizeof buffer;
            // Stops at the first error of any kind, so an empty log, a missing log and an unknown
            // link all end the read alike.
            if (aLink_PacketDebug_Read(id, &e.type, &length, buffer) != aErrNone) return out;
            e.bytes.assign(buffer, buffer + length);
            out.push_back(e);
        }
    }

    std::unique_ptr<Peer> peer;
    uint32_t id = 0;
};

TEST_F(LinkPacketDebug, UnknownLinksAndMissingLogs) {
    uint8_t type = 0;
    uint32_t length = 4;
    uint8_t buffer[4] = {};
    const uint32_t unknown = 0x7FFFFFF0;
    // An id that names no link gets aErrParam from every call, even Enable, which succeeds on a
    // known link.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(unknown, 100), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Enable(unknown), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Disable(unknown), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Read(unknown, &type, &length, buffer), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Write(unknown, 3, 1, buffer), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Await(unknown, 10), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Wake(unknown), aErrParam);
    // A link without a log.
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Read(id, &type, &length, buffer), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 1, buffer), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Await(id, 10), aErrNotReady);
    // A link with an empty log.
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
    // Disable keeps the log that Enable made, so a read finds it empty rather than missing.
    EXPECT_EQ(aLink_PacketDebug_Read(id, &type, &length, buffer), aErrNotFound);
}

TEST_F(LinkPacketDebug, SetSizeRules) {
    struct Case {
        int32_t size;
        aErr result;
    };
    // Sizes above aPACKETDEBUG_MAXSIZE are refused and leave logSize alone; negative sizes are
    // taken and stored as 0. From 0, logSize reads 0, 0, 0, 0, MAXSIZE, then 16.
    const Case cases[] = {
        {aPACKETDEBUG_MAXSIZE + 1, aErrParam},
        {INT32_MAX, aErrParam},
        {-5, aErrNone},
        {INT32_MIN, aErrNone},
        {aPACKETDEBUG_MAXSIZE, aErrNone},
        {16, aErrNone},
    };
    aLink* link = aLink_GetRecord(id);
    int32_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, c.size), c.result);
        if (c.result == aErrNone) expected = c.size < 0 ? 0 : c.size;
        EXPECT_EQ(link->logSize, expected);
    }
    // The last size (16) is the log's capacity: a 14-byte entry can never fit.
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    const Bytes fourteen(14, 0x55);
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 14, fourteen.data()), aErrOverrun);
    // Once the log exists its size is fixed and a new one gets aErrBusy, yet an out-of-range size
    // still gets aErrParam, so the range is checked first.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 32), aErrBusy);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, aPACKETDEBUG_MAXSIZE + 1), aErrParam);
    EXPECT_EQ(link->logSize, 16);
}

TEST_F(LinkPacketDebug, DefaultSize) {
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    // With no size set, Enable stores the default as logSize and makes the log with that capacity.
    EXPECT_EQ(aLink_GetRecord(id)->logSize, aPACKETDEBUG_DEFAULTSIZE);
    EXPECT_EQ(aLink_GetRecord(id)->packetLog.load()->capacity, uint32_t(aPACKETDEBUG_DEFAULTSIZE));
}

TEST_F(LinkPacketDebug, RecordsBothDirectionsWhileEnabled) {
    sendOut({0x10, 0x01});  // before the log: not recorded
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    sendOut({0x20, 0x02, 0x03});
    receiveIn({0x21, 0x07});
    ASSERT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
    sendOut({0x30});
    receiveIn({0x31, 0x00, 0x01});
    const uint8_t text[] = "hi";
    // A user entry is written even while recording is disabled; its three bytes include the
    // string's terminating zero.
    ASSERT_EQ(aLink_PacketDebug_Write(id, 3, 3, text), aErrNone);
    // Type 1 marks packets sent and type 2 packets received, each kept whole as address, length
    // and data; nothing from before Enable or after Disable appears.
    EXPECT_EQ(readAll(), (std::vector<Entry>{{1, {0x04, 0x03, 0x20, 0x02, 0x03}},
                                             {2, {0x04, 0x02, 0x21, 0x07}},
                                             {3, {'h', 'i', 0}}}));
    // Enabling again resumes recording in the same log.
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    receiveIn({0x41, 0x01, 0x02});
    EXPECT_EQ(readAll(), (std::vector<Entry>{{2, {0x04, 0x03, 0x41, 0x01, 0x02}}}));
}

TEST_F(LinkPacketDebug, HeartbeatsAndTheirAnswersAreRecorded) {
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    peer->send({0x04, 0x02, 0x00, 0x01});
    // The link answers the module's heartbeat 0x04 0x02 0x00 0x01 by itself with 0x04 0x02 0x00
    // 0x03.
    ASSERT_TRUE(peer->waitFor(Bytes{0x04, 0x02, 0x00, 0x03}, 1000));
    // The answer is recorded by the send thread after its write, so it may come a moment later.
    ASSERT_EQ(aLink_PacketDebug_Await(id, 1000), aErrNone);
    std::vector<Entry> got = readAll();
    // Keeps reading until both entries are in, giving up once an await times out.
    while (got.size() < 2 && aLink_PacketDebug_Await(id, 1000) == aErrNone) {
        std::vector<Entry> more = readAll();
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got,
              (std::vector<Entry>{{2, {0x04, 0x02, 0x00, 0x01}}, {1, {0x04, 0x02, 0x00, 0x03}}}));
}

TEST_F(LinkPacketDebug, AwaitWakesForEntriesAndWakes) {
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    const auto t0 = std::chrono::steady_clock::now();
    // With nothing written and no wake, the await runs its full time and reports aErrTimeout.
    EXPECT_EQ(aLink_PacketDebug_Await(id, 50), aErrTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));

    std::thread writer([this] {
        const uint8_t x = 1;
        aLink_PacketDebug_Write(id, 3, 1, &x);
    });
    // A write from another thread ends the await with aErrNone.
    EXPECT_EQ(aLink_PacketDebug_Await(id, 10000), aErrNone);
    writer.join();
    readAll();

    // A wake ends a wait at once, also one that begins after it.
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(aLink_PacketDebug_Wake(id), aErrNone);
    // A wake given before the wait is kept and ends the next await at once, reported as
    // aErrTimeout rather than aErrNone.
    EXPECT_EQ(aLink_PacketDebug_Await(id, 10000), aErrTimeout);
    std::thread waker([this] { aLink_PacketDebug_Wake(id); });
    // A wake from another thread ends this wait the same way; the 5 s bound sits well under the 10
    // s limit.
    EXPECT_EQ(aLink_PacketDebug_Await(id, 10000), aErrTimeout);
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5));
}

// Entries go while the link is busy both ways; the reader takes them as they come. Under the
// thread sanitizer this checks the log's locking.
TEST_F(LinkPacketDebug, ConcurrentRecordingAndReading) {
    // A 512-byte log holds only part of the 400 entries, so some may be dropped before the reader
    // takes them, hence the loose bounds below.
    ASSERT_EQ(aLink_PacketDebug_SetLogSize(id, 512), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    std::atomic<bool> done{false};
    size_t seen = 0;
    std::thread reader([&] {
        while (!done) {
            if (aLink_PacketDebug_Await(id, 100) == aErrNone) seen += readAll().size();
        }
    });
    for (int i = 0; i < 200; ++i) {
        peer->send({0x04, 0x02, 0x50, uint8_t(i)});
        aPacket* p = aPacket_CreateWithData(0x04, 1, reinterpret_cast<const uint8_t*>(&i));
        aLink_PutPacket(id, p);
        aPacket_Destroy(&p);
    }
    for (int i = 0; i < 200; ++i) {
        // Taking all 200 received packets holds the test until the link has read them all before
        // the reader is stopped.
        aPacket* p = aLink_AwaitPacket(id, 1000);
        ASSERT_NE(p, nullptr);
        aPacket_Destroy(&p);
    }
    done = true;
    reader.join();
    seen += readAll().size();
    EXPECT_GT(seen, 0u);
    // At most one entry per packet, 200 each way; fewer when the ring dropped some.
    EXPECT_LE(seen, 400u);
}

// --- The logger ------------------------------------------------------------------------------

// A procedure that writes one line per call and then waits (long) to be woken.
struct Ticker {
    // Guards every field below; sTick holds it while waiting, releasing it inside wait_for.
    std::mutex lock;
    std::condition_variable wakeUp;
    // Notified on each call, so the test knows the first call has run.
    std::condition_variable called;
    bool woken = false;
    int calls = 0;
    // The logger the first call tries to disable and destroy from inside; null skips that.
    aLogger* self = nullptr;
    // Results of those inside calls; aErrUnknown until the first call has made them.
    aErr disableFromInside = aErrUnknown;
    aErr destroyFromInside = aErrUnknown;
};
// Global, since the procedure and the wake take no pointer to it; tests reset it under the lock
// before enabling.
Ticker gTicker;

aErr sTick(aFile* file, uint32_t value) {
    aFile_Printf(file, "tick %u\n", value);
    std::unique_lock<std::mutex> hold(gTicker.lock);
    gTicker.called.notify_all();
    // Only the first call acts on its own logger, and Destroy gets a copy, so gTicker.self is not
    // cleared.
    if (gTicker.calls++ == 0 && gTicker.self) {
        gTicker.disableFromInside = aLogger_Disable(gTicker.self);
        aLogger* self = gTicker.self;
        gTicker.destroyFromInside = aLogger_Destroy(&self);
    }
    // Holds the logger thread until sWakeTicker sets woken, at most 30 s, then clears the flag for
    // the next call.
    gTicker.wakeUp.wait_for(hold, std::chrono::seconds(30), [] { return gTicker.woken; });
    gTicker.woken = false;
    return aErrNone;
}

// Given to the logger by SetWake; sets the flag that ends sTick's wait.
void sWakeTicker(uint32_t) {
    std::lock_guard<std::mutex> hold(gTicker.lock);
    gTicker.woken = true;
    gTicker.wakeUp.notify_all();
}

// Reads the whole file as it is on disk, in binary.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Logger, MissingDirectoryOrBadArguments) {
    TempDirectory dir("hv_logger");
    // A missing directory, a directory, a null or empty path, or a null procedure all give no
    // logger.
    EXPECT_EQ(aLogger_Create(1, sTick, (dir.path() + "/missing/log.txt").c_str()), nullptr);
    EXPECT_EQ(aLogger_Create(1, sTick, dir.path().c_str()), nullptr);  // a directory
    EXPECT_EQ(aLogger_Create(1, sTick, nullptr), nullptr);
    EXPECT_EQ(aLogger_Create(1, sTick, ""), nullptr);
    EXPECT_EQ(aLogger_Create(1, nullptr, (dir.path() + "/log.txt").c_str()), nullptr);
    EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
    EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);
    aLogger* none = nullptr;
    EXPECT_EQ(aLogger_Destroy(&none), aErrNone);
}

TEST(Logger, RunsUntilDisabledAndAppends) {
    TempDirectory dir("hv_logger");
    const std::string path = dir.path() + "/log.txt";
    { std::ofstream(path) << "before\n"; }
    // The value 7 is handed to each call of the procedure.
    aLogger* logger = aLogger_Create(7, sTick, path.c_str());
    ASSERT_NE(logger, nullptr);
    // A new logger is not running until enabled, and disabling it then is accepted.
    EXPECT_FALSE(aLogger_IsRunning(logger));
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);  // not running
    ASSERT_EQ(aLogger_SetWake(logger, sWakeTicker), aErrNone);
    {
        std::lock_guard<std::mutex> hold(gTicker.lock);
        gTicker.self = logger;
        gTicker.calls = 0;
        gTicker.woken = false;
    }
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);  // already running
    // The wake procedure cannot be changed while the logger runs.
    EXPECT_EQ(aLogger_SetWake(logger, nullptr), aErrBusy);
    // The first call tried to stop and to destroy its own logger from inside: both refused.
    {
        std::unique_lock<std::mutex> hold(gTicker.lock);
        ASSERT_TRUE(gTicker.called.wait_for(hold, std::chrono::seconds(10),
                                            [] { return gTicker.calls > 0; }));
    }
    // The procedure now waits 30 s unless woken; disabling wakes it and returns at once.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(aLogger_IsRunning(logger));
    EXPECT_EQ(gTicker.disableFromInside, aErrNone);
    EXPECT_EQ(gTicker.destroyFromInside, aErrBusy);
    // The file is unbuffered: the lines are there before it is closed.
    const std::string text = slurp(path);
    // A starts-with check: the earlier line is kept, so the file is appended to, and the first
    // tick follows it.
    EXPECT_EQ(text.rfind("before\ntick 7\n", 0), 0u) << text;
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
}

}  // namespace
