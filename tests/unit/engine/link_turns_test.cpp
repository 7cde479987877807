// A caller waiting in aLink_AwaitFirst on a TCP link reads its answer itself, in turn with the
// receive thread. What the receive thread does for every packet must still happen whoever reads:
// heartbeats answered, packets for others queued, a user filter's puts sent, an out-of-step byte
// bringing the link back into step. And a stop or a sync, whose wake may reach the receive thread
// rather than the caller, must still end the caller's turn at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ScriptedPeer.h"
#include "engine/aLink.h"

using linktest::Bytes;
using linktest::msSince;
using linktest::Peer;
using linktest::TcpLink;

namespace {

// Well under the old 100 ms slices, with room for a loaded machine.
constexpr int64_t kPromptMs = 60;

void putPacket(uint32_t id, uint8_t address, const Bytes& data) {
    aPacket* p = aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data());
    ASSERT_EQ(aLink_PutPacket(id, p), aErrNone);
    aPacket_Destroy(&p);
}

// An answer to caller `c`'s request number `n`: from the caller's address, the same two bytes.
struct Answer {
    uint8_t address;
    uint8_t n;
};

bool sIsAnswer(const aPacket* p, void* ref) {
    const Answer* want = static_cast<const Answer*>(ref);
    return p->address == want->address && p->dataSize == 2 && p->data[1] == want->n;
}

bool sAny(const aPacket*, void*) {
    return true;
}

// Consumes the module's "notice" packets (address 6) and puts an acknowledgement for each; it runs
// on whichever thread reads, and its put is queued there.
bool sAcknowledgingFilter(const aPacket* p, void* ref) {
    if (p->address != 0x06) return false;
    const uint8_t ack[] = {0xAC, p->data[0]};
    aPacket* a = aPacket_CreateWithData(0x04, 2, ack);
    aLink_PutPacket(*static_cast<uint32_t*>(ref), a);
    aPacket_Destroy(&a);
    return true;
}

// Callers at addresses 0x10, 0x12 and 0x14 put requests and wait for their answers while the
// module mixes into its answers heartbeats, notices (taken by the user filter, which answers
// each), and packets that no caller waits for. Everything arrives where it belongs.
TEST(LinkTurns, WhoeverReadsEveryPacketGoesWhereItBelongs) {
    TcpLink link(0x7A000001);
    ASSERT_TRUE(link.ready());
    uint32_t id = link.id;
    ASSERT_EQ(aLink_InstallUserPacketFilter(link.id, sAcknowledgingFilter, &id), aErrNone);

    constexpr int kCallers = 3;
    constexpr int kEach = 200;
    std::atomic<bool> done{false};
    int heartbeats = 0;
    int notices = 0;
    int strays = 0;
    int heartbeatAnswers = 0;
    int acks = 0;
    auto count = [&](const Bytes& b) {
        if (b.size() == 4 && b[0] == 0x04 && b[2] == 0x00) ++heartbeatAnswers;
        if (b.size() == 4 && b[0] == 0x04 && b[2] == 0xAC) ++acks;
    };
    // The module: answers every request from its caller's address, and before every fifth answer
    // sends a heartbeat, a notice and a stray packet.
    std::thread module([&] {
        int requests = 0;
        while (!done) {
            auto b = link.peer->next(100);
            if (!b) continue;
            if (b->size() != 4 || (*b)[0] < 0x10 || (*b)[0] > 0x14) {
                count(*b);
                continue;
            }
            if (++requests % 5 == 0) {
                const uint8_t k = static_cast<uint8_t>(requests / 5);
                link.peer->send(Bytes{0x04, 0x02, 0x00, k});
                link.peer->send(Bytes{0x06, 0x01, k});
                link.peer->send(Bytes{0x08, 0x01, k});
                ++heartbeats;
                ++notices;
                ++strays;
            }
            link.peer->send(*b);
        }
    });
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            const uint8_t address = static_cast<uint8_t>(0x10 + 2 * c);
            for (int i = 0; i < kEach; ++i) {
                Answer want{address, static_cast<uint8_t>(i)};
                putPacket(link.id, address, Bytes{0x01, want.n});
                aPacket* p = aLink_AwaitFirst(link.id, sIsAnswer, &want, 2000);
                if (!p) continue;
                ++answered;
                aPacket_Destroy(&p);
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(answered, kCallers * kEach);

    done = true;
    module.join();
    // The heartbeat answers and the filter's acknowledgements reached the module.
    for (const Bytes& b : link.peer->settle(100, 3000)) count(b);
    EXPECT_GT(heartbeats, 0);
    EXPECT_EQ(heartbeatAnswers, heartbeats);
    EXPECT_EQ(acks, notices);
    // The strays wait in the inbound FIFO, in order; nothing else is left there.
    int k = 0;
    while (aPacket* p = aLink_GetFirst(link.id, sAny, nullptr)) {
        EXPECT_EQ(p->address, 0x08);
        EXPECT_EQ(p->data[0], ++k);
        aPacket_Destroy(&p);
    }
    EXPECT_EQ(k, strays);
}

// Waits until a caller holds the link's reading side (its turn), at most 2 s. The receive thread
// holds it too, but only for the moment it reads; a caller in its turn holds it throughout.
bool awaitTurnTaken(aLink* record) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int heldInARow = 0;
    while (std::chrono::steady_clock::now() < end && heldInARow < 3) {
        if (record->readLock.try_lock()) {
            record->readLock.unlock();
            heldInARow = 0;
        } else {
            ++heldInARow;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return heldInARow == 3;
}

// A caller waits for an answer that does not come. A stop must end its turn at once: its wake may
// be taken by the receive thread, which then hands it on; and a sync must not wait for the turn
// to end. Each runs several rounds, since which thread takes the wake is a race.
TEST(LinkTurns, AStopEndsACallersTurnAtOnceAndASyncDoesNotWaitForIt) {
    enum class End { Stop, Sync };
    const struct {
        const char* name;
        End end;
    } cases[] = {{"stop", End::Stop}, {"sync", End::Sync}};
    uint32_t serial = 0x7A001000;
    for (const auto& c : cases) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(round);
            TcpLink link(++serial);
            ASSERT_TRUE(link.ready());
            aLink* record = aLink_GetRecord(link.id);
            std::chrono::steady_clock::time_point returned;
            std::thread caller([&] {
                Answer later{0x10, 0x99};
                aPacket* p = aLink_AwaitFirst(link.id, sIsAnswer, &later, 5000);
                returned = std::chrono::steady_clock::now();
                aPacket_Destroy(&p);
            });
            ASSERT_TRUE(awaitTurnTaken(record));
            const auto t = std::chrono::steady_clock::now();
            if (c.end == End::Stop) {
                EXPECT_EQ(aLink_Stop(record), aErrNone);
                EXPECT_LT(msSince(t), kPromptMs);
                // The stop has waited for the caller to step aside (not for its time limit), so
                // whatever comes after it (a destroy releasing the stream) has the stream alone.
                ASSERT_TRUE(record->readLock.try_lock());
                record->readLock.unlock();
                caller.join();
                EXPECT_LT(
                    std::chrono::duration_cast<std::chrono::milliseconds>(returned - t).count(),
                    kPromptMs);
                continue;
            }
            EXPECT_EQ(aLink_Sync(link.id), aErrNone);
            // Not held up by the turn (the sync itself waits for the late answers to its magic
            // packets; the margin is for a loaded machine).
            EXPECT_LT(msSince(t), 1000);
            // The caller's wait may go on past the sync (the link runs again); its answer ends it.
            link.peer->send(Bytes{0x10, 0x02, 0x01, 0x99});
            caller.join();
            EXPECT_LT(msSince(t), 2000);
            // In step again, and the next exchange goes through a caller's turn as before.
            putPacket(link.id, 0x10, Bytes{0x01, 0x01});
            ASSERT_TRUE(link.peer->waitFor(Bytes{0x10, 0x02, 0x01, 0x01}, 2000));
            link.peer->send(Bytes{0x10, 0x02, 0x01, 0x01});
            Answer want{0x10, 0x01};
            aPacket* p = aLink_AwaitFirst(link.id, sIsAnswer, &want, 2000);
            EXPECT_NE(p, nullptr);
            aPacket_Destroy(&p);
        }
    }
}

// A byte out of step read in a caller's turn starts the handshake; the receive thread carries it
// through (the module answers the magic packets) and the link is in step again.
TEST(LinkTurns, AnOutOfStepByteReadInATurnBringsTheLinkBackIntoStep) {
    TcpLink link(0x7A003000);
    ASSERT_TRUE(link.ready());
    aLink* record = aLink_GetRecord(link.id);
    std::thread caller([&] {
        Answer never{0x10, 0x99};
        aPacket* p = aLink_AwaitFirst(link.id, sIsAnswer, &never, 500);
        aPacket_Destroy(&p);
    });
    ASSERT_TRUE(awaitTurnTaken(record));
    link.peer->send(Bytes{0x05});  // an odd address: out of step
    caller.join();
    EXPECT_TRUE(link.peer->waitFor(Bytes{0xAD, 0x00}, 2000));
    EXPECT_EQ(aLink_AwaitStatusChange(link.id, kLinkStatusSyncing, 2000), kLinkStatusRunning);
    // And answers flow again.
    aLink_DrainPackets(link.id, sAny, nullptr);
    putPacket(link.id, 0x10, Bytes{0x01, 0x02});
    ASSERT_TRUE(link.peer->waitFor(Bytes{0x10, 0x02, 0x01, 0x02}, 2000));
    link.peer->send(Bytes{0x10, 0x02, 0x01, 0x02});
    Answer want{0x10, 0x02};
    aPacket* p = aLink_AwaitFirst(link.id, sIsAnswer, &want, 2000);
    EXPECT_NE(p, nullptr);
    aPacket_Destroy(&p);
}

}  // namespace
