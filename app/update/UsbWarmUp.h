// UsbWarmUp: makes the process's libusb context ready on a worker thread while the main thread
// does other work (opening the store, loading the BIRD file), so that the USB search that starts
// every connection by serial number does not wait for it. Making the context touches no device:
// nothing on the bus sees it earlier or later.
//
// Threads: main thread only; the worker only calls Halvorine_libusb_init (which holds the
// context's own mutex) and is always joined, by finish() or at the latest by the destructor.
#pragma once

#include <thread>

class UsbWarmUp {
  public:
    UsbWarmUp();
    ~UsbWarmUp();
    UsbWarmUp(const UsbWarmUp&) = delete;
    UsbWarmUp& operator=(const UsbWarmUp&) = delete;

    // Waits for the worker to end (at once when it has).
    void finish();

  private:
    std::thread worker;
};
