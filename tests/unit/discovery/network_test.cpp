// Network discovery against small answering peers: the TCP/IP probe, the local multicast search
// for link servers and the beacon search. These tests multicast and broadcast, so CTest runs this
// executable only inside a private network namespace (tests/netns/run-in-netns: loopback and
// 192.0.2.1/24 on a veth pair); each fixture refuses to run anywhere else.
#include <arpa/inet.h>
#include <czmq.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Collectors.h"
#include "PrivateNetwork.h"
#include "discovery/aMulticast.h"
#include "discovery/discover.h"
#include "discovery/zBeaconInterface.h"
#include "platform/aTime.h"

namespace {

// The two addresses on the veth pair inside the namespace; the probe peer joins its group on both,
// and the interface list must hold exactly these two.
const uint32_t kVethAddress = inet_addr("192.0.2.1");
const uint32_t kOtherVethAddress = inet_addr("192.0.2.2");
// The group shared by the local server peers and the multicast endpoint test.
const uint32_t kLocalGroup = inet_addr("224.0.0.7");
// Compared in host byte order against the 4 bytes of a local search request.
constexpr uint32_t kMagic = 0xABCDDCBA;

class PrivateNetwork : public ::testing::Test {
  protected:
    // Every fixture below is an alias of this one, so each of them gets this check before its test
    // body runs.
    void SetUp() override { HV_REQUIRE_PRIVATE_NETWORK(); }
};

// ---------------------------------------------------------------------------------------------
// TCP/IP probe

// A module's probe endpoint: answers each 16-byte probe with the configured datagrams, sent to
// the prober's answer port.
class ProbePeer {
  public:
    explicit ProbePeer(std::vector<std::vector<uint8_t>> answers) : answers_(std::move(answers)) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Bound on all addresses at the probe port, with address reuse switched on before the
        // bind.
        local.sin_port = htons(9888);
        EXPECT_EQ(0, bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local));
        // Joined on both interfaces: each probe reaches it as its own interface's loopback copy.
        for (uint32_t iface : {kVethAddress, kOtherVethAddress}) {
            ip_mreq join{};
            join.imr_multiaddr.s_addr = inet_addr("232.2.2.2");
            join.imr_interface.s_addr = iface;
            EXPECT_EQ(0, setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join));
        }
        // The 50 ms receive time-out lets run() see stop_ at least that often, so the destructor's
        // join cannot hang on a quiet socket.
        timeval wait{0, 50000};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // Started last, because run() uses socket_ at once and the socket must already be bound
        // and joined.
        thread_ = std::thread([this] { run(); });
    }
    // Stops and joins before closing, so the thread never reads from a closed descriptor.
    ~ProbePeer() {
        stop_ = true;
        thread_.join();
        close(socket_);
    }
    // Counts only datagrams accepted as probes: 16 bytes long with a first byte of 1.
    int probes() const { return probes_; }
    // The source addresses of the probes heard so far.
    std::set<uint32_t> sources() const {
        std::lock_guard<std::mutex> hold(lock_);
        return sources_;
    }

  private:
    void run() {
        while (!stop_) {
            uint8_t probe[32];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = recvfrom(socket_, probe, sizeof probe, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            // The 32-byte buffer lets a longer datagram show up with a length other than 16, so it
            // is dropped instead of being read as a probe; a time-out or error also gives a length
            // other than 16.
            if (got != 16 || probe[0] != 1) continue;
            ++probes_;
            {
                std::lock_guard<std::mutex> hold(lock_);
                sources_.insert(from.sin_addr.s_addr);
            }
            // Answers go to port 9889 at the probe's source address, whatever source port the
            // probe came from.
            from.sin_port = htons(9889);
            for (const auto& answer : answers_)
                sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       sizeof from);
        }
    }
    // Each entry is sent as a separate datagram, in order, for every probe heard.
    std::vector<std::vector<uint8_t>> answers_;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    // Atomic because the test reads it while the peer thread is still running; sources_ needs
    // lock_ for the same reason.
    std::atomic<int> probes_{0};
    mutable std::mutex lock_;
    std::set<uint32_t> sources_;
    std::thread thread_;
};

// An answer: address, TCP port and serial little-endian, model at 12; `size` bytes of it.
std::vector<uint8_t> sAnswer(uint8_t address, uint16_t port, uint32_t serial, uint8_t model,
                             size_t size) {
    // Starts from 16 zero bytes, so fields that are not set read as 0; the resize below then cuts
    // the answer to `size` bytes.
    std::vector<uint8_t> a(16, 0);
    a[0] = 0x5A;
    a[1] = address;
    // Example: port 8701 is 0x21FD, giving 0xFD in byte 2 and 0x21 in byte 3.
    a[2] = port & 0xFF;
    a[3] = port >> 8;
    // Example: serial 0x40F5849A fills bytes 4 to 7 with 9A 84 F5 40.
    for (int i = 0; i < 4; ++i) a[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
    a[8] = 0xEE;
    a[12] = model;
    // A size of 12 drops the model byte at offset 12, and a size of 5 keeps only the first serial
    // byte.
    a.resize(size);
    return a;
}

using TcpipProbe = PrivateNetwork;

// With no peer, the search must wait its full time: at least 1950 ms, with headroom up to 3500 ms.
TEST_F(TcpipProbe, NoAnswerEndsAfterOneTwoSecondWait) {
    Seen seen;
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(0, aDiscovery_EnumerateModules(TCPIP, sCollect, &seen, aDISCOVERY_LOOPBACK));
    const uint64_t elapsed = aTime_GetMSTicks() - start;
    EXPECT_TRUE(seen.specs.empty());
    EXPECT_GE(elapsed, 1950u);
    EXPECT_LT(elapsed, 3500u);
}

TEST_F(TcpipProbe, AnswersBecomeSpecifiersInArrivalOrder) {
    // A full answer, a 12-byte one (no model byte) and one too short to name a module.
    ProbePeer peer({sAnswer(4, 8701, 0x40F5849A, 0x13, 16),
                    sAnswer(6, 0x1234, 0x0BADF00D, 0x13, 12), sAnswer(7, 1, 0x11111111, 0x13, 5)});
    Seen seen;
    // Three answers come back, but only two are reported, because the 5-byte answer is too short.
    EXPECT_EQ(2, aDiscovery_EnumerateModules(TCPIP, sCollect, &seen, kVethAddress));
    // Naming an interface address sends a single probe, instead of one from every address.
    EXPECT_EQ(1, peer.probes()) << "one probe through the named interface";
    ASSERT_EQ(2u, seen.specs.size());
    const linkSpec& a = seen.specs[0];
    EXPECT_EQ(TCPIP, a.type);
    EXPECT_EQ(0x40F5849Au, a.serial_num);
    // For a direct TCP/IP answer, the router fields repeat the module's own serial number and
    // address.
    EXPECT_EQ(0x40F5849Au, a.router_serial_num);
    EXPECT_EQ(4u, a.module);
    EXPECT_EQ(4u, a.router);
    EXPECT_EQ(0x13u, a.model);
    EXPECT_EQ(8701u, a.ip_port);
    EXPECT_EQ(kVethAddress, a.ip_address);
    // Bytes 4 to 99 of port_name must stay zero; the test does not check bytes 0 to 3.
    for (size_t i = 0; i < 96; ++i) EXPECT_EQ(0, a.port_name[4 + i]) << "unused byte " << i;
    const linkSpec& b = seen.specs[1];
    EXPECT_EQ(0x0BADF00Du, b.serial_num);
    // The 12-byte answer has no model byte, and the test expects 255 in its place.
    EXPECT_EQ(255u, b.model);
    EXPECT_EQ(0x1234u, b.ip_port);
    EXPECT_EQ(6u, b.module);
}

// Every non-loopback address sends a probe, and answers are not filtered: a module that hears
// the probe from both addresses is reported twice.
TEST_F(TcpipProbe, EveryInterfaceIsProbed) {
    ProbePeer peer({sAnswer(4, 8701, 0x01020304, 0x13, 16)});
    Seen seen;
    const int count = aDiscovery_EnumerateModules(TCPIP, sCollect, &seen, aDISCOVERY_LOOPBACK);
    // The peer must have heard probes from both veth addresses.
    EXPECT_EQ((std::set<uint32_t>{kVethAddress, kOtherVethAddress}), peer.sources());
    // Each probe the peer answered becomes one report, so the count equals the probes heard; with
    // two addresses it is at least 2.
    EXPECT_EQ(peer.probes(), count);
    EXPECT_GE(count, 2);
    for (const linkSpec& spec : seen.specs) EXPECT_EQ(0x01020304u, spec.serial_num);
}

// Something that keeps sending to the answer port cannot keep the search going for ever. (A
// fixture of its own: CTest runs it in parallel with the other probe tests.)
using TcpipFlood = PrivateNetwork;

TEST_F(TcpipFlood, EndlessDatagramsEndTheSearchInTime) {
    std::atomic<bool> stop{false};
    std::thread stray([&stop] {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9889);
        to.sin_addr.s_addr = kVethAddress;
        // A 3-byte datagram, sent to the answer port every 300 ms until the search returns.
        const std::vector<uint8_t> junk = sAnswer(4, 1, 0x0000000C, 0x13, 3);
        while (!stop) {
            sendto(s, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            aTime_MSSleep(300);
        }
        close(s);
    });
    Seen seen;
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(0, aDiscovery_EnumerateModules(TCPIP, sCollect, &seen, aDISCOVERY_LOOPBACK));
    const uint64_t elapsed = aTime_GetMSTicks() - start;
    stop = true;
    stray.join();
    EXPECT_TRUE(seen.specs.empty()) << "3-byte datagrams name no module";
    // Even with datagrams arriving every 300 ms, the search must end between 9900 and 11500 ms.
    EXPECT_GE(elapsed, 9900u);
    EXPECT_LT(elapsed, 11500u);
}

// The callback contract: stop after the first specifier, counting only what was marked found.
TEST_F(TcpipProbe, CallbackStopsAndCounts) {
    // Two valid answers; stopAfter asks the search to stop after the first one, so only one
    // callback is made.
    ProbePeer peer({sAnswer(4, 1, 0xA, 0x13, 16), sAnswer(5, 1, 0xB, 0x13, 16)});
    struct Case {
        bool mark;
        int expected;
    } cases[] = {{true, 1}, {false, 0}};
    for (const Case& c : cases) {
        Seen seen;
        seen.stopAfter = 1;
        seen.markFound = c.mark;
        const uint64_t start = aTime_GetMSTicks();
        // Interface 0 is passed here; the count is 1 only when the callback marks its specifier
        // found.
        EXPECT_EQ(c.expected, aDiscovery_EnumerateModules(TCPIP, sCollect, &seen, 0));
        EXPECT_EQ(1u, seen.specs.size());
        // Returning in under 1500 ms shows the stop ends the search early, instead of running the
        // 2-second wait seen with no answers.
        EXPECT_LT(aTime_GetMSTicks() - start, 1500u) << "a stop ends the wait for answers";
    }
}

TEST_F(TcpipProbe, FindersPickTheMatchingModule) {
    ProbePeer peer(
        {sAnswer(0, 1, 0, 0x13, 16), sAnswer(4, 1, 0xA, 0x13, 16), sAnswer(5, 2, 0xB, 0x14, 16)});
    linkSpec* spec = aDiscovery_FindModule(TCPIP, 0xB, aDISCOVERY_LOOPBACK);
    ASSERT_NE(nullptr, spec);
    EXPECT_EQ(0xBu, spec->serial_num);
    EXPECT_EQ(0x14u, spec->model);
    EXPECT_EQ(2u, spec->ip_port);
    // Specifiers from the finders are owned by the caller and released with aLinkSpec_Destroy.
    EXPECT_EQ(aErrNone, aLinkSpec_Destroy(&spec));
    spec = aDiscovery_FindFirstModule(TCPIP, aDISCOVERY_LOOPBACK);
    ASSERT_NE(nullptr, spec);
    EXPECT_EQ(0xAu, spec->serial_num) << "serial number 0 is passed over";
    aLinkSpec_Destroy(&spec);
}

// ---------------------------------------------------------------------------------------------
// Local multicast search for link servers

// A link server's local discovery endpoint at one port-pair index.
class LocalServerPeer {
  public:
    LocalServerPeer(int index, const linkSpec& spec) : spec_(spec) {
        // Requests are heard on 9850 + index and answers sent on 9950 + index; the last argument
        // selects a sending endpoint, as MulticastEndpointCodes shows.
        requests_ = aMulticast_Create(aDISCOVERY_LOOPBACK, kLocalGroup, 9850 + index, false);
        answers_ = aMulticast_Create(aDISCOVERY_LOOPBACK, kLocalGroup, 9950 + index, true);
        EXPECT_NE(nullptr, requests_);
        EXPECT_NE(nullptr, answers_);
        thread_ = std::thread([this] { run(); });
    }
    ~LocalServerPeer() {
        stop_ = true;
        thread_.join();
        aMulticast_Destroy(&requests_);
        aMulticast_Destroy(&answers_);
    }

  private:
    void run() {
        // Skips the loop entirely when the request endpoint could not be created.
        while (!stop_ && requests_) {
            uint8_t request[8];
            // Only a 4-byte request is considered, and then only when it holds kMagic; the receive
            // time-out keeps stop_ checked.
            if (aMulticast_Receive(requests_, request, sizeof request) != 4) continue;
            uint32_t value;
            memcpy(&value, request, 4);
            if (value != kMagic) continue;
            uint8_t bytes[128];
            // Sends the whole 128-byte serialised specifier, so every field can be compared at the
            // searcher's end.
            aLinkSpec_ToBytes(spec_, bytes);
            aMulticast_Send(answers_, bytes, sizeof bytes);
        }
    }
    linkSpec spec_;
    aMulticast* requests_ = nullptr;
    aMulticast* answers_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

linkSpec sServerSpec(linkType type, uint32_t serial, uint32_t address, uint16_t port) {
    // Takes a copy of a freshly created specifier for the type and destroys the original, so
    // fields not set below keep the creator's defaults.
    linkSpec* made = aLinkSpec_Create(type);
    linkSpec spec = *made;
    aLinkSpec_Destroy(&made);
    spec.serial_num = serial;
    spec.model = 0x13;
    spec.module = 2;
    spec.ip_address = address;
    spec.ip_port = port;
    return spec;
}

using LocalServers = PrivateNetwork;

TEST_F(LocalServers, ServersAreFoundInIndexOrder) {
    // Started in the other order, so that the result order is the index order.
    LocalServerPeer three(3, sServerSpec(ANEXUS_USB, 0x33333333, aDISCOVERY_LOOPBACK, 40003));
    LocalServerPeer zero(0, sServerSpec(ANEXUS_TCPIP, 0x00000001, aDISCOVERY_LOOPBACK, 40000));
    Seen seen;
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(2, aDiscovery_EnumerateModules(ANEXUS, sCollect, &seen, aDISCOVERY_LOOPBACK));
    const uint64_t elapsed = aTime_GetMSTicks() - start;
    ASSERT_EQ(2u, seen.specs.size());
    EXPECT_EQ(0x00000001u, seen.specs[0].serial_num);
    EXPECT_EQ(ANEXUS_TCPIP, seen.specs[0].type);
    EXPECT_EQ(40000u, seen.specs[0].ip_port);
    EXPECT_EQ(0x33333333u, seen.specs[1].serial_num);
    EXPECT_EQ(ANEXUS_USB, seen.specs[1].type);
    // Indices with no server must not add a wait, so the whole search stays under 1500 ms.
    EXPECT_LT(elapsed, 1500u) << "free indices cost a bind attempt, not a wait";
}

TEST_F(LocalServers, NonLocalAndRepeatedAnswersAreSkipped) {
    const linkSpec same = sServerSpec(ANEXUS_USB, 0x12345678, aDISCOVERY_LOOPBACK, 40001);
    // This server reports the veth address rather than loopback, and its answer must be skipped.
    LocalServerPeer remote(1, sServerSpec(ANEXUS_USB, 0x0000000A, kVethAddress, 40001));
    LocalServerPeer first(2, same);
    // The same specifier from a second index must be reported only once.
    LocalServerPeer again(5, same);
    Seen seen;
    // Searches with ANEXUS_SERIAL and interface 0; only the local, first-seen server is counted.
    EXPECT_EQ(1, aDiscovery_EnumerateModules(ANEXUS_SERIAL, sCollect, &seen, 0));
    ASSERT_EQ(1u, seen.specs.size());
    EXPECT_EQ(0x12345678u, seen.specs[0].serial_num);
    EXPECT_EQ(0, memcmp(&same, &seen.specs[0], sizeof same)) << "all 128 bytes carried";
}

TEST_F(LocalServers, NoServerNoCallback) {
    Seen seen;
    EXPECT_EQ(0, aDiscovery_EnumerateModules(ANEXUS, sCollect, &seen, aDISCOVERY_LOOPBACK));
    EXPECT_TRUE(seen.specs.empty());
}

TEST_F(LocalServers, StopAfterTheFirstServer) {
    LocalServerPeer zero(0, sServerSpec(ANEXUS_USB, 0x1, aDISCOVERY_LOOPBACK, 40000));
    LocalServerPeer one(1, sServerSpec(ANEXUS_USB, 0x2, aDISCOVERY_LOOPBACK, 40001));
    Seen seen;
    seen.stopAfter = 1;
    // With the stop unmarked, the search returns 0 after a single callback.
    seen.markFound = false;
    EXPECT_EQ(0, aDiscovery_EnumerateModules(ANEXUS, sCollect, &seen, aDISCOVERY_LOOPBACK));
    EXPECT_EQ(1u, seen.specs.size());
}

TEST_F(LocalServers, MulticastEndpointCodes) {
    aMulticast* receiver = aMulticast_Create(0, kLocalGroup, 9877, false);
    ASSERT_NE(nullptr, receiver);
    // A second receiver on a port that is already held fails with null.
    EXPECT_EQ(nullptr, aMulticast_Create(0, kLocalGroup, 9877, false)) << "port held";
    aMulticast* sender = aMulticast_Create(0, kLocalGroup, 9877, true);
    ASSERT_NE(nullptr, sender);
    uint8_t buffer[8];
    // -3 marks use in the wrong direction: sending on a receiver or receiving on a sender.
    EXPECT_EQ(-3, aMulticast_Send(receiver, "x", 1));
    EXPECT_EQ(-3, aMulticast_Receive(sender, buffer, sizeof buffer));
    // -2 marks a null endpoint.
    EXPECT_EQ(-2, aMulticast_Send(nullptr, "x", 1));
    EXPECT_EQ(-2, aMulticast_Receive(nullptr, buffer, sizeof buffer));
    // On success both calls return the byte count, here 3.
    EXPECT_EQ(3, aMulticast_Send(sender, "abc", 3));
    EXPECT_EQ(3, aMulticast_Receive(receiver, buffer, sizeof buffer));
    EXPECT_EQ(0, memcmp(buffer, "abc", 3));
    const uint64_t start = aTime_GetMSTicks();
    // With nothing to read, receive returns -1 after about a second (at least 950 ms).
    EXPECT_EQ(-1, aMulticast_Receive(receiver, buffer, sizeof buffer)) << "time-out";
    EXPECT_GE(aTime_GetMSTicks() - start, 950u);
    EXPECT_EQ(0, aMulticast_Destroy(&receiver));
    EXPECT_EQ(nullptr, receiver);
    // Destroy nulls the pointer, so a second destroy on it reports -2.
    EXPECT_EQ(-2, aMulticast_Destroy(&receiver));
    EXPECT_EQ(0, aMulticast_Destroy(&sender));
}

// ---------------------------------------------------------------------------------------------
// Beacon search

// A link server's beacon: hears the discovery beacon and then announces its specifier every
// 100 ms, the way a server does while a client searches.
class BeaconPeer {
  public:
    explicit BeaconPeer(const linkSpec& spec) {
        aCZMQ_Prepare();
        // The beacon interface is set to the veth address and locked only around creating and
        // configuring the actor, then restored.
        EXPECT_TRUE(zBeaconInterface_backupSetAndLock("192.0.2.1"));
        actor_ = zactor_new(zbeacon, nullptr);
        if (actor_) zsock_send(actor_, "si", "CONFIGURE", 8585);
        char* host = actor_ ? zstr_recv(actor_) : nullptr;
        zBeaconInterface_restoreAndUnlock();
        // The CONFIGURE reply names the host address the beacon bound to, which must be the veth
        // address.
        EXPECT_STREQ("192.0.2.1", host);
        zstr_free(&host);
        aLinkSpec_ToBytes(spec, bytes_);
        // Subscribes to the 20-byte discovery prefix, so only the searcher's beacons are
        // delivered.
        zsock_send(actor_, "sb", "SUBSCRIBE", "Halvorine2-Discovery", static_cast<size_t>(20));
        // The 100 ms receive time-out lets run() see stop_ at least that often.
        zsock_set_rcvtimeo(actor_, 100);
        thread_ = std::thread([this] { run(); });
    }
    ~BeaconPeer() {
        stop_ = true;
        thread_.join();
        zactor_destroy(&actor_);
    }
    // Counts every discovery beacon heard, not only the first.
    int heard() const { return heard_; }

  private:
    void run() {
        bool publishing = false;
        while (!stop_) {
            // Each delivery arrives as two frames, sender then content; a null sender means the
            // receive timed out.
            char* sender = zstr_recv(actor_);
            if (!sender) continue;
            zstr_free(&sender);
            char* content = zstr_recv(actor_);
            if (content && strncmp(content, "Halvorine2-Discovery", 20) == 0) {
                ++heard_;
                // Publishing starts once, on the first discovery beacon heard, and then repeats
                // every 100 ms on its own.
                if (!publishing) zsock_send(actor_, "sbi", "PUBLISH", bytes_, sizeof bytes_, 100);
                publishing = true;
            }
            zstr_free(&content);
        }
    }
    zactor_t* actor_ = nullptr;
    uint8_t bytes_[128];
    std::atomic<bool> stop_{false};
    std::atomic<int> heard_{0};
    std::thread thread_;
};

using Beacon = PrivateNetwork;

TEST_F(Beacon, RepeatedAnnouncementIsReportedOnce) {
    BeaconPeer peer(sServerSpec(ANEXUS_USB, 0x0BEAC0A1, kVethAddress, 40100));
    Seen seen;
    const uint64_t start = aTime_GetMSTicks();
    // The announcement repeats every 100 ms, yet it must be reported only once, within 3500 ms.
    EXPECT_EQ(1, aDiscovery_EnumerateModules(ANEXUS_USB, sCollect, &seen, kVethAddress));
    EXPECT_LT(aTime_GetMSTicks() - start, 3500u);
    ASSERT_EQ(1u, seen.specs.size());
    EXPECT_EQ(0x0BEAC0A1u, seen.specs[0].serial_num);
    EXPECT_EQ(kVethAddress, seen.specs[0].ip_address);
    EXPECT_EQ(40100u, seen.specs[0].ip_port);
    // At least two discovery beacons heard shows the search sends its beacon more than once.
    EXPECT_GE(peer.heard(), 2) << "the searcher keeps asking, the peer keeps answering";
    EXPECT_STREQ("", zBeaconInterface_get()) << "the interface setting is restored";
}

TEST_F(Beacon, SilentNetworkEndsAfterTheRounds) {
    Seen seen;
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(0, aDiscovery_EnumerateModules(ANEXUS, sCollect, &seen, kVethAddress));
    const uint64_t elapsed = aTime_GetMSTicks() - start;
    EXPECT_TRUE(seen.specs.empty());
    // With no beacon answering, the search runs its rounds for at least 2000 ms and ends before
    // 3500 ms.
    EXPECT_GE(elapsed, 2000u);
    EXPECT_LT(elapsed, 3500u);
}

TEST_F(Beacon, AbsentInterfaceEndsAtOnceAndQuietly) {
    Seen seen;
    // Both streams are captured, so any output from the failed setup shows up as a failure.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const uint64_t start = aTime_GetMSTicks();
    // The address belongs to neither veth interface; the search must return 0 within a second.
    EXPECT_EQ(0, aDiscovery_EnumerateModules(ANEXUS, sCollect, &seen, inet_addr("198.51.100.9")));
    EXPECT_LT(aTime_GetMSTicks() - start, 1000u);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(seen.specs.empty());
}

TEST_F(Beacon, InterfaceListHoldsTheVethAddress) {
    uint32_t addresses[50];
    // A null buffer gives 0.
    EXPECT_EQ(0, aDiscovery_GetIPv4Interfaces(nullptr, 50));
    // The namespace also has loopback, yet the list holds only the two veth addresses, in either
    // order.
    ASSERT_EQ(2, aDiscovery_GetIPv4Interfaces(addresses, 50));
    EXPECT_EQ((std::set<uint32_t>{kVethAddress, kOtherVethAddress}),
              (std::set<uint32_t>{addresses[0], addresses[1]}));
    // The count is capped at the given capacity.
    EXPECT_EQ(1, aDiscovery_GetIPv4Interfaces(addresses, 1)) << "capacity";
}

}  // namespace
