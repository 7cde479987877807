// A Module's packet log against the module simulator over TCP on loopback: after an exchange the
// log file holds one line per packet, both directions.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "SimProcess.h"
#include "api/Module.h"
#include "api/System.h"

using namespace Kestrova::Halvorine;
using modsimtest::SimProcess;

namespace {

constexpr uint32_t kSerial = 0x1234ABCD;

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        EXPECT_FALSE(line.empty() || line.back() != '\r') << "no CR LF: " << line;
        if (!line.empty()) line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

size_t countLines(const std::vector<std::string>& lines, const std::string& want) {
    size_t n = 0;
    for (const std::string& l : lines) n += l == want;
    return n;
}

TEST(ModulePacketLog, OneLinePerPacketBothWays) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--module", "serial=1234ABCD,model=19,address=6,build=4242,link=tcp"}))
        << sim.errors();
    const uint16_t port = sim.tcpPort("1234ABCD");
    ASSERT_NE(0, port) << sim.readyLine();
    TempDirectory dir("hv_pktlog_e2e");
    const std::string path = dir.path() + "/packets.log";

    Module module(6, false, 19);
    aNexusConfig c;
    ASSERT_EQ(aErrNone, module.getConfig(&c));
    c.enabled = false;
    c.fallback = false;
    ASSERT_EQ(aErrNone, module.setConfig(c));
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = kSerial;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = port;
    ASSERT_EQ(aErrNone, module.connectFromSpec(spec));
    SystemClass sys;
    sys.init(&module, 0);
    uint32_t value = 0;
    ASSERT_EQ(aErrNone, sys.getSerialNumber(&value));  // the link's start is behind us

    ASSERT_EQ(aErrNone, module.enablePacketLog(path.c_str()));
    constexpr int kGets = 5;
    for (int i = 0; i < kGets; ++i) {
        ASSERT_EQ(aErrNone, sys.getSerialNumber(&value));
        EXPECT_EQ(kSerial, value);
    }
    ASSERT_EQ(aErrNone, module.disablePacketLog());
    ASSERT_EQ(aErrNone, sys.getSerialNumber(&value));  // not logged

    const std::vector<std::string> lines = fileLines(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("6 < START", lines.front());
    // The get of option 9 of the system entity, and the module's answer with the serial number.
    const std::string request = "5 > 0x6 0x3 0x3 0x49 0x20 ";
    EXPECT_EQ(size_t(kGets), countLines(lines, request));
    size_t answers = 0;
    for (const std::string& l : lines)
        answers += l.rfind("9 < 0x6 0x7 0x3 0x9 ", 0) == 0 &&
                   l.find("0x12 0x34 0xAB 0xCD ") != std::string::npos;
    EXPECT_EQ(size_t(kGets), answers);
    // Each request comes before its answer.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].rfind("9 < ", 0) == 0) {
            EXPECT_EQ(request, lines[i - 1]) << "line " << i;
        }
    }
}

}  // namespace
