// stream_values: subscribe to one value of a Halvorine module and print its samples as they
// arrive, until Ctrl+C (or SIGTERM) or until a given number of samples has been printed.
//
//     stream_values [-t USB|TCPIP] [-a HOST:PORT] [-m ADDRESS] [-n COUNT] SERIAL COMMAND OPTION
//     INDEX
//
// SERIAL is the module's serial number in hexadecimal; it is found by discovery (USB by default),
// or reached at HOST:PORT over TCP with -a. COMMAND, OPTION and INDEX name the value (decimal);
// 255 in OPTION or INDEX subscribes to every option or index of the entity. -m gives the module's
// address on the link (default: ask the module). Each sample prints as one line:
//
//     module 6 command 30 option 1 index 0 subindex 0 value 1234 time 1234567890
//
// How a program uses the library here, and the rules it must keep:
//
// - Ownership. The program owns the Module; the Module owns its Link, and the Link owns its
//   stream table, its callback worker and its hold on the connection. Destroying the Module stops
//   the worker (after the callback it may be running) and detaches the Link from the connection
//   before anything is freed, so no callback runs after the destructor has returned. Whatever a
//   callback uses through its user pointer must outlive the Module.
// - Threads. One thread drives a Module and its Link (here: main). Callbacks run on the Link's
//   own worker thread, one at a time, in the order the samples arrived, with no library lock
//   held. The packet handed to a callback is a copy that lives only during the call.
// - In a callback, do little: decode the sample (Link::getStreamSample), read cached values
//   (getStreamValue), hand the rest to your own threads. Never register or disable streams,
//   send and wait for replies, connect, disconnect or destroy the Link from a callback: the
//   worker would wait for itself, and replies are found by the thread that drives the Link.
// - A slow callback does not hold up the link: samples queue for the worker (499 at most; more
//   are dropped while the cached value keeps up to date). getStreamValue always gives the
//   latest value: aErrNone when it is new since the last read, aErrStreamStale when not.
// - Signals. The library's threads must not take SIGINT or SIGTERM: block them before the first
//   library call (threads inherit the mask) and wait for them with sigwait.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <arpa/inet.h>

#include "api/Link.h"
#include "api/Module.h"
#include "platform/aError.h"

using Kestrova::Halvorine::Link;
using Kestrova::Halvorine::Module;

namespace {

const char* const kUsage =
    "usage: stream_values [-t USB|TCPIP] [-a HOST:PORT] [-m ADDRESS] [-n COUNT]\n"
    "                     SERIAL COMMAND OPTION INDEX\n";

struct Options {
    linkType type = USB;
    std::string address;  // HOST:PORT, empty: discovery
    uint8_t module = 0;   // 0: ask the module
    unsigned long count = 0;
    uint32_t serial = 0;
    uint8_t command = 0, option = 0, index = 0;
};

bool number(const char* text, int base, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

bool parse(int argc, char** argv, Options* o) {
    int c;
    unsigned long v;
    while ((c = getopt(argc, argv, "t:a:m:n:")) != -1) {
        switch (c) {
            case 't':
                if (std::strcmp(optarg, "USB") == 0)
                    o->type = USB;
                else if (std::strcmp(optarg, "TCPIP") == 0)
                    o->type = TCPIP;
                else
                    return false;
                break;
            case 'a':
                o->address = optarg;
                break;
            case 'm':
                if (!number(optarg, 10, 254, &v) || v == 0 || (v & 1)) return false;
                o->module = uint8_t(v);
                break;
            case 'n':
                if (!number(optarg, 10, 1000000000, &o->count)) return false;
                break;
            default:
                return false;
        }
    }
    if (argc - optind != 4) return false;
    unsigned long serial, command, option, index;
    if (!number(argv[optind], 16, 0xFFFFFFFF, &serial) ||
        !number(argv[optind + 1], 10, 255, &command) ||
        !number(argv[optind + 2], 10, 255, &option) || !number(argv[optind + 3], 10, 255, &index))
        return false;
    o->serial = uint32_t(serial);
    o->command = uint8_t(command);
    o->option = uint8_t(option);
    o->index = uint8_t(index);
    return true;
}

// A TCP/IP specifier for HOST:PORT (HOST an IPv4 address).
bool tcpSpec(const std::string& where, uint32_t serial, linkSpec* spec) {
    const size_t colon = where.rfind(':');
    unsigned long port;
    in_addr ip{};
    if (colon == std::string::npos ||
        inet_pton(AF_INET, where.substr(0, colon).c_str(), &ip) != 1 ||
        !number(where.c_str() + colon + 1, 10, 65535, &port) || port == 0)
        return false;
    *spec = linkSpec{};
    spec->type = TCPIP;
    spec->serial_num = serial;
    spec->ip_address = ip.s_addr;
    spec->ip_port = uint32_t(port);
    return true;
}

// What the callback shares with main: set up before the subscription, outlives the Module.
struct Printer {
    unsigned long wanted;  // 0: no limit
    std::atomic<unsigned long> printed{0};
    std::mutex out;  // one line at a time; main holds it until its banner is out
};

// Runs on the Link's worker thread.
uint8_t printSample(const aPacket* packet, void* user) {
    Printer* printer = static_cast<Printer*>(user);
    // Samples that come while main switches streaming off are past the count: not printed.
    const unsigned long n = ++printer->printed;
    if (printer->wanted != 0 && n > printer->wanted) return 0;
    uint64_t time = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    const aErr err = Link::getStreamSample(packet, &time, &value, &subindex);
    std::unique_lock<std::mutex> hold(printer->out);
    if (err != aErrNone) {
        std::printf("module %u: unreadable sample (%s)\n", packet->address,
                    aError_GetErrorText(err));
    } else {
        std::printf("module %u command %u option %u index %u subindex %u value %" PRIu32
                    " time %" PRIu64 "\n",
                    packet->address, packet->data[0], packet->data[1] & 0x3F,
                    packet->data[2] & 0x1F, subindex, value, time);
    }
    std::fflush(stdout);
    hold.unlock();
    // Tell main (waiting in sigwait) that the count is reached; no Link call from here.
    if (printer->wanted != 0 && n == printer->wanted) kill(getpid(), SIGUSR1);
    return 0;
}

int fail(const char* what, aErr err) {
    std::fprintf(stderr, "stream_values: %s: %s\n", what, aError_GetErrorDescription(err));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    linkSpec spec{};
    if (!o.address.empty() && !tcpSpec(o.address, o.serial, &spec)) {
        std::fprintf(stderr, "stream_values: not an IPv4 HOST:PORT: %s\n", o.address.c_str());
        return 2;
    }

    // Before the first library call, so that every library thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Printer printer;
    printer.wanted = o.count;
    int status = 0;
    {
        // Ask the module for its address unless one was given.
        Module module(o.module, o.module == 0, 0);
        aNexusConfig config;
        module.getConfig(&config);
        config.enabled = false;  // talk to the module directly, not through a sharing server
        config.fallback = false;
        module.setConfig(config);
        aErr err =
            o.address.empty() ? module.connect(o.type, o.serial) : module.connectFromSpec(spec);
        if (err != aErrNone) return fail("connect", err);

        Link* link = module.getLink();
        const uint8_t address = module.getModuleAddress();
        {
            // Samples may come before the module's answer to the subscription: the callback
            // waits for the lock, so they print after the banner.
            std::lock_guard<std::mutex> hold(printer.out);
            err = link->registerStreamCallback(address, o.command, o.option, o.index, true,
                                               printSample, &printer);
            if (err == aErrNone) {
                std::printf("streaming module %u command %u option %u index %u\n", address,
                            o.command, o.option, o.index);
                std::fflush(stdout);
            }
        }
        if (err != aErrNone) return fail("subscribe", err);

        int signal = 0;
        sigwait(&stopSignals, &signal);

        // Back on the driving thread: stop the module sending, then let the Module go. Its
        // destructor waits for a callback still running, so `printer` stays valid until then.
        err = link->enableStream(address, o.command, o.option, o.index, false);
        if (err != aErrNone) status = fail("unsubscribe", err);
    }
    return status;
}
