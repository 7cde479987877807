// update_echo_rtt: round-trip time of one request and its answer through the library's Module,
// over the same links "-U" uses: the module's echo test (command 23 with 8 bytes, answered with the
// same bytes) repeated, timed one exchange at a time.
//
//   update_echo_rtt [--piece BYTES | --data] tcp ADDRESS PORT [ROUNDS]
//   update_echo_rtt [--piece BYTES | --data] usb SERIAL [ROUNDS]   (under the virtual USB bus's
//                                                                   preload library)
//
// Output: echo_rtt_us=<median> mean_us=<mean> p90_us=<90th percentile> trim_us=<mean of the fastest
// 95 %> rounds=<n>
//
// The other two time the exchanges that carry firmware bytes, which are bigger than an echo:
// --piece: the one exchange of a piece on the byte-string path, a UEI set of a BYTES-long byte
//   string to the upgrade command's data option (a run of packets written together, pooled as the
//   update does when the module offers it) and its one acknowledgement; piece_rtt_us=... Over USB
//   such a run is more than one OUT transfer (chunks of 511 bytes).
// --data: one DATA packet of the DATA path (the upgrade command's option 1 with 26 bytes, a full
//   packet) and its acknowledgement; data_rtt_us=...
// A module in its firmware only collects these bytes (and past its limit acknowledges none, which
// is still an answer); the update's INIT discards them.
//
// The mean is what a run of back-to-back exchanges costs on average (n exchanges take n times the
// mean); on a busy machine the times have a long tail, so the median is lower than the mean. A
// short measurement that happens to catch a few stalls of the whole machine (a process preempted
// for milliseconds) has its mean thrown far off, so trim_us leaves out the slowest 5 % and keeps
// the rest of the tail.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/Entity.h"
#include "api/Link.h"
#include "api/Module.h"
#include "api/System.h"
#include "protocol/aProtocol.h"

using namespace Kestrova::Halvorine;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 50;
constexpr uint8_t kDataOption = 1;      // the upgrade command's DATA option
constexpr uint8_t kDataBytes = 26;      // image bytes in a full DATA packet
constexpr uint8_t kDataUeiOption = 10;  // the upgrade command's byte-string data option
constexpr uint32_t kPooledFeature = 0x80000000u;

int Usage() {
    fprintf(stderr,
            "usage: update_echo_rtt [--piece BYTES | --data] tcp ADDRESS PORT [ROUNDS]\n"
            "       update_echo_rtt [--piece BYTES | --data] usb SERIAL [ROUNDS]\n");
    return 2;
}

// One DATA packet and its acknowledgement, as the update's DATA path sends them.
aErr sDataExchange(Module& module, const uint8_t* bytes) {
    Link* link = module.getLink();
    uint8_t request[1 + kDataBytes] = {kDataOption};
    memcpy(request + 1, bytes, kDataBytes);
    aErr err = link->sendPacket(module.getModuleAddress(), cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) return err;
    const uint8_t match[] = {cmdUPGRADE, kDataOption};
    uint8_t reply[aPROTO_MAX_DATA];
    uint8_t length = sizeof match;
    return link->receivePacket(module.getModuleAddress(), match, &length, reply);
}

}  // namespace

int main(int argc, char** argv) {
    size_t piece = 0;
    bool data = false;
    if (argc > 2 && strcmp(argv[1], "--piece") == 0) {
        piece = size_t(atoi(argv[2]));
        if (piece == 0) return Usage();
        argc -= 2;
        argv += 2;
    } else if (argc > 1 && strcmp(argv[1], "--data") == 0) {
        data = true;
        argc -= 1;
        argv += 1;
    }
    if (argc < 3) return Usage();
    const bool tcp = strcmp(argv[1], "tcp") == 0;
    if (!tcp && strcmp(argv[1], "usb") != 0) return Usage();
    if (tcp && argc < 4) return Usage();
    const int roundsAt = tcp ? 4 : 3;
    const int rounds = argc > roundsAt ? atoi(argv[roundsAt]) : 1000;
    if (rounds <= 0) return Usage();

    Module module(2, uint8_t(0));
    aNexusConfig config;
    module.getConfig(&config);
    config.enabled = false;  // the link itself, not a shared one through a local server
    config.fallback = false;
    module.setConfig(config);
    aErr err = aErrNone;
    if (tcp) {
        linkSpec spec{};
        spec.type = TCPIP;
        spec.ip_address = inet_addr(argv[2]);
        spec.ip_port = uint16_t(atoi(argv[3]));
        err = module.connectFromSpec(spec);
    } else {
        err = module.connect(USB, uint32_t(strtoul(argv[2], nullptr, 16)));
    }
    if (err != aErrNone) {
        fprintf(stderr, "update_echo_rtt: cannot connect (%s)\n", aError_GetErrorText(err));
        return 1;
    }
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> bytes(std::max<size_t>(piece, kDataBytes));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
    EntityClass upgrade;
    if (piece > 0) {
        upgrade.init(&module, cmdUPGRADE, 0);
        // As the update does: pooled sending when the module offers it.
        SystemClass system;
        system.init(&module, 0);
        uint32_t features = 0;
        if (system.getProtocolFeatures(&features) == aErrNone && (features & kPooledFeature))
            module.getLink()->enablePooledPackets(true);
    }
    std::vector<double> us;
    us.reserve(size_t(rounds));
    for (int i = 0; i < kWarmUp + rounds; ++i) {
        const Clock::time_point t0 = Clock::now();
        if (piece > 0)
            err = upgrade.setUEIBytes(kDataUeiOption, bytes.data(), piece);
        else if (data)
            err = sDataExchange(module, bytes.data());
        else
            err = module.debug(payload, sizeof payload);
        const Clock::time_point t1 = Clock::now();
        if (err != aErrNone) {
            fprintf(stderr, "update_echo_rtt: echo failed (%s)\n", aError_GetErrorText(err));
            return 1;
        }
        if (i >= kWarmUp) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    module.disconnect();
    std::sort(us.begin(), us.end());
    double total = 0;
    for (double v : us) total += v;
    const size_t kept = std::max<size_t>(1, us.size() * 95 / 100);
    double trimmed = 0;
    for (size_t k = 0; k < kept; ++k) trimmed += us[k];
    const char* name = piece > 0 ? "piece" : data ? "data" : "echo";
    printf("%s_rtt_us=%.0f mean_us=%.0f p90_us=%.0f trim_us=%.0f rounds=%d\n", name,
           us[us.size() / 2], total / double(us.size()), us[us.size() * 9 / 10],
           trimmed / double(kept), rounds);
    return 0;
}
