// LpcChipSim: runs the simulated LPC17xx ROM loader (sim/lpcisp) as a child process for one test,
// on a pseudo-terminal of its own, with its state directory; reads back its flash and events.
//
// Start() waits (at most 10 s) for the ready line naming the pty; the destructor stops the child
// with SIGTERM and reaps it (killed after 5 s). Test threads only; not copyable.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RunProgram.h"

extern char** environ;

class LpcChipSim {
  public:
    explicit LpcChipSim(std::string stateDir) : state(std::move(stateDir)) {}
    ~LpcChipSim() { Stop(); }
    LpcChipSim(const LpcChipSim&) = delete;
    LpcChipSim& operator=(const LpcChipSim&) = delete;

    bool Start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> all{std::string(HV_BINARY_DIR) + "/sim/lpcisp/lpcisp_sim",
                                     "--state", state};
        all.insert(all.end(), extra.begin(), extra.end());
        int out = -1;
        pid = SpawnWithPipes(all, environ, &out, &errFd);
        if (pid < 0) return false;
        std::string text;
        for (;;) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            char buf[256];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
            const size_t at = text.find("PTY=");
            const size_t end = text.find('\n', at);
            if (at != std::string::npos && end != std::string::npos) {
                pty = text.substr(at + 4, end - at - 4);
                break;
            }
        }
        close(out);
        return !pty.empty();
    }

    void Stop() {
        if (pid <= 0) return;
        StopChild(pid, 5000);
        pid = -1;
        if (errFd >= 0) close(errFd);
        errFd = -1;
    }

    const std::string& Pty() const { return pty; }
    std::vector<uint8_t> Flash() const { return Bytes(state + "/flash.bin"); }
    std::vector<std::string> Events() const {
        std::vector<std::string> lines;
        std::ifstream in(state + "/events.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static std::vector<uint8_t> Bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::string state;
    std::string pty;
    pid_t pid = -1;
    int errFd = -1;  // the simulator's standard error, kept open while it runs
};
