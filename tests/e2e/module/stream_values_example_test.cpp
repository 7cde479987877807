// The stream_values example against the module simulator over TCP on loopback (by address, never
// by discovery): it prints the samples of a counting value until it has the count asked for;
// without samples it waits until SIGTERM and then switches streaming off at the module; bad
// arguments and an unreachable module end it with one line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "ChildEnvironment.h"
#include "RunProgram.h"
#include "SimProcess.h"
#include "api/Module.h"

using namespace Kestrova::Halvorine;
using modsimtest::SimProcess;

namespace {

std::string example() {
    return std::string(HV_BINARY_DIR) + "/examples/stream_values/stream_values";
}

std::string at(SimProcess& sim) {
    return "127.0.0.1:" + std::to_string(sim.tcpPort("1234ABCD"));
}

// Each run of the example gets at most 20 s before RunProgram gives up on it.
ProgramOptions quick() {
    ProgramOptions o;
    o.timeoutMs = 20000;
    return o;
}

}  // namespace

TEST(StreamValuesExample, PrintsTheCountedSamplesAndEnds) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--module", "serial=1234ABCD,address=6,counter=30:1:0:4:2"}))
        << sim.errors();
    ProgramResult r =
        RunProgram(example(), {"-a", at(sim), "-n", "5", "1234ABCD", "30", "1", "0"}, quick());
    ASSERT_EQ(0, r.status) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ("streaming module 6 command 30 option 1 index 0", line);
    // previous starts at 0, so the first sample must already be above 0, and each later one above
    // the last.
    unsigned previous = 0, samples = 0;
    while (std::getline(lines, line)) {
        unsigned value = 0;
        unsigned long long time = 0;
        // Both fields must be filled, so any line of another form fails here and is printed.
        ASSERT_EQ(2,
                  std::sscanf(line.c_str(),
                              "module 6 command 30 option 1 index 0 subindex 0 value %u time %llu",
                              &value, &time))
            << line;
        EXPECT_GT(value, previous) << "a counter counts up";
        EXPECT_NE(0u, time);
        previous = value;
        ++samples;
    }
    // Matches the "-n 5" the example was given: no more and no fewer sample lines.
    EXPECT_EQ(5u, samples);
}

TEST(StreamValuesExample, WaitsForSigtermAndSwitchesStreamingOff) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--module", "serial=1234ABCD,address=6"})) << sim.errors();
    ChildEnvironment env;
    int outFd = -1, errFd = -1;
    const pid_t pid =
        SpawnWithPipes({example(), "-a", at(sim), "-m", "6", "1234ABCD", "30", "255", "0"},
                       env.envp(), &outFd, &errFd);
    ASSERT_GT(pid, 0);
    std::string out;
    const uint64_t t0 = modsimtest::nowMs();
    // Reads until the first full line arrives, for at most about 10 s in all; a poll timeout, a
    // poll error or end of output ends the loop early.
    while (out.find('\n') == std::string::npos && modsimtest::nowMs() - t0 < 10000) {
        pollfd p{outFd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        char b[256];
        const ssize_t n = ::read(outFd, b, sizeof b);
        if (n <= 0) break;
        out.append(b, size_t(n));
    }
    // Only the header is expected, with nothing after it, because this module streams no samples.
    EXPECT_EQ("streaming module 6 command 30 option 255 index 0\n", out);
    // The example must end with status 0 once it is stopped, not be killed.
    EXPECT_EQ(0, StopChild(pid, 5000));
    ::close(outFd);
    ::close(errFd);

    // Its connection is gone and the module streams no more.
    Module m(6, false, 0);
    aNexusConfig c;
    ASSERT_EQ(aErrNone, m.getConfig(&c));
    c.enabled = false;
    c.fallback = false;
    ASSERT_EQ(aErrNone, m.setConfig(c));
    // Zero-initialised so that fields left unset carry no garbage; the address goes in network
    // byte order.
    linkSpec s{};
    s.type = TCPIP;
    s.serial_num = 0x1234ABCD;
    s.ip_address = htonl(INADDR_LOOPBACK);
    s.ip_port = sim.tcpPort("1234ABCD");
    ASSERT_EQ(aErrNone, m.connectFromSpec(s));
    // Starts at 9 so that a call that leaves it untouched cannot pass for "not streaming".
    uint8_t state = 9;
    ASSERT_EQ(aErrNone, m.getLink()->isLinkStreaming(6, &state));
    EXPECT_EQ(0, state);
}

TEST(StreamValuesExample, RefusesBadArgumentsAndReportsAnUnreachableModule) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Each case gives the arguments, the exit status expected, and the text stderr must begin
    // with.
    const Case cases[] = {
        {{"1234ABCD", "30", "1"}, 2, "usage: stream_values"},
        {{"-m", "3", "1234ABCD", "30", "1", "0"}, 2, "usage: stream_values"},
        {{"-t", "SERIAL", "1234ABCD", "30", "1", "0"}, 2, "usage: stream_values"},
        {{"1234ABCD", "300", "1", "0"}, 2, "usage: stream_values"},
        {{"-a", "localhost:1", "1234ABCD", "30", "1", "0"},
         2,
         "stream_values: not an IPv4 HOST:PORT"},
        // Nothing listens on port 1 of loopback.
        {{"-a", "127.0.0.1:1", "1234ABCD", "30", "1", "0"}, 1, "stream_values: connect: "},
    };
    for (const Case& c : cases) {
        ProgramResult r = RunProgram(example(), c.args, quick());
        EXPECT_EQ(c.status, r.status) << r.err;
        // A position of 0 means stderr starts with the expected text, not merely contains it.
        EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
        // No case may print anything to stdout.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}
