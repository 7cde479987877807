// The link sharing server between raw CZMQ DEALER clients and a scripted module on loopback TCP:
// frames, routing of replies to the clients that asked, byte-string pooling, route packets,
// stream batches, flush, a device link that dies, creation and destruction, and the discovery
// answers. A server listens for discovery multicast (and, not local-only, beacons), so CTest runs
// this executable only inside a private network namespace (tests/netns/run-in-netns); each test
// refuses to run anywhere else.
#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Collectors.h"
#include "PrivateNetwork.h"
#include "ScriptedPeer.h"
#include "SharingTestSupport.h"
#include "discovery/aMulticast.h"
#include "discovery/aNexusDiscovery.h"
#include "discovery/discover.h"
#include "discovery/zBeaconInterface.h"
#include "engine/aLink.h"
#include "protocol/aProtocol.h"
#include "sharing/aServer.h"
#include "sharing/aStreamClient.h"

namespace {

using namespace sharingtest;
using linktest::Packet;
using linktest::TcpModule;
using Clock = std::chrono::steady_clock;

// The scripted module's address; every frame and packet in this file begins with it.
constexpr uint8_t kModule = 0x04;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// An address that a client reaches in ANetworkServerAnswersBeaconsOnItsInterface, used for servers
// that are not local-only.
const uint32_t kVeth = inet_addr("192.0.2.1");

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A UEI get of the system entity's option `option`, index `index`, as bytes of a frame.
Bytes Get(uint8_t option, uint8_t index = 0) {
    // Frame bytes are address, data length 3, command, option with the get flag, and index with
    // the request flag.
    return {kModule, 3, cmdSYSTEM, uint8_t(OPTION_GET | option), uint8_t(INDEX_REQUEST | index)};
}
// The module's reply to it, carrying `value`.
Bytes Reply(uint8_t option, uint8_t index, uint8_t value) {
    // A reply frame has 4 data bytes; its last byte is `value`.
    return {kModule, 4, cmdSYSTEM, option, index, value};
}
// Byte-string chunk `sequence` of a write to option 32 (the module name).
Bytes Chunk(uint8_t sequence, bool more, size_t bytes) {
    // Byte 1 is the payload plus the three header bytes and the sequence byte, so 24 payload bytes
    // give 28, a full 30-byte frame. The payload letters cycle from 'a' starting at `sequence`.
    Bytes b{kModule, uint8_t(bytes + 4), cmdSYSTEM, uint8_t(OPTION_SET | 32), INDEX_REQUEST};
    for (size_t i = 0; i < bytes; ++i) b.push_back(uint8_t('a' + (sequence + i) % 26));
    b.push_back(uint8_t((sequence & 0x7F) | (more ? 0x80 : 0)));
    return b;
}
Bytes FrameOf(const Packet& p) {
    // Rebuilds frame bytes from what the module read, so they can be compared with what a client
    // sent.
    Bytes b{p.address, uint8_t(p.data.size())};
    b.insert(b.end(), p.data.begin(), p.data.end());
    return b;
}

// Incremented in each SetUp, so each test creates its device link with a serial that no earlier
// test in this process used.
std::atomic<uint32_t> gSerial{0x5E000000};

class Server : public ::testing::Test {
  protected:
    // The order matters: the module listens first, then the device link connects and the module
    // accepts it, and only then is a server created over that link. The third argument 1 makes the
    // server local (see ALocalServerListensOnLoopbackOnly).
    void SetUp() override {
        HV_REQUIRE_PRIVATE_NETWORK();
        aCZMQ_Prepare();
        module_ = std::make_unique<TcpModule>(kModule);
        ASSERT_TRUE(module_->listening());
        serial_ = ++gSerial;
        device_ = aLink_CreateTCPIP(serial_, kLoopback, module_->port());
        ASSERT_NE(device_, 0u);
        ASSERT_NE(module_->accept(), nullptr);
        server_ = aServer_Create(device_, 0, 1);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(aServer_Start(server_), aErrNone);
        ASSERT_EQ(aServer_GetPort(server_, &port_), aErrNone);
        ASSERT_NE(port_, 0);
    }
    // The responder thread is stopped before anything it reads from goes away. Tests that
    // destroyed the server or the device link themselves leave those handles zeroed by the
    // out-parameters, so those steps are skipped.
    void TearDown() override {
        StopResponder();
        for (zsock_t*& c : clients_) zsock_destroy(&c);
        if (server_) {
            EXPECT_EQ(aServer_Destroy(&server_), aErrNone);
        }
        if (device_) aLink_Destroy(&device_);
        module_.reset();
    }

    // A DEALER socket connected to the server's port on `address`; clients_ owns it until
    // TearDown.
    zsock_t* Client(uint32_t address = kLoopback) {
        char host[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, host, sizeof host);
        zsock_t* c = zsock_new(ZMQ_DEALER);
        EXPECT_EQ(zsock_connect(c, "tcp://%s:%u", host, unsigned(port_)), 0);
        clients_.push_back(c);
        return c;
    }
    // The next packet the module received (route and magic packets skipped).
    bool ModuleReads(Packet* p, int ms = 3000) {
        // Returns false once a read times out; magic packets are skipped.
        for (;;) {
            if (!module_->read(p, uint64_t(ms))) return false;
            if (p->address != cmdMAGIC) return true;
        }
    }
    // Answers every UEI get with Reply(option, index, the request's counter byte) on a thread.
    void StartResponder() {
        responding_ = true;
        responder_ = std::thread([this] {
            Packet p;
            while (responding_) {
                // Packets for another address, and those with fewer than 3 data bytes, are
                // ignored.
                if (!module_->read(&p, 50) || p.address != kModule || p.data.size() < 3) continue;
                const Bytes r = Reply(p.data[1] & OPTION_MASK, p.data[2] & INDEX_MASK,
                                      uint8_t(p.data[1] ^ p.data[2]));
                // send takes the address and the data alone, so the two header bytes are dropped.
                module_->send(r[0], Bytes(r.begin() + 2, r.end()));
            }
        });
    }
    void StopResponder() {
        responding_ = false;
        if (responder_.joinable()) responder_.join();
    }
    void ModuleSends(const Bytes& packet) {
        module_->send(packet[0], Bytes(packet.begin() + 2, packet.end()));
    }

    std::unique_ptr<TcpModule> module_;
    uint32_t serial_ = 0;
    uint32_t device_ = 0;
    aServer* server_ = nullptr;
    uint16_t port_ = 0;
    std::vector<zsock_t*> clients_;
    std::thread responder_;
    std::atomic<bool> responding_{false};
};

// ---------------------------------------------------------------------------------------------
// Creation

TEST(ServerCreation, OnlyDeviceLinksAreServed) {
    HV_REQUIRE_PRIVATE_NETWORK();
    // IDs 0 and 0xFFFF name no link. A link made over a caller's own stream is also refused.
    EXPECT_EQ(aServer_Create(0, 0, 1), nullptr);
    EXPECT_EQ(aServer_Create(0xFFFF, 0, 1), nullptr);
    aStream* stream = nullptr;
    ASSERT_GE(linktest::makeSeqPacketPair(&stream), 0);
    uint32_t plain = aLink_Create(stream);
    ASSERT_NE(plain, 0u);
    EXPECT_EQ(aServer_Create(plain, 0, 1), nullptr) << "a link over a caller's stream";
    aLink_Destroy(&plain);

    uint16_t port = 0;
    uint32_t address = 0;
    // Each call taking a null server returns aErrParam, and so does destroying through a pointer
    // that already holds null.
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
    EXPECT_EQ(aServer_GetInterface(nullptr, &address), aErrParam);
    EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_SetModuleAddress(nullptr, 4), aErrParam);
    EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
    EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
    aServer* none = nullptr;
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
}

TEST_F(Server, ALocalServerListensOnLoopbackOnly) {
    // Asked for the veth address but marked local, the server still reports loopback as its
    // interface. A flush before Start reports aErrNotReady.
    aServer* other = aServer_Create(device_, kVeth, 1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(aServer_FlushFIFO(other), aErrNotReady);
    ASSERT_EQ(aServer_Start(other), aErrNone);
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_EQ(aServer_GetInterface(other, &address), aErrNone);
    EXPECT_EQ(address, kLoopback);
    EXPECT_EQ(aServer_GetPort(other, &port), aErrNone);
    // Nothing listens on the veth address.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kVeth;
    a.sin_port = htons(port);
    // The connect must fail, showing that nothing of this server listens on the veth address.
    EXPECT_NE(connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(probe);
    EXPECT_EQ(aServer_Destroy(&other), aErrNone);
    // Destroy sets the caller's pointer to null.
    EXPECT_EQ(other, nullptr);
}

TEST_F(Server, StartingAndDestroying200ServersLeavesNoThreadOrDescriptor) {
    // The first server makes what CZMQ keeps for the process.
    aServer* warm = aServer_Create(device_, 0, 1);
    ASSERT_EQ(aServer_Start(warm), aErrNone);
    aServer_Destroy(&warm);
    const size_t fds = OpenDescriptors(), threads = Threads();
    for (int i = 1; i <= 200; ++i) {
        aServer* s = aServer_Create(device_, 0, 1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(aServer_Start(s), aErrNone) << i;
        ASSERT_EQ(aServer_Destroy(&s), aErrNone);
        // ZeroMQ frees closed sockets on a thread of its own, which a busy machine may starve;
        // now and then let it catch up, so that the sockets waiting for it stay few.
        if (i % 20 == 0) {
            ASSERT_TRUE(SettlesTo(OpenDescriptors, fds)) << i;
        }
    }
    EXPECT_TRUE(SettlesTo(OpenDescriptors, fds)) << OpenDescriptors() << " > " << fds;
    EXPECT_TRUE(SettlesTo(Threads, threads)) << Threads() << " > " << threads;
}

TEST_F(Server, AStartThatFailsLeavesNothingRunning) {
    const size_t fds = OpenDescriptors(), threads = Threads();
    // An address of the private network that no interface holds: the endpoint cannot be bound.
    aServer* nowhere = aServer_Create(device_, inet_addr("192.0.2.99"), 0);
    ASSERT_NE(nowhere, nullptr);
    EXPECT_EQ(aServer_Start(nowhere), aErrResource);
    // The port is preset to 1 to show that GetPort writes 0 after a failed start.
    uint16_t port = 1;
    EXPECT_EQ(aServer_GetPort(nowhere, &port), aErrNone);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(aServer_FlushFIFO(nowhere), aErrNotReady);
    EXPECT_TRUE(SettlesTo(OpenDescriptors, fds)) << OpenDescriptors() << " > " << fds;
    EXPECT_TRUE(SettlesTo(Threads, threads)) << Threads() << " > " << threads;
    EXPECT_EQ(aServer_Destroy(&nowhere), aErrNone);
    // The device link is still served by the fixture's server.
    StartResponder();
    zsock_t* a = Client();
    SendFrame(a, Get(1));
    Bytes got;
    EXPECT_TRUE(ReceiveFrame(a, 2000, &got));
}

// ---------------------------------------------------------------------------------------------
// Requests and replies

TEST_F(Server, OnlyFramesHoldingExactlyOnePacketReachTheModule) {
    // 30 bytes with 28 data bytes. The last byte 0x01 has the continuation bit clear, so it is a
    // final chunk that the module is expected to answer.
    Bytes full(30, 0x11);
    full[0] = kModule;
    full[1] = 28;
    full[2] = cmdSYSTEM;
    full[29] = 0x01;  // a last chunk: answered
    Bytes pooledRun = Get(1);
    // A frame made of Get(1) followed by `full`, holding two packets.
    pooledRun.insert(pooledRun.end(), full.begin(), full.end());
    const struct {
        const char* name;
        Bytes frame;
        bool reaches;
    } cases[] = {
        {"1 byte", {kModule}, false},
        {"2 bytes", {kModule, 0}, true},
        {"30 bytes", full, true},
        {"31 bytes", Bytes(31, kModule), false},
        {"byte 1 claims more than carried", {kModule, 5, cmdSYSTEM, 0x48}, false},
        {"two packets in one frame", pooledRun, false},
    };
    zsock_t* client = Client();
    for (const auto& c : cases) SendFrame(client, c.frame);
    // The module must read exactly the reaching frames and then this marker, which shows that
    // every refused frame was dropped.
    SendFrame(client, Get(9, 1));  // the end marker
    for (const auto& c : cases) {
        if (!c.reaches) continue;
        Packet p;
        ASSERT_TRUE(ModuleReads(&p)) << c.name;
        EXPECT_EQ(FrameOf(p), c.frame) << c.name;
        // Each forwarded request is answered, so the next one need not wait out the
        // unanswered-request delay shown in ARequestNobodyAnswersLeavesTheRoutesAsTheyWere.
        ModuleSends(Reply(1, 0, 0x55));
    }
    Packet marker;
    ASSERT_TRUE(ModuleReads(&marker));
    EXPECT_EQ(FrameOf(marker), Get(9, 1));
}

// Both clients ask the same options but with index 1 or 2, so the XOR byte of each reply differs
// by client, and any misrouted reply fails the comparison.
TEST_F(Server, InterleavedGetsOfTwoClientsGetTheirOwnReplies) {
    StartResponder();
    zsock_t* a = Client();
    zsock_t* b = Client();
    constexpr int kEach = 25;
    for (int i = 0; i < kEach; ++i) {
        SendFrame(a, Get(uint8_t(i), 1));
        SendFrame(b, Get(uint8_t(i), 2));
    }
    for (int i = 0; i < kEach; ++i) {
        Bytes got;
        ASSERT_TRUE(ReceiveFrame(a, 3000, &got)) << i;
        EXPECT_EQ(got, Reply(uint8_t(i), 1, uint8_t((OPTION_GET | i) ^ (INDEX_REQUEST | 1))));
        ASSERT_TRUE(ReceiveFrame(b, 3000, &got)) << i;
        EXPECT_EQ(got, Reply(uint8_t(i), 2, uint8_t((OPTION_GET | i) ^ (INDEX_REQUEST | 2))));
    }
    // Each client gets exactly kEach replies and no more.
    Bytes extra;
    EXPECT_FALSE(ReceiveFrame(a, 100, &extra));
    EXPECT_FALSE(ReceiveFrame(b, 0, &extra));
}

TEST_F(Server, ARequestNobodyAnswersLeavesTheRoutesAsTheyWere) {
    zsock_t* a = Client();
    zsock_t* b = Client();
    SendFrame(a, Get(7));
    Packet p;
    ASSERT_TRUE(ModuleReads(&p));  // A's request, never answered
    SendFrame(b, Get(8));
    const auto start = Clock::now();
    // B's get is held back until A's unanswered request has waited. The check allows 1500 ms for
    // timing slack.
    ASSERT_TRUE(ModuleReads(&p, 4000));  // B's, once A's has waited its 2000 ms
    EXPECT_GE(MsSince(start), 1500);
    EXPECT_EQ(FrameOf(p), Get(8));
    ModuleSends(Reply(8, 0, 0x88));
    Bytes got;
    ASSERT_TRUE(ReceiveFrame(b, 2000, &got));
    EXPECT_EQ(got, Reply(8, 0, 0x88));
    // The late slot for A is not reused: B's reply does not reach A.
    EXPECT_FALSE(ReceiveFrame(a, 100, &got));
}

// 129 and 200 chunks make the sequence byte wrap past 127. The last chunk has 12 payload bytes, so
// it is short.
TEST_F(Server, AByteStringWriteReachesTheModuleUnbroken) {
    zsock_t* a = Client();
    zsock_t* b = Client();
    const struct {
        const char* name;
        size_t chunks;
    } cases[] = {{"60 bytes in 3 chunks", 3}, {"129 chunks", 129}, {"200 chunks", 200}};
    for (const auto& c : cases) {
        std::vector<Bytes> write;
        for (size_t i = 0; i < c.chunks; ++i) {
            const bool last = i + 1 == c.chunks;
            write.push_back(Chunk(uint8_t(i & 0x7F), !last, last ? 12 : 24));
        }
        // B's get comes while A's first chunk is held: it reaches the module first, apart from
        // A's chunks.
        SendFrame(a, write[0]);
        SendFrame(b, Get(5));
        Packet p;
        ASSERT_TRUE(ModuleReads(&p)) << c.name;
        EXPECT_EQ(FrameOf(p), Get(5)) << c.name;
        ModuleSends(Reply(5, 0, 1));
        for (size_t i = 1; i < write.size(); ++i) SendFrame(a, write[i]);
        for (size_t i = 0; i < write.size(); ++i) {
            ASSERT_TRUE(ModuleReads(&p)) << c.name << " chunk " << i;
            // All chunks reach the module in order and unbroken, with no other frame among them.
            ASSERT_EQ(FrameOf(p), write[i]) << c.name << " chunk " << i;
        }
        // The module's answer to the write, sent with option OPTION_SET_REPLY|32 and index 0; only
        // A should receive it.
        const Bytes ack{kModule, 3, cmdSYSTEM, uint8_t(OPTION_SET_REPLY | 32), 0};
        ModuleSends(ack);
        Bytes got;
        ASSERT_TRUE(ReceiveFrame(b, 2000, &got)) << c.name;
        EXPECT_EQ(got, Reply(5, 0, 1));
        ASSERT_TRUE(ReceiveFrame(a, 2000, &got)) << c.name;
        EXPECT_EQ(got, ack) << c.name;
    }
}

TEST_F(Server, AStrayChunkThatContinuesTakesNoRoute) {
    zsock_t* a = Client();
    zsock_t* b = Client();
    // Chunk 5 of a write whose start was never seen (or whose pool expired): it is passed on,
    // and the module answers nothing until the write ends.
    SendFrame(a, Chunk(5, true, 24));
    Packet p;
    ASSERT_TRUE(ModuleReads(&p));
    EXPECT_EQ(FrameOf(p), Chunk(5, true, 24));
    SendFrame(b, Get(2));
    ASSERT_TRUE(ModuleReads(&p));
    ModuleSends(Reply(2, 0, 0x22));
    Bytes got;
    ASSERT_TRUE(ReceiveFrame(b, 2000, &got));
    EXPECT_EQ(got, Reply(2, 0, 0x22));
    EXPECT_FALSE(ReceiveFrame(a, 100, &got));
}

TEST_F(Server, ARemoteClientCannotSwitchTheRoute) {
    zsock_t* a = Client();
    // A route packet from a client is not forwarded: the module's first read, which skips nothing,
    // is the get.
    SendFrame(a, {cmdFORCEROUTE, 1, 0});
    SendFrame(a, Get(3));
    Packet p;
    ASSERT_TRUE(module_->read(&p, 3000));  // route packets are not skipped here
    EXPECT_EQ(FrameOf(p), Get(3));
    ModuleSends(Reply(3, 0, 0x33));
    Bytes got;
    ASSERT_TRUE(ReceiveFrame(a, 2000, &got));
    EXPECT_EQ(got, Reply(3, 0, 0x33));
}

TEST_F(Server, StreamBatchesReachOnlyClientsThatEnabledStreaming) {
    zsock_t* a = Client();
    zsock_t* b = Client();
    // Each sample is 14 data bytes (16 as a frame). The heartbeat carries data {0,0}, and the
    // module then receives {0,2}.
    const Bytes sample1{kModule, 14, 3, 0x08, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x11, 0};
    const Bytes sample2{kModule, 14, 3, 0x08, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0x22, 0};
    const Bytes heartbeat{kModule, 2, 0, 0};
    // Before anyone subscribed: the batch goes nowhere. The heartbeat is still answered.
    ModuleSends(sample1);
    ModuleSends(heartbeat);
    Packet answer;
    ASSERT_TRUE(ModuleReads(&answer));
    EXPECT_EQ(FrameOf(answer), (Bytes{kModule, 2, 0, 2}));

    // A stream enable with option 0x81; the module answers it with 0xC1.
    SendFrame(a, {kModule, 7, cmdSTREAM, 0x81, INDEX_REQUEST, 0, 0, 0, 1});
    Packet p;
    ASSERT_TRUE(ModuleReads(&p));
    ModuleSends({kModule, 7, cmdSTREAM, 0xC1, 0, 0, 0, 0, 1});
    Bytes got;
    ASSERT_TRUE(ReceiveFrame(a, 2000, &got));  // the enable's answer

    ModuleSends(sample1);
    ModuleSends(sample2);
    ModuleSends(heartbeat);
    Bytes batch = sample1;
    batch.insert(batch.end(), sample2.begin(), sample2.end());
    ASSERT_TRUE(ReceiveFrame(a, 2000, &got));
    // Both samples arrive as one frame, sent once the heartbeat came.
    EXPECT_EQ(got, batch) << "the first batch after the enable, and all of it";
    EXPECT_FALSE(ReceiveFrame(b, 100, &got)) << "B never enabled streaming";
}

TEST_F(Server, SamplesGoOutInBatchesOfAtMost4095Bytes) {
    zsock_t* a = Client();
    SendFrame(a, {kModule, 7, cmdSTREAM, 0x81, INDEX_REQUEST, 0, 0, 0, 1});
    Packet p;
    ASSERT_TRUE(ModuleReads(&p));
    ModuleSends({kModule, 7, cmdSTREAM, 0xC1, 0, 0, 0, 0, 1});
    Bytes got;
    ASSERT_TRUE(ReceiveFrame(a, 2000, &got));

    // 300 samples of 16 bytes and no heartbeat: full batches leave on their own, the rest with
    // the heartbeat.
    Bytes sent;
    for (int i = 0; i < 300; ++i) {
        const Bytes sample{kModule,         14,         3,    0x08, 0x40, 1, 0, 0, 0, 0, 0, 0,
                           uint8_t(i >> 8), uint8_t(i), 0x11, 0};
        ModuleSends(sample);
        sent.insert(sent.end(), sample.begin(), sample.end());
    }
    Bytes received;
    int batches = 0;
    while (received.size() < 4066 && ReceiveFrame(a, 2000, &got)) {
        EXPECT_LE(got.size(), 4095u);
        received.insert(received.end(), got.begin(), got.end());
        ++batches;
    }
    EXPECT_GE(batches, 1);
    ModuleSends({kModule, 2, 0, 0});
    while (received.size() < sent.size() && ReceiveFrame(a, 2000, &got)) {
        EXPECT_LE(got.size(), 4095u);
        received.insert(received.end(), got.begin(), got.end());
    }
    // The batches joined in arrival order must equal every sample sent.
    EXPECT_EQ(received, sent);
}

TEST_F(Server, AFlushDropsTheRepliesThenPending) {
    zsock_t* a = Client();
    SendFrame(a, Get(1));
    Packet p;
    ASSERT_TRUE(ModuleReads(&p));
    // Flushing after the request reached the module drops its pending reply slot, so the module's
    // late answer reaches no one.
    ASSERT_EQ(aServer_FlushFIFO(server_), aErrNone);
    ModuleSends(Reply(1, 0, 0x10));
    Bytes got;
    EXPECT_FALSE(ReceiveFrame(a, 300, &got));
    SendFrame(a, Get(2));
    ASSERT_TRUE(ModuleReads(&p));
    ModuleSends(Reply(2, 0, 0x20));
    ASSERT_TRUE(ReceiveFrame(a, 2000, &got));
    EXPECT_EQ(got, Reply(2, 0, 0x20));
}

// ---------------------------------------------------------------------------------------------
// A device link that dies

TEST_F(Server, ADeadDeviceLinkIsAnsweredWithErrorsAtOnce) {
    zsock_t* a = Client();
    // A request under way when the module goes.
    SendFrame(a, Get(4));
    Packet p;
    ASSERT_TRUE(ModuleReads(&p));
    auto start = Clock::now();
    // The request still under way is answered within 1000 ms with an error reply. Its option 4 has
    // the get flag cleared, its index is INDEX_ERROR, and it carries aErrConnection.
    module_->goAway();
    const Bytes refused{kModule, 4, cmdSYSTEM, 4, INDEX_ERROR, aErrConnection};
    Bytes got;
    ASSERT_TRUE(ReceiveFrame(a, 2000, &got));
    EXPECT_EQ(got, refused);
    EXPECT_LT(MsSince(start), 1000);
    // Later requests: a UEI request is refused at once; another kind gets nothing.
    start = Clock::now();
    // Once the link is dead, the debug command gets no reply, while the set is answered with
    // OPTION_SET_REPLY|4, INDEX_ERROR|2 and aErrConnection.
    SendFrame(a, {kModule, 2, cmdDEBUG, 1});
    SendFrame(a, {kModule, 4, cmdSYSTEM, uint8_t(OPTION_SET | 4), INDEX_REQUEST | 2, 1});
    ASSERT_TRUE(ReceiveFrame(a, 2000, &got));
    EXPECT_EQ(got, (Bytes{kModule, 4, cmdSYSTEM, uint8_t(OPTION_SET_REPLY | 4), INDEX_ERROR | 2,
                          aErrConnection}));
    EXPECT_LT(MsSince(start), 500);
}

TEST_F(Server, ADeviceLinkDestroyedFirstIsNeverReached) {
    zsock_t* a = Client();
    // Destroying the device link zeroes device_, so TearDown skips it. The request is still
    // answered with the connection error, and the server is then destroyed normally.
    ASSERT_EQ(aLink_Destroy(&device_), aErrNone);
    SendFrame(a, Get(6));
    Bytes got;
    ASSERT_TRUE(ReceiveFrame(a, 2000, &got));
    EXPECT_EQ(got, (Bytes{kModule, 4, cmdSYSTEM, 6, INDEX_ERROR, aErrConnection}));
    EXPECT_EQ(aServer_Destroy(&server_), aErrNone);
}

// ---------------------------------------------------------------------------------------------
// A link over the client stream

TEST_F(Server, ALinkOverTheClientStreamTalksToTheModule) {
    aStream* stream = nullptr;
    // A client stream to the server's port, which aLink_Create wraps in an ordinary link.
    ASSERT_EQ(aStream_CreateClient(kLoopback, port_, &stream), aErrNone);
    uint32_t client = aLink_Create(stream);
    ASSERT_NE(client, 0u);
    StartResponder();
    for (uint8_t option = 1; option <= 5; ++option) {
        const Bytes request = Get(option);
        // The packet is built from the Get bytes: address, then length from byte 1, then the data
        // from byte 2.
        aPacket* packet = aPacket_CreateWithData(kModule, request[1], request.data() + 2);
        ASSERT_EQ(aLink_PutPacket(client, packet), aErrNone);
        aPacket_Destroy(&packet);
        aPacket* reply = aLink_AwaitPacket(client, 2000);
        ASSERT_NE(reply, nullptr) << int(option);
        EXPECT_EQ(reply->dataSize, 4);
        // The responder echoes the option, without the get flag, in data byte 1.
        EXPECT_EQ(reply->data[1], option);
        aPacket_Destroy(&reply);
    }
    // With pooled sending the link writes its queued packets as one run: each still reaches the
    // module and is answered.
    ASSERT_EQ(aLink_EnablePooledPackets(client, true), aErrNone);
    aPacket* run[3];
    for (uint8_t i = 0; i < 3; ++i) {
        const Bytes request = Get(uint8_t(10 + i));
        run[i] = aPacket_CreateWithData(kModule, request[1], request.data() + 2);
    }
    // The three requests go out as one run, and the replies must come back in order, with data
    // byte 1 equal to 10, 11 and 12.
    ASSERT_EQ(aLink_PutPackets(client, run, 3), aErrNone);
    for (aPacket*& p : run) aPacket_Destroy(&p);
    for (uint8_t i = 0; i < 3; ++i) {
        aPacket* reply = aLink_AwaitPacket(client, 3000);
        ASSERT_NE(reply, nullptr) << "pooled request " << int(i);
        EXPECT_EQ(reply->data[1], 10 + i);
        aPacket_Destroy(&reply);
    }
    // The handshake goes through the server too: the module answers the magic packets.
    EXPECT_EQ(aLink_Sync(client), aErrNone);
    // The receive thread waiting in the stream is woken: the link stops at once.
    const auto start = Clock::now();
    EXPECT_EQ(aLink_Destroy(&client), aErrNone);
    // Destroying the link must take under 500 ms.
    EXPECT_LT(MsSince(start), 500);
}

TEST_F(Server, AClientLinkLearnsThatTheServerIsGone) {
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, port_, &stream), aErrNone);
    uint32_t client = aLink_Create(stream);
    ASSERT_NE(client, 0u);
    StartResponder();
    const Bytes request = Get(1);
    aPacket* packet = aPacket_CreateWithData(kModule, request[1], request.data() + 2);
    ASSERT_EQ(aLink_PutPacket(client, packet), aErrNone);
    aPacket_Destroy(&packet);
    aPacket* reply = aLink_AwaitPacket(client, 2000);
    // A first reply shows the client link is connected before the server is destroyed.
    ASSERT_NE(reply, nullptr);  // connected
    aPacket_Destroy(&reply);

    const auto start = Clock::now();
    ASSERT_EQ(aServer_Destroy(&server_), aErrNone);
    // Waits up to 3000 ms; the status is then read again, and the elapsed time must be under 2000
    // ms.
    linktest::waitForStatus(client, kLinkStatusIOError, 3000);
    EXPECT_EQ(aLink_GetStatus(client), kLinkStatusIOError);
    EXPECT_LT(MsSince(start), 2000);
    aLink_Destroy(&client);
}

// ---------------------------------------------------------------------------------------------
// Discovery answers

bool sAt(const linkSpec& spec, uint32_t serial, uint16_t port) {
    // Identifies the fixture's server among discovered specs by serial and port.
    return spec.serial_num == serial && spec.ip_port == port;
}

TEST_F(Server, LocalDiscoveryIsAnsweredOnceAModelIsKnown) {
    Seen before;
    aDiscovery_Enumerate_aNexusModules(sCollect, &before, 0);
    // Before an address and model are set, the server is not announced.
    for (const linkSpec& s : before.specs) EXPECT_FALSE(sAt(s, serial_, port_));

    ASSERT_EQ(aServer_SetModuleAddress(server_, kModule), aErrNone);
    ASSERT_EQ(aServer_SetModel(server_, 13), aErrNone);
    Seen seen;
    EXPECT_GE(aDiscovery_Enumerate_aNexusModules(sCollect, &seen, 0), 1);
    const linkSpec* mine = nullptr;
    for (const linkSpec& s : seen.specs)
        if (sAt(s, serial_, port_)) mine = &s;
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->type, linkType(ANEXUS_TCPIP));
    EXPECT_EQ(mine->ip_address, kLoopback);
    EXPECT_EQ(mine->module, kModule);
    EXPECT_EQ(mine->model, 13u);

    // A request other than the magic value is not answered.
    in_addr group;
    inet_pton(AF_INET, aNEXUS_MULTICAST_GROUP_TEXT, &group);
    int index = -1;
    // Takes the first pair whose request port 9850+k cannot be opened here, assuming that is the
    // one the server holds. The answer port is 9950 plus the same index.
    for (int k = 0; k < aNEXUS_PORT_PAIRS && index < 0; ++k) {
        aMulticast* free = aMulticast_Create(kLoopback, group.s_addr, 9850 + k, false);
        if (!free) index = k;
        aMulticast_Destroy(&free);
    }
    ASSERT_GE(index, 0);
    aMulticast* answers = aMulticast_Create(kLoopback, group.s_addr, 9950 + index, false);
    aMulticast* ask = aMulticast_Create(kLoopback, group.s_addr, 9850 + index, true);
    ASSERT_NE(answers, nullptr);
    ASSERT_NE(ask, nullptr);
    const uint32_t wrong = 0x12345678;
    ASSERT_EQ(aMulticast_Send(ask, &wrong, sizeof wrong), int(sizeof wrong));
    uint8_t buffer[256];
    // A wrong request value gets no answer: the receive returns -1.
    EXPECT_EQ(aMulticast_Receive(answers, buffer, sizeof buffer), -1);
    aMulticast_Destroy(&answers);
    aMulticast_Destroy(&ask);
}

TEST_F(Server, ANetworkServerAnswersBeaconsOnItsInterface) {
    // Not local and given the veth address, this server listens there and answers discovery on
    // that interface with model 17.
    aServer* network = aServer_Create(device_, kVeth, 0);
    ASSERT_NE(network, nullptr);
    ASSERT_EQ(aServer_Start(network), aErrNone);
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_EQ(aServer_GetInterface(network, &address), aErrNone);
    EXPECT_EQ(address, kVeth);
    ASSERT_EQ(aServer_GetPort(network, &port), aErrNone);
    aServer_SetModuleAddress(network, kModule);
    aServer_SetModel(network, 17);
    Seen seen;
    aDiscovery_Enumerate_aNexusModules(sCollect, &seen, kVeth);
    const linkSpec* mine = nullptr;
    for (const linkSpec& s : seen.specs)
        if (sAt(s, serial_, port)) mine = &s;
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->ip_address, kVeth);
    EXPECT_EQ(mine->model, 17u);
    // A client on that interface reaches the module.
    StartResponder();
    zsock_t* c = zsock_new(ZMQ_DEALER);
    // A client connected to the veth address gets a reply from the module through this server.
    ASSERT_EQ(zsock_connect(c, "tcp://192.0.2.1:%u", unsigned(port)), 0);
    SendFrame(c, Get(2));
    Bytes got;
    EXPECT_TRUE(ReceiveFrame(c, 3000, &got));
    zsock_destroy(&c);
    StopResponder();
    EXPECT_EQ(aServer_Destroy(&network), aErrNone);
}

}  // namespace
