// aLink_CreateServer on device links to the module simulator, over USB (its virtual bus) and
// TCP/IP (loopback): the client link it returns and what it stands for, the refusal of direct
// opens while the server is attached, use counts through destruction, and failures that leave
// nothing behind. A server answers discovery on loopback, so this runs inside a private network
// namespace (run-in-netns) under the virtual bus's preload library (vusb-run).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "Leftovers.h"
#include "PrivateNetwork.h"
#include "ScriptedPeer.h"
#include "SimProcess.h"
#include "api/Module.h"
#include "api/System.h"
#include "engine/aLink.h"
#include "engine/aLinkSharing.h"
#include "protocol/aPacket.h"
#include "protocol/aProtocol.h"
#include "sharing/aLinkClient.h"
#include "transport/hvusb_context.h"

using namespace sharingtest;

namespace {

constexpr uint32_t kSerial = 0x5A4E0002;
constexpr uint8_t kModel = 23;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

bool sUnderPreload() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::string(preload).find("libumockdev-preload") != std::string::npos;
}

// The module's serial number asked through a link: a UEI get of the system entity.
bool sAskSerial(uint32_t id, uint32_t* serial, uint32_t waitMs = 3000) {
    const uint8_t request[] = {cmdSYSTEM, uint8_t(OPTION_GET | systemSerialNumber), INDEX_REQUEST};
    aPacket* p = aPacket_CreateWithData(2, sizeof request, request);
    aLink_PutPacket(id, p);
    aPacket_Destroy(&p);
    aPacket* reply = aLink_AwaitPacket(id, waitMs);
    if (!reply) return false;
    const bool ok = reply->dataSize == 7 && reply->data[0] == cmdSYSTEM;
    if (ok)
        *serial = uint32_t(reply->data[3]) << 24 | uint32_t(reply->data[4]) << 16 |
                  uint32_t(reply->data[5]) << 8 | reply->data[6];
    aPacket_Destroy(&reply);
    return ok;
}

class ServerLink : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        HV_REQUIRE_PRIVATE_NETWORK();
        usb = GetParam() == "usb";
        if (usb && !sUnderPreload()) GTEST_SKIP() << "runs only under sim/vusb/vusb-run";
        char module[96];
        std::snprintf(module, sizeof module, "serial=%08X,model=%u,link=%s", kSerial,
                      unsigned(kModel), usb ? "usb" : "tcp");
        ASSERT_TRUE(sim.start({"--module", module})) << sim.errors();
        if (usb) {
            // Before the first libusb call of this process.
            ASSERT_EQ(0, setenv("UMOCKDEV_DIR", sim.value("UMOCKDEV_DIR").c_str(), 1));
        }
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", kSerial);
        port = sim.tcpPort(serial);
    }

    void TearDown() override {
        if (usb) Halvorine_libusb_exit();
    }

    // Opens (or shares) the device link directly.
    uint32_t openDevice() {
        return usb ? aLink_CreateUSB(kSerial) : aLink_CreateTCPIP(kSerial, kLoopback, port);
    }

    // Shares `device` through a new server; checks what the caller is told.
    uint32_t share(uint32_t device) {
        uint16_t serverPort = 0;
        uint32_t address = 0;
        const uint32_t client = aLink_CreateServer(device, &serverPort, &address, true);
        EXPECT_NE(0u, client);
        EXPECT_NE(0, serverPort);
        EXPECT_EQ(kLoopback, address);
        return client;
    }

    bool usb = false;
    uint16_t port = 0;
    modsimtest::SimProcess sim;
};

TEST_P(ServerLink, TheClientLinkStandsForTheSharedDeviceLink) {
    uint32_t device = openDevice();
    ASSERT_NE(0u, device);
    uint32_t client = share(device);
    ASSERT_NE(0u, client);
    const linkEntry c = sEntry(client);
    EXPECT_EQ(kLinkEntryClient, c.type);
    EXPECT_EQ(device, c.underlyingId);
    EXPECT_EQ(kLoopback, c.ident0);
    EXPECT_NE(nullptr, sEntry(device).server);

    EXPECT_EQ(0u, openDevice()) << "a direct open of a shared module";
    EXPECT_EQ(1, sEntry(device).use_count) << "the refused open counted a holder";

    uint32_t serial = 0;
    ASSERT_TRUE(sAskSerial(client, &serial));
    EXPECT_EQ(kSerial, serial);

    EXPECT_EQ(aErrNone, aLink_Destroy(&client));
    linkEntry gone{};
    EXPECT_FALSE(aLink_CopyEntry(device, &gone)) << "the device link outlived its only holder";
    device = openDevice();
    EXPECT_NE(0u, device) << "the module can be opened again";
    aLink_Destroy(&device);
}

TEST_P(ServerLink, DestroyingTheClientLinkDropsOneUseOfTheDeviceLink) {
    uint32_t device = openDevice();
    ASSERT_NE(0u, device);
    ASSERT_EQ(device, openDevice()) << "a second holder";
    ASSERT_EQ(2, sEntry(device).use_count);
    uint32_t client = share(device);
    ASSERT_NE(0u, client);
    EXPECT_EQ(aErrNone, aLink_Destroy(&client));
    const linkEntry d = sEntry(device);
    EXPECT_EQ(1, d.use_count);
    EXPECT_NE(nullptr, d.server) << "the server goes with the device link, not before";
    EXPECT_EQ(aErrNone, aLink_Destroy(&device));
    linkEntry gone{};
    EXPECT_FALSE(aLink_CopyEntry(device, &gone));
}

// The last holder lets go while another client of the same server is in the middle of its
// requests: the server goes first, then the device link, and nothing of either is used after it
// was freed (the sanitizer builds check that); the other client then sees its server gone.
TEST_P(ServerLink, TheLastHolderLettingGoMidRequestTakesServerAndDeviceLinkInOrder) {
    const uint32_t device = openDevice();
    ASSERT_NE(0u, device);
    uint32_t client = share(device);
    ASSERT_NE(0u, client);
    uint32_t other = aLink_CreateClient(kLoopback, uint16_t(sEntry(client).ident1), 0);
    ASSERT_NE(0u, other);
    std::atomic<bool> stop{false};
    std::promise<void> busy;
    std::thread requests([&] {
        for (int answered = 0; !stop;) {
            uint32_t serial = 0;
            if (sAskSerial(other, &serial, 1000) && ++answered == 20) busy.set_value();
        }
    });
    ASSERT_EQ(std::future_status::ready, busy.get_future().wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(aErrNone, aLink_Destroy(&client));
    linkEntry gone{};
    EXPECT_FALSE(aLink_CopyEntry(device, &gone));
    stop = true;
    requests.join();
    EXPECT_TRUE(sAwaitStatus(other, kLinkStatusIOError, 5000))
        << "the other client sees its server go";
    aLink_Destroy(&other);
}

// Bad arguments change nothing; a server that cannot learn the module's details is taken away
// again; neither leaves an entry, a thread or a descriptor.
TEST_P(ServerLink, CreationFailuresLeaveNothingBehind) {
    uint32_t device = openDevice();
    ASSERT_NE(0u, device);
    {
        // The messaging library's own threads start with its first socket and stay.
        uint32_t warm = aLink_CreateClient(kLoopback, 1, 0);
        aLink_Destroy(&warm);
    }
    const size_t files = OpenDescriptors(), threads = Threads();
    const uint32_t mark = sNextId();
    uint16_t serverPort = 0;
    uint32_t address = 0;
    struct Case {
        const char* what;
        uint32_t id;
        uint16_t* port;
        uint32_t* address;
    };
    const Case cases[] = {
        {"no port", device, nullptr, &address},
        {"no interface", device, &serverPort, nullptr},
        {"link id 0", 0, &serverPort, &address},
        {"no such link", mark + 1000, &serverPort, &address},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0u, aLink_CreateServer(c.id, c.port, c.address, true));
        EXPECT_EQ(nullptr, sEntry(device).server);
    }
    EXPECT_EQ(0, serverPort);
    EXPECT_TRUE(sNoEntriesBetween(mark, sNextId()));
    EXPECT_EQ(1, sEntry(device).use_count);
    EXPECT_TRUE(SettlesTo(OpenDescriptors, files)) << OpenDescriptors() << " > " << files;
    EXPECT_TRUE(SettlesTo(Threads, threads)) << Threads() << " > " << threads;
    aLink_Destroy(&device);
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerLink, ::testing::Values("usb", "tcp"),
                         [](const auto& info) { return info.param; });

// A module that answers nothing: the server cannot learn its address, so sharing fails, and the
// server and client link made for it are gone again while the device link stays as it was.
TEST(ServerLinkSilentModule, ASilentModuleIsNotShared) {
    HV_REQUIRE_PRIVATE_NETWORK();
    linktest::TcpModule module(0);
    ASSERT_TRUE(module.listening());
    uint32_t device = aLink_CreateTCPIP(kSerial, kLoopback, module.port());
    ASSERT_NE(0u, device);
    ASSERT_NE(nullptr, module.accept());
    {
        uint32_t warm = aLink_CreateClient(kLoopback, 1, 0);
        aLink_Destroy(&warm);
    }
    const size_t files = OpenDescriptors(), threads = Threads();
    const uint32_t mark = sNextId();
    uint16_t serverPort = 0;
    uint32_t address = 0;
    EXPECT_EQ(0u, aLink_CreateServer(device, &serverPort, &address, true));
    EXPECT_EQ(0, serverPort) << "written back on failure";
    EXPECT_EQ(nullptr, sEntry(device).server);
    EXPECT_EQ(1, sEntry(device).use_count);
    EXPECT_EQ(kLinkStatusRunning, aLink_GetStatus(device));
    EXPECT_TRUE(sNoEntriesBetween(mark, sNextId()));
    EXPECT_TRUE(SettlesTo(OpenDescriptors, files)) << OpenDescriptors() << " > " << files;
    EXPECT_TRUE(SettlesTo(Threads, threads)) << Threads() << " > " << threads;
    aLink_Destroy(&device);
}

}  // namespace

// A module behind a router whose Link shares its connection: the second Module is connected
// through the first one's client link (one more holder, no new link) and its requests reach the
// module behind the router through the same server.
TEST(ServerLinkRouter, AModuleBehindASharedRouterUsesTheRoutersClientLink) {
    HV_REQUIRE_PRIVATE_NETWORK();
    modsimtest::SimProcess sim;
    ASSERT_TRUE(sim.start({"--module", "serial=5A4E0010,link=tcp", "--module",
                           "serial=5A4E0011,behind=5A4E0010,address=4"}))
        << sim.errors();
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = 0x5A4E0010;
    spec.ip_address = kLoopback;
    spec.ip_port = sim.tcpPort("5A4E0010");
    Kestrova::Halvorine::Module router(2, uint8_t{0});
    ASSERT_EQ(aErrNone, router.connectFromSpec(spec));  // sharing enabled: the default
    const uint32_t mark = sNextId();
    Kestrova::Halvorine::Module behind(4, false, uint8_t{0});
    ASSERT_EQ(aErrNone, behind.connectThroughLinkModule(&router));
    EXPECT_TRUE(sNoEntriesBetween(mark, sNextId())) << "a link of its own";

    struct Case {
        Kestrova::Halvorine::Module* module;
        uint32_t serial;
    };
    for (const Case& c : {Case{&behind, 0x5A4E0011}, Case{&router, 0x5A4E0010}}) {
        Kestrova::Halvorine::SystemClass system;
        system.init(c.module, 0);
        uint32_t serial = 0;
        EXPECT_EQ(aErrNone, system.getSerialNumber(&serial));
        EXPECT_EQ(c.serial, serial);
    }
    EXPECT_EQ(aErrNone, behind.disconnect());
    EXPECT_TRUE(router.isConnected()) << "the router's link went with the other holder";
}
