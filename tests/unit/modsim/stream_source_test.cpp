// The simulated module's streaming, byte for byte against the sample layouts: enable, disable and
// the state query, samples of every kind on a value change (and none for values no pattern
// covers), the control command with and without pace, the malformed-sample faults, the counter
// and the configuration keys.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "Config.h"
#include "SimControl.h"
#include "SimModule.h"
#include "platform/aError.h"

using namespace modsim;

namespace {

using Bytes = std::vector<uint8_t>;

// A Runtime whose timers fire when the test says so and whose links are lists of packets.
class FakeRuntime : public Runtime {
  public:
    // Time never advances, so timers fire only through tick and never through a delay.
    uint64_t nowMs() override { return 0; }
    // The delay is ignored, and each callback is kept under a new increasing id until tick runs it
    // or cancel removes it.
    uint64_t after(uint64_t, std::function<void()> fn) override {
        timers[++lastTimer] = std::move(fn);
        return lastTimer;
    }
    void cancel(uint64_t timer) override { timers.erase(timer); }
    // Each packet's bytes are stored per channel for take, and every address goes into one list
    // shared across channels.
    void sendOn(uint64_t channel, const Packet& p) override {
        sent[channel].push_back(Bytes(p.data, p.data + p.size));
        addresses.push_back(p.address);
    }
    void log(const std::string&) override {}
    void event(SimModule&, ModuleEvent) override {}

    // Fires the timers that are due now (those set while firing wait for the next call).
    void tick() {
        // Swapping the map out first means any timer set by a firing callback lands in the emptied
        // map, so it fires on the next tick and not this one.
        std::map<uint64_t, std::function<void()>> due;
        due.swap(timers);
        for (auto& t : due) t.second();
    }
    // take returns and clears what was sent on one channel, so each check sees only the packets
    // sent since the last take.
    std::vector<Bytes> take(uint64_t channel) {
        std::vector<Bytes> out;
        out.swap(sent[channel]);
        return out;
    }

    std::map<uint64_t, std::function<void()>> timers;
    uint64_t lastTimer = 0;
    std::map<uint64_t, std::vector<Bytes>> sent;
    std::vector<uint8_t> addresses;
};

ModuleConfig moduleAt(uint8_t address) {
    ModuleConfig c;
    c.serial = 0x1234ABCD;
    c.address = address;
    return c;
}

Packet packet(uint8_t address, const Bytes& data) {
    return Packet(address, data.data(), data.size());
}

// This builds an enable request, or a disable one when on is false. The answers below acknowledge
// 0x81 as 0xC1 and 0x82 as 0xC2.
Bytes enable(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool on = true) {
    return {93, uint8_t(on ? 0x81 : 0x82), 0x20, module, command, option, index};
}

Bytes control(uint8_t command, uint8_t option, uint8_t index, uint8_t sub, uint8_t width,
              uint32_t first, uint16_t count, uint16_t pace = 0) {
    // The request bytes come from simcontrol::ChangeRun, so these tests follow its layout rather
    // than spelling it out.
    const auto run = simcontrol::ChangeRun(command, option, index, sub, width, first, count, pace);
    return Bytes(run.begin(), run.end());
}

// The sample's bytes without its time stamp: command, option, index, kind, [sub], value, last.
Bytes withoutTime(const Bytes& s) {
    // Kinds of 5 and above carry a sub byte, which moves the 8-byte time stamp from offset 4 to 5.
    // For example, a 14-byte kind 1 sample becomes its 4 header bytes plus value and last, 6 bytes
    // in all.
    const size_t at = (s.size() > 3 && s[3] >= 5) ? 5 : 4;
    // Anything too short to hold a time stamp is returned whole.
    if (s.size() < at + 8) return s;
    Bytes out(s.begin(), s.begin() + long(at));
    out.insert(out.end(), s.begin() + long(at) + 8, s.end());
    return out;
}

class StreamSourceTest : public ::testing::Test {
  protected:
    FakeRuntime rt;
    SimModule module{moduleAt(6), rt};
};

}  // namespace

TEST_F(StreamSourceTest, RequestsAndTheirAnswers) {
    struct Case {
        const char* name;
        Bytes request;
        Bytes answer;
    };
    const Case cases[] = {
        {"state, nothing enabled", {93, 0x41, 0x20}, {93, 1, 0, 0}},
        {"enable", enable(6, 30, 0xFF, 0), {93, 0xC1, 0}},
        {"state, streaming", {93, 0x41, 0x20}, {93, 1, 0, 1}},
        {"enable, module 0xFF", enable(0xFF, 31, 1, 0), {93, 0xC1, 0}},
        {"another module", enable(8, 30, 1, 0), {93, 0xC1, 0x80, aErrParam}},
        {"value not 32 bits", {93, 0x81, 0x20, 6, 30}, {93, 0xC1, 0x80, aErrSize}},
        {"unknown option", {93, 0x83, 0x20, 6, 30, 1, 0}, {93, 0xC3, 0x80, aErrInvalidOption}},
        {"index 1", {93, 0x81, 0x21, 6, 30, 1, 0}, {93, 0xC1, 0x81, aErrIndexRange}},
        {"get and set", {93, 0xC1, 0x20}, {93, 0xC1, 0x80, aErrParam}},
        {"disable covering both", enable(0xFF, 0xFF, 0xFF, 0xFF, false), {93, 0xC2, 0}},
        {"state, all off", {93, 0x41, 0x20}, {93, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases run in order on one module, so each state query sees the enables and disables
        // before it.
        module.handle(packet(6, c.request), 1);
        // Every request gets exactly one answer, on the channel it arrived on.
        EXPECT_EQ(std::vector<Bytes>{c.answer}, rt.take(1));
    }
}

TEST_F(StreamSourceTest, SamplesOfEveryKindForCoveredValuesOnly) {
    // Streaming is enabled from channel 7 for command 30, option 0xFF and index 0. Samples
    // therefore go to channel 7, while each run's answer goes back to channel 3, where the run
    // came from.
    module.handle(packet(6, enable(6, 30, 0xFF, 0)), 7);
    rt.take(7);
    struct Case {
        uint8_t option, sub, width;
        uint32_t value;
        Bytes sample;  // without the time stamp
    };
    const Case cases[] = {
        {1, 0xFF, 1, 0xAB, {30, 1, 0x40, 1, 0xAB, 0}},
        {2, 0xFF, 2, 0xABCD, {30, 2, 0x40, 2, 0xAB, 0xCD, 0}},
        {3, 0xFF, 4, 0xDEADBEEF, {30, 3, 0x40, 3, 0xDE, 0xAD, 0xBE, 0xEF, 0}},
        {4, 9, 1, 0x5A, {30, 4, 0x40, 5, 9, 0x5A, 0}},
        {5, 2, 2, 0x1234, {30, 5, 0x40, 6, 2, 0x12, 0x34, 0}},
        {6, 3, 4, 0xCAFEF00D, {30, 6, 0x40, 7, 3, 0xCA, 0xFE, 0xF0, 0x0D, 0}},
    };
    const size_t lengths[] = {14, 15, 17, 15, 16, 18};
    for (size_t i = 0; i < 6; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(int(c.option));
        module.handle(packet(6, control(30, c.option, 0, c.sub, c.width, c.value, 1)), 3);
        std::vector<Bytes> samples = rt.take(7);
        ASSERT_EQ(1u, samples.size());
        // A sample's length is 4 or 5 header bytes, plus the 8-byte stamp, the value's width and
        // the last byte. Width 1 gives 4+8+1+1 = 14; width 4 with a sub byte gives 5+8+4+1 = 18.
        EXPECT_EQ(lengths[i], samples[0].size());
        EXPECT_EQ(c.sample, withoutTime(samples[0]));
        // Each run of count 1 gives one sample and then its answer on the sending channel.
        EXPECT_EQ(std::vector<Bytes>{Bytes({250, 1, 0})}, rt.take(3)) << "the run's answer";
    }
    // Not covered: another index, another command.
    module.handle(packet(6, control(30, 1, 1, 0xFF, 1, 1, 3)), 3);
    module.handle(packet(6, control(31, 1, 0, 0xFF, 1, 1, 3)), 3);
    // Index 1 and command 31 are outside the enable, so they give no samples, though each run is
    // still answered.
    EXPECT_TRUE(rt.take(7).empty());
    EXPECT_EQ(2u, rt.take(3).size());
    // All samples and answers carry the module's own address, 6.
    for (uint8_t a : rt.addresses) EXPECT_EQ(6, a);
}

TEST_F(StreamSourceTest, ControlRunsPacedAndRefused) {
    module.handle(packet(6, enable(6, 30, 1, 0)), 1);
    rt.take(1);
    // This sends a width-2 run of 5 values starting at 0xFFFE, with pace 2.
    module.handle(packet(6, control(30, 1, 0, 0xFF, 2, 0xFFFE, 5, 2)), 1);
    std::vector<Bytes> first = rt.take(1);
    ASSERT_EQ(2u, first.size()) << "two changes in the first millisecond";
    // Each tick fires the timer set by the previous batch, giving two more values, then the last
    // one together with the answer.
    rt.tick();
    rt.tick();
    std::vector<Bytes> rest = rt.take(1);
    ASSERT_EQ(4u, rest.size()) << "two more, one more, then the answer";
    EXPECT_EQ(Bytes({250, 1, 0}), rest.back());
    const uint16_t expected[] = {0xFFFE, 0xFFFF, 0x0000, 0x0001, 0x0002};  // cut to 16 bits
    first.insert(first.end(), rest.begin(), rest.end() - 1);
    // In a 15-byte width-2 sample the value sits big-endian at bytes 12 and 13, after the 4 header
    // bytes and the 8-byte stamp.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(expected[i], (first[i][12] << 8) | first[i][13]);

    // All four are refused with aErrParam: a width of 3, an option of 64, an index of 32, and a
    // request that stops after the command.
    const std::vector<Bytes> refused[] = {
        {control(30, 1, 0, 0xFF, 3, 0, 1)},
        {control(30, 64, 0, 0xFF, 1, 0, 1)},
        {control(30, 1, 32, 0xFF, 1, 0, 1)},
        {Bytes{250, 1, 30}},
    };
    for (const auto& r : refused) {
        module.handle(packet(6, r[0]), 1);
        EXPECT_EQ(std::vector<Bytes>{Bytes({250, 1, aErrParam})}, rt.take(1));
    }
    // An unknown second byte is answered with aErrInvalidOption, and the answer echoes that byte.
    module.handle(packet(6, Bytes{250, 9}), 1);
    EXPECT_EQ(std::vector<Bytes>{Bytes({250, 9, aErrInvalidOption})}, rt.take(1));
}

TEST(StreamSourceFaults, MalformedSamplesAndTheCounter) {
    FakeRuntime rt;
    ModuleConfig c = moduleAt(4);
    std::string error;
    // fault-badsample=2 touches only the second sample, while fault-seqsample=3+ applies from the
    // third sample on.
    ASSERT_TRUE(
        parseModuleSpec("serial=F00D,address=4,fault-badsample=2,fault-seqsample=3+,"
                        "counter=30:1:0:2:5",
                        0, c, error))
        << error;
    SimModule module(c, rt);
    module.handle(packet(4, enable(4, 30, 1, 0)), 1);
    rt.take(1);
    module.handle(packet(4, control(30, 1, 0, 0xFF, 1, 10, 4)), 1);
    std::vector<Bytes> s = rt.take(1);
    // The run gives four samples, and the run's answer makes the fifth packet.
    ASSERT_EQ(5u, s.size());
    EXPECT_EQ(14u, s[0].size());
    EXPECT_EQ(0, s[0].back());
    EXPECT_EQ(15u, s[1].size()) << "one byte too long";
    EXPECT_EQ(0x81, s[2].back()) << "sequence bits";
    EXPECT_EQ(0x81, s[3].back()) << "and every later one";
    // The counter: one change per timer, counting from 1, 16 bits wide.
    ASSERT_EQ(1u, rt.timers.size());
    rt.tick();
    rt.tick();
    s = rt.take(1);
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(15u, s[1].size());
    // At width 2 the value's low byte sits at offset 13, and 2 is the second count after starting
    // from 1.
    EXPECT_EQ(2, s[1][13]);

    // The refused specs are a fourth field of 3, a fifth field of 0, a second field of 64, a
    // missing fifth field and a non-numeric fault value.
    const char* bad[] = {"counter=30:1:0:3:5", "counter=30:1:0:4:0", "counter=30:64:0:4:5",
                         "counter=30:1:0:4", "fault-badsample=x"};
    for (const char* spec : bad) {
        ModuleConfig m;
        EXPECT_FALSE(parseModuleSpec(spec, 0, m, error)) << spec;
    }
}
