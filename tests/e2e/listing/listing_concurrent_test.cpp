// "-D" end to end on the virtual USB bus with several modules, which the tool asks at the same
// time: the rows keep the order of discovery, and a module that does not answer keeps its place,
// its error row and the time limits of its queries.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "ListingSupport.h"
#include "SimProcess.h"

using namespace listingtest;
using modsimtest::SimProcess;

namespace {

// What the simulator's log (-v) shows the module with `serial` receiving, one packet a line, with
// the run of magic packets "AD 00" that opens the link (the sync's, then the address query)
// written "AD 00 xN".
std::vector<std::string> sReceived(const std::string& log, const std::string& serial) {
    std::vector<std::string> got;
    const std::string mark = "hvmodsim: " + serial + " usb rx ";
    for (const std::string& line : Lines(log)) {
        if (line.rfind(mark, 0) != 0) continue;
        const std::string packet = line.substr(mark.size());
        if (packet == "AD 00" && !got.empty() && got.back().rfind("AD 00", 0) == 0) {
            const int n = got.back() == "AD 00" ? 1 : std::stoi(got.back().substr(7));
            got.back() = "AD 00 x" + std::to_string(n + 1);
        } else {
            got.push_back(packet);
        }
    }
    return got;
}

// The serial numbers of the rows after the header, in printed order.
std::vector<std::string> sRowSerials(const std::vector<std::string>& list) {
    std::vector<std::string> serials;
    for (size_t i = 2; i < list.size(); ++i) serials.push_back(list[i].substr(4, 8));
    return serials;
}

// Four modules; the first and the last one answer their magic packets (so they connect) but none
// of their commands. Whichever way the bus lists them, one of those comes first, and it is the
// last to finish: its build query and its version query each wait out their whole second.
TEST(ConcurrentUsbListing, RowsKeepDiscoveryOrderAndSilentModulesTheirLimitsAndErrorRow) {
    AllowPreloadUnderSanitizers();
    TempDirectory work{"hv_listing_conc"};
    SimProcess sim;
    ASSERT_TRUE(sim.start(
        {"-v", "--module", "serial=40F50061,link=usb,address=2,version=2.12.0,fault-silent=1+",
         "--module", "serial=40F50062,link=usb,address=4,version=2.12.1,build=62,name=B",
         "--module", "serial=40F50063,link=usb,address=6,version=2.12.2,build=63,name=C",
         "--module", "serial=40F50064,link=usb,address=8,version=2.12.3,fault-silent=1+"}))
        << sim.errors();
    const std::string bus = sim.value("UMOCKDEV_DIR");
    ASSERT_FALSE(bus.empty()) << sim.readyLine();

    ProgramOptions options;
    options.workDir = work.path();
    options.env = {"UMOCKDEV_DIR=" + bus, "LD_PRELOAD=libumockdev-preload.so.0"};
    ProgramResult order = RunProgram(USB_ENUM_ORDER, {}, options);
    ASSERT_EQ(order.status, 0) << order.err;
    const std::vector<std::string> discovered = Lines(order.out);
    ASSERT_EQ(discovered.size(), 4u) << order.out;

    const auto t0 = std::chrono::steady_clock::now();
    ProgramResult r = RunUpdater(work, {"-D", "-t", "USB"}, bus);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> list = DeviceList(r.out);
    ASSERT_EQ(list.size(), 6u) << r.out;
    EXPECT_EQ(list[1], kUsbHeader);
    EXPECT_EQ(sRowSerials(list), discovered) << r.out;

    const std::string silent = "  [Error (18): Is someone else connected to this device?]";
    for (size_t i = 2; i < list.size(); ++i) {
        const std::string serial = list[i].substr(4, 8);
        if (serial == "40F50061" || serial == "40F50064")
            EXPECT_EQ(list[i], "    " + serial + silent);
        else if (serial == "40F50062")
            EXPECT_EQ(list[i],
                      "    40F50062  04       04      HV-Hub19       2.12.1 (        62)"
                      "         B");
        else
            EXPECT_EQ(list[i],
                      "    40F50063  06       06      HV-Hub19       2.12.2 (        63)"
                      "         C");
    }
    // What each module received is what one module listed alone receives: the route packet, the
    // sync's magic packets (two to six: once in step the link drops those not yet written) and
    // the address query's, the queries (a silent module's stop at its unanswered version query),
    // the route packet again.
    ASSERT_TRUE(sim.awaitErrors("usb: route 0", 4, 5000)) << sim.errors();
    const std::string log = sim.errors();
    for (const auto& [serial, address, silentModule] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"40F50061", "02", true},
                                                                 {"40F50062", "04", false},
                                                                 {"40F50063", "06", false},
                                                                 {"40F50064", "08", true}}) {
        std::vector<std::string> got = sReceived(log, serial);
        ASSERT_GE(got.size(), 2u) << serial << "\n" << log;
        const std::string magic = got[1];
        EXPECT_TRUE(magic == "AD 00 x3" || magic == "AD 00 x4" || magic == "AD 00 x5" ||
                    magic == "AD 00 x6" || magic == "AD 00 x7")
            << serial << ": " << magic;
        std::vector<std::string> want{"AF 01 01", magic, address + " 02 49 FF",
                                      address + " 03 03 47 20"};
        if (!silentModule)
            want.insert(want.end(), {address + " 03 03 41 20", address + " 03 03 42 20",
                                     address + " 03 03 60 20"});
        want.push_back("AF 01 00");
        EXPECT_EQ(got, want) << serial << "\n" << log;
    }

    // Each silent module waited out both of its one-second limits; the two waited at the same
    // time (one after the other they would have taken over four seconds).
    EXPECT_GE(ms, 2000) << r.out;
    EXPECT_LT(ms, 3900) << r.out;
}

}  // namespace
