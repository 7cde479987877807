// _await_link_down against hvmodsim over TCP on loopback: it ends as soon as the module's link goes
// down, waits out its limit while the link stays up, and returns at once when there is no link.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "SimConnect.h"
#include "SimProcess.h"
#include "api/Link.h"
#include "api/Module.h"
#include "platform/aTime.h"
#include "protocol/aProtocol.h"
#include "update/UsbReconnect.h"

using Kestrova::Halvorine::Module;
using modsimtest::SimProcess;

namespace {

constexpr char kSerial[] = "40F5849A";

struct Case {
    const char* name;
    bool connect;    // a link to the module, or none at all
    bool reboot;     // the module restarts (its TCP connection closes) right away
    bool down;       // what the wait returns
    uint64_t minMs;  // it lasts at least this long ...
    uint64_t maxMs;  // ... and less than this (room for a busy machine)
};

TEST(LinkDownWait, EndsOnTheDropOrAtItsLimit) {
    const uint64_t limit = 400;
    const Case cases[] = {
        {"the module restarts", true, true, true, 0, 200},
        {"the link stays up", true, false, false, limit, limit + 600},
        {"no link", false, false, true, 0, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim;
        ASSERT_TRUE(sim.start(
            {"--module", std::string("serial=") + kSerial + ",mode=loader,reboot_delay=2000"}))
            << sim.errors();
        Module module(2, uint8_t(0));
        if (c.connect) {
            ASSERT_EQ(SimConnect(module, sim, kSerial), aErrNone);
        }
        if (c.reboot) {
            const uint8_t reboot[] = {val_UPGRADE_REBOOT};
            ASSERT_EQ(module.getLink()->sendPacket(2, cmdUPGRADE, sizeof reboot, reboot), aErrNone);
        }
        const uint64_t t0 = aTime_GetMSTicks();
        EXPECT_EQ(_await_link_down(module, limit), c.down);
        const uint64_t took = aTime_GetMSTicks() - t0;
        EXPECT_GE(took, c.minMs);
        EXPECT_LT(took, c.maxMs);
        EXPECT_EQ(module.isConnected(), !c.down);
        EXPECT_EQ(sim.stop(), 0) << sim.errors();
    }
}

}  // namespace
