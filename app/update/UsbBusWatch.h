// UsbBusWatch: wakes a search for a USB device when a device node appears on the bus.
//
// A module that restarts leaves the bus and comes back as a new device, with a new node under
// /dev/bus/usb/BBB/. Instead of looking for it again on a timer, the search sleeps until such a
// node is made (or changed: its permissions are often set just after) and looks at once. The watch
// owns one inotify descriptor with a watch on /dev/bus/usb and on each bus directory in it; a bus
// directory that appears later is watched too. Where there is no such directory or no inotify, the
// watch watches nothing and every wait lasts its full time.
//
// Linux side in unix_UsbBusWatch.cpp. Threads: owner thread only (docs/architecture.md).
#pragma once

#include <cstdint>

class UsbBusWatch {
  public:
    UsbBusWatch();
    ~UsbBusWatch();
    UsbBusWatch(const UsbBusWatch&) = delete;
    UsbBusWatch& operator=(const UsbBusWatch&) = delete;

    // True when device nodes are watched.
    bool watching() const { return fd >= 0; }

    // Sleeps up to `ms`, or less when a device node is made or changed meanwhile (or was since the
    // last wait): true then, false when the time ran out.
    bool await(uint32_t ms);

  private:
    void watchBusDirectories();
    bool drain();

    int fd = -1;
};
