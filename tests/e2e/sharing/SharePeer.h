// SharePeer: a share_peer process driven by a test through its standard input and output, with
// bounded waits for its lines. Test threads only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildEnvironment.h"
#include "RunProgram.h"
#include "SimProcess.h"

class SharePeer {
  public:
    SharePeer() = default;
    ~SharePeer() { stop(); }
    SharePeer(const SharePeer&) = delete;
    SharePeer& operator=(const SharePeer&) = delete;

    // Starts share_peer with `args` (through `wrapper` when not empty, e.g. the virtual bus's
    // vusb-run) and the extra environment; true once it printed "ready PORT" within `limitMs`.
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::string& wrapper = "", uint64_t limitMs = 10000) {
        std::vector<std::string> all;
        if (!wrapper.empty()) all.push_back(wrapper);
        all.push_back(SHARE_PEER);
        all.insert(all.end(), args.begin(), args.end());
        ChildEnvironment environment(env);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int rc =
            posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environment.envp());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        const std::string ready = line(limitMs);
        if (ready.rfind("ready ", 0) != 0) return false;
        port_ = uint16_t(std::stoi(ready.substr(6)));
        return true;
    }

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    bool send(const std::string& command) {
        const std::string text = command + "\n";
        return input_ >= 0 && ::write(input_, text.data(), text.size()) == ssize_t(text.size());
    }

    // The next line of output, "" when none comes within `limitMs` or the process ended.
    std::string line(uint64_t limitMs = 30000) {
        const uint64_t t0 = modsimtest::nowMs();
        while (true) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const uint64_t waited = modsimtest::nowMs() - t0;
            if (output_ < 0 || waited >= limitMs) return "";
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, int(limitMs - waited)) <= 0) return "";
            char chunk[256];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, size_t(n));
        }
    }

    // Sends a command and returns its answer line.
    std::string ask(const std::string& command, uint64_t limitMs = 30000) {
        return send(command) ? line(limitMs) : "";
    }

    // Ends the process at once, as a crash would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        closeAll();
    }

    // Asks it to quit (closing its input) and waits up to `limitMs` for it to end by itself; the
    // exit status, -1 when it had to be stopped.
    int stop(uint64_t limitMs = 5000) {
        if (pid_ <= 0) return -1;
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        // Its process descriptor becomes readable when it ends.
        const int process = int(syscall(SYS_pidfd_open, pid_, 0));
        if (process >= 0) {
            pollfd p{process, POLLIN, 0};
            poll(&p, 1, int(limitMs));
            ::close(process);
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            closeAll();
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        status = StopChild(pid_, 1000);
        pid_ = -1;
        closeAll();
        return status;
    }

  private:
    void closeAll() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        input_ = output_ = -1;
    }

    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    uint16_t port_ = 0;
    std::string buffer_;
};
