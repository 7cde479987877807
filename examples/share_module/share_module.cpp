// share_module: several programs talking to one module at the same time.
//
//   share_module serve usb SERIAL
//   share_module serve tcp SERIAL ADDRESS PORT
//       Connects to the module with link sharing enabled (a Link's default), which publishes it
//       through a link sharing server on this machine's loopback interface, prints
//       "serving SERIAL on port PORT" and keeps serving until SIGINT or SIGTERM. Any number of
//       other programs can then use the module as if each had it to itself.
//   share_module list [SERIAL]
//       Looks for link sharing servers on this machine, prints one line per module found
//       ("SERIAL model MODEL port PORT"), then connects to the first one (or to SERIAL) through its
//       server and prints the module's serial number and model as the module reports them.
//
// SERIAL is the module's serial number in hex. Exits 0 on success, 1 on failure, 2 for a bad
// command line.
//
// The server's endpoint has no authentication: whoever can reach it drives the module. It stays
// on 127.0.0.1 unless a program clears `localOnly` in its Link's sharing settings.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/Link.h"
#include "api/Module.h"
#include "api/System.h"
#include "discovery/discover.h"

using namespace Kestrova::Halvorine;

namespace {

constexpr uint8_t kModuleAddress = 2;

int usage() {
    std::fprintf(stderr,
                 "usage: share_module serve usb SERIAL\n"
                 "       share_module serve tcp SERIAL ADDRESS PORT\n"
                 "       share_module list [SERIAL]\n");
    return 2;
}

bool parseSerial(const char* text, uint32_t* serial) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0' || value == 0 || value > 0xFFFFFFFFul) return false;
    *serial = uint32_t(value);
    return true;
}

int serve(int argc, char** argv) {
    if (argc < 4) return usage();
    linkSpec spec{};
    if (!parseSerial(argv[3], &spec.serial_num)) return usage();
    if (std::strcmp(argv[2], "usb") == 0) {
        spec.type = USB;
    } else if (std::strcmp(argv[2], "tcp") == 0 && argc >= 6) {
        spec.type = TCPIP;
        in_addr address{};
        if (inet_pton(AF_INET, argv[4], &address) != 1) return usage();
        spec.ip_address = address.s_addr;
        spec.ip_port = uint32_t(std::atoi(argv[5]));
    } else {
        return usage();
    }

    // The signals that end the serving are taken by sigwait below, not by handlers.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Module module(kModuleAddress, uint8_t{0});
    const aErr err = module.connectFromSpec(spec);  // sharing is enabled by default
    if (err != aErrNone) {
        std::fprintf(stderr, "share_module: cannot connect to %08X (error %d)\n", spec.serial_num,
                     int(err));
        return 1;
    }
    aNexusConfig config;
    module.getConfig(&config);
    std::printf("serving %08X on port %u\n", spec.serial_num, unsigned(config.port));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}

struct Found {
    uint32_t wanted = 0;  // 0: every server
    std::vector<linkSpec> specs;
};

bool onServer(const linkSpec* spec, bool* found, void* ref) {
    Found* list = static_cast<Found*>(ref);
    if (list->wanted != 0 && spec->serial_num != list->wanted) return true;
    list->specs.push_back(*spec);
    *found = true;
    return true;
}

int list(int argc, char** argv) {
    Found found;
    if (argc >= 3 && !parseSerial(argv[2], &found.wanted)) return usage();
    aDiscovery_EnumerateModules(ANEXUS, onServer, &found, aDISCOVERY_LOOPBACK);
    for (const linkSpec& s : found.specs)
        std::printf("%08X model %u port %u\n", s.serial_num, unsigned(s.model), s.ip_port);
    if (found.specs.empty()) {
        std::fprintf(stderr, "share_module: no link sharing server found\n");
        return 1;
    }
    // The server's specifier says how to reach it; the module is reached as a client.
    Module module(kModuleAddress, uint8_t{0});
    aErr err = module.connectFromSpec(found.specs.front());
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    uint8_t model = 0;
    if (err == aErrNone) err = system.getSerialNumber(&serial);
    if (err == aErrNone) err = system.getModel(&model);
    if (err != aErrNone) {
        std::fprintf(stderr, "share_module: cannot talk to %08X through its server (error %d)\n",
                     found.specs.front().serial_num, int(err));
        return 1;
    }
    std::printf("connected to %08X model %u\n", serial, unsigned(model));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "list") == 0) return list(argc, argv);
    return usage();
}
