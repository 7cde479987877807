// stream_bench: streamed values through the library against the module simulator over TCP on
// loopback (run bench/streams/streams-bench, which starts the simulator).
//
//   stream_bench ADDRESS PORT SERIAL MODULE_ADDRESS
//
// Measures, on one Module connected by address:
//   1. latency: from a sample leaving the simulated module (its time stamp is the machine's
//      CLOCK_MONOTONIC in microseconds) to its callback starting, at 1000 samples a second;
//      median and 99th percentile;
//   2. rate: runs of samples at rising rates (the simulator paces them per millisecond), then one
//      unpaced burst; a run is taken when every sample ran its callback, in order, the cached
//      value ends at the last one, and the run took no longer than 10 % beyond its pace. The
//      highest rate taken is reported, and the burst's throughput;
//   3. filter cost: the engine filter the Link installs, called directly on this thread with a
//      non-sample packet, a sample that updates a cached value, and a sample nothing covers
//      (nanoseconds per packet);
//   4. idle CPU: the process's CPU time and voluntary context switches over a few seconds with
//      the link connected and nothing streaming, then with streaming enabled and no samples.
//
// Output: one line per figure, the ratio of the two idle CPU figures last.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "SimControl.h"
#include "api/Module.h"
#include "engine/aLink.h"
#include "protocol/aProtocol.h"

using namespace Kestrova::Halvorine;

namespace {

constexpr uint8_t kCommand = 30;  // a value of the simulator's own, not a real entity
constexpr uint8_t kOption = 1;
constexpr int kIdleSeconds = 3;

uint64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long voluntarySwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

// What the callback records, read by main once the run is complete.
struct Run {
    std::mutex lock;
    std::condition_variable done;
    size_t expected = 0;
    std::vector<uint32_t> values;
    std::vector<uint32_t> latencyUs;
    uint64_t firstStampUs = 0, lastStampUs = 0;  // module times of the first and last sample
    uint64_t lastCallbackUs = 0;

    void reset(size_t n) {
        std::lock_guard<std::mutex> hold(lock);
        expected = n;
        values.clear();
        latencyUs.clear();
        values.reserve(n);
        latencyUs.reserve(n);
    }
    bool wait(int ms) {
        std::unique_lock<std::mutex> hold(lock);
        return done.wait_for(hold, std::chrono::milliseconds(ms),
                             [&] { return values.size() >= expected; });
    }
};

uint8_t onSample(const aPacket* packet, void* user) {
    const uint64_t now = monotonicMicros();
    Run* run = static_cast<Run*>(user);
    uint64_t stamp = 0;
    uint32_t value = 0;
    if (Link::getStreamSample(packet, &stamp, &value, nullptr) != aErrNone) return 0;
    std::lock_guard<std::mutex> hold(run->lock);
    run->values.push_back(value);
    run->latencyUs.push_back(uint32_t(now > stamp ? now - stamp : 0));
    if (run->values.size() == 1) run->firstStampUs = stamp;
    run->lastStampUs = stamp;
    run->lastCallbackUs = now;
    if (run->values.size() >= run->expected) run->done.notify_all();
    return 0;
}

// Has the module change the value `count` times from `first`, `pace` a millisecond (0: at once),
// and waits for its word that all samples have left.
bool drive(Link& link, uint8_t module, uint32_t first, uint16_t count, uint16_t pace) {
    const auto run = simcontrol::ChangeRun(kCommand, kOption, 0, 0xFF, 4, first, count, pace);
    if (link.sendPacket(module, run[0], run.size() - 1, run.data() + 1) != aErrNone) return false;
    const uint8_t match[2] = {simcontrol::kCommand, simcontrol::kChange};
    const int waits = 3 + (pace ? count / pace / 1000 : 0);
    for (int i = 0; i < waits; ++i) {
        uint8_t data[28], length = 2;
        if (link.receivePacket(module, match, &length, data) == aErrNone)
            return length == 3 && data[2] == 0;
    }
    return false;
}

uint32_t percentile(std::vector<uint32_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The record of the only engine link this process holds (ids start at 1 and are not reused).
aLink* engineRecord() {
    for (uint32_t id = 1; id < 64; ++id) {
        aLink* r = aLink_GetRecord(id);
        if (r != nullptr && aVALIDLINK(r)) return r;
    }
    return nullptr;
}

double nanosPerCall(aLink* record, const aPacket* packet, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) record->userFilter(packet, record->userFilterRef);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

aPacket* sampleFor(uint8_t module, uint8_t command, uint32_t value) {
    uint8_t d[17] = {command, kOption, INDEX_STREAM, streamKindU32, 0, 0, 0, 0, 0, 0, 0, 1};
    d[12] = uint8_t(value >> 24);
    d[13] = uint8_t(value >> 16);
    d[14] = uint8_t(value >> 8);
    d[15] = uint8_t(value);
    return aPacket_CreateWithData(module, sizeof d, d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: stream_bench ADDRESS PORT SERIAL MODULE_ADDRESS\n");
        return 2;
    }
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = uint32_t(std::strtoul(argv[3], nullptr, 16));
    in_addr ip{};
    if (inet_pton(AF_INET, argv[1], &ip) != 1) return 2;
    spec.ip_address = ip.s_addr;
    spec.ip_port = uint32_t(std::atoi(argv[2]));
    const uint8_t module = uint8_t(std::atoi(argv[4]));

    Module m(module, false, 0);
    aNexusConfig config;
    m.getConfig(&config);
    config.enabled = false;
    config.fallback = false;
    m.setConfig(config);
    if (m.connectFromSpec(spec) != aErrNone) {
        std::fprintf(stderr, "stream_bench: cannot connect to %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    Link& link = *m.getLink();

    // 4a. Idle, nothing streaming.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the connection settle
    double cpu0 = processCpuSeconds();
    long sw0 = voluntarySwitches();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const double idlePlain = (processCpuSeconds() - cpu0) / kIdleSeconds * 100.0;
    const double switchesPlain = double(voluntarySwitches() - sw0) / kIdleSeconds;

    Run run;
    if (link.registerStreamCallback(module, kCommand, kOption, 0, true, onSample, &run) !=
        aErrNone) {
        std::fprintf(stderr, "stream_bench: the module refused to stream\n");
        return 1;
    }

    // 4b. Idle with streaming enabled (filter installed, worker started), no samples.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cpu0 = processCpuSeconds();
    sw0 = voluntarySwitches();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const double idleStreaming = (processCpuSeconds() - cpu0) / kIdleSeconds * 100.0;
    const double switchesStreaming = double(voluntarySwitches() - sw0) / kIdleSeconds;

    // 1. Latency at 1000 samples a second.
    constexpr uint16_t kLatencySamples = 3000;
    run.reset(kLatencySamples);
    if (!drive(link, module, 1, kLatencySamples, 1) || !run.wait(5000)) {
        std::fprintf(stderr, "stream_bench: the latency run did not complete\n");
        return 1;
    }
    std::vector<uint32_t> latency;
    {
        std::lock_guard<std::mutex> hold(run.lock);
        latency.assign(run.latencyUs.begin() + 100, run.latencyUs.end());  // skip the warm-up
    }
    std::printf("latency, module to callback, 1000/s: median %u us, p99 %u us (%zu samples)\n",
                percentile(latency, 0.5), percentile(latency, 0.99), latency.size());

    // 2. Rising rates, then a burst. The simulator paces per millisecond tick, so the rate that
    // arrives is measured from the samples' own time stamps.
    const uint16_t paces[] = {1, 2, 5, 10, 20, 50, 100, 200, 500};
    double highest = 0;
    uint32_t first = 1000000;
    for (uint16_t pace : paces) {
        const uint16_t count = uint16_t(std::min(20000, pace * 400));  // 0.4 s or 20000 samples
        run.reset(count);
        const bool sent = drive(link, module, first, count, pace);
        const bool all = sent && run.wait(5000);
        uint32_t cached = 0;
        link.getStreamValue(module, kCommand, kOption, 0, 0, &cached);
        bool inOrder = true;
        double rate = 0, backlogMs = 0;
        size_t got = 0;
        {
            std::lock_guard<std::mutex> hold(run.lock);
            got = run.values.size();
            for (size_t i = 0; i < got; ++i) inOrder = inOrder && run.values[i] == first + i;
            if (got > 1 && run.lastStampUs > run.firstStampUs)
                rate = double(got - 1) / (double(run.lastStampUs - run.firstStampUs) / 1e6);
            backlogMs = double(run.lastCallbackUs - run.lastStampUs) / 1000.0;
        }
        // Taken: every callback, in order, the cache at the last value, no backlog left behind.
        const bool kept = all && inOrder && cached == first + count - 1 && backlogMs < 10;
        std::printf(
            "paced %3u/ms: %s at %.0f samples/s (%zu of %u callbacks, cache %s, last "
            "callback %.2f ms after its sample)\n",
            pace, kept ? "taken" : "NOT taken", rate, got, count,
            cached == first + count - 1 ? "current" : "behind", backlogMs);
        if (!kept) break;
        highest = std::max(highest, rate);
        first += count;
    }
    constexpr uint16_t kBurst = 20000;
    run.reset(kBurst);
    const bool burstSent = drive(link, module, first, kBurst, 0);
    // Dropped invocations never come: wait for the count, or until the worker has gone quiet.
    const bool burstAll = burstSent && run.wait(2000);
    uint32_t cached = 0;
    link.getStreamValue(module, kCommand, kOption, 0, 0, &cached);
    double burstRate = 0;
    size_t burstCalls = 0;
    {
        std::lock_guard<std::mutex> hold(run.lock);
        burstCalls = run.values.size();
        if (burstCalls > 1 && run.lastStampUs > run.firstStampUs)
            burstRate = double(burstCalls - 1) / (double(run.lastStampUs - run.firstStampUs) / 1e6);
    }
    std::printf(
        "unpaced burst of %u samples: %zu callbacks (the rest dropped: queue full), "
        "cache %s; callbacks ran at %.0f samples/s of module time\n",
        kBurst, burstCalls, cached == first + kBurst - 1 ? "current" : "behind", burstRate);
    std::printf("highest rate taken without loss: %.0f samples/s%s\n", highest,
                burstAll ? " (and the unpaced burst)" : "");

    // 3. The filter's cost per packet, called on this thread while the link is quiet.
    aLink* record = engineRecord();
    if (record != nullptr && record->userFilter != nullptr) {
        constexpr int kCalls = 200000;
        const uint8_t plain[4] = {cmdSYSTEM, systemLED, 0, 1};
        aPacket* reply = aPacket_CreateWithData(module, sizeof plain, plain);
        aPacket* cachedSample = sampleFor(module, kCommand, 7);
        aPacket* stranger = sampleFor(module, kCommand + 1, 7);
        // The sample of the registered value queues its callback, which the worker runs.
        const double nsPlain = nanosPerCall(record, reply, kCalls);
        const double nsCached = nanosPerCall(record, cachedSample, kCalls);
        const double nsStranger = nanosPerCall(record, stranger, kCalls);
        std::printf(
            "filter per packet: %.0f ns (not a sample), %.0f ns (sample of a registered "
            "value, callback queued), %.0f ns (sample nothing covers)\n",
            nsPlain, nsCached, nsStranger);
        aPacket_Destroy(&reply);
        aPacket_Destroy(&cachedSample);
        aPacket_Destroy(&stranger);
    }

    std::printf(
        "idle link, %d s: %.3f %% CPU, %.1f wake-ups/s without streaming; %.3f %% CPU, "
        "%.1f wake-ups/s with streaming enabled and no samples\n",
        kIdleSeconds, idlePlain, switchesPlain, idleStreaming, switchesStreaming);
    link.enableStream(module, kCommand, kOption, 0, false);
    std::printf("idle_cpu_ratio_streaming_to_plain=%.2f\n",
                idlePlain > 0 ? idleStreaming / idlePlain : 0.0);
    return 0;
}
