// The virtual USB bus over many re-plugs (a module restarting into its loader and back, once per
// update) and with clients that die: it keeps no descriptor of a device number that is gone, and
// a killed client's claim is dropped, as the kernel drops a dead process's.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VirtualUsbBus.h"

extern char** environ;

namespace {

constexpr uint16_t kVendor = 0x1234;

vusb::UsbIdentity identity(uint16_t pid) {
    vusb::UsbIdentity id;
    id.vendorId = kVendor;
    id.productId = pid;
    id.serial = "0000ABCD";
    return id;
}

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// One client session as an update makes it: a fresh context, open, claim, one transfer, close.
void useOnce(vusb::VirtualUsbDevice& dev, uint16_t pid) {
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, kVendor, pid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    dev.send({1});
    unsigned char buf[64];
    int n = 0;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 2000), 0);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
}

bool releasedSoon(const vusb::VirtualUsbDevice& dev) {
    for (int i = 0; i < 400 && dev.claimed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !dev.claimed();
}

class ReplugTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(vusb::VirtualUsbBus::inMockEnvironment()) << "run under sim/vusb/vusb-run";
        bus = std::make_unique<vusb::VirtualUsbBus>();
    }
    std::unique_ptr<vusb::VirtualUsbBus> bus;
};

TEST_F(ReplugTest, FiftyReplugsLeaveNoDescriptorsBehind) {
    vusb::VirtualUsbDevice& dev = bus->plug(identity(0x0010));
    uint16_t pid = 0x0010;
    auto cycle = [&] {
        useOnce(dev, pid);
        pid = pid == 0x0010 ? 0x0011 : 0x0010;
        dev.plugIn(pid);
    };
    cycle();  // whatever is made once (libusb's own, umockdev's) is made now
    const size_t before = openDescriptors();
    for (int i = 0; i < 50; ++i) {
        cycle();
        if (HasFatalFailure()) return;
    }
    // A little slack for a node whose client's close umockdev has not seen yet (it is given back
    // at the next re-plug); a leak of two per re-plug would be a hundred.
    EXPECT_LE(openDescriptors(), before + 4) << "descriptors kept by re-plugs";
    useOnce(dev, pid);  // the device still works
}

// Starts vusb_probe on the bus in `mode` (see vusb_probe.cpp); its pid, once it holds the
// interface, or -1.
pid_t sStartHolder(const vusb::VirtualUsbBus& bus, const char* mode, int* input) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("UMOCKDEV_DIR=", 0) != 0 && v.rfind("LD_PRELOAD=", 0) != 0) env.push_back(v);
    }
    for (const std::string& v : bus.environment()) env.push_back(v);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char probe[] = VUSB_PROBE, vid[] = "1234", pid[] = "0042", hold[32];
    snprintf(hold, sizeof hold, "%s", mode);
    char* argv[] = {probe, vid, pid, hold, nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, probe, &actions, nullptr, argv, envp.data()) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    char line[16] = {0};
    const ssize_t got = child > 0 ? read(out[0], line, sizeof line - 1) : 0;
    close(out[0]);
    *input = in[1];
    EXPECT_EQ(std::string(line, got > 0 ? size_t(got) : 0), "claimed\n");
    return child;
}

// A client killed while it holds the interface: while it waits in an IN transfer, or while it
// keeps making requests on two threads (so that it dies in the middle of one, which umockdev
// itself never notices; a few rounds, since where the kill lands is chance).
class KilledClient : public ReplugTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledClient, LosesItsClaim) {
    vusb::VirtualUsbDevice& dev = bus->plug(identity(0x0042));
    const bool busy = std::string(GetParam()) == "--hold-busy";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int input = -1;
        const pid_t child = sStartHolder(*bus, GetParam(), &input);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(dev.claimed());
        // Well into its requests.
        if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * round));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(input);
        ASSERT_TRUE(releasedSoon(dev)) << "the dead client still holds the interface";
        useOnce(dev, 0x0042);
    }
}

INSTANTIATE_TEST_SUITE_P(WaitingOrBusy, KilledClient,
                         ::testing::Values("--hold-reading", "--hold-busy"), [](const auto& info) {
                             return std::string(info.param) == "--hold-busy" ? "Busy" : "Waiting";
                         });

}  // namespace
