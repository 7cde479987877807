// The virtual HID device as hidapi's hidraw back end sees it, in this very process (run under
// the bus's preload library): one write is one output report, one read one input report (cut by
// a short buffer), a blocking read waits for a report and ends when the device leaves, and the
// device comes back as a new node.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "VirtualHidDevice.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The vendor and product ids set here are what hid_open and hid_enumerate look up in the tests
// below.
vusb::HidIdentity identity() {
    vusb::HidIdentity id;
    id.vendorId = 0x1FC9;
    id.productId = 0x0130;
    id.manufacturer = "Maker";
    id.product = "Probe";
    // Report 1: 4 bytes out; report 4: 8 bytes in.
    id.reportDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95,
                           0x04, 0x91, 0x02, 0x85, 0x04, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0xC0};
    return id;
}

class HidDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        // Outside the mock environment there is no virtual bus to attach to, so every test in this
        // fixture is skipped.
        if (!vusb::VirtualUsbBus::inMockEnvironment())
            GTEST_SKIP() << "runs only under sim/vusb/vusb-run";
        bus = std::make_unique<vusb::VirtualUsbBus>();
        dev = std::make_unique<vusb::VirtualHidDevice>(*bus, identity());
        // Output reports are collected under lock, and the test reads outputs only while holding
        // the same lock.
        dev->onOutput([this](const Bytes& r) {
            std::lock_guard<std::mutex> hold(lock);
            outputs.push_back(r);
        });
        // hid_init runs after the device is on the bus, so hidapi can find it from the first test
        // step.
        hid_init();
    }
    void TearDown() override {
        // The handle is closed before hid_exit, and the device is destroyed before the bus it was
        // built on.
        if (handle) hid_close(handle);
        hid_exit();
        dev.reset();
        bus.reset();
    }
    std::unique_ptr<vusb::VirtualUsbBus> bus;
    std::unique_ptr<vusb::VirtualHidDevice> dev;
    hid_device* handle = nullptr;
    std::mutex lock;
    std::vector<Bytes> outputs;
};

TEST_F(HidDevice, WritesAreOutputReportsAndReadsAreWholeInputReports) {
    handle = hid_open(0x1FC9, 0x0130, nullptr);
    ASSERT_NE(handle, nullptr);
    const Bytes a{1, 10, 11, 12, 13}, b{1, 20};
    // hid_write returns the length including the leading report id: 5 for report a and 2 for the
    // shorter b. Each arrives as one output report.
    EXPECT_EQ(hid_write(handle, a.data(), a.size()), 5);
    EXPECT_EQ(hid_write(handle, b.data(), b.size()), 2);
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(outputs, (std::vector<Bytes>{a, b}));
    }
    uint8_t buf[64];
    // With no input queued, a timed read gives 0 after its 50 ms rather than an error.
    EXPECT_EQ(hid_read_timeout(handle, buf, sizeof buf, 50), 0) << "nothing queued";
    dev->sendInput({4, 1, 2, 3, 4, 5, 6, 7, 8});
    dev->sendInput({4, 9, 9, 9, 9, 9, 9, 9, 9});
    // Two reports are queued, and each read returns exactly one whole report of 9 bytes: the id
    // plus its 8 data bytes.
    EXPECT_EQ(hid_read_timeout(handle, buf, sizeof buf, 50), 9);
    EXPECT_EQ(Bytes(buf, buf + 9), (Bytes{4, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(hid_read_timeout(handle, buf, 3, 50), 3) << "a short buffer cuts the report";
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{4, 9, 9}));
    // The six bytes the short buffer could not take are dropped, not kept for the next read.
    EXPECT_EQ(hid_read_timeout(handle, buf, sizeof buf, 50), 0);
}

TEST_F(HidDevice, BlockingReadWaitsForAReportAndEndsWhenTheDeviceLeaves) {
    handle = hid_open(0x1FC9, 0x0130, nullptr);
    ASSERT_NE(handle, nullptr);
    // The value -2 marks that hid_read has not returned yet, and it is distinct from every result
    // the read can give.
    std::atomic<int> got{-2};
    std::thread reader([&] {
        uint8_t buf[16];
        got = hid_read(handle, buf, sizeof buf);  // blocking: no poll, the read itself waits
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After 50 ms the reader is still waiting, since nothing has been sent.
    EXPECT_EQ(got.load(), -2);
    dev->sendInput({4, 0, 0, 0, 0, 0, 0, 0, 1});
    reader.join();
    EXPECT_EQ(got.load(), 9);

    std::thread waiting([&] {
        uint8_t buf[16];
        got = hid_read(handle, buf, sizeof buf);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Unplugging the device while the second reader waits ends its read with -1.
    dev->unplug();
    waiting.join();
    EXPECT_EQ(got.load(), -1);
    const uint8_t w[2] = {1, 2};
    // Once the device is gone, writes fail with -1 as well.
    EXPECT_EQ(hid_write(handle, w, 2), -1);
    uint8_t buf[16];
    EXPECT_EQ(hid_read_timeout(handle, buf, sizeof buf, 1000), -1) << "without waiting";
}

TEST_F(HidDevice, ComesBackAsTheNextNode) {
    const std::string first = dev->devnode();
    dev->unplug();
    // While unplugged, the device is neither listed nor openable.
    EXPECT_EQ(hid_enumerate(0x1FC9, 0x0130), nullptr);
    EXPECT_EQ(hid_open(0x1FC9, 0x0130, nullptr), nullptr);
    dev->plugIn();
    // Plugging in again gives a fresh node path, and enumeration then reports that new path.
    EXPECT_NE(dev->devnode(), first);
    hid_device_info* list = hid_enumerate(0x1FC9, 0x0130);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list->path), dev->devnode());
    hid_free_enumeration(list);
    handle = hid_open(0x1FC9, 0x0130, nullptr);
    ASSERT_NE(handle, nullptr);
    dev->sendInput({4, 7});
    uint8_t buf[16];
    // A 2-byte input report is delivered at its own length, not padded to the 9 bytes of a full
    // report.
    EXPECT_EQ(hid_read_timeout(handle, buf, sizeof buf, 500), 2);
}

TEST_F(HidDevice, PacedOutputReportsGoOnePerInterval) {
    vusb::HidIdentity id = identity();
    id.outputIntervalUs = 2000;
    // Replacing dev destroys the device made in SetUp, leaving only the paced one, which is opened
    // by its node path.
    dev = std::make_unique<vusb::VirtualHidDevice>(*bus, id);
    handle = hid_open_path(dev->devnode().c_str());
    ASSERT_NE(handle, nullptr);
    const uint8_t r[5] = {1, 1, 2, 3, 4};
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 11; ++i) ASSERT_EQ(hid_write(handle, r, sizeof r), 5);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // Eleven writes with 2000 us between output reports span ten intervals, so at least 20 ms must
    // pass.
    EXPECT_GE(ms, 20);
}

}  // namespace
