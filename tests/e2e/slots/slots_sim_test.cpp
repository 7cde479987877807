// Store slots and factory data of the Link facade against the module simulator, reached over TCP
// on loopback by address: contents written and read back byte for byte, the simulator's own
// refusals, each injected fault giving its error with no slot left open (the simulator's state
// file lists open handles), and contents kept across a restart of the simulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "SimProcess.h"
#include "api/Link.h"
#include "protocol/aProtocol.h"

using namespace Kestrova::Halvorine;
using modsimtest::Bytes;
using modsimtest::SimProcess;

namespace {

// Must equal the simulator's address=4 key in start, since every call addresses the module by it.
constexpr uint8_t kAddress = 4;
// The same serial appears as 0x5107AB01 in connect; the two must stay in step with each other and
// with the simulator's serial key.
const std::string kSerial = "5107AB01";

// Deterministic bytes: the same n and seed always give the same contents, so a test can rebuild
// what it wrote and compare. Each byte is bits 16 to 23 of a 32-bit linear congruential state; the
// uint8_t seed is promoted and multiplied in unsigned arithmetic, which wraps.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = uint8_t(x >> 16);
    }
    return b;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The "open" lines of a state file: the handles the simulator holds open.
std::vector<std::string> openHandles(const std::string& path) {
    std::vector<std::string> out;
    // The whole state file is read at once, then scanned line by line.
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("open ", 0) == 0) out.push_back(line);
    return out;
}

// start must run before any test uses link; a test may call start again after stopping the
// simulator, and it reuses the same directory and state path.
class SlotsOnSim : public ::testing::Test {
  protected:
    // Starts the simulator with one module whose further keys are `keys`, keeping its state in
    // the test's directory, and connects to it.
    void start(const std::string& keys) {
        // Kept in the fixture's directory, so the slot contents survive a stop and restart of the
        // simulator within one test.
        statePath = dir.path() + "/slots.state";
        // Extra keys are appended after a comma only when there are any, so an empty keys string
        // adds no empty key.
        ASSERT_TRUE(sim.start({"--module", "serial=" + kSerial + ",address=4,slot_state=" +
                                               statePath + (keys.empty() ? "" : "," + keys)}))
            << sim.errors();
        connect();
    }
    // Sharing is switched off before connect, so the Link speaks to the simulator over TCP itself
    // rather than through a link sharing server.
    void connect() {
        linkSpec s{};
        s.type = TCPIP;
        s.serial_num = 0x5107AB01;
        s.ip_address = htonl(INADDR_LOOPBACK);
        s.ip_port = sim.tcpPort(kSerial);
        // Replaces any earlier Link; on a second start the old one has already been reset.
        link = std::make_unique<Link>(s, "slots e2e");
        aNexusConfig c;
        c.enabled = false;
        c.fallback = false;
        ASSERT_EQ(aErrNone, link->setConfig(c));
        ASSERT_EQ(aErrNone, link->connect());
    }
    // The buffer gets one spare byte, but only capacity is passed; the result is cut to count, so
    // it holds exactly the bytes reported read, which may be none on failure.
    Bytes unload(uint8_t store, uint8_t slot, size_t capacity, aErr expected = aErrNone) {
        Bytes buffer(capacity + 1);
        size_t count = 0;
        EXPECT_EQ(expected,
                  link->unloadStoreSlot(kAddress, store, slot, buffer.data(), capacity, &count));
        buffer.resize(count);
        return buffer;
    }

    TempDirectory dir{"hv_slots"};
    std::string statePath;
    SimProcess sim;
    std::unique_ptr<Link> link;
};

TEST_F(SlotsOnSim, SlotsWrittenAndReadBackByteForByte) {
    // Keys read store:slot:capacity, and slot_chunk=25 sets the chunk size. The cases cover an
    // empty write, one byte, 26 bytes (one past a chunk), and writes filling slot 0:1 and slot 3:3
    // exactly.
    start("slot=0:0:4096,slot=0:1:100,slot=2:7:65535,slot=3:3:40,slot_chunk=25");
    struct Case {
        uint8_t store, slot;
        size_t length;
    };
    const Case cases[] = {{0, 0, 4096}, {0, 1, 0},    {0, 1, 1}, {0, 1, 26},
                          {0, 1, 100},  {2, 7, 4000}, {3, 3, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.store) + ":" + std::to_string(c.slot) + " " +
                     std::to_string(c.length));
        // The seed is truncated to a byte: for the case 0:0 with 4096 bytes, uint8_t(4096 + 0) is
        // 0.
        const Bytes data = pattern(c.length, uint8_t(c.length + c.slot));
        ASSERT_EQ(aErrNone,
                  link->loadStoreSlot(kAddress, c.store, c.slot, data.data(), data.size()));
        size_t size = 0, capacity = 0;
        ASSERT_EQ(aErrNone, link->storeSlotSize(kAddress, c.store, c.slot, &size));
        EXPECT_EQ(c.length, size);
        ASSERT_EQ(aErrNone, link->storeSlotCapacity(kAddress, c.store, c.slot, &capacity));
        EXPECT_GE(capacity, c.length);
        EXPECT_EQ(data, unload(c.store, c.slot, c.length));
    }
    // A buffer smaller than the slot gets the slot's first bytes.
    const Bytes big = pattern(4096, 0);
    // pattern(4096, 0) equals what case 0:0 wrote, so a 1000-byte buffer must receive its first
    // 1000 bytes while the call reports aErrOverrun.
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 1000), unload(0, 0, 1000, aErrOverrun));
    // Checked after every case, including the truncated read.
    EXPECT_TRUE(openHandles(statePath).empty());
}

TEST_F(SlotsOnSim, SmallReadChunksGiveTheSameBytes) {
    // With chunks of 7, the 300 bytes take 43 reads; the 512-byte buffer is larger than the slot,
    // so the whole slot comes back with no overrun.
    start("slot=1:1:300,slot_chunk=7");
    const Bytes data = pattern(300, 7);
    ASSERT_EQ(aErrNone, link->loadStoreSlot(kAddress, 1, 1, data.data(), data.size()));
    EXPECT_EQ(data, unload(1, 1, 512));
}

TEST_F(SlotsOnSim, SimulatorRefusalsReachTheCaller) {
    start("slot=0:0:50");
    size_t value = 0;
    // Neither store 9 nor slot 9 exists.
    EXPECT_EQ(aErrIndexRange, link->storeSlotCapacity(kAddress, 9, 9, &value));
    // Slot 0:1 was never declared, only 0:0.
    EXPECT_EQ(aErrIndexRange, link->storeSlotSize(kAddress, 0, 1, &value));
    const Bytes data = pattern(60, 1);
    EXPECT_EQ(aErrMedia, link->loadStoreSlot(kAddress, 0, 1, data.data(), data.size()))
        << "no such slot: the open is refused";
    // 60 bytes against a capacity of 50.
    EXPECT_EQ(aErrOverrun, link->loadStoreSlot(kAddress, 0, 0, data.data(), data.size()))
        << "more than the slot holds";
    EXPECT_TRUE(openHandles(statePath).empty());
    uint8_t buffer[16];
    size_t count = 0;
    // The read asks the slot's size before it opens anything, so the refusal is the size request's
    // aErrIndexRange, not aErrMedia.
    EXPECT_EQ(aErrIndexRange, link->unloadStoreSlot(kAddress, 0, 1, buffer, 16, &count))
        << "the size request is refused first";
}

TEST_F(SlotsOnSim, WrongChecksumStopsTheWriteAndClosesTheSlot) {
    // The fault hits only the first write: the second write on the same slot succeeds.
    start("slot=0:0:200,fault-slotsum=2");
    const Bytes data = pattern(60, 2);
    EXPECT_EQ(aErrIO, link->loadStoreSlot(kAddress, 0, 0, data.data(), data.size()));
    EXPECT_TRUE(openHandles(statePath).empty()) << readFile(statePath);
    // The next write is acknowledged properly again.
    EXPECT_EQ(aErrNone, link->loadStoreSlot(kAddress, 0, 0, data.data(), data.size()));
    EXPECT_EQ(data, unload(0, 0, 200));
}

TEST_F(SlotsOnSim, FailedOpenIsAMediaErrorForBothDirections) {
    // Every open fails here, so both load and unload give aErrMedia and the read returns no bytes.
    start("slot=0:0:200,fault-slotopen=1+");
    const Bytes data = pattern(10, 3);
    EXPECT_EQ(aErrMedia, link->loadStoreSlot(kAddress, 0, 0, data.data(), data.size()));
    EXPECT_TRUE(unload(0, 0, 64, aErrMedia).empty());
    EXPECT_TRUE(openHandles(statePath).empty());
}

TEST_F(SlotsOnSim, LostWriteReplyIsATimeoutAndTheSlotIsClosed) {
    // Requests: open (1), first chunk (2), second chunk (3, lost).
    start("slot=0:0:200,fault-slotlost=3");
    const Bytes data = pattern(60, 4);
    // The lost reply surfaces as a time-out, yet the slot must still be closed afterwards.
    EXPECT_EQ(aErrTimeout, link->loadStoreSlot(kAddress, 0, 0, data.data(), data.size()));
    EXPECT_TRUE(openHandles(statePath).empty()) << readFile(statePath);
    size_t size = 0;
    EXPECT_EQ(aErrNone, link->storeSlotSize(kAddress, 0, 0, &size));
    EXPECT_EQ(25u, size) << "what the module took before the loss";
}

TEST_F(SlotsOnSim, FactoryDataWrittenAndReadBack) {
    // Factory keys read area:capacity with optional hex contents; area 4 starts with five bytes.
    start("factory=3:200,factory=4:26:0102030405");
    // Lengths run from one byte up to exactly area 3's capacity of 200.
    for (size_t length : {size_t(1), size_t(26), size_t(57), size_t(200)}) {
        SCOPED_TRACE(length);
        const Bytes data = pattern(length, uint8_t(length));
        ASSERT_EQ(aErrNone, link->setFactoryData(kAddress, 3, data.data(), data.size()));
        Bytes buffer(length + 1);
        size_t count = 0;
        ASSERT_EQ(aErrNone,
                  link->getFactoryData(kAddress, 3, buffer.data(), buffer.size(), &count));
        buffer.resize(count);
        EXPECT_EQ(data, buffer);
    }
    uint8_t buffer[64];
    size_t count = 0;
    ASSERT_EQ(aErrNone, link->getFactoryData(kAddress, 4, buffer, sizeof buffer, &count));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), Bytes(buffer, buffer + count));
    // Five bytes of data in a five-byte buffer is an overrun.
    EXPECT_EQ(aErrOverrun, link->getFactoryData(kAddress, 4, buffer, 5, &count))
        << "the buffer needs one byte more than the data";
    const Bytes tooLong = pattern(27, 1);
    // 27 bytes is one more than area 4's capacity of 26.
    EXPECT_EQ(aErrOverrun, link->setFactoryData(kAddress, 4, tooLong.data(), tooLong.size()));
    EXPECT_EQ(aErrInvalidOption, link->getFactoryData(kAddress, 9, buffer, 64, &count));
    // An empty write sends only the closing request, which names no area: the module refuses it.
    EXPECT_EQ(aErrMode, link->setFactoryData(kAddress, 4, nullptr, 0));
    // The refused empty write left area 4's five bytes in place.
    ASSERT_EQ(aErrNone, link->getFactoryData(kAddress, 4, buffer, sizeof buffer, &count));
    EXPECT_EQ(5u, count);
}

TEST_F(SlotsOnSim, LostFactoryReplyIsATimeout) {
    start("factory=1:64:AABB,fault-factorylost=1");
    uint8_t buffer[64];
    // count starts non-zero, so a count that stays at 7 would stand out if the call failed to set
    // it.
    size_t count = 7;
    EXPECT_EQ(aErrTimeout, link->getFactoryData(kAddress, 1, buffer, sizeof buffer, &count));
    // The lost reply happens once: the retry reads the stored bytes.
    ASSERT_EQ(aErrNone, link->getFactoryData(kAddress, 1, buffer, sizeof buffer, &count));
    EXPECT_EQ((Bytes{0xAA, 0xBB}), Bytes(buffer, buffer + count));
}

TEST_F(SlotsOnSim, ContentsOutliveTheSimulator) {
    start("slot=1:2:1000,factory=0:64");
    const Bytes data = pattern(777, 9);
    const Bytes factory = pattern(40, 10);
    ASSERT_EQ(aErrNone, link->loadStoreSlot(kAddress, 1, 2, data.data(), data.size()));
    ASSERT_EQ(aErrNone, link->setFactoryData(kAddress, 0, factory.data(), factory.size()));
    // The Link is dropped before the simulator stops, and start then reconnects to the new process
    // using the same state file.
    link.reset();
    ASSERT_EQ(0, sim.stop());
    start("slot=1:2:1000,factory=0:64");
    EXPECT_EQ(data, unload(1, 2, 1000));
    uint8_t buffer[64];
    size_t count = 0;
    ASSERT_EQ(aErrNone, link->getFactoryData(kAddress, 0, buffer, sizeof buffer, &count));
    EXPECT_EQ(factory, Bytes(buffer, buffer + count));
}

// The simulator's handles, spoken to directly: what a device does when asked for more than the
// library ever asks.
TEST(SlotsSimulator, HandleRules) {
    SimProcess sim;
    // slot_handles=2 limits the simulator to two open handles, which the "no third handle" step
    // relies on.
    ASSERT_TRUE(sim.start({"--module", "serial=" + kSerial +
                                           ",address=4,slot=0:0:10,slot=0:1:10,"
                                           "slot=0:2:10,slot_handles=2"}));
    // Raw packets over TCP, bypassing the Link facade.
    modsimtest::RawTcp tcp;
    ASSERT_EQ(0, tcp.connect(sim.tcpPort(kSerial)));
    using modsimtest::pkt;
    struct Step {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // The steps depend on their order: handle 0 is opened for writing and handle 1 for reading,
    // and later steps act on them. An error reply repeats the request's bytes with 0x80 added to
    // the operation byte and ends with the error code.
    const Step steps[] = {
        {"open 0:0 for writing", {4, 4, 0, 0}, {4, 4, 0, 0, 0}},
        {"open it again", {4, 3, 0, 0}, {4, 0x83, 0, 0, aErrBusy}},
        {"open 0:1 for reading", {4, 3, 0, 1}, {4, 3, 0, 1, 1}},
        {"no third handle", {4, 3, 0, 2}, {4, 0x83, 0, 2, aErrResource}},
        {"read on a write handle", {4, 6, 0}, {4, 0x86, 0, aErrMode}},
        {"write on a read handle", {4, 7, 1, 9}, {4, 0x87, 1, aErrMode}},
        {"read an empty slot", {4, 6, 1}, {4, 0x86, 1, aErrEOF}},
        {"write", {4, 7, 0, 1, 2, 3}, {4, 7, 0, 6}},
        {"write past the capacity", {4, 7, 0, 1, 2, 3, 4, 5, 6, 7, 8}, {4, 0x87, 0, aErrOverrun}},
        {"close", {4, 8, 0}, {4, 8, 0, 0}},
        {"closed handle", {4, 8, 0}, {4, 0x88, 0, aErrParam}},
        {"handle 255", {4, 6, 255}, {4, 0x86, 255, aErrParam}},
        {"operation 5", {4, 5, 1}, {4, 0x85, 1, aErrInvalidOption}},
        {"size of what was written", {4, 2, 0, 0}, {4, 2, 0, 0, 0, 3}},
        {"factory close with nothing open", {94, 0x20, 0, 0}, {94, 0x80, aErrMode}},
        {"factory flags 0x80", {94, 0x81}, {94, 0x81, aErrParam}},
        {"factory continue without a start", {94, 2}, {94, 0x82, aErrMode}},
    };
    // pkt frames each request and reply for kAddress; exchange reads exactly as many bytes as the
    // expected reply holds.
    for (const Step& s : steps) {
        const Bytes reply = pkt(kAddress, s.reply);
        EXPECT_EQ(reply, tcp.exchange(pkt(kAddress, s.request), reply.size())) << s.what;
    }
}

}  // namespace
