// slots_bench: a store slot round trip (write 4 KiB, read them back) against the module simulator
// over TCP on loopback, beside the bound its exchanges set.
//
// Every slot operation is a chain of request/reply exchanges (open, one per 25-byte chunk, close;
// the read also asks the size first), each waiting for its reply before the next goes out. So a
// round trip cannot be faster than its number of exchanges times the round trip of one simple
// exchange. The simple exchange is a capacity request: one request, one 6-byte reply. The two are
// measured interleaved (a batch of simple exchanges, then one round trip, and again), so that
// both see the same machine load.
//
// It starts the simulator itself (the path given with --sim, or the one of this build), unless
// --at ADDRESS:PORT names a running one whose module has address 4 and store 0 slot 0 of at least
// 4096 bytes.
//
// Output: one line per figure, the ratio of the round trip to its bound last:
//   simple_exchange_us=<median> roundtrip_ms=<median> exchanges=<n> bound_ms=<n x simple>
//   ratio=<roundtrip / bound>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/Link.h"

extern char** environ;

using Kestrova::Halvorine::Link;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 4;
constexpr uint8_t kStore = 0;
constexpr uint8_t kSlot = 0;
constexpr size_t kBytes = 4096;
constexpr int kRounds = 30;
constexpr int kSimplePerRound = 40;
constexpr size_t kWriteChunk = 25;  // bytes per slot write request
constexpr size_t kReadChunk = 25;   // bytes per read reply of the simulator

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The simulator as a child process; its TCP port is read from its ready line.
class Simulator {
  public:
    ~Simulator() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    bool start(const std::string& path, uint16_t* port) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const std::string module = "serial=5107BE00,address=4,slot=0:0:4096";
        const char* argv[] = {path.c_str(), "--module", module.c_str(), nullptr};
        const int rc =
            posix_spawn(&pid_, path.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        std::string line;
        char c = 0;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
        const size_t at = line.find("tcp=127.0.0.1:");
        if (at == std::string::npos) return false;
        *port = uint16_t(std::atoi(line.c_str() + at + std::strlen("tcp=127.0.0.1:")));
        return *port != 0;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

bool parseAt(const std::string& where, uint32_t* address, uint16_t* port) {
    const size_t colon = where.rfind(':');
    in_addr ip{};
    if (colon == std::string::npos || inet_pton(AF_INET, where.substr(0, colon).c_str(), &ip) != 1)
        return false;
    *address = ip.s_addr;
    *port = uint16_t(std::atoi(where.c_str() + colon + 1));
    return *port != 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string simPath = HV_MODSIM_PATH;
    std::string at;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--sim") == 0) simPath = argv[i + 1];
        if (std::strcmp(argv[i], "--at") == 0) at = argv[i + 1];
    }
    uint32_t address = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    Simulator sim;
    if (!at.empty() ? !parseAt(at, &address, &port) : !sim.start(simPath, &port)) {
        std::fprintf(stderr, "slots_bench: no simulator (%s)\n",
                     at.empty() ? simPath.c_str() : at.c_str());
        return 1;
    }

    linkSpec spec{};
    spec.type = TCPIP;
    spec.ip_address = address;
    spec.ip_port = port;
    Link link(spec, "slots bench");
    aNexusConfig config;
    config.enabled = false;
    config.fallback = false;
    link.setConfig(config);
    if (link.connect() != aErrNone) {
        std::fprintf(stderr, "slots_bench: cannot connect\n");
        return 1;
    }

    std::vector<uint8_t> data(kBytes), back(kBytes);
    for (size_t i = 0; i < kBytes; ++i) data[i] = uint8_t(i * 13 + 7);
    std::vector<double> simple, roundTrip;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kSimplePerRound; ++i) {
            size_t capacity = 0;
            const Clock::time_point t0 = Clock::now();
            const aErr err = link.storeSlotCapacity(kAddress, kStore, kSlot, &capacity);
            simple.push_back(micros(Clock::now() - t0));
            if (err != aErrNone) {
                std::fprintf(stderr, "slots_bench: capacity: %s\n", aError_GetErrorText(err));
                return 1;
            }
        }
        size_t count = 0;
        const Clock::time_point t0 = Clock::now();
        aErr err = link.loadStoreSlot(kAddress, kStore, kSlot, data.data(), data.size());
        if (err == aErrNone)
            err = link.unloadStoreSlot(kAddress, kStore, kSlot, back.data(), back.size(), &count);
        roundTrip.push_back(micros(Clock::now() - t0));
        if (err != aErrNone || count != kBytes || back != data) {
            std::fprintf(stderr, "slots_bench: round trip failed: %s\n", aError_GetErrorText(err));
            return 1;
        }
        data[round % kBytes] ^= 0x5A;  // a different slot each round
    }

    // Write: open, chunks, close. Read: size, open, chunks, close.
    const size_t exchanges = (1 + (kBytes + kWriteChunk - 1) / kWriteChunk + 1) +
                             (2 + (kBytes + kReadChunk - 1) / kReadChunk + 1);
    const double simpleUs = median(simple);
    const double roundTripMs = median(roundTrip) / 1000;
    const double boundMs = double(exchanges) * simpleUs / 1000;
    std::printf("simple_exchange_us=%.1f\n", simpleUs);
    std::printf("roundtrip_ms=%.2f\n", roundTripMs);
    std::printf("exchanges=%zu\n", exchanges);
    std::printf("bound_ms=%.2f\n", boundMs);
    std::printf("ratio=%.2f\n", roundTripMs / boundMs);
    return 0;
}
