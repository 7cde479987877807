// hvusb_seen: where on the bus each module was last seen, so that opening a module by its serial
// number looks at that device first instead of opening every device before it for its serial
// string. USB discovery and the USB stream record what they read; the open still reads the serial
// string of the device it looks at, so a stale place (the module re-enumerated elsewhere, another
// device now at that address) only costs that one look. The table is process-wide and guarded by
// its own mutex (taken with no other lock held, and none taken under it).
//
// Threads: any thread (docs/architecture.md).
#pragma once

#include <libusb.h>
#include <sys/types.h>

#include <cstdint>

// Notes that the module with `serial` is `device` (its bus number and address).
void hvusb_seen_record(uint32_t serial, libusb_device* device);
// The index in `list` (of `count` devices) of the device where the module with `serial` was last
// seen, or -1 when it was not seen or that place is not in the list.
ssize_t hvusb_seen_find(uint32_t serial, libusb_device* const* list, ssize_t count);
