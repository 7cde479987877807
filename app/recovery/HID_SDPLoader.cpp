// HID_SDPLoader: hidapi open, report writes and timed report reads for the i.MX RT ROM loader.
#include "recovery/HID_SDPLoader.h"

#include <fcntl.h>
#include <hidapi.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "output/Log.h"

namespace {

// Report id of the input report that carries the security-mode word; readData cuts it to
// kHabReportSize bytes.
constexpr uint8_t kReportHab = 3;
constexpr size_t kHabReportSize = 5;  // report id and the 4-byte security-mode word

// Fills a message format that takes the node path and the two ids, in that order; text beyond 511
// characters is cut by snprintf.
std::string sFormat(const char* format, const char* a, uint16_t vid, uint16_t pid) {
    char text[512];
    snprintf(text, sizeof text, format, a, vid, pid);
    return text;
}

}  // namespace

// Releases in the reverse order of init: the hidapi handle, then the lock descriptor. hid_exit is
// called only when this object's init started the library.
HID_SDPLoader::~HID_SDPLoader() {
    if (device) hid_close(device);
    device = nullptr;
    if (lockFd >= 0) close(lockFd);
    lockFd = -1;
    if (started) hid_exit();
}

// Clears problem_ on every call, so after a failure it holds the reason for this attempt only. A
// device that is already open ends the call at once with true.
bool HID_SDPLoader::init() {
    problem_.clear();
    if (device) return true;
    if (!started) {
        if (hid_init() != 0) {
            problem_ = "The HID library could not start";
            return false;
        }
        started = true;
    }

    // Find the node first, so that a device that is there but cannot be used is told apart from
    // one that is not there at all.
    hid_device_info* list = hid_enumerate(vendorId, productId);
    // An empty enumeration means no device with these ids is attached; the message gives both ids
    // as four hex digits.
    if (!list) {
        char text[160];
        snprintf(text, sizeof text,
                 "No i.MX RT boot loader was found on USB (HID device %04X:%04X)", vendorId,
                 productId);
        problem_ = text;
        return false;
    }
    // Only the first matching entry is used. Its path is copied because hid_free_enumeration
    // releases the list that owns the string.
    const std::string path = list->path ? list->path : "";
    hid_free_enumeration(list);

    // This descriptor carries only the advisory lock. Its errno separates a permission problem
    // (EACCES, EPERM) and a busy node (EBUSY) from other open failures.
    lockFd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (lockFd < 0) {
        const int e = errno;
        if (e == EACCES || e == EPERM) {
            problem_ = sFormat(
                "No permission to open %s, the i.MX RT boot loader's HID device (%04X:%04X); the "
                "udev rule installed with Updater (70-halvorine.rules) covers it: check that the "
                "rule is installed and reconnect the device",
                path.c_str(), vendorId, productId);
        } else if (e == EBUSY) {
            problem_ = sFormat(
                "%s, the i.MX RT boot loader's HID device (%04X:%04X), is in use by another "
                "program",
                path.c_str(), vendorId, productId);
        } else {
            problem_ = sFormat(
                           "Could not open %s, the i.MX RT boot loader's HID device "
                           "(%04X:%04X): ",
                           path.c_str(), vendorId, productId) +
                       strerror(e);
        }
        return false;
    }
    // A lock held elsewhere (EWOULDBLOCK) fails init and frees the descriptor; on any other flock
    // outcome init goes on.
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(lockFd);
        lockFd = -1;
        problem_ = sFormat(
            "%s, the i.MX RT boot loader's HID device (%04X:%04X), is in use by another program",
            path.c_str(), vendorId, productId);
        return false;
    }

    // The handle used for traffic comes from hid_open by vendor and product id, not from the path
    // opened above.
    device = hid_open(vendorId, productId, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device));
    if (!device) {
        // With a null device, hid_error gives the library's last error as a wide string, converted
        // here with %ls; a null result leaves the reason empty.
        const wchar_t* why = hid_error(nullptr);
        char reason[256] = "";
        if (why) snprintf(reason, sizeof reason, "%ls", why);
        problem_ = sFormat("Could not open %s, the i.MX RT boot loader's HID device (%04X:%04X): ",
                           path.c_str(), vendorId, productId) +
                   reason;
        // The lock is dropped on this failure too, so a later init starts again from enumeration.
        close(lockFd);
        lockFd = -1;
        return false;
    }
    return true;
}

ssize_t HID_SDPLoader::writeData(const uint8_t* bytes, size_t length) {
    if (!device || !bytes || length == 0) return -1;
    return hid_write(device, bytes, length);
}

// Appends to out rather than replacing it, and returns how many bytes were added. It reads up to
// MAX_REPORTS_PER_READ reports, each waiting at most timeoutMs.
ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& out, int timeoutMs) {
    if (!device) return -1;
    ssize_t total = 0;
    uint8_t report[REPORT_BUFFER];
    for (int reports = 0; reports < MAX_REPORTS_PER_READ; ++reports) {
        const int n = hid_read_timeout(device, report, sizeof report, timeoutMs);
        // A read error before any data gives -1. After some data, or on a timeout (0), the loop
        // stops and the bytes gathered so far are returned.
        if (n < 0 && total == 0) return -1;
        if (n <= 0) break;
        // Report 3 is cut to its id and 4-byte word; any other report is kept at the length read.
        // A 65-byte report 3 followed by a 65-byte report 4 gives 5 + 65 = 70 bytes, which is
        // ANSWER_SIZE.
        const size_t keep =
            report[0] == kReportHab && size_t(n) > kHabReportSize ? kHabReportSize : size_t(n);
        out.insert(out.end(), report, report + keep);
        total += ssize_t(keep);
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                                      uint32_t& value) {
    // Any length other than ANSWER_SIZE is refused as an incomplete answer. Offsets above 15 are
    // refused so that bytes[offset + 9] stays inside the 70 bytes.
    if (bytes.size() != ANSWER_SIZE || offset > 15) return false;
    // The word is little-endian and is ORed into value, so the caller must start from zero: bytes
    // 6-9 of 78 56 34 12 give 0x12345678.
    value |= uint32_t(bytes[offset + 6]) | uint32_t(bytes[offset + 7]) << 8 |
             uint32_t(bytes[offset + 8]) << 16 | uint32_t(bytes[offset + 9]) << 24;
    return true;
}
