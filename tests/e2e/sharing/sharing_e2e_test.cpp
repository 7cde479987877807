// Several processes sharing one simulated module through one link sharing server, on USB (the
// simulator's virtual bus) and on TCP/IP (the simulator on loopback). The owner (share_peer owner)
// connects with sharing enabled, which starts the server; the others connect to its port as
// clients. A server answers discovery, so every case runs inside a private network namespace.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "PrivateNetwork.h"
#include "SharePeer.h"
#include "SimProcess.h"
#include "platform/aError.h"

namespace {

constexpr const char* kSerial = "5A4E0001";
constexpr const char* kModel = "19";

class SharedModule : public ::testing::TestWithParam<std::string> {
  protected:
    // More keys of the simulated module (",key=value...").
    virtual std::string moduleKeys() const { return ""; }

    void SetUp() override {
        HV_REQUIRE_PRIVATE_NETWORK();
        // A process that died makes a write to its input fail; the test reports that itself.
        std::signal(SIGPIPE, SIG_IGN);
        const std::string kind = GetParam();
        ASSERT_TRUE(sim.start(
            {"--module", std::string("serial=") + kSerial + ",link=" + kind + moduleKeys()}))
            << sim.errors();
        bool started = false;
        if (kind == "usb") {
            started = owner.start({"owner", "usb", kSerial, kModel},
                                  {"UMOCKDEV_DIR=" + sim.value("UMOCKDEV_DIR")}, VUSB_RUN);
        } else {
            started = owner.start(
                {"owner", "tcp", kSerial, std::to_string(sim.tcpPort(kSerial)), kModel});
        }
        ASSERT_TRUE(started) << "the owner did not connect";
        ASSERT_NE(0, owner.port());
    }

    // Every process still running ends cleanly when asked: a crash or a hang at exit, or a report
    // of a sanitizer (which sets the exit status), fails the test.
    void TearDown() override {
        for (auto& c : clients) {
            if (c->pid() > 0) {
                EXPECT_EQ(0, c->stop()) << "a client's exit";
            }
        }
        if (owner.pid() > 0) {
            EXPECT_EQ(0, owner.stop()) << "the owner's exit";
        }
    }

    // Starts `count` more processes as clients of the owner's server.
    void addClients(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            clients.emplace_back(new SharePeer);
            ASSERT_TRUE(
                clients.back()->start({"client", std::to_string(owner.port()), kSerial, kModel}))
                << "client " << i << " did not connect";
        }
    }

    // Every process of `peers` runs `command` at the same time; their answers.
    static std::vector<std::string> together(const std::vector<SharePeer*>& peers,
                                             const std::string& command) {
        for (SharePeer* p : peers) p->send(command);
        std::vector<std::string> answers;
        for (SharePeer* p : peers) answers.push_back(p->line());
        return answers;
    }

    std::vector<SharePeer*> everyone() {
        std::vector<SharePeer*> all{&owner};
        for (auto& c : clients) all.push_back(c.get());
        return all;
    }

    modsimtest::SimProcess sim;
    SharePeer owner;
    std::vector<std::unique_ptr<SharePeer>> clients;
};

// Each round asks the serial number and then the model and checks both answers: a reply routed to
// the wrong process would give one process a wrong answer (or none) and leave the other waiting.
TEST_P(SharedModule, InterleavedGetsFromTwoThenFourProcessesGetTheirOwnReplies) {
    addClients(1);
    for (const std::string& answer : together(everyone(), "get 200")) EXPECT_EQ("ok 200", answer);
    addClients(2);
    for (const std::string& answer : together(everyone(), "get 100")) EXPECT_EQ("ok 100", answer);
}

// A 30-byte name leaves as two packets; chunks of two writers mixed at the module would be
// answered with a sequence error.
TEST_P(SharedModule, ByteStringWritesFromTwoProcessesReachTheModuleWhole) {
    addClients(1);
    const std::string a(30, 'a'), b(30, 'b');
    owner.send("setname 40 " + a);
    clients[0]->send("setname 40 " + b);
    EXPECT_EQ("ok 40", owner.line());
    EXPECT_EQ("ok 40", clients[0]->line());
    const std::string name = owner.ask("getname");
    EXPECT_TRUE(name == "name " + a || name == "name " + b) << name;
    EXPECT_EQ(name, clients[0]->ask("getname"));
}

TEST_P(SharedModule, AProcessKilledInTheMiddleOfAnExchangeLeavesTheOthersWorking) {
    addClients(2);
    SharePeer& victim = *clients[0];
    ASSERT_EQ("looping", victim.ask("loop"));
    // The victim's requests are in flight while the others run theirs.
    EXPECT_EQ("ok 50", clients[1]->ask("get 50"));
    victim.kill();
    for (const std::string& answer : together({&owner, clients[1].get()}, "get 50"))
        EXPECT_EQ("ok 50", answer);
}

TEST_P(SharedModule, TheOwnerEndingIsALostConnectionForTheOthers) {
    addClients(2);
    ASSERT_EQ("ok 5", clients[0]->ask("get 5"));
    owner.kill();
    // Each client fails with a lost connection (not one time-out after another) within seconds.
    for (const std::string& answer : together({clients[0].get(), clients[1].get()}, "lost 10000"))
        EXPECT_EQ("lost " + std::to_string(int(aErrConnection)), answer);
}

// A client that quits leaves the server and the other processes as they were.
TEST_P(SharedModule, ClientsComeAndGo) {
    addClients(1);
    EXPECT_EQ("ok 10", clients[0]->ask("get 10"));
    EXPECT_EQ(0, clients[0]->stop());
    clients.clear();
    addClients(1);
    for (const std::string& answer : together(everyone(), "get 20")) EXPECT_EQ("ok 20", answer);
    EXPECT_EQ(0, clients[0]->stop());
    EXPECT_EQ(0, owner.stop());
}

// The server passes samples on in batches of up to 4 KB, and what is left at the module's next
// heartbeat: the simulated module beats every 100 ms.
class SharedStreams : public SharedModule {
  protected:
    std::string moduleKeys() const override { return ",heartbeat=100"; }
};

// Three processes stream one value while a fourth, which does not, drives the module: every
// subscriber's callbacks see every sample, in order, paced and in a burst; a subscriber killed
// between two runs leaves the others' streams whole.
TEST_P(SharedStreams, EverySubscriberSeesEverySample) {
    addClients(3);
    std::vector<SharePeer*> subscribers{&owner, clients[0].get(), clients[1].get()};
    for (SharePeer* p : subscribers) ASSERT_EQ("ok", p->ask("subscribe 30"));
    SharePeer& driver = *clients[2];
    struct Run {
        uint32_t first;
        int count, pace;  // pace: changes a millisecond, 0 all at once
        bool killOne;     // kill a subscriber before the run
    };
    // Each run ends well within the server's 2 s wait for the module's word: the virtual USB bus
    // carries a few thousand samples a second, and far fewer under a sanitizer or a loaded machine.
    const std::vector<Run> runs =
        GetParam() == "usb"
            ? std::vector<Run>{{1, 100, 1, false}, {100000, 50, 0, false}, {200000, 100, 1, true}}
            : std::vector<Run>{
                  {1, 2000, 20, false}, {100000, 400, 0, false}, {200000, 1000, 10, true}};
    for (const Run& run : runs) {
        if (run.killOne) {
            subscribers.back()->kill();
            subscribers.pop_back();
        }
        const std::string first = std::to_string(run.first), count = std::to_string(run.count);
        ASSERT_EQ("ok",
                  driver.ask("drive 30 " + first + " " + count + " " + std::to_string(run.pace)))
            << "run from " << first;
        for (SharePeer* p : subscribers)
            EXPECT_EQ("samples " + count + " ok",
                      p->ask("samples " + first + " " + count + " 5000"))
                << "run from " << first << ", process " << p->pid();
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, SharedStreams, ::testing::Values("usb", "tcp"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Transports, SharedModule, ::testing::Values("usb", "tcp"),
                         [](const auto& info) { return info.param; });

}  // namespace
