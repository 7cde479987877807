// link_rtt: round-trip time of one packet over a TCP link on loopback, beside the round trip of
// the same bytes over a plain TCP socket, and what a link costs while it sits idle.
//
// The module is a minimal echoing peer on 127.0.0.1: it answers magic packets with a zero-length
// packet from address 4, drops the host's other link-level packets (odd addresses) and sends every
// other packet straight back. The plain comparison echoes raw bytes on a second port. A link round
// trip puts one packet with aLink_PutPacket and waits for its echo with aLink_AwaitFirst.
//
// The two are timed pair by pair: each pair is one plain and one link round trip, back to back
// (which goes first alternates), so that whatever else the machine does at that moment weighs on
// both alike; the figure that counts is the median of the per-pair ratios. Then each kind runs
// alone for a while to count the CPU time and context switches one exchange costs, and finally
// the link sits idle while its CPU time and wake-ups are counted. The peers block without time-outs
// (they end when their connection closes), so every wake-up while idle is the link's own.
//
// Output: one line per measurement, then
//   link_rtt_us=<median> raw_rtt_us=<median> idle_cpu_pct=<percent> ratio=<median of ratios>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/aLink.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kPairs = 3000;
constexpr int kAloneRounds = 2000;
constexpr int kIdleSeconds = 5;
constexpr uint8_t kModuleAddress = 4;
constexpr uint8_t kDataSize = 8;
constexpr uint32_t kReplyLimitMs = 1000;

int listenLoopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendAll(int fd, const uint8_t* bytes, size_t count) {
    while (count) {
        ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Serves one connection until the peer closes it. `packets` selects the module behaviour;
// otherwise bytes are echoed as they come. Blocks without time-outs.
void serve(int listener, bool packets) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    noDelay(fd);
    uint8_t buf[4096];
    std::vector<uint8_t> partial;
    std::vector<uint8_t> out;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!packets) {
            if (!sendAll(fd, buf, static_cast<size_t>(n))) break;
            continue;
        }
        out.clear();
        for (ssize_t i = 0; i < n; ++i) {
            partial.push_back(buf[i]);
            if (partial.size() < 2 || partial.size() != size_t(partial[1]) + 2) continue;
            if ((partial[0] & 1) == 0) {
                out.insert(out.end(), partial.begin(), partial.end());
            } else if (partial[0] == 0xAD && partial[1] == 0) {
                out.push_back(kModuleAddress);
                out.push_back(0);
            }
            partial.clear();
        }
        if (!out.empty() && !sendAll(fd, out.data(), out.size())) break;
    }
    close(fd);
}

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile99(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

bool echoOf(const aPacket* p, void* ref) {
    return p->address == kModuleAddress && p->dataSize == kDataSize &&
           p->data[0] == *static_cast<uint8_t*>(ref);
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Context switches of all the process's threads so far (voluntary and forced), from
// /proc/self/task/*/status. Threads that have ended are not counted, so this is compared only
// across spans in which no thread ends.
long contextSwitches() {
    long total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            long n = 0;
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
                total += n;
        }
        std::fclose(f);
    }
    closedir(tasks);
    return total;
}

// One plain round trip: the bytes of a packet out, the same bytes back. Its time, or a negative
// value when the connection failed.
double rawRoundTrip(int fd, uint8_t seq) {
    uint8_t bytes[2 + kDataSize] = {kModuleAddress, kDataSize, seq, 1, 2, 3, 4, 5, 6, 7};
    uint8_t back[sizeof bytes];
    auto t0 = Clock::now();
    if (!sendAll(fd, bytes, sizeof bytes)) return -1;
    size_t got = 0;
    while (got < sizeof back) {
        ssize_t n = recv(fd, back + got, sizeof back - got, 0);
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    return microseconds(Clock::now() - t0);
}

// One link round trip; its time, or a negative value when no echo came.
double linkRoundTrip(uint32_t id, uint8_t seq) {
    const uint8_t data[kDataSize] = {seq, 1, 2, 3, 4, 5, 6, 7};
    aPacket* packet = aPacket_CreateWithData(kModuleAddress, kDataSize, data);
    auto t0 = Clock::now();
    aLink_PutPacket(id, packet);
    aPacket* reply = aLink_AwaitFirst(id, echoOf, &seq, kReplyLimitMs);
    auto t1 = Clock::now();
    aPacket_Destroy(&packet);
    if (!reply) return -1;
    aPacket_Destroy(&reply);
    return microseconds(t1 - t0);
}

// Runs `rounds` exchanges alone and prints what one costs in CPU time and context switches
// (the peer's included).
void costAlone(const char* name, int rounds, const std::function<double(uint8_t)>& exchange) {
    const long switches0 = contextSwitches();
    const double cpu0 = processCpuSeconds();
    int done = 0;
    for (int i = 0; i < rounds; ++i)
        if (exchange(static_cast<uint8_t>(i)) >= 0) ++done;
    const double cpu = processCpuSeconds() - cpu0;
    const long switches = contextSwitches() - switches0;
    if (done == 0) return;
    std::printf("%s exchange alone: %.1f us CPU, %.1f context switches (peer included)\n", name,
                cpu * 1e6 / done, static_cast<double>(switches) / done);
}

}  // namespace

int main() {
    uint16_t rawPort = 0, linkPort = 0;
    int rawListener = listenLoopback(&rawPort);
    int linkListener = listenLoopback(&linkPort);
    if (rawListener < 0 || linkListener < 0) {
        std::fprintf(stderr, "link_rtt: cannot listen on loopback\n");
        return 1;
    }
    std::thread rawPeer(serve, rawListener, false);
    std::thread linkPeer(serve, linkListener, true);

    // Plain TCP: the same bytes a packet puts on the wire.
    int raw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(rawPort);
    if (raw < 0 || connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "link_rtt: cannot connect the plain socket\n");
        return 1;
    }
    noDelay(raw);
    uint32_t id = aLink_CreateTCPIP(0x00001234, htonl(INADDR_LOOPBACK), linkPort);
    if (!id) {
        std::fprintf(stderr, "link_rtt: cannot create the TCP link\n");
        return 1;
    }

    std::vector<double> rawUs, linkUs, ratios;
    int lost = 0;
    for (int i = 0; i < kWarmUp + kPairs; ++i) {
        const uint8_t seq = static_cast<uint8_t>(i);
        double r, l;
        if (i % 2 == 0) {
            r = rawRoundTrip(raw, seq);
            l = linkRoundTrip(id, seq);
        } else {
            l = linkRoundTrip(id, seq);
            r = rawRoundTrip(raw, seq);
        }
        if (r < 0) {
            std::fprintf(stderr, "link_rtt: the plain connection failed\n");
            return 1;
        }
        if (l < 0) {
            ++lost;
            continue;
        }
        if (i < kWarmUp) continue;
        rawUs.push_back(r);
        linkUs.push_back(l);
        ratios.push_back(l / r);
    }
    if (linkUs.empty()) {
        std::fprintf(stderr, "link_rtt: no round trip completed\n");
        return 1;
    }

    costAlone("plain", kAloneRounds, [&](uint8_t seq) { return rawRoundTrip(raw, seq); });
    costAlone("link ", kAloneRounds, [&](uint8_t seq) { return linkRoundTrip(id, seq); });

    // Idle: only the link's threads may run; both peers block in recv.
    const long switches0 = contextSwitches();
    const double cpu0 = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const double idlePct = (processCpuSeconds() - cpu0) / kIdleSeconds * 100.0;
    // The sleeping main thread accounts for one switch.
    const double idleWakeups =
        static_cast<double>(contextSwitches() - switches0 - 1) / kIdleSeconds;

    auto t0 = Clock::now();
    aLink_Destroy(&id);
    const double destroyMs = microseconds(Clock::now() - t0) / 1000.0;
    close(raw);
    rawPeer.join();
    linkPeer.join();
    close(rawListener);
    close(linkListener);

    std::printf("plain TCP round trip: median %.1f us, p99 %.1f us (%zu pairs)\n", median(rawUs),
                percentile99(rawUs), rawUs.size());
    std::printf("link round trip:      median %.1f us, p99 %.1f us (%zu pairs, %d lost)\n",
                median(linkUs), percentile99(linkUs), linkUs.size(), lost);
    std::printf("ratio link/plain:     median of per-pair ratios %.2f (ratio of medians %.2f)\n",
                median(ratios), median(linkUs) / median(rawUs));
    std::printf("idle link over %d s:  %.3f %% of one core, %.1f wake-ups/s (whole process)\n",
                kIdleSeconds, idlePct, idleWakeups);
    std::printf("link destroy:         %.2f ms\n", destroyMs);
    std::printf("link_rtt_us=%.1f raw_rtt_us=%.1f idle_cpu_pct=%.3f ratio=%.2f\n", median(linkUs),
                median(rawUs), idlePct, median(ratios));
    return 0;
}
