// Store slots and factory data of the Link facade against a scripted module on loopback TCP: the
// requests on the wire (chunking, checksums, flags, the closing requests), how each kind of
// reply is read (values, error codes, short and overlong replies), the checks made before
// anything is sent, and the reply filters on their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "api/Link.h"
#include "api/LinkSlots.h"
#include "protocol/aPacket.h"
#include "protocol/aProtocol.h"

#include "ScriptedPeer.h"

using namespace Kestrova::Halvorine;
using linktest::Bytes;

namespace {

// Address of the scripted module; serve answers only packets sent to it.
constexpr uint8_t kModule = 4;
// Store and slot numbers written into every request that names a slot.
constexpr uint8_t kStore = 1;
constexpr uint8_t kSlot = 2;
// Handle that SlotDevice hands out on every open; reads, writes and closes must carry it.
constexpr uint8_t kHandle = 3;
// Factory option; it fits in the low four bits, so no flag bits are mixed into it.
constexpr uint8_t kOption = 5;
// Value of every capacity reply, big-endian in two bytes.
constexpr uint16_t kCapacity = 1000;

// Repeatable bytes seed + 7·i, wrapped to a byte; for example pattern(3, 1) is {1, 8, 15}.
Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Sum of the bytes from `from` on, accumulated unsigned and cut to 8 bits. With from = 3 it skips
// a write request's header, giving the checksum SlotDevice sends back.
uint8_t sum8(const Bytes& b, size_t from = 0) {
    return uint8_t(std::accumulate(b.begin() + long(from), b.end(), 0u));
}

// A module that answers slot and factory requests as a plain device would, with one slot and one
// factory area; `replace` scripts other replies for the request of a given number (from 0): an
// empty list loses the reply.
class SlotDevice {
  public:
    // Contents served by slot reads; factory below is served by factory reads.
    Bytes slot;
    Bytes factory;
    // Only these two buffers record payloads: slot writes append after the handle, and factory
    // writes after the operation byte.
    Bytes written;          // bytes of the slot writes, in order
    Bytes factoryWritten;   // bytes of the factory writes, in order
    size_t readChunk = 25;  // bytes per slot read reply
    // Keys are request numbers counted since requests was last cleared. A listed reply list
    // replaces the normal answer, and several replies go out together in order.
    std::map<size_t, std::vector<Bytes>> replace;

    // Records the request before choosing a reply, so the numbers in replace count every request,
    // including scripted ones. A request of another command, or shorter than two bytes, gets no
    // reply.
    std::vector<Bytes> answer(const Bytes& q) {
        const size_t n = requests.size();
        requests.push_back(q);
        auto it = replace.find(n);
        if (it != replace.end()) return it->second;
        if (q.size() >= 2 && q[0] == cmdSLOT) return slotAnswer(q);
        if (q.size() >= 2 && q[0] == cmdFACTORY) return factoryAnswer(q);
        return {};
    }
    // Data bytes of each request, without the address and length bytes.
    std::vector<Bytes> requests;

  private:
    std::vector<Bytes> slotAnswer(const Bytes& q) {
        switch (q[1]) {
            case slotCapacity:
                // Echoes store and slot from the request, then the value high byte first.
                return {{4, 1, q[2], q[3], uint8_t(kCapacity >> 8), uint8_t(kCapacity)}};
            case slotSize:
                return {{4, 2, q[2], q[3], uint8_t(slot.size() >> 8), uint8_t(slot.size())}};
            // Both kinds of open restart the read position, so every read session begins at the
            // start of slot.
            case slotOpenRead:
            case slotOpenWrite:
                readAt_ = 0;
                return {{4, q[1], q[2], q[3], kHandle}};
            case slotRead: {
                Bytes r{4, 6, q[2]};
                // At most readChunk bytes per reply; once slot is used up the reply carries no
                // data. Example: 30 bytes with readChunk 7 come back as 7, 7, 7, 7 and 2.
                const size_t n = std::min(readChunk, slot.size() - readAt_);
                r.insert(r.end(), slot.begin() + long(readAt_), slot.begin() + long(readAt_ + n));
                readAt_ += n;
                return {r};
            }
            case slotWrite:
                // The acknowledgement's last byte is the 8-bit sum of the bytes just written,
                // which the link checks.
                written.insert(written.end(), q.begin() + 3, q.end());
                return {{4, 7, q[2], sum8(q, 3)}};
            case slotClose:
                return {{4, 8, q[2], 0}};
            default:
                return {};
        }
    }
    std::vector<Bytes> factoryAnswer(const Bytes& q) {
        // A close is answered with {94, 0} whatever total it carries.
        if (q[1] == aPROTO_FACTORY_CLOSE) return {{94, 0}};
        // The reply echoes only the low-nibble option, never the flag bits of the request.
        const uint8_t option = q[1] & 0x0F;
        if (q[1] & aPROTO_FACTORY_WRITE) {
            factoryWritten.insert(factoryWritten.end(), q.begin() + 2, q.end());
            return {{94, option}};
        }
        // Only a request with the first flag rewinds the factory area. Replies hold at most 26
        // bytes, and none once the area is used up.
        if (q[1] & aPROTO_FACTORY_FIRST) factoryAt_ = 0;
        Bytes r{94, option};
        const size_t n = std::min<size_t>(26, factory.size() - factoryAt_);
        r.insert(r.end(), factory.begin() + long(factoryAt_),
                 factory.begin() + long(factoryAt_ + n));
        factoryAt_ += n;
        return {r};
    }
    size_t readAt_ = 0;
    size_t factoryAt_ = 0;
};

class LinkSlots : public ::testing::Test {
  protected:
    // A failing ASSERT here ends SetUp before the responder starts, which is why TearDown checks
    // joinable. The config disables enabled and fallback before connect, and the peer must be
    // accepted before serve can read from it.
    void SetUp() override {
        ASSERT_TRUE(module.listening());
        linkSpec s{};
        s.type = TCPIP;
        s.serial_num = 0x5107;
        s.ip_address = htonl(INADDR_LOOPBACK);
        s.ip_port = module.port();
        aNexusConfig c;
        c.enabled = false;
        c.fallback = false;
        ASSERT_EQ(aErrNone, link.setLinkSpecifier(s));
        ASSERT_EQ(aErrNone, link.setConfig(c));
        ASSERT_EQ(aErrNone, link.connect());
        peer = module.accept();
        ASSERT_NE(nullptr, peer);
        responder = std::thread([this] { serve(); });
    }
    void TearDown() override {
        // serve polls in steps of 50, so it sees stop within one poll and the join returns.
        stop = true;
        if (responder.joinable()) responder.join();
    }

    // Answers every packet the link sends to the module until the test ends; the replies to one
    // request go out in one write, in order.
    void serve() {
        while (!stop) {
            std::optional<Bytes> b = peer->next(50);
            // Packets for another address, or shorter than address plus length, are dropped
            // without an answer.
            if (!b || b->size() < 2 || (*b)[0] != kModule) continue;
            Bytes out;
            {
                // Tests change device fields and read requests from the test thread while this
                // thread answers, so both sides take the lock.
                std::lock_guard<std::mutex> hold(lock);
                // Strips the address and length bytes so SlotDevice sees only the data.
                for (const Bytes& r : device.answer(Bytes(b->begin() + 2, b->end()))) {
                    // Frames each reply as address, length, then data, all queued in one buffer so
                    // they arrive in order.
                    out.push_back(kModule);
                    out.push_back(uint8_t(r.size()));
                    out.insert(out.end(), r.begin(), r.end());
                }
            }
            // An empty list from replace sends nothing, and the link sees a lost reply.
            if (!out.empty()) peer->send(out);
        }
    }
    // Returns a copy taken under the lock, so comparisons work on a fixed snapshot.
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> hold(lock);
        return device.requests;
    }

    linktest::TcpModule module{kModule};
    linktest::Peer* peer = nullptr;
    Link link{"slots"};
    std::mutex lock;
    SlotDevice device;
    std::atomic<bool> stop{false};
    std::thread responder;
};

// Expected write request for data[from, from + n): command 4, operation 7, kHandle, then the
// bytes.
Bytes writeRequest(const Bytes& data, size_t from, size_t n) {
    Bytes q{4, 7, kHandle};
    q.insert(q.end(), data.begin() + long(from), data.begin() + long(from + n));
    return q;
}

// Expected request shapes. Opens (write 4, read 3) and size (2) name store and slot; close (8) and
// read (6) name the handle.
const Bytes kOpenWrite{4, 4, kStore, kSlot};
const Bytes kOpenRead{4, 3, kStore, kSlot};
const Bytes kSize{4, 2, kStore, kSlot};
const Bytes kClose{4, 8, kHandle};
const Bytes kRead{4, 6, kHandle};

// ------------------------------------------------------------------------------------------------
// Reply filters

TEST(SlotFilters, MatchTheirRequestOnly) {
    // The filters read what to match from these request bytes, passed as ref.
    const Bytes open{4, 3, 1, 2};
    const Bytes read{4, 6, 9};
    const Bytes factoryRead{94, 0x45};
    const Bytes factoryClose{94, 0x20, 0, 3};
    struct Case {
        const char* what;
        Bytes reply;
        const Bytes* request;
        bool slot;  // which filter
        bool match;
    };
    // The slot filter needs the command, the operation (the 0x80 error bit is allowed) and either
    // store plus slot (for open) or the handle (for read). The factory filter needs the request's
    // option with its flag bits cleared, or for a close, operation byte 0 or 0x80.
    const Case cases[] = {
        {"open reply", {4, 3, 1, 2, 7}, &open, true, true},
        {"open error", {4, 0x83, 1, 2, 31}, &open, true, true},
        {"other slot", {4, 3, 1, 3, 7}, &open, true, false},
        {"other store", {4, 3, 2, 2, 7}, &open, true, false},
        {"other operation", {4, 4, 1, 2, 7}, &open, true, false},
        {"too short", {4, 3, 1}, &open, true, false},
        {"other command", {5, 3, 1, 2, 7}, &open, true, false},
        {"read reply", {4, 6, 9, 1, 2, 3}, &read, true, true},
        {"read error", {4, 0x86, 9, 10}, &read, true, true},
        {"other handle", {4, 6, 8, 1}, &read, true, false},
        {"operation 0 with error bit", {4, 0x80, 9, 1}, &read, true, false},
        {"factory chunk", {94, 5, 1, 2}, &factoryRead, false, true},
        {"factory error", {94, 0x85, 9}, &factoryRead, false, true},
        {"factory flags echoed", {94, 0x45}, &factoryRead, false, false},
        {"other option", {94, 6}, &factoryRead, false, false},
        {"factory too short", {94}, &factoryRead, false, false},
        {"close reply", {94, 0}, &factoryClose, false, true},
        {"close error", {94, 0x80, 14}, &factoryClose, false, true},
        {"option reply to close", {94, 5}, &factoryClose, false, false},
    };
    for (const Case& c : cases) {
        // Packets carry address 2, not kModule; the matching cases still match, so the filters
        // decide on data bytes alone.
        aPacket* p = aPacket_CreateWithData(2, uint8_t(c.reply.size()), c.reply.data());
        ASSERT_NE(nullptr, p);
        void* ref = const_cast<uint8_t*>(c.request->data());
        EXPECT_EQ(c.match, c.slot ? sSlotFilter(p, ref) : sFactoryFilter(p, ref)) << c.what;
        aPacket_Destroy(&p);
    }
    // A null packet is rejected, not dereferenced.
    EXPECT_FALSE(sSlotFilter(nullptr, const_cast<uint8_t*>(open.data())));
    EXPECT_FALSE(sFactoryFilter(nullptr, const_cast<uint8_t*>(factoryRead.data())));
}

// ------------------------------------------------------------------------------------------------
// Checks made before anything is sent

TEST(SlotChecks, UnconnectedLinkRefusesEverything) {
    // Never connected, so every call that gets past its argument checks reports aErrConnection.
    // The expectations fix the order of checks for each call.
    Link link("unconnected");
    uint8_t buffer[8];
    size_t n = 0;
    EXPECT_EQ(aErrConnection, link.storeSlotCapacity(kModule, 0, 0, &n));
    EXPECT_EQ(aErrConnection, link.storeSlotCapacity(kModule, 0, 0, nullptr))
        << "capacity checks the connection first";
    EXPECT_EQ(aErrParam, link.storeSlotSize(kModule, 0, 0, nullptr))
        << "size checks its pointer first";
    EXPECT_EQ(aErrConnection, link.storeSlotSize(kModule, 0, 0, &n));
    EXPECT_EQ(aErrParam, link.loadStoreSlot(kModule, 0, 0, nullptr, 1));
    EXPECT_EQ(aErrConnection, link.loadStoreSlot(kModule, 0, 0, buffer, 1));
    // Null data with length 0 passes the argument check and reaches the connection check.
    EXPECT_EQ(aErrConnection, link.loadStoreSlot(kModule, 0, 0, nullptr, 0));
    EXPECT_EQ(aErrParam, link.unloadStoreSlot(kModule, 0, 0, nullptr, 8, &n));
    EXPECT_EQ(aErrParam, link.unloadStoreSlot(kModule, 0, 0, buffer, 8, nullptr));
    EXPECT_EQ(aErrConnection, link.unloadStoreSlot(kModule, 0, 0, buffer, 8, &n));
    EXPECT_EQ(aErrConnection, link.getFactoryData(kModule, 0, buffer, 8, &n));
    EXPECT_EQ(aErrConnection, link.setFactoryData(kModule, 0, buffer, 8));
}

TEST_F(LinkSlots, BadArgumentsSendNothing) {
    uint8_t buffer[8] = {};
    size_t n = 0;
    // 70000 is beyond 65535, the largest length that fits in 16 bits.
    const Bytes big(70000, 0x55);
    struct Case {
        const char* what;
        std::function<aErr()> call;
        aErr expected;
    };
    // Address 0 or an odd address gives aErrPacket. A factory option with any bit above the low
    // four (0x10, 0x25) gives aErrParam, as do null pointers where data is expected.
    const Case cases[] = {
        {"capacity to odd address", [&] { return link.storeSlotCapacity(5, 0, 0, &n); },
         aErrPacket},
        {"size to address 0", [&] { return link.storeSlotSize(0, 0, 0, &n); }, aErrPacket},
        {"write to odd address", [&] { return link.loadStoreSlot(3, 0, 0, buffer, 1); },
         aErrPacket},
        {"read to odd address", [&] { return link.unloadStoreSlot(3, 0, 0, buffer, 8, &n); },
         aErrPacket},
        {"null capacity", [&] { return link.storeSlotCapacity(kModule, 0, 0, nullptr); },
         aErrParam},
        {"null data with a length", [&] { return link.loadStoreSlot(kModule, 0, 0, nullptr, 3); },
         aErrParam},
        {"slot write beyond 16 bits",
         [&] { return link.loadStoreSlot(kModule, 0, 0, big.data(), big.size()); }, aErrSize},
        {"factory write beyond 16 bits",
         [&] { return link.setFactoryData(kModule, 0, big.data(), big.size()); }, aErrSize},
        {"factory option with flag bits",
         [&] { return link.getFactoryData(kModule, 0x10, buffer, 8, &n); }, aErrParam},
        {"factory write option with flag bits",
         [&] { return link.setFactoryData(kModule, 0x25, buffer, 1); }, aErrParam},
        {"factory null buffer", [&] { return link.getFactoryData(kModule, 0, nullptr, 8, &n); },
         aErrParam},
        {"factory null data with a length",
         [&] { return link.setFactoryData(kModule, 0, nullptr, 2); }, aErrParam},
        {"factory write to odd address", [&] { return link.setFactoryData(7, 0, buffer, 1); },
         aErrPacket},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.call()) << c.what;
    // One exchange to show the link was able to talk all along, and heard nothing before it.
    ASSERT_EQ(aErrNone, link.storeSlotCapacity(kModule, kStore, kSlot, &n));
    EXPECT_EQ(kCapacity, n);
    EXPECT_EQ((std::vector<Bytes>{{4, 1, kStore, kSlot}}), requests());
}

// ------------------------------------------------------------------------------------------------
// Capacity and size

TEST_F(LinkSlots, CapacityAndSizeReplies) {
    struct Case {
        const char* what;
        std::vector<Bytes> reply;
        aErr expected;
        // 77 is a sentinel, so a failed call can be seen to leave the output alone.
        size_t value;  // expected output (unchanged: 77)
    };
    // Only an exact six-byte reply gives a value. An error reply gives the code at byte 4; a
    // missing code or code 0 gives aErrUnknown. A reply for slot 9 is skipped by the filter, and
    // the next one is taken.
    const Case cases[] = {
        {"value", {{4, 2, kStore, kSlot, 0x12, 0x34}}, aErrNone, 0x1234},
        {"error code at byte 4", {{4, 0x82, kStore, kSlot, aErrIndexRange}}, aErrIndexRange, 77},
        {"error without code", {{4, 0x82, kStore, kSlot}}, aErrUnknown, 77},
        {"error code 0 is no success", {{4, 0x82, kStore, kSlot, 0}}, aErrUnknown, 77},
        {"too short for a value", {{4, 2, kStore, kSlot, 0x12}}, aErrUnknown, 77},
        {"too long", {{4, 2, kStore, kSlot, 0x12, 0x34, 0}}, aErrUnknown, 77},
        {"reply for another slot first",
         {{4, 2, kStore, 9, 0, 1}, {4, 2, kStore, kSlot, 0, 5}},
         aErrNone,
         5},
    };
    // Each storeSlotSize sends one request and requests is never cleared here, so case i scripts
    // request i.
    for (size_t i = 0; i < std::size(cases); ++i) {
        {
            std::lock_guard<std::mutex> hold(lock);
            device.replace[i] = cases[i].reply;
        }
        size_t value = 77;
        EXPECT_EQ(cases[i].expected, link.storeSlotSize(kModule, kStore, kSlot, &value))
            << cases[i].what;
        EXPECT_EQ(cases[i].value, value) << cases[i].what;
    }
}

TEST_F(LinkSlots, LostCapacityReplyIsATimeoutNotASuccess) {
    // An empty list means the device never answers. The call must time out and leave value at 77.
    device.replace[0] = {};
    size_t value = 77;
    EXPECT_EQ(aErrTimeout, link.storeSlotCapacity(kModule, kStore, kSlot, &value));
    EXPECT_EQ(77u, value);
}

// ------------------------------------------------------------------------------------------------
// Writing a slot

TEST_F(LinkSlots, WritesGoOutInChunksOf25WithTheirChecksums) {
    // Lengths cover the edges: 0 sends only open and close; 1 and 25 send one chunk; 26 sends 25 +
    // 1; 60 sends 25, 25 and 10.
    for (size_t length : {size_t(0), size_t(1), size_t(25), size_t(26), size_t(60)}) {
        SCOPED_TRACE(length);
        {
            std::lock_guard<std::mutex> hold(lock);
            device.requests.clear();
            device.written.clear();
        }
        const Bytes data = pattern(length, uint8_t(length));
        ASSERT_EQ(aErrNone, link.loadStoreSlot(kModule, kStore, kSlot,
                                               length ? data.data() : nullptr, length));
        std::vector<Bytes> expected{kOpenWrite};
        for (size_t at = 0; at < length; at += 25)
            expected.push_back(writeRequest(data, at, std::min<size_t>(25, length - at)));
        expected.push_back(kClose);
        EXPECT_EQ(expected, requests());
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(data, device.written);
    }
}

TEST_F(LinkSlots, WriteRepliesThatStopTheWriteStillCloseTheSlot) {
    const Bytes data = pattern(60);
    struct Case {
        const char* what;
        Bytes secondReply;  // the reply to the second chunk
        aErr expected;
    };
    // Request 2 is the second chunk (open is 0, the first chunk 1). A checksum off by one gives
    // aErrIO, an error reply gives its code, and code 0 gives aErrUnknown. In each case the third
    // chunk is never sent, but the close still is.
    const Case cases[] = {
        {"wrong checksum",
         {4, 7, kHandle, uint8_t(sum8(writeRequest(data, 25, 25), 3) + 1)},
         aErrIO},
        {"error reply", {4, 0x87, kHandle, aErrOverrun}, aErrOverrun},
        {"error reply with code 0", {4, 0x87, kHandle, 0}, aErrUnknown},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> hold(lock);
            device.requests.clear();
            device.replace.clear();
            device.replace[2] = {c.secondReply};
        }
        EXPECT_EQ(c.expected, link.loadStoreSlot(kModule, kStore, kSlot, data.data(), data.size()))
            << c.what;
        EXPECT_EQ((std::vector<Bytes>{kOpenWrite, writeRequest(data, 0, 25),
                                      writeRequest(data, 25, 25), kClose}),
                  requests())
            << c.what;
    }
}

TEST_F(LinkSlots, WriteAcceptsLongerAcknowledgements) {
    const Bytes data = pattern(30);
    // 30 bytes make open, a 25-byte chunk, a 5-byte chunk and close. Four requests and success
    // show the checksum is not held against a six-byte acknowledgement.
    device.replace[1] = {{4, 7, kHandle, 0x00, 0x00, 1}};  // wrong sum, but not 4 bytes long
    EXPECT_EQ(aErrNone, link.loadStoreSlot(kModule, kStore, kSlot, data.data(), data.size()));
    EXPECT_EQ(4u, requests().size());
}

TEST_F(LinkSlots, FailedCloseIsTheResultOnlyWhenAllElseWorked) {
    const Bytes data = pattern(10);
    // 10 bytes make open (0), one write (1) and close (2). An error reply to the close becomes the
    // result when open and write succeeded.
    device.replace[2] = {{4, 0x88, kHandle, aErrWrite}};
    EXPECT_EQ(aErrWrite, link.loadStoreSlot(kModule, kStore, kSlot, data.data(), data.size()));
    {
        std::lock_guard<std::mutex> hold(lock);
        device.replace.clear();
        device.requests.clear();
        // Both the write and the close go wrong here; the result is the one from the write's
        // checksum.
        device.replace[1] = {{4, 7, kHandle, 0}};     // wrong checksum
        device.replace[2] = {{4, 8, kHandle, 0, 0}};  // close reply of length 5
    }
    EXPECT_EQ(aErrIO, link.loadStoreSlot(kModule, kStore, kSlot, data.data(), data.size()))
        << "the checksum error comes first";
    {
        std::lock_guard<std::mutex> hold(lock);
        device.replace.clear();
        device.requests.clear();
        // A five-byte close reply on its own is enough for aErrIO.
        device.replace[2] = {{4, 8, kHandle, 0, 0}};
    }
    EXPECT_EQ(aErrIO, link.loadStoreSlot(kModule, kStore, kSlot, data.data(), data.size()))
        << "a close reply that is not 4 bytes long";
}

// ------------------------------------------------------------------------------------------------
// Opening

TEST_F(LinkSlots, OpenFailureIsAMediaErrorAndSendsNothingMore) {
    const Bytes data = pattern(10);
    uint8_t buffer[16];
    size_t count = 99;
    struct Case {
        const char* what;
        Bytes reply;
    };
    // An error reply, a reply without a handle byte and handle 255 all count as a failed open.
    const Case cases[] = {
        {"error reply", {4, 0x84, kStore, kSlot, aErrBusy}},
        {"no handle in the reply", {4, 4, kStore, kSlot}},
        {"handle 255", {4, 4, kStore, kSlot, 255}},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> hold(lock);
            device.requests.clear();
            device.replace.clear();
            device.replace[0] = {c.reply};
        }
        EXPECT_EQ(aErrMedia, link.loadStoreSlot(kModule, kStore, kSlot, data.data(), data.size()))
            << c.what;
        // Without a handle there is nothing to close, so the open is the only request.
        EXPECT_EQ(std::vector<Bytes>{kOpenWrite}, requests()) << c.what;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        device.slot = pattern(10);
        device.requests.clear();
        device.replace.clear();
        // Read path: request 0 is the size and request 1 the open. A failed open gives aErrMedia,
        // sets count to 0 and sends no close.
        device.replace[1] = {{4, 0x83, kStore, kSlot, aErrBusy}};
    }
    EXPECT_EQ(aErrMedia,
              link.unloadStoreSlot(kModule, kStore, kSlot, buffer, sizeof buffer, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ((std::vector<Bytes>{kSize, kOpenRead}), requests());
}

// ------------------------------------------------------------------------------------------------
// Reading a slot

TEST_F(LinkSlots, ReadsInChunksAndNeverPastTheBuffer) {
    struct Case {
        const char* what;
        size_t slotSize;
        size_t readChunk;
        size_t capacity;
        aErr expected;
        size_t count;
        size_t reads;  // read requests expected
    };
    // The size reply bounds the reads. An empty slot needs none, and 50 bytes in chunks of 25 need
    // two with no third. 100 into 40 takes 25, then 15 of the next 25, and returns aErrOverrun
    // with 40 bytes kept. With capacity 0, open and close go out but no read.
    const Case cases[] = {
        {"empty slot", 0, 25, 40, aErrNone, 0, 0},
        {"one chunk", 20, 25, 40, aErrNone, 20, 1},
        {"exact fit", 50, 25, 50, aErrNone, 50, 2},
        {"small chunks", 30, 7, 64, aErrNone, 30, 5},
        {"100 into 40", 100, 25, 40, aErrOverrun, 40, 2},
        {"overlong last reply is cut", 100, 25, 30, aErrOverrun, 30, 2},
        {"zero capacity", 10, 25, 0, aErrOverrun, 0, 0},
    };
    for (const Case& c : cases) {
        const Bytes contents = pattern(c.slotSize, 9);
        {
            std::lock_guard<std::mutex> hold(lock);
            device.requests.clear();
            device.slot = contents;
            device.readChunk = c.readChunk;
        }
        // Eight 0xEE guard bytes beyond the capacity show any write past the buffer.
        Bytes buffer(c.capacity + 8, 0xEE);
        size_t count = 99;
        EXPECT_EQ(c.expected,
                  link.unloadStoreSlot(kModule, kStore, kSlot, buffer.data(), c.capacity, &count))
            << c.what;
        EXPECT_EQ(c.count, count) << c.what;
        EXPECT_TRUE(std::equal(contents.begin(), contents.begin() + long(c.count), buffer.begin()))
            << c.what;
        EXPECT_EQ(Bytes(8, 0xEE), Bytes(buffer.begin() + long(c.capacity), buffer.end()))
            << c.what << ": written past the buffer";
        std::vector<Bytes> expected{kSize, kOpenRead};
        for (size_t i = 0; i < c.reads; ++i) expected.push_back(kRead);
        expected.push_back(kClose);
        EXPECT_EQ(expected, requests()) << c.what;
    }
}

TEST_F(LinkSlots, ReadRepliesThatStopTheReadStillCloseTheSlot) {
    struct Case {
        const char* what;
        Bytes reply;
        aErr expected;
    };
    const Case cases[] = {
        {"error reply", {4, 0x86, kHandle, aErrEOF}, aErrEOF},
        {"error reply with code 0", {4, 0x86, kHandle, 0}, aErrUnknown},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> hold(lock);
            device.slot = pattern(40);
            device.readChunk = 25;
            device.requests.clear();
            device.replace.clear();
            // Request 3 is the second read (size, open, read, read). count ends at 0 although 25
            // bytes came in before the error, and the slot is still closed.
            device.replace[3] = {c.reply};  // size, open, read, read
        }
        uint8_t buffer[64];
        size_t count = 99;
        EXPECT_EQ(c.expected,
                  link.unloadStoreSlot(kModule, kStore, kSlot, buffer, sizeof buffer, &count))
            << c.what;
        EXPECT_EQ(0u, count) << c.what;
        EXPECT_EQ((std::vector<Bytes>{kSize, kOpenRead, kRead, kRead, kClose}), requests())
            << c.what;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        device.requests.clear();
        device.replace.clear();
        // The size request's error code is returned, and no open follows.
        device.replace[0] = {{4, 0x82, kStore, kSlot, aErrIndexRange}};
    }
    uint8_t buffer[8];
    size_t count = 0;
    EXPECT_EQ(aErrIndexRange, link.unloadStoreSlot(kModule, kStore, kSlot, buffer, 8, &count));
    EXPECT_EQ(std::vector<Bytes>{kSize}, requests()) << "no open after a failed size request";
}

TEST_F(LinkSlots, LateReplyOfAnEarlierExchangeIsNotTakenForANewOne) {
    // A write acknowledgement with a wrong checksum for the handle arrives ahead of the open
    // reply, as a reply to an abandoned write of an earlier session would.
    device.replace[0] = {{4, 7, kHandle, 0xFF}, {4, 4, kStore, kSlot, kHandle}};
    const Bytes data = pattern(5);
    EXPECT_EQ(aErrNone, link.loadStoreSlot(kModule, kStore, kSlot, data.data(), data.size()));
}

// ------------------------------------------------------------------------------------------------
// Factory data

TEST_F(LinkSlots, FactoryReadChunksAndItsClosingRequest) {
    struct Case {
        const char* what;
        size_t length;
        size_t capacity;
        aErr expected;
        size_t requests;  // read requests before the close (none after an error)
    };
    // Chunks hold up to 26 bytes, and a shorter one ends the read. 52 bytes take 26, 26 and one
    // empty reply, so three requests. 10 bytes in 10 fail after one request, so the buffer must be
    // larger than the data. After an error count is 0 and no close is sent.
    const Case cases[] = {
        {"26, 26 and 5 bytes in 58", 57, 58, aErrNone, 3},
        {"26, 26 and 5 bytes in 57", 57, 57, aErrOverrun, 3},
        {"empty area", 0, 1, aErrNone, 1},
        {"a full last chunk asks once more", 52, 100, aErrNone, 3},
        {"exact fit is refused", 10, 10, aErrOverrun, 1},
    };
    for (const Case& c : cases) {
        const Bytes contents = pattern(c.length, 3);
        {
            std::lock_guard<std::mutex> hold(lock);
            device.factory = contents;
            device.requests.clear();
        }
        Bytes buffer(c.capacity + 4, 0xEE);
        size_t count = 99;
        EXPECT_EQ(c.expected,
                  link.getFactoryData(kModule, kOption, buffer.data(), c.capacity, &count))
            << c.what;
        // Only the first read request sets 0x40; the later ones carry the bare option.
        std::vector<Bytes> expected{{94, kOption | 0x40}};
        for (size_t i = 1; i < c.requests; ++i) expected.push_back({94, kOption});
        if (c.expected == aErrNone) {
            EXPECT_EQ(c.length, count) << c.what;
            EXPECT_TRUE(std::equal(contents.begin(), contents.end(), buffer.begin())) << c.what;
            // The close carries the total high byte first; 57 bytes give {94, 0x20, 0, 57}.
            expected.push_back({94, 0x20, uint8_t(c.length >> 8), uint8_t(c.length)});
        } else {
            EXPECT_EQ(0u, count) << c.what;
        }
        EXPECT_EQ(Bytes(4, 0xEE), Bytes(buffer.begin() + long(c.capacity), buffer.end()))
            << c.what << ": written past the buffer";
        EXPECT_EQ(expected, requests()) << c.what;
    }
}

TEST_F(LinkSlots, FactoryErrorReplies) {
    uint8_t buffer[64];
    size_t count = 0;
    const Bytes data = pattern(30);
    struct Case {
        const char* what;
        bool write;
        // With 10 factory bytes, a read is request 0 (short, so it ends the read) and the close
        // request 1. Writing 30 bytes is 26 (0), 4 (1) and the close (2).
        size_t request;  // which request gets the reply
        Bytes reply;
        aErr expected;
    };
    // Refusals give their code, or aErrUnknown without one. A three-byte write acknowledgement
    // gives aErrSize. A longer close refusal still gives its code.
    const Case cases[] = {
        {"read refused", false, 0, {94, 0x80 | kOption, aErrInvalidOption}, aErrInvalidOption},
        {"read refused without code", false, 0, {94, 0x80 | kOption}, aErrUnknown},
        {"read close refused", false, 1, {94, 0x80, aErrSize}, aErrSize},
        {"read close refused, longer reply", false, 1, {94, 0x80, aErrSize, 0}, aErrSize},
        {"write refused with its code", true, 1, {94, 0x80 | kOption, aErrOverrun}, aErrOverrun},
        {"write acknowledged with extra bytes", true, 0, {94, kOption, 0}, aErrSize},
        {"write close refused", true, 2, {94, 0x80, aErrMode}, aErrMode},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> hold(lock);
            device.factory = pattern(10);
            device.requests.clear();
            device.replace.clear();
            device.replace[c.request] = {c.reply};
        }
        const aErr got = c.write ? link.setFactoryData(kModule, kOption, data.data(), data.size())
                                 : link.getFactoryData(kModule, kOption, buffer, 64, &count);
        EXPECT_EQ(c.expected, got) << c.what;
        // The error ends the exchange: nothing is sent after the request that failed.
        EXPECT_EQ(c.request + 1, requests().size()) << c.what << ": nothing after the error";
    }
}

TEST_F(LinkSlots, FactoryWriteChunksFlagsAndTotal) {
    // 0 bytes send only the close with total 0; 26 bytes need one full chunk and no empty one; 60
    // bytes go as 26, 26 and 8.
    for (size_t length : {size_t(0), size_t(1), size_t(26), size_t(60)}) {
        SCOPED_TRACE(length);
        const Bytes data = pattern(length, 5);
        {
            std::lock_guard<std::mutex> hold(lock);
            device.requests.clear();
            device.factoryWritten.clear();
        }
        ASSERT_EQ(aErrNone,
                  link.setFactoryData(kModule, kOption, length ? data.data() : nullptr, length));
        std::vector<Bytes> expected;
        for (size_t at = 0; at < length; at += 26) {
            // 0x10 marks every write chunk, and 0x40 only the first.
            Bytes q{94, uint8_t(kOption | 0x10 | (at == 0 ? 0x40 : 0))};
            q.insert(q.end(), data.begin() + long(at),
                     data.begin() + long(std::min(length, at + 26)));
            expected.push_back(q);
        }
        expected.push_back({94, 0x20, uint8_t(length >> 8), uint8_t(length)});
        EXPECT_EQ(expected, requests());
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(data, device.factoryWritten);
    }
}

}  // namespace
