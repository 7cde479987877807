// VirtualHidDevice over a umockdev testbed: the sysfs chain hidapi walks, a hidraw request handler
// (ioctls, reads, writes) per appearance, and a FIFO in place of the node for poll().
#include "VirtualHidDevice.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "DescriptorBytes.h"

namespace vusb {

namespace {

// hidraw nodes, HID devices and the USB devices under them are numbered per process.
std::atomic<int> sNextNumber{0};

using vusb::putLE16;

std::string hexOf(const std::vector<uint8_t>& bytes) {
    return vusb::hexOfBytes(bytes);
}

// Device and configuration descriptors of a full-speed HID device with one interrupt IN endpoint
// (output reports go by SET_REPORT on the control endpoint).
std::vector<uint8_t> usbDescriptors(const HidIdentity& id) {
    std::vector<uint8_t> d = {18, 1};
    putLE16(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    putLE16(d, id.vendorId);
    putLE16(d, id.productId);
    putLE16(d, id.release);
    d.insert(d.end(), {1, 2, uint8_t(id.serial.empty() ? 0 : 3), 1});
    d.insert(d.end(), {9, 2});
    putLE16(d, 9 + 9 + 9 + 7);
    d.insert(d.end(), {1, 1, 0, 0xC0, 50});
    d.insert(d.end(), {9, 4, 0, 0, 1, 3, 0, 0, 0});
    d.insert(d.end(), {9, 0x21, 0x10, 0x01, 0, 1, 0x22});
    putLE16(d, uint16_t(id.reportDescriptor.size()));
    d.insert(d.end(), {7, 5, 0x81, 0x03, 64, 0, 1});
    return d;
}

struct HeldRead {
    UMockdevIoctlClient* client = nullptr;  // referenced
};

uint64_t nowUs() {
    return uint64_t(g_get_monotonic_time());
}

}  // namespace

// One appearance of the device: its numbers, sysfs paths, node, handler and FIFO.
struct HidIncarnation {
    // Set before the handler is attached; read first by the worker thread, which learns of the
    // incarnation through umockdev (whose own locking the thread sanitizer cannot see).
    std::atomic<VirtualHidDevice::State*> device{nullptr};
    int number = 0;
    std::string usbPath;                    // "/sys/devices/.../usb2/2-N"
    std::string itfPath, hidPath, rawPath;  // its interface, HID and hidraw devices
    std::string devnode;                    // "/dev/hidrawN"
    UMockdevIoctlBase* handler = nullptr;
    int fifo = -1;  // our end of the FIFO that replaces the node
    bool fifoReadable = false;
    bool alive = true;
    int openClients = 0;
    std::deque<HeldRead> heldReads;
};

struct VirtualHidDevice::State {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    HidIdentity id;
    mutable std::mutex lock;  // guards everything below; taken on the worker thread too
    std::vector<std::unique_ptr<HidIncarnation>> incarnations;  // the last one is current
    std::deque<std::vector<uint8_t>> inputs;
    std::function<void(const std::vector<uint8_t>&)> outputHandler;
    uint64_t nextOutputUs = 0;     // when the next output report may go
    std::vector<GSource*> pacing;  // referenced; writes waiting for their turn
    bool closing = false;

    HidIncarnation* current() { return incarnations.empty() ? nullptr : incarnations.back().get(); }

    // One byte in the FIFO while a read would not wait (a report is queued, or the device is
    // gone), none otherwise.
    static void syncFifo(HidIncarnation* inc, bool ready) {
        if (inc->fifo < 0 || ready == inc->fifoReadable) return;
        uint8_t b = 0;
        if (ready ? write(inc->fifo, &b, 1) == 1 : read(inc->fifo, &b, 1) == 1)
            inc->fifoReadable = ready;
    }

    void sync(HidIncarnation* inc) { syncFifo(inc, !inputs.empty() || !inc->alive); }

    // Copies the next report into the read's buffer and completes it.
    void deliver(UMockdevIoctlClient* client) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::vector<uint8_t> report = std::move(inputs.front());
        inputs.pop_front();
        const size_t n = std::min(report.size(), size_t(arg->data_len));
        if (n) memcpy(arg->data, report.data(), n);
        umockdev_ioctl_client_complete(client, long(n), 0);
    }

    void pump(HidIncarnation* inc) {
        while (!inc->heldReads.empty() && !inputs.empty()) {
            UMockdevIoctlClient* client = inc->heldReads.front().client;
            inc->heldReads.pop_front();
            if (umockdev_ioctl_client_get_connected(client)) deliver(client);
            g_object_unref(client);
        }
        sync(inc);
    }

    void endHeldReads(HidIncarnation* inc, int error) {
        for (HeldRead& r : inc->heldReads) {
            umockdev_ioctl_client_complete(r.client, -1, error);
            g_object_unref(r.client);
        }
        inc->heldReads.clear();
    }

    gboolean ioctl(HidIncarnation* inc, UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> hold(lock);
        if (!inc->alive) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        GError* gerr = nullptr;
        long result = 0;
        int error = 0;
        auto answer = [&](const void* bytes, size_t size) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, &gerr);
            if (!d) {
                if (gerr) g_error_free(gerr);
                gerr = nullptr;
                result = -1;
                error = EFAULT;
                return;
            }
            memcpy(d->data, bytes, size);
            g_object_unref(d);
        };
        const std::string name = id.manufacturer + " " + id.product;
        const std::string phys = "usb-0000:00:14.0-" + std::to_string(inc->number + 1) + "/input0";
        if (request == HIDIOCGRDESCSIZE) {
            const int size = int(id.reportDescriptor.size());
            answer(&size, sizeof size);
        } else if (request == HIDIOCGRDESC) {
            hidraw_report_descriptor d{};
            d.size = uint32_t(std::min(id.reportDescriptor.size(), sizeof d.value));
            memcpy(d.value, id.reportDescriptor.data(), d.size);
            answer(&d, sizeof d);
        } else if (request == HIDIOCGRAWINFO) {
            hidraw_devinfo info{};
            info.bustype = 3;  // BUS_USB
            info.vendor = int16_t(id.vendorId);
            info.product = int16_t(id.productId);
            answer(&info, sizeof info);
        } else if (_IOC_TYPE(request) == 'H' &&
                   (_IOC_NR(request) == 0x04 || _IOC_NR(request) == 0x05)) {
            // HIDIOCGRAWNAME(len), HIDIOCGRAWPHYS(len): as much of the text as fits, terminated.
            const std::string& text = _IOC_NR(request) == 0x04 ? name : phys;
            const size_t room = _IOC_SIZE(request);
            std::vector<char> out(room, 0);
            if (room) memcpy(out.data(), text.data(), std::min(text.size(), room - 1));
            answer(out.data(), room);
            if (result == 0) result = long(std::min(text.size() + 1, room));
        } else {
            result = -1;
            error = ENOTTY;
        }
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    }

    gboolean readRequest(HidIncarnation* inc, UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> hold(lock);
        if (!inc->alive) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        if (!inputs.empty()) {
            deliver(client);
            sync(inc);
            return TRUE;
        }
        // Held until a report comes (a blocking read; hidapi polls before it reads).
        g_object_ref(client);
        inc->heldReads.push_back({client});
        return TRUE;
    }

    // A write waiting for its turn (see HidIdentity::outputIntervalUs).
    struct HeldWrite {
        State* state;
        HidIncarnation* inc;
        UMockdevIoctlClient* client;  // referenced
        std::vector<uint8_t> report;
        GSource* source;
    };

    gboolean writeRequest(HidIncarnation* inc, UMockdevIoctlClient* client) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::vector<uint8_t> report(arg->data, arg->data + arg->data_len);
        std::function<void(const std::vector<uint8_t>&)> handler;
        uint64_t waitMs = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!inc->alive) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return TRUE;
            }
            handler = outputHandler;
            if (id.outputIntervalUs) {
                const uint64_t now = nowUs();
                const uint64_t due = std::max(now, nextOutputUs);
                nextOutputUs = due + id.outputIntervalUs;
                if (due > now) waitMs = (due - now + 999) / 1000;
            }
            if (waitMs) {
                // Completed from this (the worker) thread's own main context when its turn comes.
                g_object_ref(client);
                auto* held = new HeldWrite{this, inc, client, std::move(report), nullptr};
                held->source = g_timeout_source_new(guint(waitMs));
                g_source_set_callback(held->source, sWriteTurn, held, sWriteDrop);
                pacing.push_back(held->source);
                g_source_attach(held->source, g_main_context_get_thread_default());
                return TRUE;
            }
        }
        umockdev_ioctl_client_complete(client, long(report.size()), 0);
        if (handler && !report.empty()) handler(report);
        return TRUE;
    }

    static gboolean sWriteTurn(gpointer data) {
        auto* held = static_cast<HeldWrite*>(data);
        State* self = held->state;
        std::function<void(const std::vector<uint8_t>&)> handler;
        {
            std::lock_guard<std::mutex> hold(self->lock);
            if (self->closing) return G_SOURCE_REMOVE;
            if (!held->inc->alive) {
                umockdev_ioctl_client_complete(held->client, -1, ENODEV);
                return G_SOURCE_REMOVE;
            }
            handler = self->outputHandler;
            umockdev_ioctl_client_complete(held->client, long(held->report.size()), 0);
        }
        if (handler && !held->report.empty()) handler(held->report);
        return G_SOURCE_REMOVE;
    }

    static void sWriteDrop(gpointer data) {
        auto* held = static_cast<HeldWrite*>(data);
        State* self = held->state;
        {
            std::lock_guard<std::mutex> hold(self->lock);
            auto& p = self->pacing;
            auto it = std::find(p.begin(), p.end(), held->source);
            if (it != p.end()) {
                g_source_unref(*it);
                p.erase(it);
            }
        }
        g_object_unref(held->client);
        delete held;
    }

    void clientGone(HidIncarnation* inc, UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> hold(lock);
        for (auto it = inc->heldReads.begin(); it != inc->heldReads.end();) {
            if (it->client == client) {
                g_object_unref(it->client);
                it = inc->heldReads.erase(it);
            } else {
                ++it;
            }
        }
        if (inc->openClients > 0 && --inc->openClients == 0 && inc == current()) {
            inputs.clear();
            sync(inc);
        }
    }

    void clientCame(HidIncarnation* inc) {
        std::lock_guard<std::mutex> hold(lock);
        ++inc->openClients;
    }

    void start();
    void end();
};

namespace {

HidIncarnation* sInc(gpointer data) {
    return static_cast<HidIncarnation*>(data);
}

gboolean sIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer data) {
    g_signal_stop_emission_by_name(base, "handle-ioctl");
    return sInc(data)->device.load()->ioctl(sInc(data), client);
}

gboolean sRead(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer data) {
    g_signal_stop_emission_by_name(base, "handle-read");
    return sInc(data)->device.load()->readRequest(sInc(data), client);
}

gboolean sWrite(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer data) {
    g_signal_stop_emission_by_name(base, "handle-write");
    return sInc(data)->device.load()->writeRequest(sInc(data), client);
}

void sConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer data) {
    sInc(data)->device.load()->clientCame(sInc(data));
}

void sVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    sInc(data)->device.load()->clientGone(sInc(data), client);
}

}  // namespace

void VirtualHidDevice::State::start() {
    auto inc = std::make_unique<HidIncarnation>();
    inc->device = this;
    inc->number = sNextNumber++;
    const int n = inc->number;
    char hidName[40], usbName[16];
    snprintf(usbName, sizeof usbName, "2-%d", n + 1);
    snprintf(hidName, sizeof hidName, "%04X:%04X:%04X.%04X", 3u, id.vendorId, id.productId,
             unsigned(n + 1));
    inc->usbPath = std::string("/sys/devices/pci0000:00/0000:00:14.0/usb2/") + usbName;
    inc->itfPath = inc->usbPath + "/" + usbName + ":1.0";
    inc->hidPath = inc->itfPath + "/" + hidName;
    const std::string rawName = "hidraw" + std::to_string(n);
    inc->rawPath = inc->hidPath + "/hidraw/" + rawName;
    const std::string& itfPath = inc->itfPath;
    const std::string& hidPath = inc->hidPath;
    const std::string& rawPath = inc->rawPath;
    inc->devnode = "/dev/" + rawName;

    char ids[200];
    snprintf(ids, sizeof ids,
             "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n"
             "A: busnum=2\\n\nA: devnum=%d\\n\nA: dev=189:%d\\n\n",
             id.vendorId, id.productId, id.release, n + 1, 128 + n);
    char hidId[64];
    snprintf(hidId, sizeof hidId, "E: HID_ID=0003:%08X:%08X\n", id.vendorId, id.productId);
    const std::string text =
        // the USB device
        "P: " + inc->usbPath.substr(4) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
        "E: BUSNUM=002\nE: DEVNUM=" + std::to_string(1000 + n + 1).substr(1) + "\n" + ids +
        "A: speed=12\\n\nA: manufacturer=" + id.manufacturer + "\\n\nA: product=" + id.product +
        "\\n\n" + (id.serial.empty() ? "" : "A: serial=" + id.serial + "\\n\n") +
        "H: descriptors=" + hexOf(usbDescriptors(id)) + "\n\n" +
        // its interface
        "P: " + itfPath.substr(4) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n" +
        "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=03\\n\nA: bInterfaceSubClass=00\\n\n" +
        "A: bInterfaceProtocol=00\\n\n\n" +
        // the HID device
        "P: " + hidPath.substr(4) + "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n" + hidId +
        "E: HID_NAME=" + id.manufacturer + " " + id.product + "\nE: HID_PHYS=usb-0000:00:14.0-" +
        std::to_string(n + 1) + "/input0\nE: HID_UNIQ=" + id.serial + "\n" +
        "H: report_descriptor=" + hexOf(id.reportDescriptor) + "\n\n" +
        // the hidraw device (its node is made above)
        "P: " + rawPath.substr(4) + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" + inc->devnode +
        "\nA: dev=244:" + std::to_string(n) + "\\n\n";
    // The node, its handler and the hidraw device's link to its HID device come first: a client
    // that sees the device in sysfs must find everything it opens ready. The node is a FIFO
    // (see syncFifo) rather than the pty umockdev would make for an "N:" line.
    const std::string nodePath = root + inc->devnode;
    g_mkdir_with_parents((root + "/dev").c_str(), 0755);
    unlink(nodePath.c_str());
    if (mkfifo(nodePath.c_str(), 0666) == 0)
        inc->fifo = open(nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (inc->fifo < 0) throw std::runtime_error("virtual HID: cannot make the device node");

    GError* gerr = nullptr;
    inc->handler = umockdev_ioctl_base_new();
    g_signal_connect(inc->handler, "handle-ioctl", G_CALLBACK(sIoctl), inc.get());
    g_signal_connect(inc->handler, "handle-read", G_CALLBACK(sRead), inc.get());
    g_signal_connect(inc->handler, "handle-write", G_CALLBACK(sWrite), inc.get());
    g_signal_connect(inc->handler, "client-connected", G_CALLBACK(sConnected), inc.get());
    g_signal_connect(inc->handler, "client-vanished", G_CALLBACK(sVanished), inc.get());
    if (!umockdev_testbed_attach_ioctl(testbed, inc->devnode.c_str(), inc->handler, &gerr)) {
        std::string message = gerr ? gerr->message : "unknown error";
        if (gerr) g_error_free(gerr);
        throw std::runtime_error("virtual HID: cannot attach the device handler: " + message);
    }

    // hidapi reads the HID device's uevent and report descriptor through <hidraw>/device, which
    // umockdev does not make.
    g_mkdir_with_parents((root + rawPath).c_str(), 0755);
    const std::string link = root + rawPath + "/device";
    const std::string target = std::string("../../../") + hidName;
    if (symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST)
        throw std::runtime_error("virtual HID: cannot link the hidraw device to its HID device");

    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &gerr)) {
        std::string message = gerr ? gerr->message : "unknown error";
        if (gerr) g_error_free(gerr);
        throw std::runtime_error("virtual HID: cannot add device: " + message);
    }
    std::lock_guard<std::mutex> hold(lock);
    inputs.clear();
    incarnations.push_back(std::move(inc));
}

void VirtualHidDevice::State::end() {
    HidIncarnation* inc = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        inc = current();
        if (!inc || !inc->alive) return;
    }
    // The device leaves sysfs first (children first, and the link umockdev does not know of
    // before them), so a client whose read has failed no longer finds it.
    unlink((root + inc->rawPath + "/device").c_str());
    for (const std::string* path : {&inc->rawPath, &inc->hidPath, &inc->itfPath, &inc->usbPath}) {
        umockdev_testbed_uevent(testbed, path->c_str(), "remove");
        umockdev_testbed_remove_device(testbed, path->c_str());
    }
    std::lock_guard<std::mutex> hold(lock);
    inc->alive = false;
    inputs.clear();
    endHeldReads(inc, ENODEV);
    sync(inc);
    // The byte just written keeps the node readable for a client that still has it open (its
    // read then fails with ENODEV); our end is no longer needed.
    close(inc->fifo);
    inc->fifo = -1;
}

VirtualHidDevice::VirtualHidDevice(VirtualUsbBus& bus, const HidIdentity& identity)
    : state(std::make_unique<State>()) {
    state->testbed = bus.testbed();
    state->root = bus.rootDir();
    state->id = identity;
    state->start();
}

VirtualHidDevice::~VirtualHidDevice() {
    // Writes still waiting for their turn are dropped (their clients see the node go).
    std::vector<GSource*> waiting;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        state->closing = true;
        waiting = state->pacing;
        for (GSource* s : waiting) g_source_ref(s);
    }
    for (GSource* s : waiting) {
        g_source_destroy(s);
        g_source_unref(s);
    }
    for (auto& inc : state->incarnations) {
        if (!inc->handler) continue;
        umockdev_testbed_detach_ioctl(state->testbed, inc->devnode.c_str(), nullptr);
        g_signal_handlers_disconnect_by_data(inc->handler, inc.get());
    }
    std::lock_guard<std::mutex> hold(state->lock);
    for (auto& inc : state->incarnations) {
        for (HeldRead& r : inc->heldReads) g_object_unref(r.client);
        inc->heldReads.clear();
        if (inc->fifo >= 0) close(inc->fifo);
        inc->fifo = -1;
        if (inc->handler) g_object_unref(inc->handler);
        inc->handler = nullptr;
    }
}

void VirtualHidDevice::onOutput(std::function<void(const std::vector<uint8_t>&)> handler) {
    std::lock_guard<std::mutex> hold(state->lock);
    state->outputHandler = std::move(handler);
}

void VirtualHidDevice::sendInput(const std::vector<uint8_t>& report) {
    std::lock_guard<std::mutex> hold(state->lock);
    HidIncarnation* inc = state->current();
    if (!inc || !inc->alive) return;
    state->inputs.push_back(report);
    state->pump(inc);
}

void VirtualHidDevice::unplug() {
    state->end();
}

void VirtualHidDevice::plugIn() {
    state->end();
    state->start();
}

bool VirtualHidDevice::plugged() const {
    std::lock_guard<std::mutex> hold(state->lock);
    const HidIncarnation* inc =
        state->incarnations.empty() ? nullptr : state->incarnations.back().get();
    return inc && inc->alive;
}

std::string VirtualHidDevice::devnode() const {
    std::lock_guard<std::mutex> hold(state->lock);
    return state->incarnations.empty() ? "" : state->incarnations.back()->devnode;
}

}  // namespace vusb
