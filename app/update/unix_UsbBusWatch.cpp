// The USB device-node watch on Linux: inotify on /dev/bus/usb and its bus directories
// (update/UsbBusWatch.h).
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/aTime.h"
#include "update/UsbBusWatch.h"

namespace {

const char kUsbRoot[] = "/dev/bus/usb";
// A new bus directory, in the root.
constexpr uint32_t kRootEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
// A device node made, moved in, or given its permissions, in a bus directory.
constexpr uint32_t kBusEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;

}  // namespace

UsbBusWatch::UsbBusWatch() {
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (inotify_add_watch(fd, kUsbRoot, kRootEvents) < 0) {
        close(fd);
        fd = -1;
        return;
    }
    watchBusDirectories();
}

UsbBusWatch::~UsbBusWatch() {
    if (fd >= 0) close(fd);
}

void UsbBusWatch::watchBusDirectories() {
    DIR* root = opendir(kUsbRoot);
    if (root == nullptr) return;
    // Adding a watch that exists already only updates it, so a directory seen twice costs nothing.
    while (const dirent* entry = readdir(root)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string(kUsbRoot) + "/" + entry->d_name;
        (void)inotify_add_watch(fd, path.c_str(), kBusEvents | IN_ONLYDIR);
    }
    closedir(root);
}

// Reads every event queued; true when there was one. A new bus directory is watched at once.
bool UsbBusWatch::drain() {
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    bool newBus = false;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        any = true;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_ISDIR) != 0) newBus = true;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    if (newBus) watchBusDirectories();
    return any;
}

bool UsbBusWatch::await(uint32_t ms) {
    if (fd < 0) {
        aTime_MSSleep(ms);
        return false;
    }
    if (drain()) return true;
    const uint64_t end = aTime_GetMSTicks() + ms;
    for (;;) {
        const uint64_t now = aTime_GetMSTicks();
        if (now >= end) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, int(end - now));
        if (r > 0 && drain()) return true;
        if (r < 0 && errno != EINTR) {
            // The descriptor is unusable: wait out the time as without a watch.
            const uint64_t after = aTime_GetMSTicks();
            if (after < end) aTime_MSSleep(uint32_t(end - after));
            return false;
        }
    }
}
