// LpcChipSim: runs the simulated LPC17xx ROM loader (sim/lpcisp) as a child process for one test,
// on a pseudo-terminal of its own, with its state directory; reads back its flash and events.
//
// Start() waits (at most 10 s) for the ready line naming the pty; the destructor stops the child
// with SIGTERM and reaps it. Test threads only; not copyable.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

class LpcChipSim {
  public:
    explicit LpcChipSim(std::string stateDir) : state(std::move(stateDir)) {}
    ~LpcChipSim() { Stop(); }
    LpcChipSim(const LpcChipSim&) = delete;
    LpcChipSim& operator=(const LpcChipSim&) = delete;

    bool Start(const std::vector<std::string>& extra = {}) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all{std::string(HV_BINARY_DIR) + "/sim/lpcisp/lpcisp_sim",
                                     "--state", state};
        all.insert(all.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid = -1;
            return false;
        }
        std::string text;
        for (;;) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            char buf[256];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
            const size_t at = text.find("PTY=");
            const size_t end = text.find('\n', at);
            if (at != std::string::npos && end != std::string::npos) {
                pty = text.substr(at + 4, end - at - 4);
                break;
            }
        }
        close(out[0]);
        return !pty.empty();
    }

    void Stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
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
};
