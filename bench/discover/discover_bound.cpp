// discover_bound: what listing modules on USB must cost at least, timed the raw way (libusb
// alone: no link engine, no threads, no waits between steps), on the bus the tool sees.
//
//   discover_bound [ROUNDS] SERIAL...   (under the virtual USB bus's preload library)
//
// Each figure is the median of its rounds, in microseconds:
//   init    a fresh libusb context and its first device list (the bus read once)
//   enum    with a context: the device list, and each device of the maker's vendor id opened, its
//           device descriptor and serial string read, closed
//   open    one module's device (known from the list) opened, its serial string read to be sure
//           of it, its link interface found and claimed
//   link    the link's own packets of one connection: the route packet AF 01 01; the six magic
//           packets of a sync, one per transfer, and their six answers; one more magic packet and
//           its answer (the module's address); the route packet AF 01 00
//   rtt     one query and its answer: the build query (address, 02, 49, FF) written in one
//           transfer and its eight-byte answer read
//   close   the interface released and the device closed
// Every module is connected ROUNDS times (default 10), with five queries each time.
//
// Output: init_us=<> enum_us=<> open_us=<> link_us=<> rtt_us=<> close_us=<> modules=<n>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/aProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kTimeoutMs = 1000;
constexpr uint8_t kBulkOut = 0x01;
constexpr uint8_t kBulkIn = 0x81;
constexpr int kQueries = 5;
constexpr int kInitRounds = 5;
constexpr int kSyncMagic = 6;

double sUs(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double sMedian(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool sMakers(const libusb_device_descriptor& d) {
    return d.idVendor == HALVORINE_VENDOR_ID && !(d.idProduct & aPROTO_USB_PRODUCT_RESERVED);
}

// The serial number a maker's device reports, 0 when it cannot be read.
uint32_t sSerial(libusb_device* device, libusb_device_handle* handle) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(device, &d) != 0) return 0;
    unsigned char text[32] = {0};
    const int n =
        libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, text, sizeof text - 1);
    if (n != int(aPROTO_USB_SERIAL_DIGITS)) return 0;
    return uint32_t(strtoul(reinterpret_cast<char*>(text), nullptr, 16));
}

int sLinkInterface(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) != 0) return -1;
    int found = -1;
    for (int i = 0; i < config->bNumInterfaces; ++i)
        for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
            const libusb_interface_descriptor& d = config->interface[i].altsetting[a];
            if (d.bInterfaceClass == aPROTO_USB_CLASS &&
                d.bInterfaceSubClass == aPROTO_USB_SUBCLASS &&
                d.bInterfaceProtocol == aPROTO_USB_PROTOCOL)
                found = d.bInterfaceNumber;
        }
    libusb_free_config_descriptor(config);
    return found;
}

bool sWrite(libusb_device_handle* h, std::vector<uint8_t> bytes) {
    int done = 0;
    return libusb_bulk_transfer(h, kBulkOut, bytes.data(), int(bytes.size()), &done, kTimeoutMs) ==
               0 &&
           done == int(bytes.size());
}

// Reads until `count` bytes have come; the first one is left in *first.
bool sRead(libusb_device_handle* h, size_t count, uint8_t* first = nullptr) {
    std::vector<uint8_t> got;
    uint8_t buffer[1024];
    while (got.size() < count) {
        int done = 0;
        if (libusb_bulk_transfer(h, kBulkIn, buffer, sizeof buffer, &done, kTimeoutMs) != 0)
            return false;
        got.insert(got.end(), buffer, buffer + done);
    }
    if (first) *first = got[0];
    return true;
}

struct Figures {
    std::vector<double> init, enumerate, open, link, rtt, close;
};

bool sInitRound(Figures& f) {
    const Clock::time_point t0 = Clock::now();
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    const Clock::time_point t1 = Clock::now();
    if (count >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    f.init.push_back(sUs(t0, t1));
    return count >= 0;
}

// Lists the bus the way discovery does; fills `where` with the device of each serial asked for.
bool sEnumRound(libusb_context* context, const std::vector<uint32_t>& serials,
                std::vector<libusb_device*>& where, libusb_device*** kept, Figures& f) {
    const Clock::time_point t0 = Clock::now();
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return false;
    where.assign(serials.size(), nullptr);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0 || !sMakers(d)) continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) != 0) continue;
        const uint32_t serial = sSerial(list[i], handle);
        libusb_close(handle);
        for (size_t s = 0; s < serials.size(); ++s)
            if (serials[s] == serial) where[s] = list[i];
    }
    f.enumerate.push_back(sUs(t0, Clock::now()));
    if (*kept) libusb_free_device_list(*kept, 1);
    *kept = list;
    return std::find(where.begin(), where.end(), nullptr) == where.end();
}

bool sModuleRound(libusb_device* device, uint32_t serial, Figures& f) {
    const Clock::time_point t0 = Clock::now();
    libusb_device_handle* h = nullptr;
    if (libusb_open(device, &h) != 0) return false;
    const int interface = sSerial(device, h) == serial ? sLinkInterface(device) : -1;
    if (interface < 0 || libusb_claim_interface(h, interface) != 0) {
        libusb_close(h);
        return false;
    }
    const Clock::time_point t1 = Clock::now();
    bool ok = sWrite(h, {cmdFORCEROUTE, 1, 1});
    for (int i = 0; ok && i < kSyncMagic; ++i) ok = sWrite(h, {cmdMAGIC, 0});
    ok = ok && sRead(h, 2 * kSyncMagic);
    uint8_t address = 0;
    ok = ok && sWrite(h, {cmdMAGIC, 0}) && sRead(h, 2, &address);
    const Clock::time_point t2 = Clock::now();
    for (int q = 0; ok && q < kQueries; ++q) {
        const Clock::time_point a = Clock::now();
        ok = sWrite(h, {address, 2, 73, 255}) && sRead(h, 8);
        f.rtt.push_back(sUs(a, Clock::now()));
    }
    const Clock::time_point t3 = Clock::now();
    ok = ok && sWrite(h, {cmdFORCEROUTE, 1, 0});
    const Clock::time_point t4 = Clock::now();
    libusb_release_interface(h, interface);
    libusb_close(h);
    const Clock::time_point t5 = Clock::now();
    f.open.push_back(sUs(t0, t1));
    f.link.push_back(sUs(t1, t2) + sUs(t3, t4));
    f.close.push_back(sUs(t4, t5));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    int rounds = 10;
    if (argc > 1 && strlen(argv[1]) < 8) rounds = atoi(argv[at++]);
    std::vector<uint32_t> serials;
    for (; at < argc; ++at) serials.push_back(uint32_t(strtoul(argv[at], nullptr, 16)));
    if (rounds <= 0 || serials.empty()) {
        fprintf(stderr, "usage: discover_bound [ROUNDS] SERIAL...\n");
        return 2;
    }
    Figures f;
    for (int i = 0; i < kInitRounds; ++i)
        if (!sInitRound(f)) {
            fprintf(stderr, "discover_bound: no libusb context\n");
            return 1;
        }
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return 1;
    libusb_device** list = nullptr;
    std::vector<libusb_device*> where;
    bool ok = true;
    for (int r = 0; ok && r < rounds; ++r) {
        ok = sEnumRound(context, serials, where, &list, f);
        for (size_t s = 0; ok && s < serials.size(); ++s)
            ok = sModuleRound(where[s], serials[s], f);
    }
    if (list) libusb_free_device_list(list, 1);
    libusb_exit(context);
    if (!ok) {
        fprintf(stderr, "discover_bound: a module was not found or did not answer\n");
        return 1;
    }
    printf(
        "init_us=%.0f enum_us=%.0f open_us=%.0f link_us=%.0f rtt_us=%.0f close_us=%.0f "
        "modules=%zu\n",
        sMedian(f.init), sMedian(f.enumerate), sMedian(f.open), sMedian(f.link), sMedian(f.rtt),
        sMedian(f.close), serials.size());
    return 0;
}
