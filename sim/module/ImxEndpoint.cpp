/*
 * Simulates the chip sitting in its ROM download loader, reachable as a HID device on the virtual
 * USB bus, as a pty, or both. ImxChip feeds HID reports and UART bytes into SdpRom and sends the
 * ROM's answers back over the link that delivered the last input. After the ROM's jump it starts
 * the live loader on a timer. The stages run Rom, then Starting on the jump, Live once the loader
 * is plugged, and Restarting on a module Down. From Restarting the chip goes to Firmware if flash
 * was written, else back to Rom. HID reports arrive on another thread and are posted to the event
 * loop behind a shared alive flag.
 */
#include "ImxEndpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "SdpRom.h"
#include "UsbEndpoint.h"
#include "VirtualHidDevice.h"
#include "VirtualUsbBus.h"

namespace modsim {

namespace {

constexpr uint16_t kRomVendor = 0x1FC9;
constexpr uint16_t kRomProduct = 0x0130;
// The serial the live loader reports unless known_serial=1.
constexpr uint32_t kUnknownSerial = 0xDEADDEAD;
constexpr size_t kCommandSize = 16;
constexpr size_t kResponseReport = 64;  // payload of input report 4
// At this rate, a 64-byte chunk occupies the line for 5,555,584 ns, about 5.6 ms.
constexpr uint64_t kNsPerByte = 86806;  // 10 bits at 115200 baud
constexpr size_t kSerialChunk = 64;     // bytes taken from the line at a time

// Report 1: a 16-byte command (out); 2: up to 1024 data bytes (out); 3: the 4-byte HAB mode word
// (in); 4: a 64-byte response (in).
const std::vector<uint8_t> kReportDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                                      //
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x95, 0x10, 0x91, 0x02,                                                        //
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x96, 0x00, 0x04, 0x91, 0x02,                                                  //
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x95, 0x04, 0x81, 0x02,                                                        //
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
    0x95, 0x40, 0x81, 0x02,                                                        //
    0xC0};

// The clock is monotonic, so line pacing ignores wall-clock changes.
uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Eight zero-padded upper-case hex digits, used as the tag in log lines and link names.
std::string hex32(uint32_t w) {
    char b[12];
    std::snprintf(b, sizeof b, "%08X", w);
    return b;
}

class ImxChip : public Endpoint {
  public:
    // cfg_ is declared before rom_, so it is already filled when rom_ is built from it. The ROM's
    // answers go to emit, its log lines to romEvent, and its jump to jumped.
    ImxChip(Simulator& sim, SimModule& m)
        : sim_(sim),
          m_(m),
          cfg_(m.config().imx),
          alive_(std::make_shared<std::atomic<bool>>(true)),
          rom_(
              cfg_, [this](bool hab, const std::vector<uint8_t>& b) { emit(hab, b); },
              [this](const std::string& line) { romEvent(line); },
              [this](uint32_t ivt, uint32_t entry) { jumped(ivt, entry); }) {}

    // alive_ is cleared first so a HID report already posted to the loop is dropped instead of
    // reaching this object. The timers are cancelled because each of their callbacks captures
    // this.
    ~ImxChip() override {
        alive_->store(false);
        if (hid_) hid_->onOutput(nullptr);
        for (uint64_t t : {unplugTimer_, liveTimer_, paceTimer_})
            if (t) sim_.cancel(t);
        usb_.reset();
        retired_.reset();
        if (master_ >= 0) {
            sim_.loop().unwatch(master_);
            ::close(master_);
        }
        if (slave_ >= 0) ::close(slave_);
        if (log_) std::fclose(log_);
    }

    // The log opens before any link so "ROM started" is recorded. The simulator's USB bus is
    // reused if one exists; otherwise one is made and registered. The first link that fails to
    // open ends the call.
    bool open(std::string& error) {
        if (!cfg_.romLog.empty()) {
            log_ = std::fopen(cfg_.romLog.c_str(), "a");
            if (!log_) {
                error = cfg_.romLog + ": " + std::strerror(errno);
                return false;
            }
            // Line buffering writes out each event as it is logged.
            setvbuf(log_, nullptr, _IOLBF, 0);
        }
        bus_ = std::static_pointer_cast<vusb::VirtualUsbBus>(sim_.usbBus());
        if (!bus_) {
            try {
                bus_ = std::make_shared<vusb::VirtualUsbBus>();
            } catch (const std::exception& e) {
                error = std::string("cannot make the virtual USB bus: ") + e.what();
                return false;
            }
            sim_.setUsbBus(bus_, bus_->rootDir());
        }
        if (cfg_.hid && !openHid(error)) return false;
        if (cfg_.serial && !openPty(error)) return false;
        romEvent("ROM started");
        return true;
    }

    // Every event reaches the current USB endpoint first. A Down while Live means the live loader
    // restarted, so its endpoint is retired. The next Up brings up the firmware if flash was
    // written, and the ROM otherwise.
    void onEvent(ModuleEvent e) override {
        if (usb_) usb_->onEvent(e);
        if (e == ModuleEvent::Down && stage_ == Stage::Live) {
            // The live loader restarts the chip (REBOOT, or a reset).
            stage_ = Stage::Restarting;
            retire();
        } else if (e == ModuleEvent::Up && stage_ == Stage::Restarting) {
            if (m_.flashWritten()) {
                m_.setSerial(m_.config().serial);
                stage_ = Stage::Firmware;
                sim_.log(m_.tag() + ": the firmware runs");
                plugModule();
            } else {
                enterRom();
            }
        }
    }

    std::string describe() const override {
        const std::string tag = hex32(m_.config().serial);
        std::string d;
        // Each open link appears as tag:kind=path, space-separated; the result is empty when
        // neither link is open.
        if (hid_) d += tag + ":sdp-hid=" + hid_->devnode();
        if (master_ >= 0) d += std::string(d.empty() ? "" : " ") + tag + ":sdp-pty=" + path_;
        return d;
    }

  private:
    enum class Stage { Rom, Starting, Live, Restarting, Firmware };
    enum class Via { Hid, Serial };

    bool openHid(std::string& error) {
        vusb::HidIdentity id;
        id.vendorId = kRomVendor;
        id.productId = kRomProduct;
        id.release = 0x0001;
        id.manufacturer = "NXP SemiConductor Inc";
        id.product = "SE Blank RT Family";
        id.reportDescriptor = kReportDescriptor;
        id.outputIntervalUs = 1000;  // one report per full-speed frame
        try {
            hid_ = std::make_unique<vusb::VirtualHidDevice>(*bus_, id);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        std::shared_ptr<std::atomic<bool>> alive = alive_;
        EventLoop* loop = &sim_.loop();
        // This callback runs on the bus's worker thread, so it only posts to the event loop. alive
        // is captured by value and checked both before posting and when the task runs.
        hid_->onOutput([this, alive, loop](const std::vector<uint8_t>& report) {
            if (!alive->load()) return;
            loop->post([this, alive, report] {
                if (alive->load()) hidReport(report);
            });
        });
        return true;
    }

    bool openPty(std::string& error) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0) {
            error = std::string("pty: ") + std::strerror(errno);
            return false;
        }
        path_ = name;
        // Our own slave descriptor keeps the line up while the host closes and reopens it.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) {
            error = path_ + ": " + std::strerror(errno);
            return false;
        }
        termios t{};
        if (tcgetattr(slave_, &t) == 0) {
            cfmakeraw(&t);
            cfsetspeed(&t, B115200);
            tcsetattr(slave_, TCSANOW, &t);
        }
        int fl = fcntl(master_, F_GETFL);
        fcntl(master_, F_SETFL, fl | O_NONBLOCK);
        sim_.loop().watch(master_, POLLIN, [this](short) { serialReadable(); });
        return true;
    }

    // ---- the ROM's links

    void hidReport(const std::vector<uint8_t>& r) {
        if (sim_.verbose())
            sim_.log(hex32(m_.config().serial) + " rom: hid report " + std::to_string(r[0]) + ", " +
                     std::to_string(r.size()) + " bytes" +
                     (stage_ == Stage::Rom ? "" : " (not in the ROM, ignored)"));
        // Reports outside the ROM stage are dropped, for example one that arrives after the jump.
        if (stage_ != Stage::Rom) return;
        // Remembering the link lets emit answer on the one the command came from.
        via_ = Via::Hid;
        if (r[0] == 1 && r.size() == 1 + kCommandSize) {
            rom_.command(r.data() + 1);
        } else if (r[0] == 1) {
            // A command report of another length: the ROM sees a malformed command.
            uint8_t cmd[kCommandSize] = {};
            // A short report is zero-padded and a long one truncated; for example, a 9-byte report
            // gives 8 command bytes followed by 8 zeros.
            std::memcpy(cmd, r.data() + 1, std::min(r.size() - 1, kCommandSize));
            romEvent("command report of " + std::to_string(r.size()) + " bytes");
            rom_.command(cmd);
        } else if (r[0] == 2 && rom_.inData()) {
            rom_.data(r.data() + 1, r.size() - 1);
        } else {
            romEvent("report " + std::to_string(r[0]) + " of " + std::to_string(r.size()) +
                     " bytes ignored");
        }
    }

    void serialReadable() {
        uint8_t buf[kSerialChunk];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        // Outside the ROM, bytes are read and discarded, but they still pace the line.
        if (stage_ == Stage::Rom) serialBytes(buf, size_t(n));
        // The line carries 115200 baud: take no more until these bytes would have arrived. Bytes
        // that were already waiting when the last ones were taken crossed the line right after
        // them: a late wake-up of this process must not stretch the line, or on a busy machine
        // every late turn of a long transfer adds up, and the last byte reaches the ROM (and its
        // answer the host) long after a real line would have delivered it.
        const uint64_t now = nowNs();
        // With a backlog, the new bytes are charged from where the last ones ended, even if this
        // process woke late. For example, 64 bytes taken with no backlog set lineFreeNs_ to now +
        // 5,555,584 ns.
        const uint64_t from = backlog_ ? lineFreeNs_ : std::max(lineFreeNs_, now);
        lineFreeNs_ = from + uint64_t(n) * kNsPerByte;
        int waiting = 0;
        // FIONREAD reports whether more bytes are queued; those bytes then count as arriving back
        // to back.
        backlog_ = ::ioctl(master_, FIONREAD, &waiting) == 0 && waiting > 0;
        // Reading pauses only when the line is more than 1 ms behind. The timer rounds down, so
        // the 5.56 ms example resumes reading after 5 ms.
        if (lineFreeNs_ > now + 1000000) {
            sim_.loop().setEvents(master_, 0);
            paceTimer_ = sim_.after((lineFreeNs_ - now) / 1000000, [this] {
                paceTimer_ = 0;
                sim_.loop().setEvents(master_, POLLIN);
            });
        }
    }

    // Bytes on the UART: the data of a WRITE_FILE in progress, or 16-byte commands. Whatever
    // arrives otherwise (stray bytes) fills the command being collected like any other byte.
    void serialBytes(const uint8_t* b, size_t n) {
        via_ = Via::Serial;
        size_t i = 0;
        // rom_.data returns how many bytes it took, so one chunk can finish a WRITE_FILE and
        // continue with the next command. If a command moves the stage (the jump), the rest of the
        // chunk is dropped.
        while (i < n && stage_ == Stage::Rom) {
            if (rom_.inData()) {
                i += rom_.data(b + i, n - i);
                continue;
            }
            // collectedCount_ survives across reads, so a command split over two reads is joined.
            // It is reset on the jump and on re-entering the ROM.
            collected_[collectedCount_++] = b[i++];
            if (collectedCount_ == kCommandSize) {
                collectedCount_ = 0;
                rom_.command(collected_);
            }
        }
    }

    void emit(bool hab, const std::vector<uint8_t>& bytes) {
        // Serial answers go out raw, and a failed write is only logged.
        if (via_ == Via::Serial) {
            if (master_ >= 0 && ::write(master_, bytes.data(), bytes.size()) < 0)
                romEvent("serial answer lost: nobody reads the line");
            return;
        }
        if (!hid_) return;
        if (hab) {
            // Filling with 3 puts the report ID in byte 0; the remaining bytes are then
            // overwritten by the word.
            std::vector<uint8_t> report(1 + bytes.size(), 3);
            std::memcpy(report.data() + 1, bytes.data(), bytes.size());
            hid_->sendInput(report);
            return;
        }
        // Other answers are cut into 64-byte report 4 payloads, with the last one zero-padded. A
        // 100-byte answer sends 64 bytes, then 36 bytes plus 28 zeros. An empty answer still sends
        // one zeroed report.
        for (size_t at = 0; at < bytes.size() || at == 0; at += kResponseReport) {
            std::vector<uint8_t> report(1 + kResponseReport, 0);
            report[0] = 4;
            const size_t n = std::min(kResponseReport, bytes.size() - at);
            std::memcpy(report.data() + 1, bytes.data() + at, n);
            hid_->sendInput(report);
            if (bytes.empty()) break;
        }
    }

    // Each event goes to the simulator log with the serial tag, and to the ROM log without it.
    void romEvent(const std::string& line) {
        sim_.log(hex32(m_.config().serial) + " rom: " + line);
        if (log_) std::fprintf(log_, "%s\n", line.c_str());
    }

    // ---- the chip's stages

    void jumped(uint32_t ivt, uint32_t entry) {
        (void)ivt;
        (void)entry;
        // Starting blocks further ROM input on both links and discards a partly collected serial
        // command.
        stage_ = Stage::Starting;
        collectedCount_ = 0;
        // Let the HAB word reach the host before the ROM's USB device leaves the bus.
        if (hid_) {
            unplugTimer_ = sim_.after(50, [this] {
                unplugTimer_ = 0;
                // The plugged check skips the unplug if the device has already left.
                if (hid_->plugged()) hid_->unplug();
            });
        }
        if (cfg_.liveNever) {
            romEvent("fault: the live loader never appears");
            return;
        }
        // A fault delay replaces the normal one; for example, fault-latelive=5000 starts the live
        // loader after 5 s instead of live_delay's default 300 ms.
        const uint32_t delay = cfg_.liveLateMs ? cfg_.liveLateMs : cfg_.liveDelayMs;
        liveTimer_ = sim_.after(delay, [this] {
            liveTimer_ = 0;
            startLive();
        });
    }

    void startLive() {
        // The live loader shows the configured serial only with known_serial=1.
        m_.setSerial(cfg_.knowsSerial ? m_.config().serial : kUnknownSerial);
        m_.bootLoader();
        stage_ = Stage::Live;
        romEvent("live loader on USB as " + hex32(m_.serial()));
        plugModule();
    }

    void plugModule() {
        std::string error;
        usb_ = makeUsbEndpoint(sim_, m_, error);
        // On failure usb_ stays null and the failure is only logged; the stage has already moved
        // on.
        if (!usb_) romEvent("cannot put the module on the bus: " + error);
    }

    void enterRom() {
        // A pending unplug is cancelled so the re-plugged ROM device is not pulled 50 ms later.
        // The module's own serial and the ROM's state are restored before the HID device appears
        // again.
        if (unplugTimer_) sim_.cancel(unplugTimer_);
        unplugTimer_ = 0;
        stage_ = Stage::Rom;
        collectedCount_ = 0;
        m_.setSerial(m_.config().serial);
        rom_.restart();
        if (hid_ && !hid_->plugged()) hid_->plugIn();
    }

    // The module's USB endpoint may be on the call stack (a REBOOT it delivered): it goes later.
    void retire() {
        retired_ = std::move(usb_);
        // The reset runs from the loop once the current call has returned.
        sim_.after(0, [this] { retired_.reset(); });
    }

    Simulator& sim_;
    SimModule& m_;
    const ImxConfig cfg_;
    std::shared_ptr<std::atomic<bool>> alive_;
    SdpRom rom_;
    Stage stage_ = Stage::Rom;
    // emit answers on this link.
    Via via_ = Via::Hid;
    std::shared_ptr<vusb::VirtualUsbBus> bus_;
    std::unique_ptr<vusb::VirtualHidDevice> hid_;
    std::unique_ptr<Endpoint> usb_, retired_;
    int master_ = -1, slave_ = -1;
    std::string path_;
    uint8_t collected_[kCommandSize] = {};
    size_t collectedCount_ = 0;
    // The monotonic time at which the bytes taken so far would have crossed the line.
    uint64_t lineFreeNs_ = 0;
    bool backlog_ = false;  // bytes were waiting on the line after the last read
    // Timer IDs are 0 when nothing is pending; each callback clears its own ID before acting.
    uint64_t unplugTimer_ = 0, liveTimer_ = 0, paceTimer_ = 0;
    FILE* log_ = nullptr;
};

}  // namespace

std::unique_ptr<Endpoint> makeImxEndpoint(Simulator& sim, SimModule& m, std::string& error) {
    auto chip = std::make_unique<ImxChip>(sim, m);
    // On failure the chip is destroyed, and its destructor closes whatever had been opened.
    if (!chip->open(error)) return nullptr;
    return chip;
}

}  // namespace modsim
