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
//   quit             exits 0
//
// Exits 1 (with a line on standard error) when it cannot connect.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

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

void sSay(const std::string& line) {
    std::cout << line << std::endl;
}

int sServe(Module& module, const Expect& expect) {
    SystemClass system;
    system.init(&module, 0);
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
