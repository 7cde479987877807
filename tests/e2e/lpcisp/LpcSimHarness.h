// LpcSimHarness: runs lpcisp_sim as a child process for a test (ready line, SIGTERM on
// destruction, its state directory) and talks to it as a serial-port client would (IspPort:
// open the pty, set the rate, write, read with bounded waits). Test threads only.
#pragma once

#include "RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace lpcsimtest {

using Bytes = std::vector<uint8_t>;

inline int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline std::string SimBinary() {
    return std::string(HV_BINARY_DIR) + "/sim/lpcisp/lpcisp_sim";
}

inline Bytes ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A fresh directory under /tmp, removed with its files by the destructor.
class StateDir {
  public:
    StateDir() {
        char tmpl[] = "/tmp/lpcisp_test.XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~StateDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class LpcSim {
  public:
    LpcSim() = default;
    ~LpcSim() { Stop(); }
    LpcSim(const LpcSim&) = delete;
    LpcSim& operator=(const LpcSim&) = delete;

    // Starts the simulator with `--state <dir>` and `args`; false when it prints no ready line
    // within `limitMs`. The exit status of a run that ends at once is left in status().
    bool Start(const std::vector<std::string>& args, int limitMs = 5000) {
        std::vector<std::string> all{SimBinary(), "--state", dir_.path()};
        all.insert(all.end(), args.begin(), args.end());
        return Spawn(all, limitMs);
    }
    // Starts it with exactly `args` (for command-line tests).
    bool Spawn(const std::vector<std::string>& all, int limitMs = 5000) {
        pid_ = SpawnWithPipes(all, environ, &outFd_, &errFd_);
        if (pid_ < 0) return false;
        std::string line;
        const int64_t t0 = NowMs();
        while (NowMs() - t0 < limitMs) {
            pollfd p{outFd_, POLLIN, 0};
            if (poll(&p, 1, int(limitMs - (NowMs() - t0))) <= 0) break;
            char c;
            if (::read(outFd_, &c, 1) != 1) break;
            if (c == '\n') {
                ready_ = line;
                const size_t at = line.find("PTY=");
                if (at != std::string::npos) pty_ = line.substr(at + 4);
                return true;
            }
            line += c;
        }
        status_ = Stop();
        return false;
    }

    const std::string& ReadyLine() const { return ready_; }
    const std::string& Pty() const { return pty_; }
    const std::string& Dir() const { return dir_.path(); }
    pid_t Pid() const { return pid_; }
    int status() const { return status_; }
    std::string Errors() {
        std::string all;
        char b[1024];
        ssize_t n;
        fcntl(errFd_, F_SETFL, O_NONBLOCK);
        while ((n = ::read(errFd_, b, sizeof b)) > 0) all.append(b, size_t(n));
        return all;
    }
    Bytes Flash() const { return ReadFileBytes(dir_.path() + "/flash.bin"); }
    std::vector<std::string> Events() const {
        std::ifstream f(dir_.path() + "/events.log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        return lines;
    }
    bool HasEvent(const std::string& event) const {
        for (const std::string& e : Events())
            if (e == event) return true;
        return false;
    }
    // SIGTERM and wait (bounded); the exit status, -1 when it had to be killed.
    int Stop(int limitMs = 3000) {
        if (pid_ <= 0) return status_;
        const int result = StopChild(pid_, limitMs);
        pid_ = -1;
        if (outFd_ >= 0) ::close(outFd_);
        if (errFd_ >= 0) ::close(errFd_);
        outFd_ = errFd_ = -1;
        return result;
    }

  private:
    StateDir dir_;
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    int status_ = -1;
    std::string ready_, pty_;
};

inline speed_t SpeedOf(uint32_t rate) {
    switch (rate) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 230400:
            return B230400;
        default:
            return B115200;
    }
}

// A client's end of the line.
class IspPort {
  public:
    ~IspPort() { Close(); }
    bool Open(const std::string& path, uint32_t rate) {
        Close();
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return false;
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd_, TCSANOW, &t);
        SetRate(rate);
        tcflush(fd_, TCIOFLUSH);
        return true;
    }
    void SetRate(uint32_t rate) {
        termios t{};
        tcgetattr(fd_, &t);
        cfsetispeed(&t, SpeedOf(rate));
        cfsetospeed(&t, SpeedOf(rate));
        tcsetattr(fd_, TCSANOW, &t);
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // False when the line refuses the bytes.
    bool Send(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // Reads until `n` bytes came, or `limitMs` passed, or the line failed (failed() then).
    std::string Read(size_t n, int limitMs = 2000) {
        std::string out;
        const int64_t t0 = NowMs();
        while (out.size() < n) {
            const int64_t left = limitMs - (NowMs() - t0);
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) break;
            char b[4096];
            const ssize_t r = ::read(fd_, b, std::min(sizeof b, n - out.size()));
            if (r <= 0) {
                failed_ = true;
                break;
            }
            out.append(b, size_t(r));
        }
        return out;
    }
    // Reads until the text read ends with `tail`, or `limitMs` passed.
    std::string ReadUntil(const std::string& tail, int limitMs = 2000) {
        std::string out;
        const int64_t t0 = NowMs();
        while (out.size() < tail.size() ||
               out.compare(out.size() - tail.size(), tail.size(), tail)) {
            const int64_t left = limitMs - (NowMs() - t0);
            if (left <= 0) break;
            const std::string b = Read(1, int(left));
            if (b.empty()) break;
            out += b;
        }
        return out;
    }
    // Everything that arrives within `limitMs`.
    std::string Drain(int limitMs) { return Read(SIZE_MAX, limitMs); }
    bool failed() const { return failed_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace lpcsimtest
