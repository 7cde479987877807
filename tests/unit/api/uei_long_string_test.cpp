// A UEI byte string many times longer than a packet FIFO may hold (100 KB, over 4000 chunks)
// sent through the link facade reaches a scripted module over TCP whole: every chunk, in order,
// with its sequence number and continue bit.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <future>

#include "ScriptedPeer.h"
#include "api/Link.h"
#include "engine/packetfifo.h"
#include "protocol/aProtocol.h"

using namespace Kestrova::Halvorine;
using linktest::Bytes;
using linktest::Packet;

namespace {

TEST(LongByteString, ReachesTheModuleWhole) {
    linktest::TcpModule peer(0);  // a module that leaves magic packets unanswered
    ASSERT_NE(0, peer.port());
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = 0x00C0FFEE;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = peer.port();
    Link link(spec, "long strings");
    aNexusConfig unshared;
    unshared.enabled = false;
    unshared.fallback = false;
    ASSERT_EQ(aErrNone, link.setConfig(unshared));
    ASSERT_EQ(aErrNone, link.connect());
    ASSERT_TRUE(peer.accept());

    Bytes value(100 * 1024);
    for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i * 7 + i / 251);
    ASSERT_GT(value.size() / aPROTO_UEI_BYTES_CHUNK, 4 * kPacketFifoLimit);

    uei r{};
    r.module = 6;
    r.command = cmdSYSTEM;
    r.option = 0x80 | 32;
    r.index = 0x20;
    r.type = ueiBytes;
    r.value.bytes = value.data();
    r.length = value.size();
    std::future<aErr> sent = std::async(std::launch::async, [&] { return link.sendUEI(r); });

    Bytes received;
    size_t chunks = 0;
    bool more = true;
    Packet p;
    while (more && peer.read(&p, 3000)) {
        ASSERT_GE(p.data.size(), 4u);
        ASSERT_EQ(Bytes({cmdSYSTEM, uint8_t(0x80 | 32), 0x20}),
                  Bytes(p.data.begin(), p.data.begin() + 3));
        const uint8_t tail = p.data.back();
        ASSERT_EQ(chunks % 128, size_t(tail & 0x7F)) << "chunk " << chunks;
        more = (tail & 0x80) != 0;
        received.insert(received.end(), p.data.begin() + 3, p.data.end() - 1);
        ++chunks;
    }
    EXPECT_EQ(aErrNone, sent.get());
    EXPECT_FALSE(more) << "the string ended early, after " << chunks << " chunks";
    EXPECT_EQ(value.size(), received.size());
    EXPECT_TRUE(value == received);
}

}  // namespace
