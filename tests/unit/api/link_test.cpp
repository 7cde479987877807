// Link facade against a scripted module at the other end of a TCP link on loopback: connection
// rules, configuration locks, specifier types, UEI encodings on the wire, reply matching and the
// reply time limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <thread>

#include "api/I2C.h"
#include "api/Link.h"
#include "api/Module.h"
#include "api/System.h"
#include "protocol/aProtocol.h"

#include "ScriptedPeer.h"

using namespace Kestrova::Halvorine;
using linktest::Bytes;
using linktest::nowMs;
using linktest::Packet;

// The scripted module of these tests answers nothing by itself, magic packets included.
class TcpPeer : public linktest::TcpModule {
  public:
    TcpPeer() : TcpModule(0) {}
};

namespace {

// Serial number placed in every specifier these tests build. The refused-connection test uses the
// value one above it.
constexpr uint32_t kSerial = 0x00C0FFEE;

// Builds a TCP specifier aimed at the loopback address. The address goes through htonl, while the
// port is stored as given, which is why the locked-configuration test can compare ip_port directly
// with peer.port().
linkSpec tcpSpec(uint16_t port) {
    linkSpec s{};
    s.type = TCPIP;
    s.serial_num = kSerial;
    s.ip_address = htonl(INADDR_LOOPBACK);
    s.ip_port = port;
    return s;
}

// Both flags default to true (the defaults test checks this), so every link here is given this
// configuration before connecting. Without it the sharing types would take the path that the
// specifier-type test shows failing with aErrConfiguration.
aNexusConfig unshared() {
    aNexusConfig c;
    c.enabled = false;
    c.fallback = false;
    return c;
}

// Zero-initialises the whole record before setting the addressing fields, so value, length and any
// other field start at zero for each case.
uei record(uint8_t module, uint8_t command, uint8_t option, uint8_t index, int type) {
    uei r{};
    r.module = module;
    r.command = command;
    r.option = option;
    r.index = index;
    r.type = type;
    return r;
}

// Each test gets a fresh listening peer and a link already pointed at it, but not yet connected;
// tests call connect() themselves so they can check behaviour before the link exists.
class LinkOverTcp : public ::testing::Test {
  protected:
    void SetUp() override {
        // A port of 0 would mean the peer's listener failed to open, and every later step would
        // then test nothing.
        ASSERT_NE(0, peer.port());
        ASSERT_EQ(aErrNone, link.setLinkSpecifier(tcpSpec(peer.port())));
        ASSERT_EQ(aErrNone, link.setConfig(unshared()));
    }
    // The link's connect is called before the peer accepts; the pending TCP connection waits in
    // the listener's backlog, so the order does not deadlock.
    void connect() {
        ASSERT_EQ(aErrNone, link.connect());
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(link.isConnected());
    }
    // Uses EXPECT rather than ASSERT so a missing packet is reported while the test goes on; the
    // returned Packet is then empty and the following comparisons fail with their own messages.
    Packet expectPacket() {
        Packet p;
        EXPECT_TRUE(peer.read(&p)) << "the link sent nothing";
        return p;
    }

    // Declared before the link so that it is built first and its port exists when SetUp runs.
    TcpPeer peer;
    Link link{"test link"};
};

// Checks a link that has never been given a specifier: getLinkSpecifier reports aErrNotFound and
// connect reports aErrConfiguration, and no link id is held, which shows as
// kLinkStatusPacketError.
TEST(LinkConfig, DefaultsAndPlainAccessors) {
    Link link("a name");
    EXPECT_STREQ("a name", link.getName());
    aNexusConfig c;
    EXPECT_EQ(aErrParam, link.getConfig(nullptr));
    ASSERT_EQ(aErrNone, link.getConfig(&c));
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.fallback);
    EXPECT_TRUE(c.localOnly);
    EXPECT_EQ(0, c.port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), c.networkInterface);
    linkSpec s;
    EXPECT_EQ(aErrNotFound, link.getLinkSpecifier(&s));
    EXPECT_EQ(aErrConfiguration, link.connect()) << "no specifier stored";
    EXPECT_EQ(kLinkStatusPacketError, link.getStatus());
    EXPECT_FALSE(link.isConnected());

    // A 3000-character name is cut to Link::kMaxNameLength characters rather than refused.
    std::string longName(3000, 'n');
    Link named(longName.c_str());
    EXPECT_EQ(Link::kMaxNameLength, std::strlen(named.getName()));
    // A null name is stored as the empty string.
    Link unnamed(nullptr);
    EXPECT_STREQ("", unnamed.getName());
}

// The specifier's port is never dialled, because every call here must fail or succeed on the local
// state alone.
TEST(LinkConfig, EveryOperationNeedsAConnection) {
    Link link(tcpSpec(9), "unconnected");
    uint8_t address = 77;
    EXPECT_EQ(aErrNotReady, link.getModuleAddress(&address));
    // The out value is cleared to 0 even when the call fails, so the 77 written beforehand must
    // not survive.
    EXPECT_EQ(0, address);
    uei r = record(2, cmdSYSTEM, 0x41, 0x20, ueiVoid);
    EXPECT_EQ(aErrConnection, link.sendUEI(r));
    EXPECT_EQ(aErrConnection, link.sendUEI(r, 1));
    EXPECT_EQ(aErrConnection, link.receiveUEI(2, 3, 1, 0, &r));
    EXPECT_EQ(aErrConnection, link.dropMatchingUEIPackets(2, 3, 1, 0));
    uint8_t data[28] = {};
    EXPECT_EQ(aErrConnection, link.sendPacket(2, 73, 1, data));
    uint8_t length = 0;
    EXPECT_EQ(aErrConnection, link.receivePacket(2, data, &length, data));
    // Disconnect and reset succeed without a connection, so cleanup code can call them
    // unconditionally.
    EXPECT_EQ(aErrNone, link.disconnect());
    EXPECT_EQ(aErrNone, link.reset());
}

// Types 4-7 need sharing enabled, 8 and above are no link type. None of them leaves a link
// behind. (Shared links, which start a server, are tested inside a private network namespace.)
TEST_F(LinkOverTcp, SpecifierTypesThatMakeNoLink) {
    struct Case {
        uint32_t type;
        bool enabled;
        aErr expected;
    };
    // Each case replaces the specifier's type while keeping the loopback address and port. Types 4
    // to 7 with sharing off give aErrConfiguration, and type 8 gives aErrMode even with sharing
    // on, as do 0 and the all-ones value.
    const Case cases[] = {
        {ANEXUS, false, aErrConfiguration},
        {ANEXUS_USB, false, aErrConfiguration},
        {ANEXUS_TCPIP, false, aErrConfiguration},
        {ANEXUS_SERIAL, false, aErrConfiguration},
        {8, false, aErrMode},
        {0, false, aErrMode},
        {0xFFFFFFFF, false, aErrMode},
        {8, true, aErrMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " enabled " << c.enabled);
        linkSpec s = tcpSpec(peer.port());
        s.type = c.type;
        aNexusConfig config = unshared();
        config.enabled = c.enabled;
        ASSERT_EQ(aErrNone, link.setConfig(config));
        ASSERT_EQ(aErrNone, link.setLinkSpecifier(s));
        EXPECT_EQ(c.expected, link.connect());
        // kLinkStatusPacketError is the status these tests see whenever no link id is held, so it
        // proves that a failed connect released what it took.
        EXPECT_EQ(kLinkStatusPacketError, link.getStatus()) << "a link id is held";
        EXPECT_FALSE(link.isConnected());
    }
    // Waits 100 ms for an incoming connection on the listener; none may have arrived for any of
    // the cases.
    EXPECT_FALSE(peer.pending(100)) << "a connection was opened";
}

TEST_F(LinkOverTcp, ConnectTwiceThenAgainAfterDisconnect) {
    connect();
    EXPECT_EQ(kLinkStatusRunning, link.getStatus());
    // A second connect while connected fails with aErrConnection, and so does a discovery search,
    // without disturbing the running link.
    EXPECT_EQ(aErrConnection, link.connect());
    EXPECT_EQ(aErrConnection, link.discoverAndConnect(TCPIP, kSerial, 0))
        << "a search while connected";
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(aErrNone, link.disconnect());
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(kLinkStatusPacketError, link.getStatus());
    EXPECT_EQ(aErrNone, link.disconnect()) << "a second disconnect is harmless";
    // Reconnecting after a disconnect must work again, which shows that disconnect fully released
    // the link id.
    connect();
}

TEST_F(LinkOverTcp, ConfigurationAndSpecifierLockedWhileConnected) {
    connect();
    aNexusConfig c = unshared();
    c.port = 1234;
    // While connected, setConfig fails with aErrMode and setLinkSpecifier with aErrBusy; the
    // stored values must stay as they were, hence the checks that follow.
    EXPECT_EQ(aErrMode, link.setConfig(c));
    linkSpec other = tcpSpec(1);
    EXPECT_EQ(aErrBusy, link.setLinkSpecifier(other));
    linkSpec s;
    ASSERT_EQ(aErrNone, link.getLinkSpecifier(&s));
    EXPECT_EQ(peer.port(), s.ip_port);
    aNexusConfig now;
    ASSERT_EQ(aErrNone, link.getConfig(&now));
    EXPECT_EQ(0, now.port);

    // After disconnecting, the same two calls that were refused now succeed.
    ASSERT_EQ(aErrNone, link.disconnect());
    EXPECT_EQ(aErrNone, link.setConfig(c));
    EXPECT_EQ(aErrNone, link.setLinkSpecifier(other));
}

TEST_F(LinkOverTcp, RefusedConnectionLeavesNoLink) {
    uint16_t port = 0;
    {
        // The peer lives only inside this block; its destructor closes the listener, leaving a
        // port number that nothing listens on.
        TcpPeer gone;  // its port refuses connections once the listener is closed
        port = gone.port();
    }
    linkSpec s = tcpSpec(port);
    s.serial_num = kSerial + 1;
    ASSERT_EQ(aErrNone, link.setLinkSpecifier(s));
    // The refused TCP connect must come back as aErrConnection, with no link id left held.
    EXPECT_EQ(aErrConnection, link.connect());
    EXPECT_EQ(kLinkStatusPacketError, link.getStatus());
}

TEST_F(LinkOverTcp, UEIEncodingsOnTheWire) {
    connect();
    struct Case {
        int type;
        uint32_t value;
        bool subindex;
        Bytes wire;
    };
    // Each expected packet starts with the command byte 3. For void records the option byte is
    // 0x41 and there is no payload. For all others the option is 0x82, the index 0x20 follows,
    // then an optional subindex of 7 and the value in big-endian order, so 0x1234 goes out as
    // 0x12, 0x34.
    const Case cases[] = {
        {ueiVoid, 0, false, {3, 0x41, 0x20}},
        {ueiByte, 0xAB, false, {3, 0x82, 0x20, 0xAB}},
        {ueiShort, 0x1234, false, {3, 0x82, 0x20, 0x12, 0x34}},
        {ueiInt, 0xDEADBEEF, false, {3, 0x82, 0x20, 0xDE, 0xAD, 0xBE, 0xEF}},
        {ueiVoid, 0, true, {3, 0x82, 0x20, 7}},
        {ueiByte, 0xAB, true, {3, 0x82, 0x20, 7, 0xAB}},
        {ueiShort, 0x1234, true, {3, 0x82, 0x20, 7, 0x12, 0x34}},
        {ueiInt, 0xDEADBEEF, true, {3, 0x82, 0x20, 7, 0xDE, 0xAD, 0xBE, 0xEF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " subindex " << c.subindex);
        // The record's option is taken from the expected packet's second byte, so the record and
        // the expected wire image cannot disagree.
        uei r = record(4, cmdSYSTEM, c.wire[1], 0x20, c.type);
        if (c.type == ueiByte) r.value.byteVal = uint8_t(c.value);
        if (c.type == ueiShort) r.value.shortVal = uint16_t(c.value);
        if (c.type == ueiInt) r.value.intVal = c.value;
        // The two-argument sendUEI adds the subindex byte after the index; here it is always 7,
        // which shows up as the fourth wire byte.
        ASSERT_EQ(aErrNone, c.subindex ? link.sendUEI(r, 7) : link.sendUEI(r));
        Packet p = expectPacket();
        EXPECT_EQ(4, p.address);
        EXPECT_EQ(c.wire, p.data);
    }

    // Type code 3 and a subindexed byte string are refused with aErrParam. Module addresses 5 and
    // 0 are refused with aErrPacket, in both the plain and the subindexed form.
    uei bad = record(4, cmdSYSTEM, 0x41, 0x20, 3);
    EXPECT_EQ(aErrParam, link.sendUEI(bad)) << "type code 3 is not used";
    bad.type = ueiBytes;
    EXPECT_EQ(aErrParam, link.sendUEI(bad, 1)) << "a byte string has no subindex form";
    uei odd = record(5, cmdSYSTEM, 0x41, 0x20, ueiVoid);
    EXPECT_EQ(aErrPacket, link.sendUEI(odd));
    odd.module = 0;
    EXPECT_EQ(aErrPacket, link.sendUEI(odd, 1));
    // None of the four refused calls may have put anything on the wire.
    EXPECT_TRUE(peer.silentFor(100));
}

TEST_F(LinkOverTcp, ByteStringsGoOutInChunks) {
    connect();
    uint8_t bytes[25];
    for (uint8_t i = 0; i < sizeof bytes; ++i) bytes[i] = uint8_t(0x30 + i);
    // The option 0x80 | 32 is 0xA0, which is the second byte of both chunk packets below.
    uei r = record(6, cmdSYSTEM, 0x80 | 32, 0x20, ueiBytes);
    r.value.bytes = bytes;
    r.length = sizeof bytes;
    ASSERT_EQ(aErrNone, link.sendUEI(r));
    Packet first = expectPacket(), second = expectPacket();
    // 25 bytes split as 24 and 1. The first packet carries the 3 header bytes, 24 data bytes and a
    // trailing 0x80, 28 bytes in all. The second carries the header, the last data byte 0x30 + 24
    // and a trailing 0x01.
    ASSERT_EQ(28u, first.data.size());
    EXPECT_EQ(Bytes({3, 0xA0, 0x20}), Bytes(first.data.begin(), first.data.begin() + 3));
    EXPECT_EQ(Bytes(bytes, bytes + 24), Bytes(first.data.begin() + 3, first.data.end() - 1));
    EXPECT_EQ(0x80, first.data.back());
    EXPECT_EQ(Bytes({3, 0xA0, 0x20, 0x30 + 24, 0x01}), second.data);
    EXPECT_TRUE(peer.silentFor(100)) << "more than two packets";

    // An empty string still produces one packet: the header followed by a single 0x00 byte.
    r.length = 0;
    r.value.bytes = nullptr;
    ASSERT_EQ(aErrNone, link.sendUEI(r));
    EXPECT_EQ(Bytes({3, 0xA0, 0x20, 0x00}), expectPacket().data);
}

// Five packets are queued by the peer. Only the fifth matches module 6, option 9 and index 0 with
// enough bytes, and receiveUEI must take it while leaving the other four queued.
TEST_F(LinkOverTcp, ReceiveUEIMatchesOnTheRecordAndLeavesOthersQueued) {
    connect();
    // Wrong module, wrong option byte (a set reply), wrong index, too short: none matches.
    peer.send(8, {3, 9, 0, 0, 0, 0, 1});
    peer.send(6, {3, 0xC9, 0, 0, 0, 0, 2});
    peer.send(6, {3, 9, 1, 0, 0, 0, 3});
    peer.send(6, {3, 9});
    // The index byte 0x20 has only bit 5 set; masking to bits 0-4 gives 0, so it matches index 0
    // and the record's index comes back as 0.
    peer.send(6, {3, 9, 0x20, 0x12, 0x34, 0x56, 0x78});  // index flags beyond bits 0-4 ignored
    uei r = record(6, cmdSYSTEM, 9, 0, ueiVoid);
    // The call is given 0 for command, option and index, yet it matches on the record's own
    // fields, so those arguments have no effect here.
    ASSERT_EQ(aErrNone, link.receiveUEI(6, 0, 0, 0, &r)) << "arguments other than module unused";
    EXPECT_EQ(ueiInt, r.type);
    EXPECT_EQ(0x12345678u, r.value.intVal);
    EXPECT_EQ(0, r.index);

    // Value decoding by length; 6 leaves the record's value and type as they were.
    struct Case {
        Bytes data;
        int type;
        uint32_t value;
    };
    // Decoding goes by packet length: 3 bytes give void, 4 a byte, 5 a short and 7 an int. With 6
    // bytes the type stays at the 99 set beforehand and intVal stays 0x55, showing the record was
    // not touched.
    const Case cases[] = {
        {{3, 1, 0}, ueiVoid, 0x55},
        {{3, 1, 0, 0xAB}, ueiByte, 0xAB},
        {{3, 1, 0, 0x12, 0x34}, ueiShort, 0x1234},
        {{3, 1, 0, 1, 2, 3}, 99, 0x55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.data.size());
        peer.send(6, c.data);
        uei v = record(6, cmdSYSTEM, 1, 0, 99);
        v.value.intVal = 0x55;
        ASSERT_EQ(aErrNone, link.receiveUEI(6, 3, 1, 0, &v));
        EXPECT_EQ(c.type, v.type);
        // Reads the union through the member matching the type that came back, so a wrong type
        // would also show up as a wrong value.
        uint32_t got = v.type == ueiByte    ? v.value.byteVal
                       : v.type == ueiShort ? v.value.shortVal
                                            : v.value.intVal;
        EXPECT_EQ(c.value, got);
    }

    // An error reply: success of the wait, the flag and the module's code in the record.
    peer.send(6, {3, 0xC4, 0x80, aErrInvalidOption});
    uei e = record(6, cmdSYSTEM, 0xC4, 0, ueiVoid);
    ASSERT_EQ(aErrNone, link.receiveUEI(6, 3, 0xC4, 0, &e));
    EXPECT_EQ(0x80, e.index);
    EXPECT_EQ(aErrInvalidOption, e.value.byteVal);

    // The four that did not match are still queued, in order.
    const Bytes leftovers[] = {
        {3, 9, 0, 0, 0, 0, 1}, {3, 0xC9, 0, 0, 0, 0, 2}, {3, 9, 1, 0, 0, 0, 3}, {3, 9}};
    // receivePacket with a match length of 0 takes the next queued packet. The four leftovers must
    // come out in the order the peer sent them.
    for (const Bytes& want : leftovers) {
        uint8_t data[28];
        uint8_t length = 0;
        ASSERT_EQ(aErrNone, link.receivePacket(2, nullptr, &length, data));
        EXPECT_EQ(want, Bytes(data, data + length));
    }
    // Module addresses 0 and 7 are refused before any wait, with aErrPacket.
    EXPECT_EQ(aErrPacket, link.receiveUEI(0, 3, 9, 0, &r));
    EXPECT_EQ(aErrPacket, link.receiveUEI(7, 3, 9, 0, &r));
}

// A byte-string set above 1000 bytes gets 4000 ms for its acknowledgement, others 1000 ms.
TEST_F(LinkOverTcp, ReceiveUEIWaitsLongerForLargeStrings) {
    connect();
    // A length of exactly 1000 still gets the short limit, so the timeout must land between 950
    // and 2000 ms.
    uei normal = record(6, cmdSYSTEM, 0xE0, 0, ueiBytes);
    normal.length = 1000;
    uint64_t t0 = nowMs();
    EXPECT_EQ(aErrTimeout, link.receiveUEI(6, 3, 0xE0, 0, &normal));
    uint64_t spent = nowMs() - t0;
    EXPECT_GE(spent, 950u);
    EXPECT_LT(spent, 2000u);

    // Acknowledged after 2.5 s: in time for a 1001-byte string.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        peer.send(6, {3, 0xE0, 0});
    });
    uei large = record(6, cmdSYSTEM, 0xE0, 0, ueiBytes);
    large.length = 1001;
    t0 = nowMs();
    EXPECT_EQ(aErrNone, link.receiveUEI(6, 3, 0xE0, 0, &large));
    spent = nowMs() - t0;
    late.join();
    EXPECT_GE(spent, 2400u);

    // Length and type are set again because the successful receive above rewrote the record from
    // the reply.
    large.length = 1001;
    large.type = ueiBytes;
    t0 = nowMs();
    // With no reply at all, the wait must end near 4000 ms, between 3950 and 5500 ms.
    EXPECT_EQ(aErrTimeout, link.receiveUEI(6, 3, 0xE0, 0, &large));
    spent = nowMs() - t0;
    EXPECT_GE(spent, 3950u);
    EXPECT_LT(spent, 5500u);
}

TEST_F(LinkOverTcp, RawPacketsAndTheirMatching) {
    connect();
    uint8_t payload[28];
    for (uint8_t i = 0; i < sizeof payload; ++i) payload[i] = i;
    // 28 payload bytes plus the command byte exceed the limit, so aErrParam is returned. With
    // address 3 the error is still aErrParam, which shows length is checked before address.
    EXPECT_EQ(aErrParam, link.sendPacket(2, 95, 28, payload));
    EXPECT_EQ(aErrParam, link.sendPacket(3, 95, 28, payload)) << "length is checked first";
    EXPECT_EQ(aErrPacket, link.sendPacket(3, 95, 2, payload));
    EXPECT_EQ(aErrPacket, link.sendPacket(0, 95, 2, payload));
    EXPECT_TRUE(peer.silentFor(100)) << "a refused packet went out";
    // 27 payload bytes is the largest accepted; the wire packet is the command byte followed by
    // the payload, 28 bytes in all.
    ASSERT_EQ(aErrNone, link.sendPacket(2, 95, 27, payload));
    Packet p = expectPacket();
    EXPECT_EQ(2, p.address);
    ASSERT_EQ(28u, p.data.size());
    EXPECT_EQ(95, p.data[0]);
    EXPECT_EQ(Bytes(payload, payload + 27), Bytes(p.data.begin() + 1, p.data.end()));
    // A zero length with a null pointer sends the command byte alone.
    ASSERT_EQ(aErrNone, link.sendPacket(2, 73, 0, nullptr));
    EXPECT_EQ(Bytes({73}), expectPacket().data);

    // The first packet that starts with 95, 7, whatever its address.
    peer.send(4, {95, 6, 1});
    peer.send(10, {95, 7, 1, 2});
    const uint8_t match[] = {95, 7};
    uint8_t data[28];
    // length is both input and output: on entry it is the count of match bytes to compare, on
    // return the received packet's length.
    uint8_t length = 2;
    ASSERT_EQ(aErrNone, link.receivePacket(2, match, &length, data));
    EXPECT_EQ(4, length);
    EXPECT_EQ(Bytes({95, 7, 1, 2}), Bytes(data, data + length));
    length = 0;
    ASSERT_EQ(aErrNone, link.receivePacket(2, match, &length, data)) << "0 matches any";
    EXPECT_EQ(Bytes({95, 6, 1}), Bytes(data, data + length));
    length = 2;
    // With the queue empty the call waits out its limit and returns aErrTimeout. The next two
    // calls show that address 9 is refused with aErrPacket and a null length pointer with
    // aErrParam.
    EXPECT_EQ(aErrTimeout, link.receivePacket(2, match, &length, data));
    EXPECT_EQ(aErrPacket, link.receivePacket(9, match, &length, data));
    EXPECT_EQ(aErrParam, link.receivePacket(2, match, nullptr, data));
}

TEST_F(LinkOverTcp, ModuleAddressQuery) {
    connect();
    // The peer answers only an empty cmdMAGIC packet, replying with an empty packet from address
    // 6; the reported address is that sender's address.
    std::thread answer([this] {
        Packet p;
        if (peer.read(&p) && p.address == cmdMAGIC && p.data.empty()) peer.send(6, {});
    });
    // Sent before the query and carrying data, so it must be skipped rather than taken as the
    // answer.
    peer.send(6, {3, 1, 0, 6});  // a packet with data is no answer
    uint8_t address = 0;
    EXPECT_EQ(aErrNone, link.getModuleAddress(&address));
    answer.join();
    EXPECT_EQ(6, address);
    EXPECT_EQ(aErrParam, link.getModuleAddress(nullptr));

    // With nobody answering, the query waits about a second, returns aErrNotReady and clears the
    // out value to 0.
    uint64_t t0 = nowMs();
    EXPECT_EQ(aErrNotReady, link.getModuleAddress(&address));
    EXPECT_GE(nowMs() - t0, 950u);
    EXPECT_EQ(0, address);
}

// Three of the five packets match module 6, option 5 and index 0, and must be dropped. The
// option-6 packet survives, while the option-7 packet is consumed by receiveUEI first.
TEST_F(LinkOverTcp, DropMatchingUEIPackets) {
    connect();
    peer.send(6, {3, 5, 0, 1});
    // The index 0x40 masked to bits 0-4 is 0, so this packet also matches index 0 and is dropped.
    peer.send(6, {3, 5, 0x40, 2});  // index bits 0-4 match
    peer.send(6, {3, 6, 0, 3});
    peer.send(6, {3, 5, 0, 4});
    peer.send(6, {3, 7, 0, 5});
    // Once option 7 has been taken, everything before it has been queued.
    uei r = record(6, cmdSYSTEM, 7, 0, ueiVoid);
    ASSERT_EQ(aErrNone, link.receiveUEI(6, 3, 7, 0, &r));
    // Module address 5 is refused with aErrPacket before anything is dropped.
    EXPECT_EQ(aErrPacket, link.dropMatchingUEIPackets(5, 3, 5, 0));
    EXPECT_EQ(aErrNone, link.dropMatchingUEIPackets(6, 3, 5, 0));
    uint8_t data[28];
    uint8_t length = 0;
    ASSERT_EQ(aErrNone, link.receivePacket(2, nullptr, &length, data));
    EXPECT_EQ(Bytes({3, 6, 0, 3}), Bytes(data, data + length));
    length = 0;
    // After the single survivor is read, nothing else remains, so the next read times out.
    EXPECT_EQ(aErrTimeout, link.receivePacket(2, nullptr, &length, data));
}

// Two facades with the same specifier share one engine link; either may go first.
TEST_F(LinkOverTcp, SharedThroughAnotherLink) {
    // Before the first link connects there is nothing to share, and the call fails with
    // aErrInitialization.
    Link other("second");
    EXPECT_EQ(aErrInitialization, other.connectThroughLinkModule(link));
    connect();
    ASSERT_EQ(aErrNone, other.setConfig(unshared()));
    ASSERT_EQ(aErrNone, other.setLinkSpecifier(tcpSpec(peer.port())));
    // Given the same specifier, the second facade joins the connected link without opening a new
    // TCP connection, as the pending check confirms.
    ASSERT_EQ(aErrNone, other.connectThroughLinkModule(link));
    EXPECT_TRUE(other.isConnected());
    EXPECT_EQ(aErrConnection, other.connectThroughLinkModule(link));
    EXPECT_FALSE(peer.pending(100)) << "a second connection was opened";
    // After the first facade disconnects, the second must still be connected and still send over
    // the original accepted socket.
    ASSERT_EQ(aErrNone, link.disconnect());
    EXPECT_TRUE(other.isConnected()) << "the shared link went with the first holder";
    ASSERT_EQ(aErrNone, other.sendPacket(2, 23, 1, reinterpret_cast<const uint8_t*>("x")));
    EXPECT_EQ(Bytes({23, 'x'}), expectPacket().data);
}

// Enabling pooling needs a link, so it fails before connect. Afterwards a send must still reach
// the peer unchanged.
TEST_F(LinkOverTcp, PooledPacketsSwitch) {
    EXPECT_NE(aErrNone, link.enablePooledPackets(true)) << "no link yet";
    connect();
    EXPECT_EQ(aErrNone, link.enablePooledPackets(true));
    ASSERT_EQ(aErrNone, link.sendPacket(2, 23, 0, nullptr));
    EXPECT_EQ(Bytes({23}), expectPacket().data);
    EXPECT_EQ(aErrNone, link.enablePooledPackets(false));
}

TEST_F(LinkOverTcp, DroppedConnectionReportsNotConnected) {
    connect();
    // Closing the listener first stops any reconnect from succeeding, so the link has to notice
    // the loss and stay down.
    peer.closeListener();  // no way back in: the module is gone
    peer.drop();
    const uint64_t t0 = nowMs();
    // Polls every 10 ms for up to 3000 ms until the link reports the loss.
    while (link.isConnected() && nowMs() - t0 < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(link.isConnected());
    EXPECT_NE(kLinkStatusRunning, link.getStatus());
    // The dead link keeps its id, so connect is refused and sendUEI fails until disconnect
    // releases it and the status returns to kLinkStatusPacketError.
    EXPECT_EQ(aErrConnection, link.connect()) << "the id is held until disconnect";
    uei r = record(2, cmdSYSTEM, 1, 0, ueiVoid);
    EXPECT_EQ(aErrConnection, link.sendUEI(r));
    EXPECT_EQ(aErrNone, link.disconnect());
    EXPECT_EQ(kLinkStatusPacketError, link.getStatus());
}

// What Module and the entities put on the wire, with the scripted module answering.
class ModuleOverTcp : public ::testing::Test {
  protected:
    void connect(bool networking) {
        // Each call builds a new module at address 6, replacing any earlier one.
        module.reset(new Module(6, networking, 0));
        aNexusConfig c = unshared();
        ASSERT_EQ(aErrNone, module->setConfig(c));
        // Accepting and answering run on a second thread because connectFromSpec blocks until the
        // address query is answered or given up. If no cmdMAGIC packet arrives within 1000 ms,
        // nothing is sent.
        std::thread answer([this] {
            ASSERT_TRUE(peer.accept());
            Packet p;
            // In networking mode the module's address is asked first.
            if (peer.read(&p, 1000) && p.address == cmdMAGIC) peer.send(6, {});
        });
        ASSERT_EQ(aErrNone, module->connectFromSpec(tcpSpec(peer.port())));
        answer.join();
    }
    // Runs `call` while the peer takes one request and answers it with `reply` (none if empty).
    template <typename Call>
    aErr exchange(Call call, Bytes* request, const Bytes& reply) {
        // The lambda captures request and reply by reference; both stay valid because join runs
        // before exchange returns, and request is only read after that join.
        std::thread answer([&] {
            Packet p;
            if (!peer.read(&p)) return;
            *request = p.data;
            if (!reply.empty()) peer.send(6, reply);
        });
        // The call runs on this thread while the peer thread waits for its request, so the reply
        // can only be sent after the request has arrived.
        aErr err = call();
        answer.join();
        return err;
    }

    TcpPeer peer;
    std::unique_ptr<Module> module;
};

TEST_F(ModuleOverTcp, RequestsOnTheWire) {
    connect(true);
    SystemClass sys;
    sys.init(module.get(), 0);
    I2CClass bus;
    bus.init(module.get(), 1);
    ASSERT_EQ(aErrNone, bus.setSpeed(2));
    uint8_t data[23];
    for (uint8_t i = 0; i < sizeof data; ++i) data[i] = uint8_t(0xA0 + i);
    uint8_t in[23] = {};
    uint32_t u32 = 0;
    Bytes request;

    // Each exchange checks both the result and the exact request bytes. A request built from the
    // wrong entity index or option shows up as a byte mismatch even when the result is aErrNone.
    EXPECT_EQ(aErrNone, exchange([&] { return sys.saveEntityToStore(); }, &request, {92, 0xC0, 0}));
    EXPECT_EQ(Bytes({92, 0x80, 0x20, 0, 0, 3, 0}), request);
    EXPECT_EQ(aErrNone,
              exchange([&] { return bus.loadEntityFromStore(); }, &request, {92, 0xC2, 0}));
    EXPECT_EQ(Bytes({92, 0x82, 0x20, 0, 0, 8, 1}), request);
    EXPECT_EQ(aErrNone, exchange([&] { return module->hasUEI(95, 10, 0, 0x80); }, &request,
                                 {73, 1, 95, 10, 0, 0}));
    EXPECT_EQ(Bytes({73, 1, 95, 10, 0, 0x80}), request);
    // The reply names UEI 11 where 10 was asked, and the result is aErrUnknown rather than
    // success.
    EXPECT_EQ(aErrUnknown, exchange([&] { return module->hasUEI(95, 10, 0, 0x80); }, &request,
                                    {73, 1, 95, 11, 0, 0}))
        << "another UEI's answer";
    // The reply's four value bytes 1, 2, 3, 4 are read big-endian into 0x01020304. The request
    // carries the option 0x40 | 39, the index 0x20 and the subindex 2.
    EXPECT_EQ(aErrNone, exchange([&] { return sys.getUEI32(systemUniqueIdentifier, 2, &u32); },
                                 &request, {3, 39, 0, 1, 2, 3, 4}));
    EXPECT_EQ(Bytes({3, 0x40 | 39, 0x20, 2}), request);
    EXPECT_EQ(0x01020304u, u32);
    EXPECT_EQ(aErrNone, exchange([&] { return sys.reset(); }, &request, {3, 0xC0 | 11, 0}));
    EXPECT_EQ(Bytes({3, 0x80 | 11, 0x20}), request);
    EXPECT_EQ(aErrNone,
              exchange([&] { return sys.setUEI16(50, 3, 0xBEEF); }, &request, {3, 0xC0 | 50, 0}));
    EXPECT_EQ(Bytes({3, 0x80 | 50, 0x20, 3, 0xBE, 0xEF}), request);

    EXPECT_EQ(aErrNone,
              exchange([&] { return bus.write(0x40, 23, data); }, &request, {8, 1, 0x40, 0, 0}));
    Bytes write{8, 1, 0x40, 23, 2};
    write.insert(write.end(), data, data + 23);
    EXPECT_EQ(write, request);
    // Three bytes are asked for while the reply carries five. Only 7, 8 and 9 land in the buffer,
    // and in[3] keeps its 0.
    EXPECT_EQ(aErrNone, exchange([&] { return bus.read(0x40, 3, in); }, &request,
                                 {8, 1, 0x41, 5, 0, 7, 8, 9, 10, 11}));
    EXPECT_EQ(Bytes({8, 1, 0x41, 3, 2}), request);
    EXPECT_EQ(Bytes({7, 8, 9, 0}), Bytes(in, in + 4)) << "more copied than asked for";
    // Six bytes are asked for but the reply carries only 1 and 2. in[2] keeps the 9 left there by
    // the previous read.
    EXPECT_EQ(aErrNone,
              exchange([&] { return bus.read(0x40, 6, in); }, &request, {8, 1, 0x41, 9, 0, 1, 2}));
    EXPECT_EQ(Bytes({1, 2, 9}), Bytes(in, in + 3)) << "more copied than the reply carried";
    EXPECT_EQ(aErrNone, exchange([&] { return bus.setPullup(true); }, &request, {8, 1, 1, 0, 0}));
    EXPECT_EQ(Bytes({8, 1, 1, 1}), request);
    // A status byte with bit 7 set gives the module's code, here aErrIO. A reply one byte too
    // short to hold a status gives aErrPacket.
    EXPECT_EQ(aErrIO, exchange([&] { return bus.write(0x40, 1, data); }, &request,
                               {8, 1, 0x40, 0, 0x80 | aErrIO}));
    EXPECT_EQ(aErrPacket,
              exchange([&] { return bus.write(0x40, 1, data); }, &request, {8, 1, 0x40, 0}))
        << "a reply without a status byte";

    // The echoed bytes differ in the last place (4 for 3), and the call returns aErrIO.
    const uint8_t echo[] = {1, 2, 3};
    EXPECT_EQ(aErrIO, exchange([&] { return module->debug(echo, 3); }, &request, {23, 1, 2, 4}));
    EXPECT_EQ(Bytes({23, 1, 2, 3}), request);
    // The reply's payload length differs from what a build number needs, and the call returns
    // aErrSize.
    EXPECT_EQ(aErrSize,
              exchange([&] { return module->getBuild(&u32); }, &request, {73, 255, 0, 0, 1}));
    EXPECT_EQ(Bytes({73, 255}), request);
    // An error reply that claims success still is a failure.
    uint8_t u8 = 0;
    // The index byte 0x80 marks an error while the code byte is 0, and the result is aErrUnknown
    // rather than aErrNone.
    EXPECT_EQ(aErrUnknown, exchange([&] { return sys.getModel(&u8); }, &request, {3, 8, 0x80, 0}));
}

// Bit 7 of an I2C reply's status byte marks a failure and the low bits give its code; a failure
// that carries code 0 is still a failure, never a success.
TEST_F(ModuleOverTcp, I2CStatusByteDecidesTheResult) {
    connect(true);
    I2CClass bus;
    bus.init(module.get(), 1);
    struct Case {
        uint8_t status;
        aErr expected;
    };
    // The expected result is the status byte's low seven bits when bit 7 is set: 0xFF gives 0x7F,
    // and 0x80 alone gives aErrUnknown. Each case is tried on write, read and setPullup.
    const Case cases[] = {
        {0x00, aErrNone},
        {0x80, aErrUnknown},
        {0x80 | aErrIO, aErrIO},
        {0x80 | aErrTimeout, aErrTimeout},
        {0xFF, 0x7F},
    };
    const uint8_t data[1] = {0x5A};
    uint8_t in[1] = {};
    Bytes request;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << int(c.status));
        EXPECT_EQ(c.expected, exchange([&] { return bus.write(0x40, 1, data); }, &request,
                                       {8, 1, 0x40, 0, c.status}));
        EXPECT_EQ(c.expected, exchange([&] { return bus.read(0x40, 1, in); }, &request,
                                       {8, 1, 0x41, 1, c.status, 0x33}));
        EXPECT_EQ(c.expected,
                  exchange([&] { return bus.setPullup(false); }, &request, {8, 1, 1, 0, c.status}));
    }
}

// In networking mode a module that never answers the address query makes the connect fail with
// aErrNotReady after four tries, and the link stays up.
TEST_F(ModuleOverTcp, SilentModuleInNetworkingMode) {
    // Nothing answers the queries here, since no thread accepts or replies during the connect.
    Module m(2, uint8_t(0));
    ASSERT_EQ(aErrNone, m.setConfig(unshared()));
    const uint64_t t0 = nowMs();
    // Four unanswered queries of about a second each put the total between 3900 and 6000 ms. Even
    // so, the link stays up and the module keeps address 2.
    EXPECT_EQ(aErrNotReady, m.connectFromSpec(tcpSpec(peer.port())));
    const uint64_t spent = nowMs() - t0;
    EXPECT_GE(spent, 3900u);
    EXPECT_LT(spent, 6000u);
    EXPECT_TRUE(m.isConnected());
    EXPECT_EQ(2, m.getModuleAddress());
    // The connection is accepted only now; the queries already sent wait in the socket, and
    // reading until a 100 ms silence counts them.
    ASSERT_TRUE(peer.accept(100));
    int asked = 0;
    Packet p;
    while (peer.read(&p, 100))
        if (p.address == cmdMAGIC) ++asked;
    EXPECT_EQ(4, asked);

    // The same silent peer lets this module connect with aErrNone, because with networking off no
    // address query is sent.
    Module off(2, false, 0);
    ASSERT_EQ(aErrNone, off.setConfig(unshared()));
    EXPECT_EQ(aErrNone, off.connectFromSpec(tcpSpec(peer.port()))) << "no query outside it";
}

// A module that never connected still answers its local accessors. Calls that need the module fail
// with aErrConnection, and its link exists under the name "Link".
TEST(ModuleWithoutLink, ConfigurationNeedsNoConnection) {
    Module m(2, uint8_t(0));
    // connect(USB, 0) is refused with aErrParam, and no link id is held afterwards.
    EXPECT_EQ(aErrParam, m.connect(USB, 0));
    EXPECT_EQ(kLinkStatusPacketError, m.getStatus());
    linkSpec s;
    EXPECT_EQ(aErrNotFound, m.getLinkSpecifier(&s));
    EXPECT_EQ(aErrConfiguration, m.reconnect()) << "no specifier stored";
    EXPECT_EQ(aErrNone, m.disconnect());
    uint8_t count = 0;
    EXPECT_EQ(aErrConnection, m.classQuantity(3, &count));
    uint32_t build = 0;
    EXPECT_EQ(aErrConnection, m.getBuild(&build));
    m.setModuleAddress(10);
    EXPECT_EQ(10, m.getModuleAddress());
    ASSERT_NE(nullptr, m.getLink());
    EXPECT_STREQ("Link", m.getLink()->getName());
}

}  // namespace
