// Scripted clients of the simulated i.MX ROM loader for tests: SDP commands over hidapi (the
// hidraw back end, as the tool uses it) and over the ROM's UART (a pty), with bounded waits.
#pragma once

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SimProcess.h"

namespace imxtest {

using Bytes = std::vector<uint8_t>;
using modsimtest::nowMs;

enum : uint16_t {
    kReadRegister = 0x0101,
    kWriteRegister = 0x0202,
    kWriteFile = 0x0404,
    kErrorStatus = 0x0505,
    kDcdWrite = 0x0A0A,
    kJumpAddress = 0x0B0B
};
constexpr uint32_t kHab = 0x56787856, kOk = 0xF0F0F0F0, kDone = 0x88888888;
constexpr uint32_t kBadCommand = 0x33000001, kBadAddress = 0x33000002, kBadImage = 0x33000003,
                   kAborted = 0x33000004, kWriteFailed = 0x33000005;

// A 16-byte SDP command; multi-byte fields big-endian.
inline Bytes command(uint16_t type, uint32_t address = 0, uint8_t format = 0, uint32_t count = 0,
                     uint32_t data = 0, uint8_t reserved = 0) {
    Bytes c{uint8_t(type >> 8), uint8_t(type)};
    for (uint32_t v : {address})
        c.insert(c.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    c.push_back(format);
    for (uint32_t v : {count, data})
        c.insert(c.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    c.push_back(reserved);
    return c;
}

inline Bytes le32(uint32_t w) {
    return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
}

// The HID answers: report 3 with the HAB word, report 4 with a word padded to 64 bytes.
inline Bytes habReport() {
    Bytes r{3};
    Bytes w = le32(kHab);
    r.insert(r.end(), w.begin(), w.end());
    return r;
}
inline Bytes wordReport(uint32_t word) {
    Bytes r(65, 0);
    r[0] = 4;
    Bytes w = le32(word);
    std::copy(w.begin(), w.end(), r.begin() + 1);
    return r;
}
// The serial answer: HAB word, then the word.
inline Bytes serialAnswer(uint32_t word) {
    Bytes a = le32(kHab), w = le32(word);
    a.insert(a.end(), w.begin(), w.end());
    return a;
}

inline Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string readText(const std::string& path) {
    Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}

// The ROM over hidapi, opened by vendor and product id.
class HidRom {
  public:
    ~HidRom() { close(); }
    bool open() {
        close();
        hid_init();
        dev_ = hid_open(0x1FC9, 0x0130, nullptr);
        return dev_ != nullptr;
    }
    void close() {
        if (dev_) hid_close(dev_);
        dev_ = nullptr;
        hid_exit();
    }
    hid_device* device() const { return dev_; }
    int command(const Bytes& cmd) {
        Bytes r{1};
        r.insert(r.end(), cmd.begin(), cmd.end());
        return hid_write(dev_, r.data(), r.size());
    }
    int data(const uint8_t* bytes, size_t n) {
        Bytes r{2};
        r.insert(r.end(), bytes, bytes + n);
        return hid_write(dev_, r.data(), r.size());
    }
    // Input reports, the first waited for up to `firstMs`, then until none comes for `quietMs`.
    std::vector<Bytes> reports(int firstMs = 500, int quietMs = 50) {
        std::vector<Bytes> out;
        int wait = firstMs;
        while (true) {
            uint8_t b[65];
            const int n = hid_read_timeout(dev_, b, sizeof b, wait);
            if (n <= 0) break;
            out.emplace_back(b, b + n);
            wait = quietMs;
        }
        return out;
    }
    // Command, then its answer.
    std::vector<Bytes> exchange(const Bytes& cmd) {
        command(cmd);
        return reports();
    }

  private:
    hid_device* dev_ = nullptr;
};

// The ROM's UART: raw, 8N1 at 115200 (a pty, which ignores the speed; the ROM paces itself).
class SerialRom {
  public:
    ~SerialRom() { close(); }
    bool open(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return false;
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(fd_, TCSANOW, &t);
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool write(const Bytes& b) {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // Up to `n` bytes, waiting at most `limitMs` in all.
    Bytes read(size_t n, uint64_t limitMs = 1000) {
        Bytes out;
        const uint64_t t0 = nowMs();
        while (out.size() < n) {
            const uint64_t el = nowMs() - t0;
            if (el >= limitMs) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(limitMs - el)) <= 0) break;
            uint8_t b[256];
            const ssize_t r = ::read(fd_, b, std::min(sizeof b, n - out.size()));
            if (r <= 0) break;
            out.insert(out.end(), b, b + r);
        }
        return out;
    }
    // Whatever comes within `ms`.
    Bytes drain(uint64_t ms) { return read(1 << 16, ms); }
    Bytes exchange(const Bytes& cmd, size_t answer = 8) {
        write(cmd);
        return read(answer);
    }

  private:
    int fd_ = -1;
};

}  // namespace imxtest
