// Opening a module by serial number looks first where the module was last seen; a place gone
// stale (the module re-plugged at another address, another module at the remembered one) still
// opens the right module. Runs under the virtual USB bus's preload library.
#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>
#include <string>

#include "VirtualUsbBus.h"
#include "transport/aStreamUSB.h"
#include "transport/hvusb_driver.h"
#include "transport/hvusb_seen.h"

namespace {

vusb::UsbIdentity sModule(const char* serial) {
    vusb::UsbIdentity id;
    id.vendorId = HALVORINE_VENDOR_ID;
    id.productId = 0x0013;
    id.serial = serial;
    id.product = "Hub";
    return id;
}

class UsbSeenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(vusb::VirtualUsbBus::inMockEnvironment()) << "run under sim/vusb/vusb-run";
        bus = std::make_unique<vusb::VirtualUsbBus>();
        a = &bus->plug(sModule("0000A001"));
        b = &bus->plug(sModule("0000B002"));
    }
    void TearDown() override {
        Halvorine_libusb_exit();
        bus.reset();
    }

    // Records `serial` as seen at the device of the bus whose serial text is `at`.
    void recordAt(uint32_t serial, const std::string& at) {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(Halvorine_libusb_context(), &list);
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_handle* handle = nullptr;
            if (libusb_open(list[i], &handle) != 0) continue;
            libusb_device_descriptor d{};
            unsigned char text[32] = {0};
            if (libusb_get_device_descriptor(list[i], &d) == 0 &&
                libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, text, sizeof text - 1) >
                    0 &&
                at == reinterpret_cast<char*>(text))
                hvusb_seen_record(serial, list[i]);
            libusb_close(handle);
        }
        if (count >= 0) libusb_free_device_list(list, 1);
    }

    std::unique_ptr<vusb::VirtualUsbBus> bus;
    vusb::VirtualUsbDevice* a = nullptr;
    vusb::VirtualUsbDevice* b = nullptr;
};

TEST_F(UsbSeenTest, AnotherModuleAtTheRememberedPlaceIsPassedOver) {
    recordAt(0xB002, "0000A001");
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0xB002, &s), aErrNone);
    EXPECT_TRUE(b->claimed());
    EXPECT_FALSE(a->claimed());
    aStream_Destroy(&s);
}

TEST_F(UsbSeenTest, AModuleBackAtAnotherAddressIsFoundAgain) {
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0xA001, &s), aErrNone);  // remembers its place
    aStream_Destroy(&s);
    a->unplug();
    a->plugIn(0x0013);
    Halvorine_libusb_exit();  // a fresh device list, as the update flow makes
    ASSERT_EQ(aStream_CreateUSB(0xA001, &s), aErrNone);
    EXPECT_TRUE(a->claimed());
    EXPECT_FALSE(b->claimed());
    aStream_Destroy(&s);
}

}  // namespace
