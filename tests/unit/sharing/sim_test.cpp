// Two client links share one module of the module simulator (over TCP on 127.0.0.1) through a
// link sharing server: their gets, run at once from two threads, each get their own replies, and
// their byte-string writes reach the module unbroken. Runs inside a private network namespace,
// as every server does (see server_test.cpp).
#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateNetwork.h"
#include "SimProcess.h"
#include "discovery/zBeaconInterface.h"
#include "engine/aLink.h"
#include "protocol/aProtocol.h"
#include "sharing/aServer.h"
#include "sharing/aStreamClient.h"

namespace {

// Bus address of the simulated module, the same as address=4 in the simulator's argument; sReplyTo
// accepts replies only from it.
constexpr uint8_t kModule = 0x04;
// Serial of the simulated module; the same value appears in hex in the simulator's argument and as
// the key to its TCP port.
constexpr uint32_t kSerial = 0x5EA00001;
// Model the simulator is started with (model=19); every GetByte of systemModel must return it.
constexpr uint8_t kModel = 19;
constexpr uint8_t kBytesOption = 31;  // a byte string of up to 64 bytes (16 words)
// Loopback address already in network byte order, the form aLink_CreateTCPIP and
// aStream_CreateClient take here.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

struct Wanted {
    uint8_t option;  // reply option byte
};

// Filter for aLink_AwaitFirst. It accepts only system-command packets from kModule, at least three
// bytes long, whose option byte equals the one in the Wanted passed as ref. A reply to another
// option, or traffic from another module, is left for other waiters.
bool sReplyTo(const aPacket* p, void* ref) {
    const Wanted* w = static_cast<const Wanted*>(ref);
    return p->address == kModule && p->dataSize >= 3 && p->data[0] == cmdSYSTEM &&
           p->data[1] == w->option;
}

// The length is cut to one byte, so data must stay under 256 bytes. A refused put records a
// failure through ASSERT_EQ but returns only from Put, so the caller carries on.
void Put(uint32_t link, const std::vector<uint8_t>& data) {
    aPacket* p = aPacket_CreateWithData(kModule, uint8_t(data.size()), data.data());
    ASSERT_EQ(aLink_PutPacket(link, p), aErrNone);
    aPacket_Destroy(&p);
}

// A get of a one-byte system value; the value, or -1.
int GetByte(uint32_t link, uint8_t option) {
    // Three bytes: command, option with the get flag, and the request index.
    Put(link, {cmdSYSTEM, uint8_t(OPTION_GET | option), INDEX_REQUEST});
    // The reply is matched on the bare option, without OPTION_GET.
    Wanted w{option};
    aPacket* reply = aLink_AwaitFirst(link, sReplyTo, &w, 3000);
    if (!reply) return -1;
    // Only a four-byte reply without the error bit yields a value. An error reply, any other
    // length or a timeout gives -1.
    const int value = reply->dataSize == 4 && !(reply->data[2] & INDEX_ERROR) ? reply->data[3] : -1;
    aPacket_Destroy(&reply);
    return value;
}

// Sets the byte-string value; the error code of the answer (aErrNone for an acknowledgement).
aErr SetBytes(uint32_t link, const std::string& name) {
    // Example: 60 bytes go out as chunks of 24, 24 and 12 with trailers 0x80, 0x81 and 0x02. 48
    // bytes go out as 24 and 24 with trailers 0x80 and 0x01. Each packet is at most 3 + 24 + 1 =
    // 28 bytes.
    for (size_t at = 0, seq = 0; at < name.size(); at += 24, ++seq) {
        const size_t chunk = std::min<size_t>(24, name.size() - at);
        std::vector<uint8_t> d{cmdSYSTEM, uint8_t(OPTION_SET | kBytesOption), INDEX_REQUEST};
        d.insert(d.end(), name.begin() + long(at), name.begin() + long(at + chunk));
        // Trailer byte: the low bits count chunks from 0, and 0x80 is set on every chunk except
        // the last.
        d.push_back(uint8_t(seq | (at + chunk < name.size() ? 0x80 : 0)));
        Put(link, d);
    }
    // One answer is awaited for the whole string, only after the last chunk is sent.
    Wanted w{uint8_t(OPTION_SET_REPLY | kBytesOption)};
    aPacket* reply = aLink_AwaitFirst(link, sReplyTo, &w, 3000);
    if (!reply) return aErrTimeout;
    // With the error bit set, byte 3 is taken as the error code.
    const aErr err = (reply->data[2] & INDEX_ERROR) ? aErr(reply->data[3]) : aErrNone;
    aPacket_Destroy(&reply);
    return err;
}

std::string GetBytes(uint32_t link) {
    Put(link, {cmdSYSTEM, uint8_t(OPTION_GET | kBytesOption), INDEX_REQUEST});
    Wanted w{kBytesOption};
    std::string value;
    for (;;) {
        aPacket* chunk = aLink_AwaitFirst(link, sReplyTo, &w, 3000);
        // A missing chunk, or one too short to hold header and trailer, ends the read with a
        // marker string instead of a value.
        if (!chunk || chunk->dataSize < 4) {
            aPacket_Destroy(&chunk);
            return "(no answer)";
        }
        // Keeps the bytes between the three-byte header and the trailer byte.
        value.append(chunk->data + 3, chunk->data + chunk->dataSize - 1);
        // A set 0x80 in the trailer means another chunk follows, the same convention SetBytes
        // uses.
        const bool more = chunk->data[chunk->dataSize - 1] & 0x80;
        aPacket_Destroy(&chunk);
        if (!more) return value;
    }
}

uint32_t ClientLink(uint16_t port) {
    aStream* stream = nullptr;
    // 0 stands for a failed connection, and the test checks for it.
    if (aStream_CreateClient(kLoopback, port, &stream) != aErrNone) return 0;
    return aLink_Create(stream);
}

TEST(SharedSimulatedModule, TwoClientLinksWorkAtOnce) {
    HV_REQUIRE_PRIVATE_NETWORK();
    aCZMQ_Prepare();
    modsimtest::SimProcess sim;
    // The argument gives the module kSerial, kModule and kModel; on failure the simulator's errors
    // are printed.
    ASSERT_TRUE(sim.start({"--module", "serial=5EA00001,address=4,model=19,heartbeat=100"}))
        << sim.errors();
    // The single device link to the module; the server shares it with both client links.
    uint32_t device = aLink_CreateTCPIP(kSerial, kLoopback, sim.tcpPort("5EA00001"));
    ASSERT_NE(device, 0u);
    aServer* server = aServer_Create(device, 0, 1);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    uint16_t port = 0;
    // The clients connect to whatever port the server reports.
    aServer_GetPort(server, &port);
    uint32_t links[2] = {ClientLink(port), ClientLink(port)};
    ASSERT_NE(links[0], 0u);
    ASSERT_NE(links[1], 0u);

    // 48 bytes make two full chunks, and 60 bytes make three with a short last one. Both chunk
    // shapes therefore cross the shared link at the same time.
    const std::string names[2] = {std::string(48, 'a'), std::string(60, 'B')};
    // Atomic because both threads add to it.
    std::atomic<int> failures{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 2; ++i) {
        users.emplace_back([&, i] {
            for (int round = 0; round < 30; ++round) {
                // A wrong model means a reply went to the other client or was lost.
                if (GetByte(links[i], systemModel) != kModel) ++failures;
                const aErr e = SetBytes(links[i], names[i]);
                if (e != aErrNone) {
                    ++failures;
                    ADD_FAILURE() << "set: " << e;
                }
            }
        });
    }
    for (std::thread& t : users) t.join();
    EXPECT_EQ(failures, 0);
    const std::string value = GetBytes(links[0]);
    // The value must be one name whole. Chunks of the two writers mixed into one string would
    // match neither.
    EXPECT_TRUE(value == names[0] || value == names[1]) << value;

    // Clients are destroyed before the server, and the device link last, after the server built on
    // it is gone.
    for (uint32_t& l : links) aLink_Destroy(&l);
    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    aLink_Destroy(&device);
}

}  // namespace
