// share_peer: one process sharing a module through a link sharing server, for the multi-process
// tests. It uses only the library's public face (Module, SystemClass, Link's sharing settings).
//
//   share_peer owner usb SERIAL [MODEL]         connects to the module with sharing enabled (the
//   share_peer owner tcp SERIAL PORT [MODEL]    default), which starts the server, and keeps it
//   share_peer client PORT SERIAL [MODEL]       connects as a client to the server on
//   127.0.0.1:PORT
//
// SERIAL is hex, MODEL the model the module answers (default 19). Once connected it prints
// "ready PORT" (the server's port), then reads commands from standard input, one a line, and
// answers each with one line:
//
//   get N            N rounds of (serial number, model) gets, checked: "ok N" or
//                    "error CODE round I" (CODE: the aErr, or "value" for a wrong answer)
//   setname N TEXT   N name writes of TEXT (a multi-packet byte string): "ok N" or "error CODE
//                    round I"
//   getname          "name TEXT" or "error CODE"
//   loop             "looping", then gets until it is killed
//   lost MS          gets until one fails with a lost connection or MS pass: "lost CODE", else
//                    "error CODE" (the last failure) or "error alive"
//   subscribe CMD    registers a callback for the streamed value (CMD, option 1, index 0) of
//                    the module: "ok" or "error CODE"
//   drive CMD FIRST N PACE
//                    has the simulated module change that value N times, FIRST, FIRST + 1, ...,
//                    PACE changes a millisecond (0: all at once), and waits for its word that
//                    every sample left: "ok" or "error CODE"
//   samples FIRST N MS
//                    waits up to MS for N callbacks since the last "samples", then forgets them:
//                    "samples GOT ok" when they carried FIRST, FIRST + 1, ... in order, else
//                    "samples GOT wrong AT" (AT: the first callback out of line)
//   quit             exits 0
//
// Exits 1 (with a line on standard error) when it cannot connect.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "SimControl.h"
#include "api/Link.h"
#include "api/Module.h"
#include "api/System.h"

using namespace Kestrova::Halvorine;

namespace {

constexpr uint8_t kModuleAddress = 2;

struct Expect {
    uint32_t serial = 0;
    uint8_t model = 19;
};

// One round: the serial number, then the model; "" or what went wrong.
std::string sRound(SystemClass& system, const Expect& expect) {
    uint32_t serial = 0;
    aErr err = system.getSerialNumber(&serial);
    if (err != aErrNone) return std::to_string(int(err));
    if (serial != expect.serial) return "value";
    uint8_t model = 0;
    err = system.getModel(&model);
    if (err != aErrNone) return std::to_string(int(err));
    if (model != expect.model) return "value";
    return "";
}

constexpr uint8_t kStreamOption = 1;

// The values the stream callbacks saw, in the order they ran (on the Link's callback worker).
struct Samples {
    std::mutex lock;
    std::condition_variable grew;
    std::vector<uint32_t> values;
};

uint8_t sOnSample(const aPacket* packet, void* user) {
    Samples* samples = static_cast<Samples*>(user);
    uint32_t value = 0;
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) != aErrNone) return 0;
    std::lock_guard<std::mutex> hold(samples->lock);
    samples->values.push_back(value);
    samples->grew.notify_all();
    return 0;
}

// A run of `count` changes of the 32-bit value (command, option 1, index 0), `pace` a
// millisecond; aErrNone once the module said every sample has left.
aErr sDrive(Link& link, uint8_t command, uint32_t first, uint16_t count, uint16_t pace) {
    const auto run = simcontrol::ChangeRun(command, kStreamOption, 0, 0xFF, 4, first, count, pace);
    aErr err = link.sendPacket(kModuleAddress, run[0], run.size() - 1, run.data() + 1);
    if (err != aErrNone) return err;
    // The word comes once the last sample has left: a wait for a reply per second of the run.
    const uint8_t match[2] = {simcontrol::kCommand, simcontrol::kChange};
    const int waits = 2 + (pace ? count / pace / 1000 : 0);
    uint8_t data[32], length = 0;
    for (int i = 0; i < waits; ++i) {
        length = sizeof match;
        err = link.receivePacket(kModuleAddress, match, &length, data);
        if (err != aErrTimeout) break;
    }
    if (err != aErrNone) return err;
    return length == 3 ? aErr(data[2]) : aErrPacket;
}

// Waits up to `ms` for `count` values, then checks and forgets them.
std::string sTakeSamples(Samples& samples, uint32_t first, size_t count, long ms) {
    std::unique_lock<std::mutex> hold(samples.lock);
    samples.grew.wait_for(hold, std::chrono::milliseconds(ms),
                          [&] { return samples.values.size() >= count; });
    std::string answer = "samples " + std::to_string(samples.values.size());
    size_t at = 0;
    while (at < samples.values.size() && samples.values[at] == first + at) ++at;
    answer += at == samples.values.size() ? " ok" : " wrong " + std::to_string(at);
    samples.values.clear();
    return answer;
}

void sSay(const std::string& line) {
    std::cout << line << std::endl;
}

int sServe(Module& module, const Expect& expect) {
    SystemClass system;
    system.init(&module, 0);
    // Outlives the Module (destroyed after main returns), whose callbacks may run until it goes.
    static Samples samples;
    Link& link = *module.getLink();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "get") {
            int count = 0;
            in >> count;
            std::string failure;
            int round = 0;
            for (; round < count && failure.empty(); ++round) failure = sRound(system, expect);
            sSay(failure.empty() ? "ok " + std::to_string(count)
                                 : "error " + failure + " round " + std::to_string(round - 1));
        } else if (command == "setname") {
            int count = 0;
            std::string text;
            in >> count >> text;
            aErr err = aErrNone;
            int round = 0;
            for (; round < count && err == aErrNone; ++round)
                err = system.setName(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            sSay(err == aErrNone
                     ? "ok " + std::to_string(count)
                     : "error " + std::to_string(int(err)) + " round " + std::to_string(round - 1));
        } else if (command == "getname") {
            uint8_t buffer[64] = {};
            size_t length = 0;
            aErr err = system.getName(buffer, sizeof buffer, &length);
            sSay(err == aErrNone ? "name " + std::string(reinterpret_cast<char*>(buffer), length)
                                 : "error " + std::to_string(int(err)));
        } else if (command == "loop") {
            sSay("looping");
            while (true) sRound(system, expect);
        } else if (command == "lost") {
            long limit = 0;
            in >> limit;
            // A request in flight when the server went may time out first; what counts is that
            // the loss is reported as such.
            const std::string lost = std::to_string(int(aErrConnection));
            const auto start = std::chrono::steady_clock::now();
            std::string failure, last;
            while (failure != lost &&
                   std::chrono::steady_clock::now() - start < std::chrono::milliseconds(limit)) {
                failure = sRound(system, expect);
                if (!failure.empty()) last = failure;
            }
            sSay(failure == lost ? "lost " + lost : last.empty() ? "error alive" : "error " + last);
        } else if (command == "subscribe") {
            int value = 0;
            in >> value;
            const aErr err = link.registerStreamCallback(
                kModuleAddress, uint8_t(value), kStreamOption, 0, true, sOnSample, &samples);
            sSay(err == aErrNone ? "ok" : "error " + std::to_string(int(err)));
        } else if (command == "drive") {
            int value = 0, count = 0, pace = 0;
            uint32_t first = 0;
            in >> value >> first >> count >> pace;
            const aErr err = sDrive(link, uint8_t(value), first, uint16_t(count), uint16_t(pace));
            sSay(err == aErrNone ? "ok" : "error " + std::to_string(int(err)));
        } else if (command == "samples") {
            uint32_t first = 0;
            size_t count = 0;
            long limit = 0;
            in >> first >> count >> limit;
            sSay(sTakeSamples(samples, first, count, limit));
        } else if (command == "quit") {
            return 0;
        } else {
            sSay("error command");
        }
    }
    return 0;
}

uint32_t sHex(const char* text) {
    return uint32_t(std::strtoul(text, nullptr, 16));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: share_peer owner usb|tcp SERIAL [PORT] [MODEL] | client PORT "
                     "SERIAL [MODEL]\n");
        return 2;
    }
    const std::string role = argv[1];
    Expect expect;
    linkSpec spec{};
    int next = 0;
    if (role == "owner") {
        const std::string kind = argv[2];
        expect.serial = sHex(argv[3]);
        spec.serial_num = expect.serial;
        spec.type = kind == "usb" ? USB : TCPIP;
        next = 4;
        if (spec.type == TCPIP) {
            if (argc < 5) return 2;
            spec.ip_address = htonl(INADDR_LOOPBACK);
            spec.ip_port = uint32_t(std::atoi(argv[4]));
            next = 5;
        }
    } else {
        spec.type = ANEXUS;
        spec.ip_address = htonl(INADDR_LOOPBACK);
        spec.ip_port = uint32_t(std::atoi(argv[2]));
        expect.serial = sHex(argv[3]);
        spec.serial_num = expect.serial;
        next = 4;
    }
    if (next < argc) expect.model = uint8_t(std::atoi(argv[next]));

    Module module(kModuleAddress, uint8_t{0});
    aErr err = module.connectFromSpec(spec);
    if (err != aErrNone) {
        std::fprintf(stderr, "share_peer: cannot connect (%d)\n", int(err));
        return 1;
    }
    aNexusConfig config;
    module.getConfig(&config);
    sSay("ready " + std::to_string(role == "owner" ? config.port : spec.ip_port));
    return sServe(module, expect);
}
