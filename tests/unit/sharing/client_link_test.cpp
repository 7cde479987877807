// Client links against a stand-in server: a ZeroMQ ROUTER socket on loopback that the test reads
// and answers itself. Reference ids and client numbers, one packet per frame whatever the pooling,
// replies reaching the link, a quiet idle link, a lost server reported as an I/O error (and a
// server never reached not), reset onto a fresh stream, and nothing left behind by creation and
// destruction.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/aLink.h"
#include "engine/aLinkSharing.h"
#include "protocol/aPacket.h"
#include "protocol/aProtocol.h"
#include "sharing/aLinkClient.h"

#include "Leftovers.h"

using namespace sharingtest;

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const Bytes kRouteOn{cmdFORCEROUTE, 1, 1};

// One frame a client sent: who sent it and what.
struct Frame {
    std::string identity;
    Bytes bytes;
};

// The stand-in server: a ROUTER bound to 127.0.0.1 on a port the system picks.
class StandInServer {
  public:
    StandInServer() {
        router_ = zsock_new(ZMQ_ROUTER);
        port_ = router_ ? zsock_bind(router_, "tcp://127.0.0.1:*") : -1;
    }
    ~StandInServer() { zsock_destroy(&router_); }
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    uint16_t port() const { return port_ > 0 ? uint16_t(port_) : 0; }

    // The next frame from any client; false when none comes within `ms`.
    bool next(Frame* out, int ms = 2000) {
        zsock_set_rcvtimeo(router_, ms);
        zmsg_t* message = zmsg_recv(router_);
        if (!message) return false;
        zframe_t* identity = zmsg_pop(message);
        zframe_t* payload = zmsg_pop(message);
        const bool ok = identity && payload;
        if (ok) {
            out->identity.assign(reinterpret_cast<char*>(zframe_data(identity)),
                                 zframe_size(identity));
            out->bytes.assign(zframe_data(payload), zframe_data(payload) + zframe_size(payload));
        }
        zframe_destroy(&identity);
        zframe_destroy(&payload);
        zmsg_destroy(&message);
        return ok;
    }

    void send(const std::string& identity, const Bytes& bytes) {
        zmsg_t* message = zmsg_new();
        zmsg_addmem(message, identity.data(), identity.size());
        zmsg_addmem(message, bytes.data(), bytes.size());
        zmsg_send(&message, router_);
    }

    void goAway() { zsock_destroy(&router_); }

  private:
    zsock_t* router_ = nullptr;
    int port_ = -1;
};

aPacket* sPacket(uint8_t address, const Bytes& data) {
    return aPacket_CreateWithData(address, uint8_t(data.size()), data.data());
}

Bytes sBytes(uint8_t address, const Bytes& data) {
    Bytes b{address, uint8_t(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

class ClientLink : public ::testing::Test {
  protected:
    void TearDown() override {
        for (uint32_t& id : links)
            if (id) aLink_Destroy(&id);
    }

    // A new client link to the stand-in server, whose first frame (the route packet every link
    // sends when it starts) is taken; `sender` receives the link's identity at the server.
    uint32_t connect(std::string* sender = nullptr) {
        uint32_t id = aLink_CreateClient(kLoopback, server.port(), 0);
        EXPECT_NE(0u, id);
        links.push_back(id);
        Frame f;
        EXPECT_TRUE(server.next(&f)) << "no route packet";
        EXPECT_EQ(kRouteOn, f.bytes);
        if (sender) *sender = f.identity;
        return id;
    }

    StandInServer server;
    std::vector<uint32_t> links;
};

TEST_F(ClientLink, ReferenceIds) {
    const uint32_t first = connect();
    const int16_t uses = sEntry(first).use_count;
    struct Case {
        const char* what;
        uint32_t ref;
        uint32_t expected;
    };
    const Case cases[] = {
        {"an existing link gets one more holder", first, first},
        {"an id that names no link", first + 100000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, aLink_CreateClient(kLoopback, server.port(), c.ref));
    }
    EXPECT_EQ(uses + 1, sEntry(first).use_count);
    uint32_t extra = first;
    EXPECT_EQ(aErrNone, aLink_Destroy(&extra));
    EXPECT_EQ(uses, sEntry(first).use_count);
}

TEST_F(ClientLink, NewLinksTakeConsecutiveClientNumbers) {
    const uint32_t a = connect();
    const uint32_t b = connect();
    ASSERT_NE(a, b);
    const linkEntry ea = sEntry(a), eb = sEntry(b);
    for (const linkEntry& e : {ea, eb}) {
        EXPECT_EQ(kLinkEntryClient, e.type);
        EXPECT_EQ(kLoopback, e.ident0);
        EXPECT_EQ(server.port(), e.ident1);
        EXPECT_EQ(0u, e.underlyingId);
        EXPECT_EQ(1, e.use_count);
    }
    EXPECT_EQ(ea.ident2 + 1, eb.ident2);
}

// The server drops frames longer than one packet: a pooled run must still arrive packet by packet.
TEST_F(ClientLink, OnePacketPerFrameWhateverThePooling) {
    const uint32_t id = connect();
    const std::vector<Bytes> data{Bytes(28, 0x11), {3, 0x48, 0x20}, Bytes(5, 0x22)};
    for (bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "pooled" : "not pooled");
        ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(id, pooled));
        std::vector<aPacket*> packets;
        for (const Bytes& d : data) packets.push_back(sPacket(2, d));
        ASSERT_EQ(aErrNone, aLink_PutPackets(id, packets.data(), packets.size()));
        for (aPacket*& p : packets) aPacket_Destroy(&p);
        for (const Bytes& d : data) {
            Frame f;
            ASSERT_TRUE(server.next(&f));
            EXPECT_EQ(sBytes(2, d), f.bytes);
        }
    }
}

TEST_F(ClientLink, RepliesReachTheLinkAcrossFrames) {
    std::string sender;
    const uint32_t id = connect(&sender);
    // One reply alone, then two packets in one frame (as stream samples come).
    server.send(sender, sBytes(2, {3, 8, 0, 19}));
    Bytes batch = sBytes(2, {93, 1, 2, 3, 4});
    const Bytes second = sBytes(2, {93, 5, 6});
    batch.insert(batch.end(), second.begin(), second.end());
    server.send(sender, batch);
    const std::vector<Bytes> expected{{3, 8, 0, 19}, {93, 1, 2, 3, 4}, {93, 5, 6}};
    for (const Bytes& e : expected) {
        aPacket* p = aLink_AwaitPacket(id, 2000);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(2, p->address);
        EXPECT_EQ(e, Bytes(p->data, p->data + p->dataSize));
        aPacket_Destroy(&p);
    }
}

// An idle client link sends nothing (no handshake restarts, no magic packets) and stays running;
// once the server it reached goes away it reports an I/O error, while a link whose server was never
// there keeps waiting for it.
TEST_F(ClientLink, IdleQuietThenALostServerIsAnIOError) {
    const uint32_t reached = connect();
    // A port that is bound but never listened on: connections to it are refused.
    const int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof a;
    ASSERT_EQ(0, bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, getsockname(closed, reinterpret_cast<sockaddr*>(&a), &length));
    const uint32_t neverReached = aLink_CreateClient(kLoopback, ntohs(a.sin_port), 0);
    ASSERT_NE(0u, neverReached);
    links.push_back(neverReached);
    Frame f;
    EXPECT_FALSE(server.next(&f, 1500)) << "an idle link sent " << f.bytes.size() << " bytes";
    EXPECT_EQ(kLinkStatusRunning, aLink_GetStatus(reached));
    server.goAway();
    EXPECT_TRUE(sAwaitStatus(reached, kLinkStatusIOError, 5000));
    EXPECT_EQ(kLinkStatusRunning, aLink_GetStatus(neverReached));
    close(closed);
}

TEST_F(ClientLink, ResetOpensAFreshStream) {
    std::string before;
    const uint32_t id = connect(&before);
    ASSERT_EQ(aErrNone, aLink_Reset(id));
    Frame f;
    ASSERT_TRUE(server.next(&f));
    EXPECT_EQ(Bytes({cmdFORCEROUTE, 1, 0}), f.bytes) << "the stopping link takes its leave";
    EXPECT_EQ(before, f.identity);
    ASSERT_TRUE(server.next(&f));
    EXPECT_EQ(kRouteOn, f.bytes) << "the restarted link announces itself again";
    EXPECT_NE(before, f.identity) << "the same stream";
    server.send(f.identity, sBytes(2, {3, 8, 0, 19}));
    aPacket* p = aLink_AwaitPacket(id, 2000);
    ASSERT_NE(nullptr, p);
    aPacket_Destroy(&p);
    EXPECT_EQ(kLinkEntryClient, sEntry(id).type);
}

// Client links made and destroyed, and failed creations, leave no entry, thread or descriptor.
TEST_F(ClientLink, NothingLeftBehind) {
    // The messaging library's own threads start with its first socket and stay.
    uint32_t warm = connect();
    aLink_Destroy(&warm);
    links.clear();
    const size_t files = OpenDescriptors(), threads = Threads();
    const uint32_t mark = sNextId();
    for (int i = 0; i < 20; ++i) {
        uint32_t id = aLink_CreateClient(kLoopback, server.port(), 0);
        ASSERT_NE(0u, id);
        EXPECT_EQ(aErrNone, aLink_Destroy(&id));
        EXPECT_EQ(0u, aLink_CreateClient(kLoopback, server.port(), mark)) << "a gone link as ref";
        EXPECT_EQ(0u, aLink_CreateClient(kLoopback, 0, 0)) << "no port to connect to";
    }
    EXPECT_TRUE(sNoEntriesBetween(mark, sNextId()));
    EXPECT_TRUE(SettlesTo(OpenDescriptors, files)) << OpenDescriptors() << " > " << files;
    EXPECT_TRUE(SettlesTo(Threads, threads)) << Threads() << " > " << threads;
}

}  // namespace
