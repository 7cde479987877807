// store_slot: copies a module's store slot into a file, or a file into a slot.
//
//   store_slot --serial HEX [--tcpip] read  STORE SLOT FILE
//   store_slot --at ADDRESS:PORT     write STORE SLOT FILE
//
// --serial finds the module by its serial number (on USB, or with --tcpip on the local network);
// --at connects to a module's TCP port directly, as the tests do with the simulator.
//
// How a program uses the library, as this one does:
//
// Ownership. The program owns the Module (here on main's stack); the Module owns its Link, and
// the Link holds the engine link that carries the packets. Leaving main's scope disconnects and
// releases all of it; nothing must be used after the Module is gone. Buffers belong to the
// caller: the library reads `data` and fills `buffer` only during the call and keeps no pointer to
// either afterwards. Results are aErr codes; aError_GetErrorText and aError_GetErrorDescription
// turn them into constant texts owned by the library (never freed).
//
// Threads. A connected link runs two threads of the library's own (receive and send); they never
// call into the program. A Module and its Link are not locked: one thread at a time drives them
// (hand a Module to another thread only when the first is done with it). Every call blocks until
// its exchanges end, each one bounded (a second per reply, three for opening a slot), so a
// missing module costs a bounded wait, never a hang. Two threads that need the same module at
// once each make their own Module.
//
// Sharing. This program talks to the module directly: it switches network sharing off before
// connecting, so no link server is started for other processes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/Module.h"
#include "platform/aError.h"

using Kestrova::Halvorine::Module;

namespace {

constexpr size_t kMaxSlotBytes = 0xFFFF;  // slot sizes are 16-bit numbers

const char kUsage[] =
    "usage: store_slot (--serial HEX [--tcpip] | --at ADDRESS:PORT) (read|write) STORE SLOT FILE\n";

struct Options {
    uint32_t serial = 0;
    bool tcpip = false;
    bool at = false;
    uint32_t address = 0;  // network byte order
    uint16_t port = 0;
    bool write = false;
    uint8_t store = 0, slot = 0;
    std::string file;
};

bool number(const char* text, int base, unsigned long max, unsigned long* out) {
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtoul(text, &end, base);
    return errno == 0 && *end == '\0' && *out <= max;
}

bool parse(int argc, char** argv, Options* o) {
    int i = 1;
    unsigned long n = 0;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "--serial" && i + 1 < argc && number(argv[i + 1], 16, 0xFFFFFFFFul, &n) && n) {
            o->serial = uint32_t(n);
            ++i;
        } else if (a == "--tcpip") {
            o->tcpip = true;
        } else if (a == "--at" && i + 1 < argc) {
            const std::string where = argv[++i];
            const size_t colon = where.rfind(':');
            in_addr ip{};
            if (colon == std::string::npos ||
                inet_pton(AF_INET, where.substr(0, colon).c_str(), &ip) != 1 ||
                !number(where.c_str() + colon + 1, 10, 65535, &n) || n == 0)
                return false;
            o->at = true;
            o->address = ip.s_addr;
            o->port = uint16_t(n);
        } else {
            return false;
        }
    }
    if ((o->serial != 0) == o->at || argc - i != 4) return false;
    const std::string verb = argv[i];
    if (verb != "read" && verb != "write") return false;
    o->write = verb == "write";
    if (!number(argv[i + 1], 0, 255, &n)) return false;
    o->store = uint8_t(n);
    if (!number(argv[i + 2], 0, 255, &n)) return false;
    o->slot = uint8_t(n);
    o->file = argv[i + 3];
    return !o->file.empty();
}

int fail(const char* what, aErr err) {
    std::fprintf(stderr, "store_slot: %s: %s (%s)\n", what, aError_GetErrorText(err),
                 aError_GetErrorDescription(err));
    return 1;
}

int failErrno(const std::string& what) {
    std::fprintf(stderr, "store_slot: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

// Reads the whole file; at most one byte more than a slot holds, so that too much is noticed.
bool readFile(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out->resize(kMaxSlotBytes + 1);
    const size_t n = std::fread(out->data(), 1, out->size(), f);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    out->resize(n);
    return ok;
}

// Writes through a temporary file and a rename, so that the file is either whole or untouched.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}

aErr connect(Module& module, const Options& o) {
    aNexusConfig config;
    aErr err = module.getConfig(&config);
    if (err != aErrNone) return err;
    config.enabled = false;
    config.fallback = false;
    err = module.setConfig(config);
    if (err != aErrNone) return err;
    if (!o.at) return module.connect(o.tcpip ? TCPIP : USB, o.serial);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.ip_address = o.address;
    spec.ip_port = o.port;
    return module.connectFromSpec(spec);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::vector<uint8_t> bytes;
    if (o.write) {
        if (!readFile(o.file, &bytes)) return failErrno(o.file);
        if (bytes.size() > kMaxSlotBytes) {
            std::fprintf(stderr, "store_slot: %s: more than %zu bytes\n", o.file.c_str(),
                         kMaxSlotBytes);
            return 1;
        }
    }

    // Networking mode: the module's address on the link is learnt once connected.
    Module module(2, uint8_t(0));
    aErr err = connect(module, o);
    if (err != aErrNone) return fail("connect", err);

    if (o.write) {
        err = module.loadStoreSlot(o.store, o.slot, bytes.data(), bytes.size());
        if (err != aErrNone) return fail("write", err);
        std::printf("wrote %zu bytes to store %u slot %u\n", bytes.size(), o.store, o.slot);
        return 0;
    }
    size_t size = 0;
    err = module.storeSlotSize(o.store, o.slot, &size);
    if (err != aErrNone) return fail("size", err);
    bytes.resize(size + 1);  // never empty: an empty slot still needs a buffer
    size_t count = 0;
    // A slot that grew since its size was asked would give aErrOverrun: it is reported, and the
    // file is not written with part of it.
    err = module.unloadStoreSlot(o.store, o.slot, bytes.data(), size, &count);
    if (err != aErrNone) return fail("read", err);
    bytes.resize(count);
    if (!writeFile(o.file, bytes)) return failErrno(o.file);
    std::printf("read %zu bytes from store %u slot %u\n", count, o.store, o.slot);
    return 0;
}
