// The link engine's waits end on their events rather than on time slices: a stop wakes both
// threads, a completed sync wakes aLink_Sync, the late answers to magic packets end its settling,
// an idle link sleeps until a byte or a packet comes. And a caller that writes its own packet (the
// send queue being empty) keeps the order of everything put before and beside it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedPeer.h"
#include "api/LinkWait.h"
#include "engine/aLink.h"

using linktest::Bytes;
using linktest::Framing;
using linktest::msSince;
using linktest::Peer;
using linktest::TcpLink;
using linktest::TcpModule;

namespace {

// Well under the old 100 ms slices of both threads, with room for a loaded machine.
constexpr int64_t kPromptMs = 60;

void putByte(uint32_t id, uint8_t address, uint8_t value) {
    aPacket* p = aPacket_CreateWithData(address, 1, &value);
    ASSERT_EQ(aLink_PutPacket(id, p), aErrNone);
    aPacket_Destroy(&p);
}

TEST(LinkEvents, StopAndDestroyWakeBothThreadsAtOnce) {
    enum class End { Stop, Destroy };
    struct Case {
        const char* name;
        End end;
        bool moduleGone;  // the receive thread sits in its pause after a failed read
    };
    const Case cases[] = {
        {"stop an idle link", End::Stop, false},
        {"destroy an idle link", End::Destroy, false},
        {"stop a link whose module has gone", End::Stop, true},
        {"destroy a link whose module has gone", End::Destroy, true},
    };
    uint32_t serial = 0x51A70000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpLink link(++serial);
        ASSERT_TRUE(link.ready());
        putByte(link.id, 0x04, 0x77);
        ASSERT_TRUE(link.peer->waitFor(Bytes{0x04, 0x01, 0x77}, 2000));
        if (c.moduleGone) {
            link.module.closeListener();  // first, so that the link cannot connect again
            link.module.drop();
            linktest::waitForStatus(link.id, kLinkStatusIOError, 2000);
            ASSERT_EQ(aLink_GetStatus(link.id), kLinkStatusIOError);
        }
        // Both threads are asleep by now: the send thread on its empty queue, the receive thread
        // in the socket's wait or in its pause after the failed read.
        auto t = std::chrono::steady_clock::now();
        if (c.end == End::Stop)
            EXPECT_EQ(aLink_Stop(aLink_GetRecord(link.id)), aErrNone);
        else
            EXPECT_EQ(aLink_Destroy(&link.id), aErrNone);
        EXPECT_LT(msSince(t), kPromptMs);
    }
}

TEST(LinkEvents, StopStillWritesWhatIsQueuedAndEndsWithTheRouteOffPacket) {
    TcpLink link(0x51A71000);
    ASSERT_TRUE(link.ready());
    // Queued while the link is stopped, so they wait for the send thread after the restart.
    ASSERT_EQ(aLink_Stop(aLink_GetRecord(link.id)), aErrNone);
    ASSERT_TRUE(link.peer->waitFor(linktest::kRouteOff, 2000));
    for (uint8_t i = 0; i < 20; ++i) putByte(link.id, 0x04, i);
    ASSERT_EQ(aLink_Start(link.id), aErrNone);
    putByte(link.id, 0x04, 0x55);
    ASSERT_EQ(aLink_Stop(aLink_GetRecord(link.id)), aErrNone);
    std::vector<Bytes> got = link.peer->settle(50, 2000);
    ASSERT_EQ(got.size(), 23u);
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(got[i], (Bytes{0x04, 0x01, i}));
    // The route packet of the start was queued behind the twenty.
    EXPECT_EQ(got[20], linktest::kRouteOn);
    EXPECT_EQ(got[21], (Bytes{0x04, 0x01, 0x55}));
    EXPECT_EQ(got[22], linktest::kRouteOff);
}

// Several callers and the receive thread (heartbeat answers) put at once: every packet is written
// once, and each caller's packets in the order it put them, whether the caller wrote its own or
// the send thread did.
TEST(LinkEvents, CallersWritingTheirOwnPacketsKeepTheOrderOfThePuts) {
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled" : "unpooled");
        TcpLink link(pooled ? 0x51A72001 : 0x51A72000);
        ASSERT_TRUE(link.ready());
        ASSERT_EQ(aLink_EnablePooledPackets(link.id, pooled), aErrNone);
        constexpr int kCallers = 3;
        constexpr int kEach = 300;
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&link, c] {
                for (int i = 0; i < kEach; ++i) {
                    const uint8_t data[2] = {uint8_t(c), uint8_t(i)};
                    aPacket* p = aPacket_CreateWithData(uint8_t(0x10 + 2 * c), 2, data);
                    // A run now and then: the send thread takes it, and single puts queue
                    // behind it.
                    if (i % 50 == 25) {
                        const aPacket* run[] = {p, p};
                        aLink_PutPackets(link.id, run, 2);
                    } else {
                        aLink_PutPacket(link.id, p);
                    }
                    aPacket_Destroy(&p);
                }
            });
        }
        for (int h = 0; h < 50; ++h) link.peer->send(Bytes{0x04, 0x02, 0x00, 0x01});
        for (std::thread& t : callers) t.join();

        std::map<int, std::vector<int>> seen;
        int heartbeatAnswers = 0;
        const size_t expected = kCallers * (kEach + kEach / 50);
        size_t total = 0;
        while (total < expected || heartbeatAnswers < 50) {
            std::optional<Bytes> b = link.peer->next(2000);
            ASSERT_TRUE(b) << total << " packets and " << heartbeatAnswers << " answers came";
            if ((*b)[0] == 0x04) {
                EXPECT_EQ(*b, (Bytes{0x04, 0x02, 0x00, 0x03}));
                ++heartbeatAnswers;
                continue;
            }
            ASSERT_EQ(b->size(), 4u);
            seen[(*b)[2]].push_back((*b)[3]);
            ++total;
        }
        for (int c = 0; c < kCallers; ++c) {
            std::vector<int> want;
            for (int i = 0; i < kEach; ++i) {
                want.push_back(i & 0xFF);
                if (i % 50 == 25) want.push_back(i & 0xFF);
            }
            EXPECT_EQ(seen[c], want) << "caller " << c;
        }
    }
}

bool sEchoFrom4(const aPacket* p, void*) {
    return p->address == 0x04 && p->dataSize == 1;
}

// A filter that puts a packet of its own for every packet it sees; it runs on the receive thread,
// whose puts are always queued (the receive thread never waits for a write).
bool sAnsweringFilter(const aPacket* p, void* ref) {
    if (p->dataSize != 1 || p->data[0] != 0x42) return false;
    putByte(*static_cast<uint32_t*>(ref), 0x04, 0x43);
    return true;
}

TEST(LinkEvents, APutFromTheUserFilterIsSent) {
    TcpLink link(0x51A73000);
    ASSERT_TRUE(link.ready());
    uint32_t id = link.id;
    ASSERT_EQ(aLink_InstallUserPacketFilter(link.id, sAnsweringFilter, &id), aErrNone);
    link.peer->send(Bytes{0x04, 0x01, 0x42});
    EXPECT_TRUE(link.peer->waitFor(Bytes{0x04, 0x01, 0x43}, 2000));
    ASSERT_EQ(aLink_InstallUserPacketFilter(link.id, nullptr, nullptr), aErrNone);
    // Ordinary traffic still flows both ways.
    putByte(link.id, 0x04, 0x44);
    EXPECT_TRUE(link.peer->waitFor(Bytes{0x04, 0x01, 0x44}, 2000));
    link.peer->send(Bytes{0x04, 0x01, 0x45});
    aPacket* p = aLink_AwaitFirst(link.id, sEchoFrom4, nullptr, 2000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[0], 0x45);
    aPacket_Destroy(&p);
}

TEST(LinkEvents, AStatusChangeIsSeenAsItHappens) {
    TcpLink link(0x51A77000);
    ASSERT_TRUE(link.ready());
    // Nothing changes: the wait runs its time and answers the same status.
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_AwaitStatusChange(link.id, kLinkStatusRunning, 30), kLinkStatusRunning);
    EXPECT_GE(msSince(t), 29);
    // The module drops the connection: the waiter sees the failed read at once.
    std::thread drop([&] {
        link.module.closeListener();  // first, so that the link cannot connect again
        link.module.drop();
    });
    t = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_AwaitStatusChange(link.id, kLinkStatusRunning, 5000), kLinkStatusIOError);
    EXPECT_LT(msSince(t), 1000);  // the module's side takes its time to close
    drop.join();
    // A stop is a change too.
    std::thread stop([&] { aLink_Stop(aLink_GetRecord(link.id)); });
    EXPECT_NE(aLink_AwaitStatusChange(link.id, kLinkStatusIOError, 5000), kLinkStatusIOError);
    stop.join();
    EXPECT_EQ(aLink_AwaitStatusChange(0xFFFF0000u, kLinkStatusRunning, 1000), kLinkStatusNoStream);
}

bool sDown(linkStatus status) {
    return status != kLinkStatusRunning;
}

// The facade's wait for a status (api/LinkWait.h) sleeps on the engine's status signal: it ends
// with the change, runs its whole time when nothing changes, and ends at once for an id the engine
// does not know (its status can never change).
TEST(LinkEvents, TheFacadesStatusWaitEndsOnTheChange) {
    using Kestrova::Halvorine::LinkWait_Status;
    TcpLink link(0x51A77001);
    ASSERT_TRUE(link.ready());
    auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(LinkWait_Status(link.id, sDown, 30));
    EXPECT_GE(msSince(t), 29);
    std::thread drop([&] {
        link.module.closeListener();  // first, so that the link cannot connect again
        link.module.drop();
    });
    t = std::chrono::steady_clock::now();
    EXPECT_TRUE(LinkWait_Status(link.id, sDown, 5000));
    EXPECT_LT(msSince(t), 1000);  // the module's side takes its time to close
    drop.join();
    t = std::chrono::steady_clock::now();
    EXPECT_FALSE(LinkWait_Status(
        0xFFFF0000u, [](linkStatus) { return false; }, 2000));
    EXPECT_LT(msSince(t), 1000);
}

// A link on a SOCK_SEQPACKET pair (no Nagle delays between the module's answers), started, its
// route packet taken.
struct SeqLink {
    SeqLink() {
        aStream* stream = nullptr;
        const int fd = linktest::makeSeqPacketPair(&stream);
        if (fd < 0) return;
        peer = std::make_unique<Peer>(fd, Framing::Writes);
        id = aLink_Create(stream);
        if (id && !peer->waitFor(linktest::kRouteOn, 2000)) aLink_Destroy(&id);
    }
    ~SeqLink() {
        if (id) aLink_Destroy(&id);
    }
    std::unique_ptr<Peer> peer;
    uint32_t id = 0;
};

TEST(LinkEvents, SyncReturnsOnceTheLateAnswersAreInAndLeavesNoneForCallers) {
    SeqLink link;
    ASSERT_NE(link.id, 0u);
    link.peer->answerMagic(0x04);
    std::vector<int64_t> took;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto t = std::chrono::steady_clock::now();
        ASSERT_EQ(aLink_Sync(link.id), aErrNone);
        took.push_back(msSince(t));
        EXPECT_EQ(aLink_GetPacket(link.id), nullptr);
        // What the module sends next is the first thing callers get: no zero-length answer to a
        // magic packet came late.
        link.peer->sendRaw(Bytes{0x04, 0x01, uint8_t(0x60 + round)});
        aPacket* p = aLink_AwaitPacket(link.id, 2000);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->dataSize, 1);
        EXPECT_EQ(p->data[0], 0x60 + round);
        aPacket_Destroy(&p);
    }
    // The module answers at once; the old fixed settle alone took 100 ms. (The median, since a
    // loaded machine may hold up any one round.)
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], 60);
}

TEST(LinkEvents, SyncWaitsTheWholeSettleForAnswersThatDoNotCome) {
    SeqLink link;  // the test answers the magic packets itself
    ASSERT_NE(link.id, 0u);
    auto t = std::chrono::steady_clock::now();
    std::thread answer([&] {
        // Two answers complete the handshake; the other four never come.
        for (int i = 0; i < 6; ++i)
            if (!link.peer->waitFor(Bytes{0xAD, 0x00}, 2000)) return;
        link.peer->sendRaw({0x04, 0x00, 0x04, 0x00});
    });
    EXPECT_EQ(aLink_Sync(link.id), aErrNone);
    answer.join();
    const int64_t took = msSince(t);
    EXPECT_GE(took, 95);
    EXPECT_LT(took, 1000);
    EXPECT_EQ(aLink_GetPacket(link.id), nullptr);
}

// The ids of this process's threads.
std::set<std::string> sThreads() {
    std::set<std::string> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return ids;
    while (dirent* e = readdir(tasks))
        if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(tasks);
    return ids;
}

// Context switches of the given threads so far.
long sContextSwitches(const std::set<std::string>& threads) {
    long total = 0;
    for (const std::string& id : threads) {
        std::string path = "/proc/self/task/" + id + "/status";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        char line[256];
        long n = 0;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
                total += n;
        }
        std::fclose(f);
    }
    return total;
}

TEST(LinkEvents, AnIdleLinkDoesNotWakeUp) {
    // A bare listener: nothing serves the connection, so the link has nothing to do.
    uint16_t port = 0;
    const int listener = linktest::listenLoopback(&port);
    ASSERT_GE(listener, 0);
    // A thread started and ended first, so that a runtime that starts a helper thread of its own
    // with the process's first thread (ThreadSanitizer does) has done so.
    std::thread([] {}).join();
    const std::set<std::string> before = sThreads();
    uint32_t id = aLink_CreateTCPIP(0x51A76000, linktest::loopbackAddress(), port);
    ASSERT_NE(id, 0u);
    const int connection = linktest::acceptWithin(listener, 2000);
    ASSERT_GE(connection, 0);
    // The link's two threads are the ones that are new.
    std::set<std::string> link;
    for (const std::string& t : sThreads())
        if (!before.count(t)) link.insert(t);
    EXPECT_EQ(link.size(), 2u);
    // Measured as a span of time, since what is measured is that nothing happens in it: the old
    // engine woke 40 to 60 times a second.
    const long switches = sContextSwitches(link);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(sContextSwitches(link) - switches, 1);  // a thread still settling into its wait
    aLink_Destroy(&id);
    ::close(connection);
    ::close(listener);
}

}  // namespace
