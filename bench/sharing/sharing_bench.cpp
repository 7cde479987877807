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
//   fanout [N]  stream fan-out instead (N client processes, 4 by default): the module simulator on
//   127.0.0.1 streams one 32-bit value in
//           runs at rising rates (its control command paces them per millisecond, from 1 to 500
//           a millisecond, 0.4 s or 20000 samples a run). First a direct Link (sharing disabled)
//           registers a callback; then that Link goes, a Link with sharing enabled starts the
//           server and drives the module, and four client processes (this program again, as
//           "fanout-client PORT") each register a callback through the server. A run is taken
//           when every callback saw every sample in order; the rate is the module's, from the
//           samples' time stamps. Output: per run the rate and what each side got, then
//             direct_lossless_rate=... shared_lossless_rate=...
//             ratio=<shared / direct>
//
// The server answers discovery on loopback, so the program runs only inside the private network
// namespace of tests/netns/run-in-netns (it exits 77 elsewhere).
//
// Output (round trip): the module used, the medians and 90th percentiles of both, then, last,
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimControl.h"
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

    // Starts it with one module on `kind` ("tcp" or "usb") and the extra module keys `more`
    // (",key=value..."); its ready line, "" on failure.
    std::string start(const char* kind, const char* more = "") {
        char module[128];
        std::snprintf(module, sizeof module, "serial=%08X,model=%u,address=%u,link=%s%s", kSerial,
                      unsigned(kModel), unsigned(kAddress), kind, more);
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

// --- Stream fan-out ---------------------------------------------------------------------------

constexpr uint8_t kStreamed = 30;  // a value of the simulator's own: command 30, option 1
constexpr uint8_t kStreamOption = 1;
constexpr int kFanOutClients = 4;  // unless given after "fanout"
constexpr int kRunWaitMs = 3000;   // for a run's last samples (the rest of a batch waits for the
                                   // module's heartbeat at the server)
const uint16_t kPaces[] = {1, 2, 5, 10, 20, 50, 100, 200, 500};

uint16_t runLength(uint16_t pace) {
    return uint16_t(std::min(20000, pace * 400));  // 0.4 s or 20000 samples
}

// What one Link's callback saw of a run (the callback runs on its worker thread).
struct Received {
    std::mutex lock;
    std::condition_variable grew;
    uint32_t first = 0;
    size_t expected = 0, got = 0;
    bool inOrder = true;
    uint64_t firstStampUs = 0, lastStampUs = 0;

    void reset(uint32_t from, size_t count) {
        std::lock_guard<std::mutex> hold(lock);
        first = from;
        expected = count;
        got = 0;
        inOrder = true;
    }
    // Waits up to `ms` for the run; true when every sample came, in order.
    bool wait(int ms) {
        std::unique_lock<std::mutex> hold(lock);
        grew.wait_for(hold, std::chrono::milliseconds(ms), [&] { return got >= expected; });
        return got == expected && inOrder;
    }
    double rate() {
        std::lock_guard<std::mutex> hold(lock);
        return got > 1 && lastStampUs > firstStampUs
                   ? double(got - 1) / (double(lastStampUs - firstStampUs) / 1e6)
                   : 0.0;
    }
};

uint8_t onSample(const aPacket* packet, void* user) {
    Received* r = static_cast<Received*>(user);
    uint64_t stamp = 0;
    uint32_t value = 0;
    if (Link::getStreamSample(packet, &stamp, &value, nullptr) != aErrNone) return 0;
    std::lock_guard<std::mutex> hold(r->lock);
    if (value != r->first + r->got) r->inOrder = false;
    if (r->got == 0) r->firstStampUs = stamp;
    r->lastStampUs = stamp;
    if (++r->got >= r->expected) r->grew.notify_all();
    return 0;
}

bool subscribe(Link& link, Received* received) {
    return link.registerStreamCallback(kAddress, kStreamed, kStreamOption, 0, true, onSample,
                                       received) == aErrNone;
}

// Has the module change the value `count` times from `first`, `pace` a millisecond, and waits
// for its word that every sample has left.
bool drive(Link& link, uint32_t first, uint16_t count, uint16_t pace) {
    const auto run =
        simcontrol::ChangeRun(kStreamed, kStreamOption, 0, 0xFF, 4, first, count, pace);
    if (link.sendPacket(kAddress, run[0], run.size() - 1, run.data() + 1) != aErrNone) return false;
    const uint8_t match[2] = {simcontrol::kCommand, simcontrol::kChange};
    for (int i = 0; i < 3; ++i) {
        uint8_t data[28], length = sizeof match;
        const aErr err = link.receivePacket(kAddress, match, &length, data);
        if (err == aErrNone) return length == 3 && data[2] == 0;
        if (err != aErrTimeout) return false;
    }
    return false;
}

// A client process of the fan-out: this program as "fanout-client PORT", driven by lines on its
// standard input ("run FIRST COUNT"), answering "got N ok|lost RATE" for each run.
class FanOutClient {
  public:
    ~FanOutClient() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            // Closing its input ends it; a bounded wait, then it is stopped.
            for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
                pollfd p{out_, POLLIN, 0};
                poll(&p, 1, 100);
                char c;
                while (read(out_, &c, 1) == 1) {
                }
            }
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (out_ >= 0) close(out_);
    }

    bool start(const char* self, uint16_t port) {
        std::string portText = std::to_string(port);
        std::string role = "fanout-client";
        std::string program = self;
        char* argv[] = {program.data(), role.data(), portText.data(), nullptr};
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) pid_ = -1;
        return rc == 0 && line(10000) == "ready";
    }

    bool send(const std::string& text) {
        const std::string l = text + "\n";
        return write(in_, l.data(), l.size()) == ssize_t(l.size());
    }

    // The next line, "" when none comes within `ms`.
    std::string line(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            const size_t at = buffer_.find('\n');
            if (at != std::string::npos) {
                std::string l = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) return "";
            char chunk[256];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, size_t(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

int fanOutClientMain(uint16_t port) {
    linkSpec spec{};
    spec.type = ANEXUS;
    spec.serial_num = kSerial;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = port;
    Link link(spec, "fanout-client");
    static Received received;  // outlives the Link, whose callbacks may run until it goes
    if (link.connect() != aErrNone || !subscribe(link, &received)) {
        std::printf("error\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char text[128];
    while (std::fgets(text, sizeof text, stdin)) {
        unsigned long first = 0, count = 0;
        if (std::sscanf(text, "run %lu %lu", &first, &count) != 2) continue;
        // The run begins once the owner has heard this line.
        received.reset(uint32_t(first), size_t(count));
        std::printf("armed\n");
        std::fflush(stdout);
        const bool all = received.wait(kRunWaitMs + 2000);
        size_t got;
        {
            std::lock_guard<std::mutex> hold(received.lock);
            got = received.got;
        }
        std::printf("got %zu %s %.0f\n", got, all ? "ok" : "lost", received.rate());
        std::fflush(stdout);
    }
    return 0;
}

// Rising rates on the direct link; the highest taken without loss.
double directLossless(const linkSpec& spec) {
    Link direct(spec, "direct");
    aNexusConfig config;
    direct.getConfig(&config);
    config.enabled = false;
    direct.setConfig(config);
    static Received received;
    if (direct.connect() != aErrNone || !subscribe(direct, &received)) {
        std::fprintf(stderr, "sharing_bench: the direct link cannot stream\n");
        return 0;
    }
    double highest = 0;
    uint32_t first = 1;
    for (uint16_t pace : kPaces) {
        const uint16_t count = runLength(pace);
        received.reset(first, count);
        const bool taken = drive(direct, first, count, pace) && received.wait(kRunWaitMs);
        const double rate = received.rate();
        std::printf("direct %3u/ms: %s at %.0f samples/s\n", pace, taken ? "taken" : "NOT taken",
                    rate);
        if (!taken) break;
        highest = std::max(highest, rate);
        first += count;
    }
    direct.disconnect();
    return highest;
}

// The same runs with four client processes streaming through the server of `shared`.
double sharedLossless(Link& shared, const char* self, uint16_t port, int processes) {
    std::vector<std::unique_ptr<FanOutClient>> clients;
    for (int i = 0; i < processes; ++i) {
        clients.emplace_back(new FanOutClient);
        if (!clients.back()->start(self, port)) {
            std::fprintf(stderr, "sharing_bench: fan-out client %d did not start\n", i);
            return 0;
        }
    }
    double highest = 0;
    uint32_t first = 1000000;
    for (uint16_t pace : kPaces) {
        const uint16_t count = runLength(pace);
        bool armed = true;
        for (auto& c : clients)
            armed = c->send("run " + std::to_string(first) + " " + std::to_string(count)) &&
                    c->line(5000) == "armed" && armed;
        const bool sent = armed && drive(shared, first, count, pace);
        bool taken = sent;
        double slowest = 0;
        std::string got;
        for (auto& c : clients) {
            const std::string answer = c->line(kRunWaitMs + 5000);
            unsigned long n = 0;
            char verdict[8] = {};
            double rate = 0;
            const bool parsed =
                std::sscanf(answer.c_str(), "got %lu %7s %lf", &n, verdict, &rate) == 3;
            taken = taken && parsed && std::strcmp(verdict, "ok") == 0;
            slowest = slowest == 0 ? rate : std::min(slowest, rate);
            got += " " + std::to_string(n);
        }
        std::printf("shared %3u/ms: %s at %.0f samples/s (of %u, the clients got%s)\n", pace,
                    taken ? "taken" : "NOT taken", slowest, count, got.c_str());
        if (!taken) break;
        highest = std::max(highest, slowest);
        first += count;
    }
    return highest;
}

int fanOutMain(const char* self, int processes) {
    Simulator sim;
    // The server sends what is left of a batch at the module's heartbeat: one every 100 ms.
    const std::string ready = sim.start("tcp", ",heartbeat=100");
    char key[16];
    std::snprintf(key, sizeof key, "%08X:", kSerial);
    const std::string where = field(ready, std::string(key) + "tcp=");
    if (where.empty()) {
        std::fprintf(stderr, "sharing_bench: the module simulator did not start\n");
        return 1;
    }
    linkSpec spec{};
    spec.serial_num = kSerial;
    spec.type = TCPIP;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = uint32_t(std::atoi(where.substr(where.rfind(':') + 1).c_str()));
    std::printf("module=tcp fanout_clients=%d\n", processes);

    const double direct = directLossless(spec);
    Link shared(spec, "shared");  // sharing enabled: the default
    if (shared.connect() != aErrNone) {
        std::fprintf(stderr, "sharing_bench: cannot connect with sharing\n");
        return 1;
    }
    aNexusConfig config;
    shared.getConfig(&config);
    const double viaServer = sharedLossless(shared, self, config.port, processes);
    shared.disconnect();
    std::printf("direct_lossless_rate=%.0f shared_lossless_rate=%.0f\n", direct, viaServer);
    std::printf("ratio=%.2f\n", direct > 0 ? viaServer / direct : 0.0);
    return direct > 0 && viaServer > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* inside = std::getenv("HV_IN_NETNS");
    if (!inside || std::strcmp(inside, "1") != 0) {
        std::fprintf(stderr, "sharing_bench: run it inside tests/netns/run-in-netns\n");
        return 77;
    }
    const std::string kind = argc > 1 ? argv[1] : "peer";
    if (kind == "fanout-client" && argc > 2) return fanOutClientMain(uint16_t(std::atoi(argv[2])));
    if (kind == "fanout")
        return fanOutMain("/proc/self/exe",
                          argc > 2 ? std::max(1, std::atoi(argv[2])) : kFanOutClients);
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
        std::fprintf(stderr, "usage: sharing_bench [peer|tcp|usb|fanout]\n");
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
