// The USB transport's vendor id and the reset of its libusb context, in a unit of their own: the
// protocol headers declare a vendor id of their own under the same name.
#include "transport/hvusb_driver.h"

uint16_t imxTransportVendorId() {
    return HALVORINE_VENDOR_ID;
}

void imxTransportExit() {
    Halvorine_libusb_exit();
}
