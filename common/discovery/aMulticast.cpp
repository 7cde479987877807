// aMulticast: IPv4 UDP multicast endpoints over BSD sockets.
#include "discovery/aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/aDebug.h"

namespace {

// Written into `check` only after aMulticast_Create has finished every step, and cleared by
// aMulticast_Destroy before the free; sValid accepts an endpoint only while it holds this value.
constexpr uint16_t kValid = 0x6D63;         // "mc"
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, network byte order
constexpr int kReceiveTimeoutMs = 1000;

}  // namespace

// The state behind the opaque handle, created and freed only in this file. `sender` decides
// whether Send or Receive is allowed, and which of its two forms `bindTo` gets.
struct aMulticast {
    uint16_t check;
    sockaddr_in group;   // destination of sends: group and port
    sockaddr_in bindTo;  // receiver: any address and the port; sender: the interface, port 0
    sockaddr_in iface;   // the interface, port 0
    int socket;
    bool sender;
};

namespace {

// Turns numeric address and port text into an IPv4 socket address. The numeric-host and
// numeric-service flags keep getaddrinfo from doing a name lookup. With `passive` and a null host
// the result is the wildcard address on the port, which is what a receiver binds. Gives false when
// resolution fails or the first result is not a plain IPv4 address; `out` is written only on
// success.
bool sResolve(const char* host, const char* port, bool passive, sockaddr_in* out) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || !found) return false;
    const bool ok = found->ai_family == AF_INET && found->ai_addrlen == sizeof(sockaddr_in);
    if (ok) memcpy(out, found->ai_addr, sizeof *out);
    freeaddrinfo(found);
    return ok;
}

bool sValid(const aMulticast* endpoint) {
    return endpoint && endpoint->check == kValid;
}

// Configures the socket in a fixed order and stops at the first failing call. Address reuse is
// turned off before bind, so a receiver's bind fails while another socket holds the port. Only
// receivers bind. After that come group membership on the interface, the outgoing interface, TTL 1
// so that datagrams stay on the local network, the receive time-out, and loopback delivery so that
// endpoints on this host hear each other.
bool sSetOptions(aMulticast* m) {
    const int s = m->socket;
    const int off = 0;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) return false;
    if (!m->sender &&
        bind(s, reinterpret_cast<const sockaddr*>(&m->bindTo), sizeof m->bindTo) != 0) {
        aDebug_Trace(aDEBUG_MULTICAST, "multicast: port %u is taken (%s)",
                     ntohs(m->bindTo.sin_port), strerror(errno));
        return false;
    }
    ip_mreq join;
    join.imr_multiaddr = m->group.sin_addr;
    join.imr_interface = m->iface.sin_addr;
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return false;
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &m->iface.sin_addr, sizeof m->iface.sin_addr) !=
        0)
        return false;
    const unsigned char ttl = 1;
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return false;
    timeval wait;
    // 1000 ms becomes 1 s and 0 µs; splitting the value this way keeps tv_usec below one million.
    wait.tv_sec = kReceiveTimeoutMs / 1000;
    wait.tv_usec = (kReceiveTimeoutMs % 1000) * 1000;
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return false;
    const unsigned char loop = 1;
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

}  // namespace

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t group, int port, bool sender) {
    if (port < 0 || port > 65535) return nullptr;
    if (interfaceAddress == 0) interfaceAddress = kLoopback;
    char groupText[INET_ADDRSTRLEN], ifaceText[INET_ADDRSTRLEN], portText[8];
    in_addr a;
    a.s_addr = group;
    if (!inet_ntop(AF_INET, &a, groupText, sizeof groupText)) return nullptr;
    a.s_addr = interfaceAddress;
    if (!inet_ntop(AF_INET, &a, ifaceText, sizeof ifaceText)) return nullptr;
    // Any port from 0 to 65535 takes at most five digits, so it fits the 8-byte text.
    snprintf(portText, sizeof portText, "%d", port);

    aMulticast* m = new (std::nothrow) aMulticast;
    if (!m) return nullptr;
    // Zeroing leaves `check` at 0 until the end; the socket is then set to -1 so the failure path
    // below knows nothing is open yet.
    memset(static_cast<void*>(m), 0, sizeof *m);
    m->socket = -1;
    m->sender = sender;
    bool ok = sResolve(groupText, portText, false, &m->group) &&
              (sender ? sResolve(ifaceText, "0", false, &m->bindTo)
                      : sResolve(nullptr, portText, true, &m->bindTo)) &&
              sResolve(ifaceText, "0", false, &m->iface);
    if (ok) {
        m->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        ok = m->socket >= 0 && sSetOptions(m);
    }
    if (!ok) {
        if (m->socket >= 0) close(m->socket);
        delete m;
        return nullptr;
    }
    // The endpoint is stamped valid only here, so a partly built endpoint is never returned.
    m->check = kValid;
    aDebug_Trace(aDEBUG_MULTICAST, "multicast: %s endpoint %s:%d on %s",
                 sender ? "sending" : "receiving", groupText, port, ifaceText);
    return m;
}

int aMulticast_Send(aMulticast* endpoint, const void* data, size_t length) {
    if (!sValid(endpoint)) return -2;
    if (!endpoint->sender) return -3;
    // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
    const ssize_t sent =
        sendto(endpoint->socket, data, length, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&endpoint->group), sizeof endpoint->group);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* endpoint, void* buffer, size_t size) {
    if (!sValid(endpoint)) return -2;
    if (endpoint->sender) return -3;
    // With the 1 s receive time-out set, a time-out comes back as -1 like any other error; a
    // datagram longer than `size` is cut to fit.
    const ssize_t got = recv(endpoint->socket, buffer, size, 0);
    return got < 0 ? -1 : static_cast<int>(got);
}

int aMulticast_GetSocket(const aMulticast* endpoint) {
    return sValid(endpoint) ? endpoint->socket : -1;
}

int aMulticast_Destroy(aMulticast** endpoint) {
    if (!endpoint || !sValid(*endpoint)) return -2;
    aMulticast* m = *endpoint;
    if (m->socket >= 0) close(m->socket);
    m->check = 0;
    delete m;
    *endpoint = nullptr;
    return 0;
}
