// A program outside the tree, built against an installed copy of the library: result texts, a
// packet queue, a Module's argument checks, and a Link over TCP to a socket on loopback that
// this program listens on (the link's first packet, the route packet, must arrive).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/Link.h"
#include "api/Module.h"
#include "engine/packetfifo.h"
#include "platform/aError.h"
#include "protocol/aPacket.h"

using namespace Kestrova::Halvorine;

// Prints the reason to stderr and returns 1, so every failed check in main ends the run with exit
// status 1.
static int fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int main() {
    // Passes only when the installed library supplies a non-empty text for the timeout result.
    if (std::strlen(aError_GetErrorText(aErrTimeout)) == 0) return fail("no error text");

    aPacketFifoId fifo = aPacketFifo_Create();
    const uint8_t data[] = {0x10, 0x20};
    aPacket* sent = aPacket_CreateWithData(0x04, sizeof data, data);
    if (!fifo || !sent || aPacketFifo_Put(fifo, sent) != aErrNone) return fail("fifo put");
    // The packet taken back must carry the two bytes put in: size 2, with 0x20 second.
    aPacket* got = aPacketFifo_Get(fifo);
    if (!got || got->dataSize != 2 || got->data[1] != 0x20) return fail("fifo get");
    aPacket_Destroy(&sent);
    aPacket_Destroy(&got);
    aPacketFifo_Destroy(&fifo);

    Module module(2, false, 0);
    // A serial number of 0 must be refused with aErrParam.
    if (module.connect(USB, 0) != aErrParam) return fail("serial number 0 accepted");
    // A packet log asked for before any link exists must be refused with aErrConfiguration.
    if (module.enablePacketLog("/dev/null") != aErrConfiguration) return fail("log without link");

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address has port 0, so bind takes a free port chosen by the system; getsockname
    // writes that port back into address.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail("no loopback listener");
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = 0x0000C0DE;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    // sin_port is in network order, so it is converted to host order for the spec.
    spec.ip_port = ntohs(address.sin_port);
    Link link(spec, "consumer");
    aNexusConfig config;
    link.getConfig(&config);
    config.enabled = false;
    config.fallback = false;
    link.setConfig(config);
    if (link.connect() != aErrNone) return fail("no connection");
    int module_fd = accept(listener, nullptr, nullptr);
    uint8_t route[3] = {};
    size_t have = 0;
    // A read may return fewer bytes than asked, so reads add up until all three arrived; a
    // five-second wait with no data, an error or end of stream stops early and the check below
    // fails.
    while (module_fd >= 0 && have < sizeof route) {
        pollfd p{module_fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = read(module_fd, route + have, sizeof route - have);
        if (n <= 0) break;
        have += size_t(n);
    }
    if (have != 3 || route[0] != 0xAF || route[1] != 0x01 || route[2] != 0x01)
        return fail("no route packet from the link");
    link.disconnect();
    close(module_fd);
    close(listener);
    std::puts("consumer: ok");
    return 0;
}
