// Link's packet log against a scripted module at the other end of a TCP link on loopback: the
// lines the logger writes, its file errors, and giving up the link (destroy, disconnect, reset)
// while the logger runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "ScriptedPeer.h"
#include "api/Link.h"
#include "api/Module.h"

using namespace Kestrova::Halvorine;
using linktest::Bytes;
using linktest::Packet;

namespace {

linkSpec tcpSpec(uint16_t port) {
    linkSpec s{};
    s.type = TCPIP;
    s.serial_num = 0x00C0FFEE;
    s.ip_address = htonl(INADDR_LOOPBACK);
    s.ip_port = port;
    return s;
}

aNexusConfig unshared() {
    aNexusConfig c;
    c.enabled = false;
    c.fallback = false;
    return c;
}

// Whether `line` (CR removed) is "<length> <mark> " and then either <length> bytes written as
// "0x%X " or, for a text line (mark "<"), its text.
bool wellFormed(const std::string& line) {
    size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 0 || line.size() < at + 3 || line[at] != ' ' || line[at + 2] != ' ') return false;
    const unsigned long length = std::stoul(line.substr(0, at));
    const char mark = line[at + 1];
    if (mark != '<' && mark != '>') return false;
    std::istringstream bytes(line.substr(at + 3));
    unsigned long count = 0;
    for (std::string token; bytes >> token; ++count) {
        if (token.size() < 3 || token.size() > 4 || token.compare(0, 2, "0x") != 0 ||
            token.find_first_not_of("0123456789ABCDEF", 2) != std::string::npos)
            return mark == '<';  // text
    }
    return count == length && line.back() == ' ';
}

// The file's lines without their CR LF, each checked for its form.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    EXPECT_TRUE(text.empty() || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0))
        << "the file ends inside a line";
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a NUL byte in the file";
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);) {
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "no CR: " << line;
        if (!line.empty()) line.pop_back();
        EXPECT_TRUE(wellFormed(line)) << "malformed line: " << line;
        lines.push_back(line);
    }
    return lines;
}

class LinkPacketLog : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(0, peer.port());
        link = std::make_unique<Link>(tcpSpec(peer.port()), "logged");
        ASSERT_EQ(aErrNone, link->setConfig(unshared()));
    }
    void connect() {
        ASSERT_EQ(aErrNone, link->connect());
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(link->isConnected());
        // The route packet of the start is written before this exchange's packet, so it is not
        // recorded by a log enabled afterwards.
        exchange(0x01, {}, {0x01});
    }
    // One command out, one answer back.
    void exchange(uint8_t command, const Bytes& data, const Bytes& answer) {
        ASSERT_EQ(aErrNone, link->sendPacket(4, command, uint8_t(data.size()), data.data()));
        Packet p;
        ASSERT_TRUE(peer.read(&p));
        ASSERT_TRUE(peer.send(4, answer));
        uint8_t match = answer[0];
        uint8_t length = 1;
        uint8_t got[28];
        ASSERT_EQ(aErrNone, link->receivePacket(4, &match, &length, got));
    }
    std::string path(const char* name) const { return dir.path() + "/" + name; }

    TempDirectory dir{"hv_pktlog"};
    linktest::TcpModule peer{0};
    std::unique_ptr<Link> link;
};

TEST_F(LinkPacketLog, NeedsALinkAndAFile) {
    EXPECT_EQ(aErrConfiguration, link->enablePacketLog(path("a.log").c_str()));
    EXPECT_EQ(aErrConfiguration, link->disablePacketLog());
    Module module(2, false, 0);
    EXPECT_EQ(aErrConfiguration, module.enablePacketLog(path("m.log").c_str()));
    EXPECT_EQ(aErrConfiguration, module.disablePacketLog());

    connect();
    EXPECT_EQ(aErrParam, link->disablePacketLog()) << "no logger was ever made";
    EXPECT_EQ(aErrParam, link->enablePacketLog(nullptr));
    EXPECT_EQ(aErrParam, link->enablePacketLog(""));
    EXPECT_EQ(aErrIO, link->enablePacketLog(path("missing/a.log").c_str()));
    EXPECT_EQ(aErrIO, link->enablePacketLog(dir.path().c_str()));
    // A failed enable leaves nothing behind: the next one starts the file afresh.
    exchange(0x10, {0x01}, {0x10, 0x02});
    ASSERT_EQ(aErrNone, link->enablePacketLog(path("a.log").c_str()));
    ASSERT_EQ(aErrNone, link->disablePacketLog());
    EXPECT_EQ(readLines(path("a.log")), std::vector<std::string>{"6 < START"});
}

TEST_F(LinkPacketLog, OneLinePerPacketBothWays) {
    connect();
    ASSERT_EQ(aErrNone, link->enablePacketLog(path("a.log").c_str()));
    exchange(0x10, {0x01, 0x02}, {0x10, 0xAB});
    exchange(0x11, {}, {0x11});
    ASSERT_EQ(aErrNone, link->disablePacketLog());
    // Not recorded while disabled.
    exchange(0x12, {}, {0x12});
    // Enabling again appends to the same file, after a new START line.
    ASSERT_EQ(aErrNone, link->enablePacketLog(path("other.log").c_str()));
    exchange(0x13, {0xFF}, {0x13, 0x00, 0x00});
    ASSERT_EQ(aErrNone, link->disablePacketLog());
    EXPECT_EQ(readLines(path("a.log")), (std::vector<std::string>{
                                            "6 < START",
                                            "5 > 0x4 0x3 0x10 0x1 0x2 ",
                                            "4 < 0x4 0x2 0x10 0xAB ",
                                            "3 > 0x4 0x1 0x11 ",
                                            "3 < 0x4 0x1 0x11 ",
                                            "6 < START",
                                            "4 > 0x4 0x2 0x13 0xFF ",
                                            "5 < 0x4 0x3 0x13 0x0 0x0 ",
                                        }));
    std::ifstream other(path("other.log"));
    EXPECT_FALSE(other.good()) << "the first enable chose the file";
}

// Giving up the link while the module floods it and the logger is behind: the logger stops
// before the link record goes (the sanitizer builds catch a use after free), and what was written
// is whole lines.
TEST_F(LinkPacketLog, GivingUpTheLinkWhileTheLoggerDrains) {
    enum class How { Destroy, Disconnect, Reset };
    for (How how : {How::Destroy, How::Disconnect, How::Reset}) {
        SCOPED_TRACE(int(how));
        if (!link) {
            link = std::make_unique<Link>(tcpSpec(peer.port()), "logged");
            ASSERT_EQ(aErrNone, link->setConfig(unshared()));
        }
        connect();
        const std::string file = path(("flood" + std::to_string(int(how)) + ".log").c_str());
        ASSERT_EQ(aErrNone, link->enablePacketLog(file.c_str()));
        Bytes burst;
        for (int i = 0; i < 2000; ++i) {
            const Bytes packet{0x04, 0x03, 0x20, uint8_t(i), uint8_t(i >> 8)};
            burst.insert(burst.end(), packet.begin(), packet.end());
        }
        ASSERT_TRUE(peer.send(0x04, {0x20, 0x00, 0x00}));
        std::unique_ptr<linktest::Peer> flooding = peer.release();
        flooding->send(burst);
        switch (how) {
            case How::Destroy:
                link.reset();
                break;
            case How::Disconnect:
                EXPECT_EQ(aErrNone, link->disconnect());
                EXPECT_EQ(aErrConfiguration, link->disablePacketLog());
                break;
            case How::Reset:
                EXPECT_EQ(aErrNone, link->reset());
                ASSERT_TRUE(peer.accept());
                // Logging goes on after the reset.
                exchange(0x30, {}, {0x30});
                EXPECT_EQ(aErrNone, link->disablePacketLog());
                break;
        }
        const std::vector<std::string> lines = readLines(file);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "6 < START");
        if (how == How::Reset) {
            EXPECT_EQ(lines.back(), "3 < 0x4 0x1 0x30 ");
        }
        link.reset();
    }
}

}  // namespace
