// tcpipProbe: the UDP multicast probe for modules with their own TCP/IP interface.
#include "discovery/tcpipProbe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "platform/aDebug.h"
#include "platform/aTime.h"
#include "protocol/aByteOrder.h"
#include "protocol/aProtocol.h"

namespace {

// An answer must at least reach the serial number to describe a module.
constexpr size_t kAnswerMinimum = aPROTO_ANSWER_SERIAL_AT + 4;
// Modules answer at once; datagrams that keep arriving for longer (a stray sender on the answer
// port) must not keep the search going for ever.
constexpr uint64_t kCollectLimitMs = 10000;

// Splits milliseconds into the timeval that SO_RCVTIMEO takes: 600 ms becomes 0 s and 600000 µs. A
// failing setsockopt is ignored, leaving the earlier time-out in place.
void sSetReceiveWait(int s, uint64_t milliseconds) {
    timeval wait;
    wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
    wait.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// The answer socket: bound to (address, answer port), 2 s receive time-out; -1 on failure.
int sTCPIPSetupListener(uint32_t address) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) return -1;
    const int on = 1;
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(aPROTO_ANSWER_PORT);
    timeval wait;
    wait.tv_sec = aPROTO_ANSWER_WAIT_MS / 1000;
    wait.tv_usec = (aPROTO_ANSWER_WAIT_MS % 1000) * 1000;
    // Address reuse is turned on before the bind. A failure in any of the three calls closes the
    // socket and gives -1.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Sends one probe out through the interface with that address (0: the default one).
bool sTCPIPMultiCast(uint32_t address) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) return false;
    const int on = 1;
    in_addr iface;
    iface.s_addr = address;
    sockaddr_in group;
    memset(&group, 0, sizeof group);
    group.sin_family = AF_INET;
    group.sin_port = htons(aPROTO_PROBE_PORT);
    inet_pton(AF_INET, aPROTO_PROBE_GROUP_TEXT, &group.sin_addr);
    // The first byte is the mark and every other byte is zero.
    uint8_t probe[aPROTO_PROBE_SIZE] = {aPROTO_PROBE_MARK};
    // The chain stops at the first failure. IP_MULTICAST_IF with address 0 leaves the choice of
    // interface to the system. Success requires the whole probe to be sent.
    bool sent =
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) == 0 &&
        sendto(s, probe, sizeof probe, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&group),
               sizeof group) == static_cast<ssize_t>(sizeof probe);
    close(s);
    // The interface address is turned into text only when discovery tracing is on.
    if (aDebug_On(aDEBUG_DISCOVERY)) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &iface, text, sizeof text);
        aDebug_Trace(aDEBUG_DISCOVERY, "discovery: probe through %s %s", text,
                     sent ? "sent" : "failed");
    }
    return sent;
}

// One probe through every IPv4 address of the host but 0 and 127.0.0.1; the number sent.
int sTCPIPProbeAll() {
    ifaddrs* list = nullptr;
    // When the interface list cannot be read, a single probe goes out through the default
    // interface.
    if (getifaddrs(&list) != 0) return sTCPIPMultiCast(INADDR_ANY) ? 1 : 0;
    int sent = 0;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in address;
        memcpy(&address, entry->ifa_addr, sizeof address);
        const uint32_t a = address.sin_addr.s_addr;
        if (a == 0 || a == aDISCOVERY_LOOPBACK) continue;
        if (sTCPIPMultiCast(a)) ++sent;
    }
    freeifaddrs(list);
    return sent;
}

}  // namespace

// Fills only the fields a probe answer carries; the caller's `type` and other fields stay as they
// were. The one-byte module address serves as both module and router, and the module's serial
// number also as the router serial. Port and serial are read little-endian. An answer that ends
// before the model byte gets aPROTO_ANSWER_NO_MODEL. The address is the datagram's source, kept in
// network order.
bool aDiscovery_DecodeTCPIPAnswer(const uint8_t* answer, size_t length, uint32_t source,
                                  linkSpec* spec) {
    if (!answer || !spec || length < kAnswerMinimum) return false;
    spec->module = answer[aPROTO_ANSWER_ADDRESS_AT];
    spec->router = answer[aPROTO_ANSWER_ADDRESS_AT];
    spec->ip_port = aByteOrder_GetLE16(answer + aPROTO_ANSWER_PORT_AT);
    spec->serial_num = aByteOrder_GetLE32(answer + aPROTO_ANSWER_SERIAL_AT);
    spec->router_serial_num = spec->serial_num;
    spec->model =
        length > aPROTO_ANSWER_MODEL_AT ? answer[aPROTO_ANSWER_MODEL_AT] : aPROTO_ANSWER_NO_MODEL;
    spec->ip_address = source;
    return true;
}

uint8_t aDiscovery_ProbeTCPIPModules(discoveryCallback callback, void* ref,
                                     uint32_t networkInterface) {
    const uint32_t address = networkInterface == aDISCOVERY_LOOPBACK ? 0 : networkInterface;
    // The listener is bound before any probe goes out, so answers that come back at once are
    // queued rather than lost.
    const int listener = sTCPIPSetupListener(address);
    const int probes = address ? (sTCPIPMultiCast(address) ? 1 : 0) : sTCPIPProbeAll();
    uint8_t count = 0;
    if (probes > 0 && listener >= 0) {
        const uint64_t deadline = aTime_GetMSTicks() + kCollectLimitMs;
        bool going = true;
        while (going) {
            const uint64_t now = aTime_GetMSTicks();
            if (now >= deadline) break;
            // Each receive normally waits up to aPROTO_ANSWER_WAIT_MS. Near the 10 s limit the
            // wait shrinks to the time left: with a 2000 ms wait and 600 ms left, it waits 600 ms.
            if (deadline - now < aPROTO_ANSWER_WAIT_MS) sSetReceiveWait(listener, deadline - now);
            uint8_t answer[aPROTO_ANSWER_SIZE] = {0};
            sockaddr_in from;
            socklen_t fromLength = sizeof from;
            const ssize_t got = recvfrom(listener, answer, sizeof answer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            // A time-out means no answer came within the wait and ends the collection. The loop
            // also ends at the deadline, when a record cannot be allocated, or when the callback
            // returns false.
            if (got < 0) break;
            // Too short to carry a serial number: not an answer from a module.
            if (static_cast<size_t>(got) < kAnswerMinimum || from.sin_family != AF_INET) continue;
            // Each answer gets a fresh record, which is freed once the callback returns.
            linkSpec* spec = aLinkSpec_Create(TCPIP);
            if (!spec) break;
            // The length and null checks inside have already passed above, so the result is not
            // looked at.
            aDiscovery_DecodeTCPIPAnswer(answer, static_cast<size_t>(got), from.sin_addr.s_addr,
                                         spec);
            aDebug_Trace(aDEBUG_DISCOVERY, "discovery: TCP/IP module %08X port %u",
                         spec->serial_num, spec->ip_port);
            bool found = false;
            going = callback(spec, &found, ref);
            if (found) count = static_cast<uint8_t>(count + 1);
            aLinkSpec_Destroy(&spec);
        }
    }
    // The listener is closed even when no probe could be sent.
    if (listener >= 0) close(listener);
    return count;
}
