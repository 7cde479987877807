// Link creation: direct links to different modules are made at the same time, two creations for
// one module one after the other (so that they share one link), and a creation that must run alone
// waits for every direct one and holds off new ones.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ScriptedPeer.h"
#include "api/Link.h"
#include "api/LinkCreateGate.h"

using namespace Kestrova::Halvorine;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kBlocked{150};  // how long a gate that must wait is seen waiting
constexpr milliseconds kLimit{5000};

// Takes a gate on its own thread and holds it until `release` is set; `taken` is set once it has.
struct Holder {
    std::promise<void> takenPromise, releasePromise;
    std::future<void> taken = takenPromise.get_future();
    std::thread thread;

    Holder(bool direct, uint32_t serial) {
        std::future<void> release = releasePromise.get_future();
        thread = std::thread([this, direct, serial, release = std::move(release)]() mutable {
            LinkCreateGate gate(direct, USB, serial);
            takenPromise.set_value();
            release.wait();
        });
    }
    ~Holder() {
        letGo();
        thread.join();
    }
    void letGo() {
        if (!released) releasePromise.set_value();
        released = true;
    }
    bool hasIt(milliseconds within) { return taken.wait_for(within) == std::future_status::ready; }
    bool released = false;
};

TEST(LinkCreateGate, DirectCreationsOfOtherModulesRunTogetherOfOneModuleInTurn) {
    Holder first(true, 0x1001);
    ASSERT_TRUE(first.hasIt(kLimit));
    Holder other(true, 0x1002);
    EXPECT_TRUE(other.hasIt(kLimit)) << "another module's creation waited";
    Holder same(true, 0x1001);
    EXPECT_FALSE(same.hasIt(kBlocked)) << "two creations for one module at once";
    first.letGo();
    EXPECT_TRUE(same.hasIt(kLimit));
}

TEST(LinkCreateGate, ACreationAloneWaitsForDirectOnesAndHoldsOffNewOnes) {
    Holder direct(true, 0x2001);
    ASSERT_TRUE(direct.hasIt(kLimit));
    Holder alone(false, 0);
    EXPECT_FALSE(alone.hasIt(kBlocked)) << "ran beside a direct creation";
    Holder later(true, 0x2002);
    EXPECT_FALSE(later.hasIt(kBlocked)) << "a direct creation overtook one waiting to run alone";
    direct.letGo();
    ASSERT_TRUE(alone.hasIt(kLimit));
    EXPECT_FALSE(later.hasIt(kBlocked)) << "ran beside a creation that runs alone";
    alone.letGo();
    EXPECT_TRUE(later.hasIt(kLimit));
}

// Two Links to one module connecting at the same time end up on one connection.
TEST(LinkCreateGate, TwoLinksToOneModuleAtOnceShareOneConnection) {
    linktest::TcpModule module(0);
    ASSERT_TRUE(module.listening());
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = 0x00C0FFEE;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = module.port();
    aNexusConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    Link a("a"), b("b");
    for (Link* link : {&a, &b}) {
        ASSERT_EQ(aErrNone, link->setConfig(direct));
        ASSERT_EQ(aErrNone, link->setLinkSpecifier(spec));
    }
    std::future<aErr> second = std::async(std::launch::async, [&b] { return b.connect(); });
    EXPECT_EQ(aErrNone, a.connect());
    EXPECT_EQ(aErrNone, second.get());
    ASSERT_NE(nullptr, module.accept());
    EXPECT_FALSE(module.pending(100)) << "a second connection was opened";
    EXPECT_TRUE(a.isConnected());
    EXPECT_TRUE(b.isConnected());
}

}  // namespace
