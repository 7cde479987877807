// Making the libusb context ready ahead of a connection (update/UsbWarmUp.h).
#include "update/UsbWarmUp.h"

#include <system_error>

#include "transport/hvusb_context.h"

UsbWarmUp::UsbWarmUp() {
    try {
        worker = std::thread([] { (void)Halvorine_libusb_init(); });
    } catch (const std::system_error&) {
        // No thread: the first USB use makes the context as it always did.
    }
}

UsbWarmUp::~UsbWarmUp() {
    finish();
}

void UsbWarmUp::finish() {
    if (worker.joinable()) worker.join();
}
