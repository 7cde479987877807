// update_connect_bound: the least a connection to a module by serial number can cost, timed the
// raw way (no link engine): find the module, open its link, and have one magic packet answered.
//
//   update_connect_bound usb SERIAL [ROUNDS]   (under the virtual USB bus's preload library)
//   update_connect_bound tcp SERIAL [ROUNDS]   (inside the private network namespace only)
//
// usb: a fresh libusb context, the device list, each device of the maker's vendor id opened for
// its serial string until SERIAL is met, its link interface claimed, AD 00 written to the bulk
// OUT endpoint and the answer read from bulk IN; released, closed, context ended.
// tcp: what "-U" must do before it tries TCP/IP, a search of the USB bus (a fresh context and its
// device list), then the discovery probe for SERIAL (one multicast datagram and its answer), a TCP
// connect to the port it names, AD 00 sent and the two-byte answer read.
//
// Output: connect_us=<median> mean_us=<mean> rounds=<n>
#include <arpa/inet.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "discovery/discover.h"
#include "discovery/linkSpec.h"
#include "protocol/aProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 2;
constexpr unsigned kUsbTimeoutMs = 1000;
constexpr uint8_t kBulkOut = 0x01;
constexpr uint8_t kBulkIn = 0x81;
const uint8_t kMagic[] = {cmdMAGIC, 0};

int Usage() {
    fprintf(stderr,
            "usage: update_connect_bound usb SERIAL [ROUNDS]\n"
            "       update_connect_bound tcp SERIAL [ROUNDS]\n");
    return 2;
}

// The interface of the module's link (class, subclass and protocol of the maker's modules).
int sLinkInterface(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return -1;
    int found = -1;
    for (int i = 0; i < config->bNumInterfaces && found < 0; ++i) {
        const libusb_interface& in = config->interface[i];
        for (int a = 0; a < in.num_altsetting; ++a) {
            const libusb_interface_descriptor& d = in.altsetting[a];
            if (d.bInterfaceClass == aPROTO_USB_CLASS &&
                d.bInterfaceSubClass == aPROTO_USB_SUBCLASS &&
                d.bInterfaceProtocol == aPROTO_USB_PROTOCOL)
                found = d.bInterfaceNumber;
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

// The open handle of the maker's device with `serial`, or null; with `serial` 0 the bus is only
// listed. The context stays the caller's.
libusb_device_handle* sFindUsb(libusb_context* context, uint32_t serial) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    libusb_device_handle* found = nullptr;
    for (ssize_t i = 0; i < count && !found && serial != 0; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        if (d.idVendor != HALVORINE_VENDOR_ID || (d.idProduct & aPROTO_USB_PRODUCT_RESERVED))
            continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) != 0) continue;
        unsigned char text[32] = {0};
        const int n =
            libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, text, sizeof text - 1);
        if (n == int(aPROTO_USB_SERIAL_DIGITS) &&
            strtoul(reinterpret_cast<char*>(text), nullptr, 16) == serial)
            found = handle;
        else
            libusb_close(handle);
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    return found;
}

bool sUsbRound(uint32_t serial) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return false;
    bool ok = false;
    if (libusb_device_handle* handle = sFindUsb(context, serial)) {
        const int interface = sLinkInterface(libusb_get_device(handle));
        if (interface >= 0 && libusb_claim_interface(handle, interface) == 0) {
            uint8_t out[sizeof kMagic];
            memcpy(out, kMagic, sizeof kMagic);
            uint8_t answer[64];
            int done = 0;
            ok = libusb_bulk_transfer(handle, kBulkOut, out, sizeof out, &done, kUsbTimeoutMs) ==
                     0 &&
                 libusb_bulk_transfer(handle, kBulkIn, answer, sizeof answer, &done,
                                      kUsbTimeoutMs) == 0 &&
                 done >= 2 && answer[1] == 0;
            libusb_release_interface(handle, interface);
        }
        libusb_close(handle);
    }
    libusb_exit(context);
    return ok;
}

bool sReadExactly(int fd, uint8_t* out, size_t n) {
    size_t have = 0;
    while (have < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(aPROTO_REPLY_TIMEOUT_MS)) <= 0) return false;
        const ssize_t r = recv(fd, out + have, n - have, 0);
        if (r <= 0) return false;
        have += size_t(r);
    }
    return true;
}

bool sTcpRound(uint32_t serial) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) == 0) {
        sFindUsb(context, 0);
        libusb_exit(context);
    }
    linkSpec* spec = aDiscovery_FindModule(TCPIP, serial, aDISCOVERY_LOOPBACK);
    if (!spec) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = spec->ip_address;
    to.sin_port = htons(uint16_t(spec->ip_port));
    aLinkSpec_Destroy(&spec);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t answer[2];
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    send(fd, kMagic, sizeof kMagic, MSG_NOSIGNAL) == ssize_t(sizeof kMagic) &&
                    sReadExactly(fd, answer, sizeof answer) && answer[1] == 0;
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const bool tcp = strcmp(argv[1], "tcp") == 0;
    if (!tcp && strcmp(argv[1], "usb") != 0) return Usage();
    // The probe is multicast: only where run-in-netns made a private network.
    if (tcp && getenv("HV_IN_NETNS") == nullptr) {
        fprintf(stderr, "update_connect_bound: tcp runs only under tests/netns/run-in-netns\n");
        return 2;
    }
    const uint32_t serial = uint32_t(strtoul(argv[2], nullptr, 16));
    const int rounds = argc > 3 ? atoi(argv[3]) : 20;
    if (rounds <= 0 || serial == 0) return Usage();
    std::vector<double> us;
    for (int i = 0; i < kWarmUp + rounds; ++i) {
        const Clock::time_point t0 = Clock::now();
        const bool ok = tcp ? sTcpRound(serial) : sUsbRound(serial);
        const Clock::time_point t1 = Clock::now();
        if (!ok) {
            fprintf(stderr, "update_connect_bound: module %08X did not answer\n", serial);
            return 1;
        }
        if (i >= kWarmUp) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    double total = 0;
    for (double v : us) total += v;
    printf("connect_us=%.0f mean_us=%.0f rounds=%d\n", us[us.size() / 2], total / double(us.size()),
           rounds);
    return 0;
}
