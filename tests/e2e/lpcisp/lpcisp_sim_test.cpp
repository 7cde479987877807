// The simulated LPC1768 ISP loader driven over its pty by a small scripted client: handshake,
// identity, the return code of every refusal, data transfer with checksums, flash semantics,
// "G", pacing, rates and the injected faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "LpcSimHarness.h"

using namespace lpcsimtest;

namespace {

constexpr uint32_t kRam = 0x10001000;

// The uuencoding of the ISP data lines, written here independently of the simulator.
std::string Uuencode(const uint8_t* b, size_t n) {
    auto c = [](unsigned v) { return char(v ? v + 32 : 96); };
    std::string s(1, c(unsigned(n)));
    for (size_t i = 0; i < n; i += 3) {
        const unsigned v = unsigned(b[i]) << 16 | unsigned(i + 1 < n ? b[i + 1] : 0) << 8 |
                           unsigned(i + 2 < n ? b[i + 2] : 0);
        for (int k = 3; k >= 0; --k) s += c((v >> (6 * k)) & 0x3F);
    }
    return s;
}

Bytes Uudecode(const std::string& line) {
    Bytes out;
    const size_t n = size_t((line[0] - 32) & 0x3F);
    for (size_t at = 1; out.size() < n && at + 3 < line.size() + 1; at += 4) {
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k)
            v = v << 6 | unsigned(at + k < line.size() ? (line[at + k] - 32) & 0x3F : 0);
        for (int k = 2; k >= 0 && out.size() < n; --k) out.push_back(uint8_t(v >> (8 * k)));
    }
    return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

// A synchronised chip with echo off, and the commands of a client.
class Isp {
  public:
    explicit Isp(const std::vector<std::string>& args = {}, uint32_t rate = 115200) {
        ok_ = sim.Start(args) && port.Open(sim.Pty(), rate);
    }
    bool ok() const { return ok_; }

    void Handshake() {
        ASSERT_TRUE(port.Send("?"));
        ASSERT_EQ(port.ReadUntil("Synchronized\r\n"), "Synchronized\r\n");
        ASSERT_TRUE(port.Send("Synchronized\r\n"));
        ASSERT_EQ(port.ReadUntil("OK\r\n"), "Synchronized\rOK\r\n");
        ASSERT_TRUE(port.Send("14746\r\n"));
        // The LF of the answer to "Synchronized" is echoed after its OK.
        ASSERT_EQ(port.ReadUntil("OK\r\n"), "\n14746\rOK\r\n");
    }
    void EchoOff() {
        ASSERT_TRUE(port.Send("A 0\r\n"));
        ASSERT_EQ(port.ReadUntil("0\r\n"), "\nA 0\r0\r\n");
    }
    void Ready() {
        Handshake();
        EchoOff();
    }
    // With echo off: sends a command and returns its return code, -1 when none came.
    int Command(const std::string& text) {
        if (!port.Send(text + "\r\n")) return -1;
        const std::string line = port.ReadUntil("\r\n");
        return line.size() > 2 ? std::atoi(line.c_str()) : -1;
    }
    // "W" with echo off; `badFirst` sends a wrong checksum for the first group once.
    void Write(uint32_t address, const Bytes& data, bool badFirst = false) {
        ASSERT_EQ(Command("W " + std::to_string(address) + " " + std::to_string(data.size())), 0);
        size_t acked = 0;
        bool bad = badFirst;
        while (acked < data.size()) {
            size_t at = acked;
            for (int line = 0; line < 20 && at < data.size(); ++line) {
                const size_t n = std::min<size_t>(45, data.size() - at);
                ASSERT_TRUE(port.Send(Uuencode(data.data() + at, n) + "\r\n"));
                at += n;
            }
            const unsigned sum =
                std::accumulate(data.begin() + long(acked), data.begin() + long(at), 0u);
            ASSERT_TRUE(port.Send(std::to_string(bad ? sum + 1 : sum) + "\r\n"));
            const std::string reply = port.ReadUntil("\r\n");
            ASSERT_EQ(reply, bad ? "RESEND\r\n" : "OK\r\n");
            if (!bad) acked = at;
            bad = false;
        }
    }
    // "R" with echo off; `resendFirst` answers the first checksum RESEND once.
    Bytes Read(uint32_t address, uint32_t count, bool resendFirst = false) {
        Bytes out;
        if (Command("R " + std::to_string(address) + " " + std::to_string(count)) != 0) return out;
        bool resend = resendFirst;
        while (out.size() < count) {
            Bytes group;
            for (int line = 0; line < 20 && out.size() + group.size() < count; ++line) {
                const std::string l = port.ReadUntil("\r\n");
                if (l.size() < 3) return {};
                const Bytes b = Uudecode(l.substr(0, l.size() - 2));
                group.insert(group.end(), b.begin(), b.end());
            }
            const std::string sumLine = port.ReadUntil("\r\n");
            const unsigned sum = std::accumulate(group.begin(), group.end(), 0u);
            if (std::to_string(sum) + "\r\n" != sumLine) return {};
            port.Send(resend ? "RESEND\r\n" : "OK\r\n");
            if (!resend) out.insert(out.end(), group.begin(), group.end());
            resend = false;
        }
        return out;
    }

    LpcSim sim;
    IspPort port;

  private:
    bool ok_ = false;
};

bool Contains(const std::vector<std::string>& events, const std::string& e) {
    return std::find(events.begin(), events.end(), e) != events.end();
}

}  // namespace

TEST(LpcIspSimCommandLine, RefusesBadArgumentsWithStatus2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--state"},
        {"--state", "/tmp", "--id", "1,2,3"},
        {"--state", "/tmp", "--id", "1,2,3,123456789"},
        {"--state", "/tmp", "--fault", "resend=0"},
        {"--state", "/tmp", "--fault", "error=E"},
        {"--state", "/tmp", "--fault", "sometimes"},
        {"--state", "/tmp", "--bogus"},
    };
    for (const auto& args : cases) {
        LpcSim sim;
        std::vector<std::string> all{SimBinary()};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_FALSE(sim.Spawn(all, 3000));
        EXPECT_EQ(sim.status(), 2) << all.back();
    }
}

TEST(LpcIspSim, HandshakeThenIdentityWithEcho) {
    Isp isp({"--id", "0x12345678,9ABCDEF0,0,FFFFFFFF"});
    ASSERT_TRUE(isp.ok());
    EXPECT_EQ(isp.sim.ReadyLine(), "lpcisp_sim ready PTY=" + isp.sim.Pty());
    isp.Handshake();
    // Echo is on: the command comes back up to its CR, then the answer, then the LF.
    ASSERT_TRUE(isp.port.Send("J\r\n"));
    EXPECT_EQ(isp.port.ReadUntil("637615927\r\n"), "\nJ\r0\r\n637615927\r\n");
    ASSERT_TRUE(isp.port.Send("K\r\n"));
    EXPECT_EQ(isp.port.ReadUntil("1\r\n"), "\nK\r0\r\n4\r\n1\r\n");
    ASSERT_TRUE(isp.port.Send("N\r\n"));
    EXPECT_EQ(isp.port.ReadUntil("4294967295\r\n"),
              "\nN\r0\r\n305419896\r\n2596069104\r\n0\r\n4294967295\r\n");
    const auto events = isp.sim.Events();
    EXPECT_TRUE(Contains(events, "autobaud 115200"));
    EXPECT_TRUE(Contains(events, "crystal 14746"));
    EXPECT_TRUE(Contains(events, "sync 115200"));
}

TEST(LpcIspSim, EventTimesAreOnTheClientsMonotonicClock) {
    Isp isp({"--event-times"});
    ASSERT_TRUE(isp.ok());
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const double before = double(ts.tv_sec) + ts.tv_nsec / 1e9;
    isp.Handshake();
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const double after = double(ts.tv_sec) + ts.tv_nsec / 1e9;
    const auto events = isp.sim.Events();
    ASSERT_EQ(events.size(), 3u);
    const char* names[] = {"autobaud 115200", "crystal 14746", "sync 115200"};
    double last = before;
    for (size_t i = 0; i < 3; ++i) {
        const size_t space = events[i].find(' ');
        ASSERT_NE(space, std::string::npos);
        EXPECT_EQ(events[i].substr(space + 1), names[i]);
        EXPECT_EQ(space - events[i].find('.'), 7u) << events[i];  // microseconds
        const double t = std::stod(events[i].substr(0, space));
        EXPECT_GE(t, last);
        EXPECT_LE(t, after);
        last = t;
    }
}

TEST(LpcIspSim, RefusesWithTheReturnCodesOfTheCommandSet) {
    Isp isp;
    ASSERT_TRUE(isp.ok());
    isp.Ready();
    struct Case {
        const char* command;
        int code;
    };
    const Case locked[] = {
        {"X", 1},
        {"JJ", 1},
        {"J 1", 12},
        {"U 1234", 16},
        {"A 2", 12},
        {"B 12345 1", 17},
        {"B 115200 3", 18},
        {"P 5 3", 7},
        {"P 0 30", 7},
        {"P a 3", 12},
        {"W 268439553 4", 13},  // not on a word boundary
        {"W 268439552 6", 6},   // not a multiple of 4
        {"W 268435456 4", 14},  // the ROM's own RAM
        {"W 268435964 8", 14},  // reaching into it
        {"W 0 4", 14},          // flash is not RAM
        {"W 268468220 8", 14},  // past the end of the local SRAM
        {"R 2 4", 13},
        {"R 0 3", 6},
        {"R 1073741824 4", 14},
        {"C 0 268439552 256", 15},
        {"E 0 0", 15},
        {"G 0 T", 15},
    };
    for (const Case& c : locked) {
        EXPECT_EQ(isp.Command(c.command), c.code) << c.command;
        EXPECT_TRUE(Contains(isp.sim.Events(),
                             std::string("error ") + c.command[0] + " " + std::to_string(c.code)))
            << c.command;
    }
    ASSERT_EQ(isp.Command("U 23130"), 0);
    const Case unlocked[] = {
        {"C 128 268439552 256", 3},     // flash address not 256-aligned
        {"C 0 268439553 256", 2},       // RAM address not word-aligned
        {"C 0 268439552 300", 6},       // not 256, 512, 1024 or 4096
        {"C 524288 268439552 256", 5},  // past the flash
        {"C 0 4096 256", 4},            // source in flash
        {"C 0 268439552 256", 9},       // not prepared
        {"E 0 0", 9},
        {"E 3 2", 7},
        {"G 0 A", 12},  // no ARM state on a Cortex-M3
        {"G 1073741824 T", 14},
    };
    for (const Case& c : unlocked) EXPECT_EQ(isp.Command(c.command), c.code) << c.command;
}

TEST(LpcIspSim, PrepareServesExactlyOneEraseOrCopy) {
    Isp isp;
    ASSERT_TRUE(isp.ok());
    isp.Ready();
    ASSERT_EQ(isp.Command("U 23130"), 0);
    EXPECT_EQ(isp.Command("P 0 1"), 0);
    EXPECT_EQ(isp.Command("E 0 1"), 0);
    EXPECT_EQ(isp.Command("E 0 1"), 9);
    EXPECT_EQ(isp.Command("P 2 2"), 0);
    EXPECT_EQ(isp.Command("C 8192 268439552 256"), 0);
    EXPECT_EQ(isp.Command("C 8448 268439552 256"), 9);
    // A copy spanning two sectors needs both prepared.
    EXPECT_EQ(isp.Command("P 3 3"), 0);
    EXPECT_EQ(isp.Command("C 16128 268439552 512"), 9);
    const auto events = isp.sim.Events();
    EXPECT_TRUE(Contains(events, "erase 0 1"));
    EXPECT_TRUE(Contains(events, "copy 0x00002000 0x10001000 256"));
}

TEST(LpcIspSim, WriteCopyAndReadBackWithChecksumGroups) {
    Isp isp;
    ASSERT_TRUE(isp.ok());
    isp.Ready();
    // 948 bytes: 22 lines, a checksum after the 20th and after the last; the first checksum is
    // wrong once and the group is sent again.
    const Bytes data = Pattern(948, 3);
    isp.Write(kRam, data, true);
    ASSERT_EQ(isp.Command("U 23130"), 0);
    ASSERT_EQ(isp.Command("P 1 1"), 0);
    ASSERT_EQ(isp.Command("C 4096 " + std::to_string(kRam) + " 1024"), 0);
    // Read it back, asking for the first group again once.
    const Bytes back = isp.Read(4096, 1024, true);
    ASSERT_EQ(back.size(), 1024u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    // The chip takes the last OK at its own pace; the answer to a command after it shows it did.
    ASSERT_EQ(isp.Command("A 0"), 0);
    const Bytes flash = isp.sim.Flash();
    ASSERT_EQ(flash.size(), 512u * 1024);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), flash.begin() + 4096));
    // Past the data the copy took what RAM held before: leftovers, not zeros.
    EXPECT_FALSE(std::all_of(back.begin() + 948, back.end(), [](uint8_t b) { return b == 0; }));
    const auto events = isp.sim.Events();
    const std::vector<std::string> expected = {"checksum RESEND", "checksum OK", "checksum OK",
                                               "write 0x10001000 948"};
    auto at = std::search(events.begin(), events.end(), expected.begin(), expected.end());
    EXPECT_NE(at, events.end());
    EXPECT_TRUE(Contains(events, "read-reply RESEND"));
    EXPECT_TRUE(Contains(events, "read 0x00001000 1024"));
}

TEST(LpcIspSim, FlashOnlyClearsBitsAndCountsRewrites) {
    Isp isp;
    ASSERT_TRUE(isp.ok());
    isp.Ready();
    ASSERT_EQ(isp.Command("U 23130"), 0);
    isp.Write(kRam, Bytes(256, 0x0F));
    ASSERT_EQ(isp.Command("P 2 2"), 0);
    ASSERT_EQ(isp.Command("C 8192 " + std::to_string(kRam) + " 256"), 0);
    EXPECT_FALSE(Contains(isp.sim.Events(), "rewrite 256"));
    isp.Write(kRam, Bytes(256, 0xF3));
    ASSERT_EQ(isp.Command("P 2 2"), 0);
    ASSERT_EQ(isp.Command("C 8192 " + std::to_string(kRam) + " 256"), 0);
    EXPECT_TRUE(Contains(isp.sim.Events(), "rewrite 256"));
    Bytes flash = isp.sim.Flash();
    EXPECT_TRUE(std::all_of(flash.begin() + 8192, flash.begin() + 8448,
                            [](uint8_t b) { return b == 0x03; }));
    ASSERT_EQ(isp.Command("I 2 2"), 8);
    EXPECT_EQ(isp.port.ReadUntil("\r\n"), "0\r\n");
    EXPECT_EQ(isp.port.ReadUntil("\r\n"), "50529027\r\n");
    ASSERT_EQ(isp.Command("P 2 2"), 0);
    ASSERT_EQ(isp.Command("E 2 2"), 0);
    flash = isp.sim.Flash();
    EXPECT_TRUE(std::all_of(flash.begin() + 8192, flash.begin() + 12288,
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(isp.Command("I 2 2"), 0);
}

TEST(LpcIspSim, GoJudgesTheVectorTableAndLeavesTheLoader) {
    for (const bool valid : {true, false}) {
        Isp isp;
        ASSERT_TRUE(isp.ok());
        isp.Ready();
        Bytes table = Pattern(256, 11);
        uint32_t sum = 0;
        for (int i = 0; i < 7; ++i)
            sum += uint32_t(table[4 * i]) | uint32_t(table[4 * i + 1]) << 8 |
                   uint32_t(table[4 * i + 2]) << 16 | uint32_t(table[4 * i + 3]) << 24;
        const uint32_t word = valid ? 0u - sum : 1u - sum;
        for (int k = 0; k < 4; ++k) table[28 + k] = uint8_t(word >> (8 * k));
        isp.Write(kRam, table);
        ASSERT_EQ(isp.Command("U 23130"), 0);
        ASSERT_EQ(isp.Command("P 0 0"), 0);
        ASSERT_EQ(isp.Command("C 0 " + std::to_string(kRam) + " 256"), 0);
        EXPECT_EQ(isp.Command("G 0 T"), 0);
        EXPECT_TRUE(Contains(isp.sim.Events(),
                             std::string("go 0x00000000 ") + (valid ? "valid" : "invalid")));
        // The loader no longer listens.
        ASSERT_TRUE(isp.port.Send("J\r\n?"));
        EXPECT_EQ(isp.port.Drain(200), "");
    }
}

TEST(LpcIspSim, StaysSynchronisedAcrossReopenUntilReset) {
    Isp isp;
    ASSERT_TRUE(isp.ok());
    isp.Handshake();
    // The echo of the crystal line's LF follows its OK; take it before the port closes, or a
    // slow run finds it waiting for the next client.
    ASSERT_EQ(isp.port.ReadUntil("\n"), "\n");
    isp.port.Close();
    ASSERT_TRUE(isp.port.Open(isp.sim.Pty(), 115200));
    // A second client's "?" lands in the command parser: echoed, no "Synchronized".
    ASSERT_TRUE(isp.port.Send("?"));
    EXPECT_EQ(isp.port.Drain(200), "?");
    ASSERT_TRUE(isp.port.Send("\r\n"));
    EXPECT_EQ(isp.port.ReadUntil("1\r\n"), "\r1\r\n");
    ASSERT_TRUE(isp.port.Send("J\r\n"));
    EXPECT_EQ(isp.port.ReadUntil("637615927\r\n"), "\nJ\r0\r\n637615927\r\n");
    EXPECT_TRUE(Contains(isp.sim.Events(), "error ? 1"));
    // A reset brings back autobaud.
    ASSERT_EQ(::kill(isp.sim.Pid(), SIGUSR1), 0);
    isp.port.Drain(100);
    ASSERT_TRUE(isp.port.Send("?"));
    EXPECT_EQ(isp.port.ReadUntil("Synchronized\r\n"), "Synchronized\r\n");
}

TEST(LpcIspSim, ARateOtherThanTheChipsIsGarbageUntilBaudSwitches) {
    Isp isp;
    ASSERT_TRUE(isp.ok());
    isp.Ready();
    isp.port.SetRate(57600);
    ASSERT_TRUE(isp.port.Send("J\r\n"));
    EXPECT_EQ(isp.port.Drain(150), "");  // no line end ever arrives, so no answer
    isp.port.SetRate(115200);
    // The garbage is an unknown command once a real line end comes.
    EXPECT_EQ(isp.Command(""), 1);
    ASSERT_EQ(isp.Command("B 230400 1"), 0);
    isp.port.SetRate(230400);
    ASSERT_TRUE(isp.port.Send("J\r\n"));
    EXPECT_EQ(isp.port.ReadUntil("637615927\r\n"), "0\r\n637615927\r\n");
    const auto events = isp.sim.Events();
    EXPECT_TRUE(Contains(events, "baud 230400"));
    size_t garbage = 0;
    for (const auto& e : events)
        if (e.rfind("garbage ", 0) == 0) garbage += std::stoul(e.substr(8));
    EXPECT_EQ(garbage, 3u);
}

TEST(LpcIspSim, FlashTimingMakesEraseAndCopyTakeTheDataSheetTime) {
    Isp isp({"--flash-timing"});
    ASSERT_TRUE(isp.ok());
    isp.Ready();
    ASSERT_EQ(isp.Command("U 23130"), 0);
    ASSERT_EQ(isp.Command("P 0 1"), 0);
    int64_t t0 = NowMs();
    ASSERT_EQ(isp.Command("E 0 1"), 0);
    int64_t elapsed = NowMs() - t0;
    EXPECT_GE(elapsed, 200);  // 100 ms a sector
    EXPECT_LT(elapsed, 400);
    ASSERT_EQ(isp.Command("P 0 0"), 0);
    t0 = NowMs();
    ASSERT_EQ(isp.Command("C 0 268439552 4096"), 0);
    elapsed = NowMs() - t0;
    EXPECT_GE(elapsed, 16);  // 1 ms per 256 bytes
    EXPECT_LT(elapsed, 200);
    // What arrives while the chip is busy waits in its 16-byte FIFO; the rest is lost.
    ASSERT_EQ(isp.Command("P 1 1"), 0);
    ASSERT_TRUE(isp.port.Send("E 1 1\r\n" + std::string(40, 'x')));
    EXPECT_EQ(isp.port.ReadUntil("\r\n"), "0\r\n");
    // The LF and 15 of the x's were kept: a line end now makes them an unknown command.
    EXPECT_EQ(isp.Command(""), 1);
    size_t lost = 0;
    for (const auto& e : isp.sim.Events())
        if (e.rfind("overrun ", 0) == 0) lost += std::stoul(e.substr(8));
    EXPECT_EQ(lost, 25u);
}

TEST(LpcIspSim, PacedAtTheLineRate) {
    for (const uint32_t rate : {115200u, 230400u}) {
        Isp isp({}, rate);
        ASSERT_TRUE(isp.ok());
        isp.Ready();
        const int64_t t0 = NowMs();
        const Bytes back = isp.Read(0, 4096);
        const int64_t elapsed = NowMs() - t0;
        ASSERT_EQ(back.size(), 4096u);
        // What crossed the line: the command, the status, 92 lines of up to 61 characters plus
        // CR LF, 5 checksum lines and the host's OKs, at 10 bits a byte.
        const double bytes = 11 + 3 + 91 * 63 + 1 + 4 + 4 * 2 + 5 * 7 + 5 * 4;
        const double lineMs = bytes * 10 * 1000 / rate;
        EXPECT_GE(double(elapsed), 0.95 * lineMs) << rate;
        EXPECT_LE(double(elapsed), 1.5 * lineMs + 100) << rate;
    }
}

TEST(LpcIspSimFaults, SilentChipNeverAnswers) {
    Isp isp({"--fault", "silent"});
    ASSERT_TRUE(isp.ok());
    ASSERT_TRUE(isp.port.Send("?"));
    EXPECT_EQ(isp.port.Drain(300), "");
    ASSERT_TRUE(isp.port.Send("Synchronized\r\n"));
    EXPECT_EQ(isp.port.Drain(100), "");
}

TEST(LpcIspSimFaults, ResendOnTheNthChecksumOrAlways) {
    {
        Isp isp({"--fault", "resend=2"});
        ASSERT_TRUE(isp.ok());
        isp.Ready();
        // Two groups of 900 bytes: the first is taken, the second answered RESEND once.
        ASSERT_EQ(isp.Command("W " + std::to_string(kRam) + " 1800"), 0);
        const Bytes data = Pattern(1800, 5);
        auto group = [&](size_t from) {
            for (size_t at = from; at < from + 900; at += 45)
                isp.port.Send(Uuencode(data.data() + at, 45) + "\r\n");
            isp.port.Send(std::to_string(std::accumulate(data.begin() + long(from),
                                                         data.begin() + long(from) + 900, 0u)) +
                          "\r\n");
            return isp.port.ReadUntil("\r\n");
        };
        EXPECT_EQ(group(0), "OK\r\n");
        EXPECT_EQ(group(900), "RESEND\r\n");
        EXPECT_EQ(group(900), "OK\r\n");
        EXPECT_TRUE(Contains(isp.sim.Events(), "write 0x10001000 1800"));
    }
    {
        Isp isp({"--fault", "resend-always"});
        ASSERT_TRUE(isp.ok());
        isp.Ready();
        ASSERT_EQ(isp.Command("W " + std::to_string(kRam) + " 4"), 0);
        for (int i = 0; i < 3; ++i) {
            isp.port.Send(Uuencode(Bytes{1, 2, 3, 4}.data(), 4) + "\r\n10\r\n");
            EXPECT_EQ(isp.port.ReadUntil("\r\n"), "RESEND\r\n");
        }
    }
}

TEST(LpcIspSimFaults, ErrorCodeOnAChosenCommand) {
    Isp isp({"--fault", "error=E:11", "--fault", "error=C:10"});
    ASSERT_TRUE(isp.ok());
    isp.Ready();
    ASSERT_EQ(isp.Command("U 23130"), 0);
    ASSERT_EQ(isp.Command("P 0 29"), 0);
    EXPECT_EQ(isp.Command("E 0 29"), 11);
    EXPECT_EQ(isp.Command("C 0 268439552 256"), 10);
    EXPECT_TRUE(Contains(isp.sim.Events(), "error E 11"));
    EXPECT_TRUE(Contains(isp.sim.Events(), "error C 10"));
}

TEST(LpcIspSimFaults, LineDropsAfterNBytes) {
    // 22 bytes of handshake, 5 of "A 0", then "J" and its CR: the line drops at the LF.
    Isp isp({"--fault", "drop-after=30"});
    ASSERT_TRUE(isp.ok());
    isp.Ready();
    ASSERT_TRUE(isp.port.Send("J\r\n"));
    isp.port.Drain(500);
    EXPECT_TRUE(isp.port.failed());
    EXPECT_FALSE(isp.port.Send("J\r\n"));
    EXPECT_TRUE(Contains(isp.sim.Events(), "drop"));
    EXPECT_EQ(isp.sim.Stop(), 0);
}

TEST(LpcIspSimFaults, WithALinkTheLineComesBackAfterADropAndTheChipIsNotReset) {
    StateDir links;
    const std::string link = links.path() + "/ttyISP";
    Isp isp({"--fault", "drop-after=30", "--link", link});
    ASSERT_TRUE(isp.ok());
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), isp.sim.Pty());
    isp.Ready();
    ASSERT_TRUE(isp.port.Send("J\r\n"));
    isp.port.Drain(500);
    EXPECT_TRUE(isp.port.failed());
    // Plugged back in: a new pty behind the same link, the chip still synchronised, echo off.
    IspPort again;
    ASSERT_TRUE(again.Open(link, 115200));
    ASSERT_TRUE(again.Send("J\r\n"));
    EXPECT_EQ(again.ReadUntil("637615927\r\n"), "0\r\n637615927\r\n");
    const auto events = isp.sim.Events();
    ASSERT_TRUE(Contains(events, "drop"));
    EXPECT_NE(std::find_if(events.begin(), events.end(),
                           [](const std::string& e) { return e.rfind("line /dev/pts/", 0) == 0; }),
              events.end());
    EXPECT_EQ(isp.sim.Stop(), 0);
    EXPECT_NE(::access(link.c_str(), F_OK), 0);  // removed at exit
}

TEST(LpcIspSimFaults, ChipThatNeverActsOnGo) {
    Isp isp({"--fault", "no-go"});
    ASSERT_TRUE(isp.ok());
    isp.Ready();
    ASSERT_EQ(isp.Command("U 23130"), 0);
    ASSERT_TRUE(isp.port.Send("G 0 T\r\n"));
    EXPECT_EQ(isp.port.Drain(200), "");
    EXPECT_EQ(isp.Command("J"), 0);
    EXPECT_TRUE(Contains(isp.sim.Events(), "go 0x00000000 ignored"));
}

TEST(LpcIspSimFaults, CrystalCheckRefusesANonsenseFrequency) {
    Isp isp({"--crystal-check"});
    ASSERT_TRUE(isp.ok());
    ASSERT_TRUE(isp.port.Send("?"));
    ASSERT_EQ(isp.port.ReadUntil("Synchronized\r\n"), "Synchronized\r\n");
    ASSERT_TRUE(isp.port.Send("Synchronized\r\n"));
    ASSERT_EQ(isp.port.ReadUntil("OK\r\n"), "Synchronized\rOK\r\n");
    ASSERT_TRUE(isp.port.Send("99999\r\n"));
    EXPECT_EQ(isp.port.Drain(200), "\n99999\r");
    EXPECT_TRUE(Contains(isp.sim.Events(), "crystal-refused 99999"));
    // Back in autobaud: a new "?" starts over.
    ASSERT_TRUE(isp.port.Send("?"));
    EXPECT_EQ(isp.port.ReadUntil("Synchronized\r\n"), "Synchronized\r\n");
}
