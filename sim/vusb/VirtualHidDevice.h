// VirtualHidDevice: a USB HID device that unmodified hidapi (hidraw back end) code enumerates,
// opens, writes output reports to and reads input reports from, on a VirtualUsbBus's testbed.
//
// The testbed's sysfs gets the chain the kernel would make: a USB device (idVendor, idProduct,
// manufacturer, product, bcdDevice, speed) on bus 2, its interface (bInterfaceNumber, class 3),
// the HID device (uevent with HID_ID, HID_NAME, HID_PHYS, HID_UNIQ, and the binary
// report_descriptor) and the hidraw device with its node /dev/hidrawN and the `device` link back
// to the HID device (hidapi's VID/PID filter reads <hidraw>/device/uevent through it).
// The node answers HIDIOCGRDESCSIZE, HIDIOCGRDESC, HIDIOCGRAWINFO, HIDIOCGRAWNAME and
// HIDIOCGRAWPHYS; one write() is one output report (report id first), one read() returns one whole
// input report (a short buffer cuts it, as hidraw does) and waits for one when none is queued.
// Output reports can be paced to a report rate (HidIdentity::outputIntervalUs).
// The node is a FIFO holding one byte while an input report waits, so poll() for POLLIN sleeps
// until there is one, as hid_read_timeout expects. Input reports queued while nobody has the node
// open are dropped when the last reader closes it, as hidraw drops its per-open buffer.
//
// Ownership: the device references the bus, which must outlive it. Threads: requests are answered
// on umockdev's worker thread; every public function may be called from any thread, and the
// output handler runs on the worker thread and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VirtualUsbBus.h"

namespace vusb {

struct HidIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t release = 0x0001;  // bcdDevice
    std::string manufacturer = "Virtual";
    std::string product = "Virtual HID device";
    std::string serial;  // HID_UNIQ; empty for none
    std::vector<uint8_t> reportDescriptor;
    // Output reports go one per interval (a full-speed device takes one per 1000 µs frame): a
    // write that comes sooner completes only when its turn comes. 0 takes them as they come.
    unsigned outputIntervalUs = 0;
};

class VirtualHidDevice {
  public:
    // Declares the device in the bus's testbed and makes its node; throws std::runtime_error
    // when umockdev cannot.
    VirtualHidDevice(VirtualUsbBus& bus, const HidIdentity& identity);
    ~VirtualHidDevice();
    VirtualHidDevice(const VirtualHidDevice&) = delete;
    VirtualHidDevice& operator=(const VirtualHidDevice&) = delete;

    // Called with every output report the host writes, report id first.
    void onOutput(std::function<void(const std::vector<uint8_t>&)> handler);
    // Queues one input report (report id first) for the host's next read.
    void sendInput(const std::vector<uint8_t>& report);

    // Unplugging ends a waiting read and answers every later request with ENODEV; the device
    // leaves the testbed. plugIn puts it back as a new hidraw node (the next number).
    void unplug();
    void plugIn();
    bool plugged() const;
    // "/dev/hidrawN" of the current (or last) appearance.
    std::string devnode() const;

    struct State;  // the device's own

  private:
    std::unique_ptr<State> state;
};

}  // namespace vusb
