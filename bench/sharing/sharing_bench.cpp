// sharing_bench: the round trip of a UEI get through a link sharing server (a Link with sharing
// enabled, talking to the server over its client link) against the same get on the direct link to
// the same module, measured pair by pair in one run so that both see the same machine load.
//
// The module, by the first argument:
//   peer  (default) a minimal peer on 127.0.0.1 in this process: it answers magic packets with a
//         zero-length packet from address 2, UEI gets of the system entity's model and serial
//         number, and ignores the host's link-level packets (odd addresses);
//   tcp   the module simulator (hvmodsim) on 127.0.0.1;
//   usb   the module simulator on its virtual USB bus (run under sim/vusb/vusb-run).
// One Link opens it with sharing disabled (the direct link); a second Link opens the same module
// with sharing enabled, which shares the same device link through a server and talks to it as a
// client.
//
// The server answers discovery on loopback, so the program runs only inside the private network
// namespace of tests/netns/run-in-netns (it exits 77 elsewhere).
//
// Output: the module used, the medians and 90th percentiles of both, then, last,
//   ratio=<shared median / direct median>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/Link.h"
#include "protocol/aProtocol.h"

using namespace Kestrova::Halvorine;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kPairs = 3000;
constexpr uint8_t kAddress = 2;
constexpr uint8_t kModel = 19;
constexpr uint32_t kSerial = 0x5A4E0BE5;

int listenLoopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// The answer of the peer to one packet; empty for none.
std::vector<uint8_t> answer(uint8_t address, const uint8_t* data, uint8_t size) {
    if (address == cmdMAGIC) return {kAddress, 0};
    if (address & 1) return {};  // the host's route packets
    if (address != kAddress || size != 3 || data[0] != cmdSYSTEM) return {};
    const uint8_t option = data[1] & 0x3F;
    if (option == systemModel) return {kAddress, 4, cmdSYSTEM, option, 0, kModel};
    if (option == systemSerialNumber)
        return {kAddress,
                7,
                cmdSYSTEM,
                option,
                0,
                uint8_t(kSerial >> 24),
                uint8_t(kSerial >> 16),
                uint8_t(kSerial >> 8),
                uint8_t(kSerial)};
    return {};
}

// Serves one connection until the host closes it or `stop` is set.
void serve(int listener, const std::atomic<bool>* stop) {
    pollfd p{listener, POLLIN, 0};
    while (!*stop && poll(&p, 1, 200) == 0) {
    }
    if (*stop) return;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> in;
    uint8_t chunk[4096];
    while (!*stop) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 200) <= 0) continue;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        in.insert(in.end(), chunk, chunk + n);
        size_t at = 0;
        while (in.size() - at >= 2 && in.size() - at >= size_t(2 + in[at + 1])) {
            const std::vector<uint8_t> reply = answer(in[at], &in[at + 2], in[at + 1]);
            if (!reply.empty()) send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            at += 2 + in[at + 1];
        }
        in.erase(in.begin(), in.begin() + long(at));
    }
    close(fd);
}

extern "C" char** environ;

// The module simulator as a child process, stopped by the destructor.
class Simulator {
  public:
    ~Simulator() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // Starts it with one module on `kind` ("tcp" or "usb"); its ready line, "" on failure.
    std::string start(const char* kind) {
        char module[96];
        std::snprintf(module, sizeof module, "serial=%08X,model=%u,address=%u,link=%s", kSerial,
                      unsigned(kModel), unsigned(kAddress), kind);
        std::vector<std::string> args{HVMODSIM, "--module", module};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The simulator makes its own bus: it never runs under the preload library.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 &&
                std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0)
                env.push_back(*e);
        env.push_back(nullptr);
        int pipe[2];
        if (pipe2(pipe, O_CLOEXEC) != 0) return "";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        close(pipe[1]);
        out_ = pipe[0];
        if (rc != 0) {
            pid_ = -1;
            return "";
        }
        std::string line;
        char c;
        pollfd p{out_, POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The value after `key` in the ready line, up to the next space.
std::string field(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return line.substr(from, line.find(' ', from) - from);
}

// One get of the serial number; its round trip in microseconds, negative on failure.
double roundTrip(Link& link) {
    uei request{};
    request.module = kAddress;
    request.command = cmdSYSTEM;
    request.option = OPTION_GET | systemSerialNumber;
    request.index = INDEX_REQUEST;
    request.type = ueiVoid;
    uei reply{};
    reply.module = kAddress;
    reply.command = cmdSYSTEM;
    reply.option = systemSerialNumber;
    const auto start = Clock::now();
    if (link.sendUEI(request) != aErrNone) return -1;
    if (link.receiveUEI(kAddress, cmdSYSTEM, systemSerialNumber, 0, &reply) != aErrNone) return -1;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return reply.value.intVal == kSerial ? us : -1;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const char* inside = std::getenv("HV_IN_NETNS");
    if (!inside || std::strcmp(inside, "1") != 0) {
        std::fprintf(stderr, "sharing_bench: run it inside tests/netns/run-in-netns\n");
        return 77;
    }
    const std::string kind = argc > 1 ? argv[1] : "peer";
    linkSpec spec{};
    spec.serial_num = kSerial;
    spec.type = TCPIP;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread peer;
    Simulator sim;
    if (kind == "peer") {
        listener = listenLoopback(&port);
        if (listener < 0) return 1;
        peer = std::thread(serve, listener, &stop);
        spec.ip_port = port;
    } else if (kind == "tcp" || kind == "usb") {
        const std::string ready = sim.start(kind.c_str());
        char key[16];
        std::snprintf(key, sizeof key, "%08X:", kSerial);
        if (kind == "tcp") {
            const std::string where = field(ready, std::string(key) + "tcp=");
            spec.ip_port = uint32_t(std::atoi(where.substr(where.rfind(':') + 1).c_str()));
        } else {
            const char* preload = std::getenv("LD_PRELOAD");
            if (!preload || !std::strstr(preload, "umockdev")) {
                std::fprintf(stderr, "sharing_bench: usb runs under sim/vusb/vusb-run\n");
                return 2;
            }
            setenv("UMOCKDEV_DIR", field(ready, "UMOCKDEV_DIR=").c_str(), 1);
            spec.type = USB;
        }
        if (ready.empty()) {
            std::fprintf(stderr, "sharing_bench: the module simulator did not start\n");
            return 1;
        }
    } else {
        std::fprintf(stderr, "usage: sharing_bench [peer|tcp|usb]\n");
        return 2;
    }
    std::printf("module=%s\n", kind.c_str());

    Link direct(spec, "direct");
    aNexusConfig config;
    config.enabled = false;
    direct.setConfig(config);
    Link shared(spec, "shared");  // sharing enabled: the default
    int result = 1;
    const aErr directErr = direct.connect();
    const aErr sharedErr = directErr == aErrNone ? shared.connect() : aErrNone;
    if (directErr != aErrNone || sharedErr != aErrNone) {
        std::fprintf(stderr, "sharing_bench: cannot connect (direct %d, shared %d)\n",
                     int(directErr), int(sharedErr));
    } else {
        std::vector<double> a, b;
        for (int i = 0; i < kWarmUp + kPairs; ++i) {
            const double d = roundTrip(direct), s = roundTrip(shared);
            if (d < 0 || s < 0) {
                std::fprintf(stderr, "sharing_bench: a get failed in pair %d\n", i);
                a.clear();
                break;
            }
            if (i >= kWarmUp) {
                a.push_back(d);
                b.push_back(s);
            }
        }
        if (!a.empty()) {
            std::printf("pairs=%d\n", kPairs);
            std::printf("direct_median_us=%.1f direct_p90_us=%.1f\n", percentile(a, 0.5),
                        percentile(a, 0.9));
            std::printf("shared_median_us=%.1f shared_p90_us=%.1f\n", percentile(b, 0.5),
                        percentile(b, 0.9));
            std::printf("ratio=%.2f\n", percentile(b, 0.5) / percentile(a, 0.5));
            result = 0;
        }
    }
    shared.disconnect();
    direct.disconnect();
    stop = true;
    if (peer.joinable()) peer.join();
    if (listener >= 0) close(listener);
    return result;
}
