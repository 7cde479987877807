// The USB transport's vendor id and the reset of its libusb context.
#include "protocol/aProtocol.h"
#include "transport/hvusb_context.h"

uint16_t imxTransportVendorId() {
    return HALVORINE_VENDOR_ID;
}

void imxTransportExit() {
    Halvorine_libusb_exit();
}
