// Streamed values against the module simulator, reached over TCP on loopback by address: the
// callbacks of matching samples of every kind on the worker thread (and none for others), the
// module's streaming state, gets answered from the cache without asking the module, a get never
// answered by a sample, malformed samples from the simulator's faults, a router and a module
// behind it streaming on one link, and a Module destroyed while samples pour in.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "SimControl.h"
#include "SimProcess.h"
#include "api/Module.h"
#include "api/System.h"
#include "protocol/aProtocol.h"

using namespace Kestrova::Halvorine;
using modsimtest::SimProcess;

namespace {

constexpr uint32_t kSerial = 0x1234ABCD;  // address 6
constexpr uint32_t kFaulty = 0x0000F00D;  // address 4; samples 2 and 3 malformed
constexpr uint32_t kRouter = 0x0000A001;  // address 2
constexpr uint8_t kNoSubindex = 0xFF;

linkSpec tcpSpec(uint32_t serial, uint16_t port) {
    linkSpec s{};
    s.type = TCPIP;
    s.serial_num = serial;
    s.ip_address = htonl(INADDR_LOOPBACK);
    s.ip_port = port;
    return s;
}

// One sample as a callback saw it.
struct Seen {
    uint8_t address, command, option, index;
    Link::STREAM_PACKET kind;
    uint32_t value;
    uint8_t subindex;
    aErr decoded;
    std::thread::id thread;
};

// A count that callbacks raise and the test thread waits on.
struct CallCounter {
    std::mutex lock;
    std::condition_variable raised;
    int n = 0;

    void bump() {
        std::lock_guard<std::mutex> hold(lock);
        ++n;
        raised.notify_all();
    }
    bool waitAtLeast(int count, int ms) {
        std::unique_lock<std::mutex> hold(lock);
        return raised.wait_for(hold, std::chrono::milliseconds(ms), [&] { return n >= count; });
    }
    int value() {
        std::lock_guard<std::mutex> hold(lock);
        return n;
    }
};

struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Seen> seen;

    Link::StreamCallback callback() {
        return [this](const aPacket* p, void*) -> uint8_t {
            Seen s{p->address,
                   p->data[0],
                   p->data[1],
                   uint8_t(p->data[2] & INDEX_MASK),
                   Link::STREAM_PACKET_INVALID,
                   0,
                   0,
                   aErrNone,
                   std::this_thread::get_id()};
            Link::getStreamPacketType(p, &s.kind);
            s.decoded = Link::getStreamSample(p, nullptr, &s.value, &s.subindex);
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back(s);
            changed.notify_all();
            return 0;
        };
    }
    bool waitFor(size_t count, int ms = 3000) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(ms),
                                [&] { return seen.size() >= count; });
    }
    std::vector<Seen> all() {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
};

class StreamsOnSim : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.start({
            "--module",
            "serial=1234ABCD,address=6,link=tcp",
            "--module",
            "serial=0000F00D,address=4,link=tcp,fault-badsample=2,fault-seqsample=3",
            "--module",
            "serial=0000A001,address=2,link=tcp",
            "--module",
            "serial=0000B002,address=8,behind=0000A001",
        })) << sim.errors();
    }
    void connect(Module& m, uint32_t serial) {
        aNexusConfig c;
        ASSERT_EQ(aErrNone, m.getConfig(&c));
        c.enabled = false;
        c.fallback = false;
        ASSERT_EQ(aErrNone, m.setConfig(c));
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", serial);
        ASSERT_EQ(aErrNone, m.connectFromSpec(tcpSpec(serial, sim.tcpPort(hex))));
    }
    // Has the simulated module change a value `count` times (v, v + 1, ...), `pace` changes a
    // millisecond (0: at once), and waits for the module to say it has sent them all.
    static void change(Link& link, uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                       uint8_t subindex, uint8_t width, uint32_t first, uint16_t count = 1,
                       uint16_t pace = 0) {
        const auto run =
            simcontrol::ChangeRun(command, option, index, subindex, width, first, count, pace);
        ASSERT_EQ(aErrNone, link.sendPacket(module, run[0], run.size() - 1, run.data() + 1));
        const uint8_t match[2] = {simcontrol::kCommand, simcontrol::kChange};
        uint8_t data[28];
        uint8_t length = 2;
        aErr err = aErrTimeout;
        // A paced run takes count / pace ms; each wait is bounded by the link's reply limit.
        for (int waits = 0; waits < 2 + (pace ? count / pace / 1000 : 0) && err == aErrTimeout;
             ++waits) {
            length = 2;
            err = link.receivePacket(module, match, &length, data);
        }
        ASSERT_EQ(aErrNone, err);
        ASSERT_EQ(3, length);
        ASSERT_EQ(0, data[2]) << "the simulator refused the change";
    }

    SimProcess sim;
};

}  // namespace

TEST_F(StreamsOnSim, CallbacksRunForMatchingSamplesOfEveryKindOnTheWorker) {
    Recorder rec;  // outlives the Module, whose callbacks use it
    Module m(6, false, 0);
    connect(m, kSerial);
    Link& link = *m.getLink();
    uint8_t state = 9;
    ASSERT_EQ(aErrNone, link.isLinkStreaming(6, &state));
    EXPECT_EQ(0, state);
    ASSERT_EQ(aErrNone, link.registerStreamCallback(6, 30, 0xFF, 0, true, rec.callback(), nullptr));
    ASSERT_EQ(aErrNone, link.isLinkStreaming(6, &state));
    EXPECT_EQ(1, state);

    struct Case {
        uint8_t option, subindex, width;
        uint32_t value;
        Link::STREAM_PACKET kind;
    };
    const Case cases[] = {
        {1, kNoSubindex, 1, 0xAB, Link::STREAM_PACKET_U8},
        {2, kNoSubindex, 2, 0xABCD, Link::STREAM_PACKET_U16},
        {3, kNoSubindex, 4, 0xDEADBEEF, Link::STREAM_PACKET_U32},
        {4, 1, 1, 0x5A, Link::STREAM_PACKET_SUBINDEX_U8},
        {5, 2, 2, 0x1234, Link::STREAM_PACKET_SUBINDEX_U16},
        {6, 3, 4, 0xCAFEF00D, Link::STREAM_PACKET_SUBINDEX_U32},
    };
    for (const Case& c : cases) {
        change(link, 6, 30, c.option, 0, c.subindex, c.width, c.value);
        // Not covered: another index, another command.
        change(link, 6, 30, c.option, 1, c.subindex, c.width, c.value);
        change(link, 6, 31, c.option, 0, c.subindex, c.width, c.value);
    }
    ASSERT_TRUE(rec.waitFor(6));
    const std::vector<Seen> seen = rec.all();
    ASSERT_EQ(6u, seen.size()) << "only the covered values ran callbacks";
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        EXPECT_EQ(6, seen[i].address);
        EXPECT_EQ(30, seen[i].command);
        EXPECT_EQ(c.option, seen[i].option);
        EXPECT_EQ(c.kind, seen[i].kind);
        EXPECT_EQ(aErrNone, seen[i].decoded);
        EXPECT_EQ(c.value, seen[i].value);
        EXPECT_EQ(c.subindex == kNoSubindex ? 0 : c.subindex, seen[i].subindex);
        EXPECT_NE(std::this_thread::get_id(), seen[i].thread);
        EXPECT_EQ(seen[0].thread, seen[i].thread) << "one worker runs them all";
        uint32_t cached = 0;
        EXPECT_EQ(aErrNone,
                  link.getStreamValue(6, 30, c.option, 0,
                                      c.subindex == kNoSubindex ? 0 : c.subindex, &cached));
        EXPECT_EQ(c.value, cached);
    }
    uint32_t cached = 0;
    EXPECT_EQ(aErrNotFound, link.getStreamValue(6, 30, 1, 1, 0, &cached));
    EXPECT_EQ(aErrNotFound, link.getStreamValue(6, 31, 1, 0, 0, &cached));

    ASSERT_EQ(aErrNone, link.enableStream(6, 30, 0xFF, 0, false));
    ASSERT_EQ(aErrNone, link.isLinkStreaming(6, &state));
    EXPECT_EQ(0, state);
}

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(StreamsOnSim, GetsAnswerFromTheCacheWithoutAskingTheModule) {
    // A simulator of its own that logs every packet it receives.
    SimProcess logged;
    ASSERT_TRUE(logged.start({"-v", "--module", "serial=1234ABCD,address=6,link=tcp"}))
        << logged.errors();
    const std::string ledGet = "rx 06 03 03 44 20";  // address, size, system entity, get LED
    Module m(6, false, 0);
    aNexusConfig c;
    ASSERT_EQ(aErrNone, m.getConfig(&c));
    c.enabled = false;
    c.fallback = false;
    ASSERT_EQ(aErrNone, m.setConfig(c));
    ASSERT_EQ(aErrNone, m.connectFromSpec(tcpSpec(kSerial, logged.tcpPort("1234ABCD"))));
    SystemClass sys;
    sys.init(&m, 0);
    uint8_t led = 0;
    ASSERT_EQ(aErrNone, sys.getLED(&led));
    ASSERT_EQ(1, led) << "the simulator's own LED value";

    ASSERT_EQ(aErrNone, sys.registerOptionCallback(systemLED, true, {}, nullptr));
    change(*m.getLink(), 6, cmdSYSTEM, systemLED, 0, kNoSubindex, 1, 77);
    // 77 exists only in the sample: the module itself would answer 1.
    EXPECT_EQ(aErrNone, sys.getLED(&led));
    EXPECT_EQ(77, led);
    led = 0;
    EXPECT_EQ(aErrStreamStale, sys.getLED(&led));
    EXPECT_EQ(77, led);
    // A round trip the module logs after everything sent before it: still one LED get only.
    uint32_t serial = 0;
    ASSERT_EQ(aErrNone, sys.getSerialNumber(&serial));
    ASSERT_TRUE(logged.awaitErrors("rx 06 03 03 49 20", 1, 3000));
    EXPECT_EQ(1u, occurrences(logged.errors(), ledGet)) << "a cached get sent a request";
    Link::StreamStatusEntry entries[4];
    size_t count = 0;
    ASSERT_EQ(aErrNone, sys.getStreamStatus(entries, 4, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(Link::createStreamKey(6, cmdSYSTEM, systemLED, 0, 0), entries[0].key);
    EXPECT_EQ(77u, entries[0].value);

    ASSERT_EQ(aErrNone, sys.setStreamEnabled(false));
    EXPECT_EQ(aErrNone, sys.getLED(&led));
    EXPECT_EQ(1, led) << "without a cached value the get goes to the module again";
    EXPECT_TRUE(logged.awaitErrors(ledGet, 2, 3000));
}

// Streaming switched on at the module behind the Link's back (no stream filter): the samples
// reach the reply queue, and a get of the same value must still wait for the real reply.
TEST_F(StreamsOnSim, AGetIsNeverAnsweredByASample) {
    Module m(6, false, 0);
    connect(m, kSerial);
    Link& link = *m.getLink();
    uei r{};
    r.module = 6;
    r.command = cmdSTREAM;
    r.option = streamEnable | OPTION_SET;
    r.index = INDEX_REQUEST;
    r.type = ueiInt;
    r.value.intVal = 0x06030400;  // module 6, system entity, LED, index 0
    ASSERT_EQ(aErrNone, link.sendUEI(r));
    r.option = streamEnable | OPTION_SET_REPLY;
    r.index = 0;
    ASSERT_EQ(aErrNone, link.receiveUEI(6, cmdSTREAM, r.option, 0, &r));

    change(link, 6, cmdSYSTEM, systemLED, 0, kNoSubindex, 1, 77);
    SystemClass sys;
    sys.init(&m, 0);
    uint8_t led = 0;
    ASSERT_EQ(aErrNone, sys.getLED(&led));
    EXPECT_EQ(1, led);
}

TEST_F(StreamsOnSim, MalformedSamplesUpdateNothing) {
    Recorder rec;  // outlives the Module, whose callbacks use it
    Module m(4, false, 0);
    connect(m, kFaulty);
    Link& link = *m.getLink();
    ASSERT_EQ(aErrNone, link.registerStreamCallback(4, 30, 1, 0, true, rec.callback(), nullptr));
    change(link, 4, 30, 1, 0, kNoSubindex, 4, 10, 2);  // the second is one byte too long
    uint32_t value = 0;
    EXPECT_EQ(aErrNone, link.getStreamValue(4, 30, 1, 0, 0, &value));
    EXPECT_EQ(10u, value);
    change(link, 4, 30, 1, 0, kNoSubindex, 4, 12);  // sent with its sequence bits set
    EXPECT_EQ(aErrStreamStale, link.getStreamValue(4, 30, 1, 0, 0, &value));
    EXPECT_EQ(10u, value);
    change(link, 4, 30, 1, 0, kNoSubindex, 4, 13);
    EXPECT_EQ(aErrNone, link.getStreamValue(4, 30, 1, 0, 0, &value));
    EXPECT_EQ(13u, value);
    ASSERT_TRUE(rec.waitFor(4));
    const std::vector<Seen> seen = rec.all();
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ(aErrNone, seen[0].decoded);
    EXPECT_EQ(aErrPacket, seen[1].decoded);
    EXPECT_EQ(aErrSize, seen[2].decoded);
    EXPECT_EQ(Link::STREAM_PACKET_BYTES, seen[2].kind);
    EXPECT_EQ(aErrNone, seen[3].decoded);
}

// The router's Module and the Module behind it hold one engine link: each sees the samples of
// its own module, and neither loses the other's.
TEST_F(StreamsOnSim, RouterAndModuleBehindStreamOnOneLink) {
    Recorder atRouter, atBehind;  // outlive the Modules, whose callbacks use them
    Module router(2, false, 0);
    connect(router, kRouter);
    SystemClass routerSys;
    routerSys.init(&router, 0);
    ASSERT_EQ(aErrNone, routerSys.routeToMe(1));
    Module behind(8, false, 0);
    ASSERT_EQ(aErrNone, behind.connectThroughLinkModule(&router));

    ASSERT_EQ(aErrNone, router.getLink()->registerStreamCallback(2, 30, 0xFF, 0xFF, true,
                                                                 atRouter.callback(), nullptr));
    ASSERT_EQ(aErrNone, behind.getLink()->registerStreamCallback(8, 30, 0xFF, 0xFF, true,
                                                                 atBehind.callback(), nullptr));
    change(*router.getLink(), 2, 30, 1, 0, kNoSubindex, 2, 100, 5);
    change(*behind.getLink(), 8, 30, 1, 0, kNoSubindex, 2, 200, 5);
    ASSERT_TRUE(atRouter.waitFor(5));
    ASSERT_TRUE(atBehind.waitFor(5));
    for (const Seen& s : atRouter.all()) EXPECT_EQ(2, s.address);
    for (const Seen& s : atBehind.all()) EXPECT_EQ(8, s.address);
    EXPECT_EQ(5u, atRouter.all().size());
    EXPECT_EQ(5u, atBehind.all().size());
    uint32_t value = 0;
    EXPECT_EQ(aErrNone, behind.getLink()->getStreamValue(8, 30, 1, 0, 0, &value));
    EXPECT_EQ(204u, value);
    EXPECT_EQ(aErrNotFound, router.getLink()->getStreamValue(8, 30, 1, 0, 0, &value));

    ASSERT_EQ(aErrNone, behind.getLink()->enableStream(8, 30, 0xFF, 0xFF, false));
    change(*router.getLink(), 2, 30, 1, 0, kNoSubindex, 2, 300);
    ASSERT_TRUE(atRouter.waitFor(6));
    EXPECT_EQ(aErrNone, router.getLink()->getStreamValue(2, 30, 1, 0, 0, &value));
    EXPECT_EQ(300u, value);
}

// A Module (and with it its Link) destroyed while a run of samples pours in; its callbacks use
// the Link. The simulator and a new connection still work afterwards.
TEST_F(StreamsOnSim, DestroyWhileSamplesFloodIn) {
    CallCounter calls;
    auto m = std::make_unique<Module>(6, false, 0);
    connect(*m, kSerial);
    Link* link = m->getLink();
    ASSERT_EQ(aErrNone, link->registerStreamCallback(
                            6, 30, 1, 0, true,
                            [link, &calls](const aPacket*, void*) -> uint8_t {
                                uint32_t v;
                                link->getStreamValue(6, 30, 1, 0, 0, &v);
                                calls.bump();
                                return 0;
                            },
                            nullptr));
    const auto flood = simcontrol::ChangeRun(30, 1, 0, kNoSubindex, 4, 0, 60000, 30);
    ASSERT_EQ(aErrNone, link->sendPacket(6, flood[0], flood.size() - 1, flood.data() + 1));
    EXPECT_TRUE(calls.waitAtLeast(500, 3000));
    m.reset();

    Module again(6, false, 0);
    connect(again, kSerial);
    SystemClass sys;
    sys.init(&again, 0);
    uint32_t serial = 0;
    ASSERT_EQ(aErrNone, sys.getSerialNumber(&serial));
    EXPECT_EQ(kSerial, serial);
}

// A reset reopens the connection, which drops the engine's filter and the module's streaming on
// the old connection; so does a disconnect and a new connect. Both come back without a new
// registration.
TEST_F(StreamsOnSim, StreamingSurvivesAResetAndAReconnect) {
    Recorder rec;  // outlives the Module, whose callbacks use it
    Module m(6, false, 0);
    connect(m, kSerial);
    Link& link = *m.getLink();
    ASSERT_EQ(aErrNone, link.registerStreamCallback(6, 30, 1, 0, true, rec.callback(), nullptr));
    change(link, 6, 30, 1, 0, kNoSubindex, 2, 1);
    ASSERT_TRUE(rec.waitFor(1));
    ASSERT_EQ(aErrNone, link.reset());
    ASSERT_TRUE(link.isConnected());
    change(link, 6, 30, 1, 0, kNoSubindex, 2, 2);
    ASSERT_TRUE(rec.waitFor(2));
    uint32_t value = 0;
    EXPECT_EQ(aErrNone, link.getStreamValue(6, 30, 1, 0, 0, &value));
    EXPECT_EQ(2u, value);

    ASSERT_EQ(aErrNone, link.disconnect());
    ASSERT_EQ(aErrNone, link.connect());
    change(link, 6, 30, 1, 0, kNoSubindex, 2, 3);
    ASSERT_TRUE(rec.waitFor(3));
    EXPECT_EQ(aErrNone, link.getStreamValue(6, 30, 1, 0, 0, &value));
    EXPECT_EQ(3u, value);
}
