// The share_module example against the module simulator on loopback: one run serves the module,
// another finds the server and reads the module through it. Discovery multicasts on loopback, so
// this runs inside a private network namespace (run-in-netns).
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>

#include "ChildEnvironment.h"
#include "PrivateNetwork.h"
#include "RunProgram.h"
#include "SimProcess.h"

namespace {

constexpr const char* kSerial = "5A4E0003";

// The first line a child writes, "" when none comes within `limitMs`.
std::string firstLine(int fd, uint64_t limitMs) {
    std::string line;
    const uint64_t t0 = modsimtest::nowMs();
    while (modsimtest::nowMs() - t0 < limitMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(limitMs - (modsimtest::nowMs() - t0))) <= 0) break;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

TEST(ShareModuleExample, ServeThenListAndConnectThroughTheServer) {
    HV_REQUIRE_PRIVATE_NETWORK();
    modsimtest::SimProcess sim;
    ASSERT_TRUE(sim.start({"--module", std::string("serial=") + kSerial + ",model=21,link=tcp"}))
        << sim.errors();
    ChildEnvironment env;
    int out = -1, err = -1;
    const pid_t server = SpawnWithPipes(
        {SHARE_MODULE, "serve", "tcp", kSerial, "127.0.0.1", std::to_string(sim.tcpPort(kSerial))},
        env.envp(), &out, &err);
    ASSERT_GT(server, 0);
    const std::string serving = firstLine(out, 10000);
    ASSERT_EQ(0u, serving.rfind(std::string("serving ") + kSerial + " on port ", 0)) << serving;
    const std::string port = serving.substr(serving.rfind(' ') + 1);

    TempDirectory dir;
    ProgramOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 30000;
    ProgramResult found = RunProgram(SHARE_MODULE, {"list"}, options);
    EXPECT_EQ(0, found.status) << found.err;
    EXPECT_NE(std::string::npos, found.out.find(std::string(kSerial) + " model 21 port " + port))
        << found.out;
    EXPECT_NE(std::string::npos,
              found.out.find(std::string("connected to ") + kSerial + " model 21"))
        << found.out;

    ProgramResult none = RunProgram(SHARE_MODULE, {"list", "DEADBEEF"}, options);
    EXPECT_EQ(1, none.status);
    EXPECT_NE(std::string::npos, none.err.find("no link sharing server found")) << none.err;

    EXPECT_EQ(0, StopChild(server, 5000)) << "SIGTERM ends the serving cleanly";
    ::close(out);
    ::close(err);
}

}  // namespace
