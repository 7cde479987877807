// The link sharing server's life cycle: creation, the start sequence (sockets, discovery,
// threads, streaming filter), destruction, and the setters and getters.
#include <arpa/inet.h>
#include <czmq.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "discovery/aNexusDiscovery.h"
#include "discovery/discover.h"
#include "discovery/zBeaconInterface.h"
#include "engine/aLink.h"
#include "platform/aDebug.h"
#include "sharing/aServer.h"
#include "sharing/aServerRecord.h"
#include "sharing/aShareActor.h"

namespace {

constexpr int kFlushSignal = 5;
constexpr size_t kEndpointText = 64;

// Names of the in-process pairs; unique within the process.
std::atomic<uint32_t> gPairCounter{0};

bool sIsLoopback(uint32_t address) {
    return address == 0 || address == aDISCOVERY_LOOPBACK;
}

// Binds `socket` to the address with a port the system chooses; that port, or 0.
uint16_t _findPortAndBindSocket(zsock_t* socket, uint32_t address) {
    char text[INET_ADDRSTRLEN] = {0};
    if (aDiscovery_ConvertIPv4Interface(address, text, sizeof text) == 0) return 0;
    // Port 0, not CZMQ's "*" (which scans a range of its own): the system picks a free port.
    if (zsock_bind(socket, "tcp://%s:0", text) < 0) return 0;
    char* endpoint = zsock_last_endpoint(socket);
    if (!endpoint) return 0;
    const char* colon = std::strrchr(endpoint, ':');
    const long port = colon ? std::strtol(colon + 1, nullptr, 10) : 0;
    zstr_free(&endpoint);
    return port > 0 && port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
}

// A bound and a connected DEALER joined in the process; false when either cannot be made.
bool sMakePair(const char* what, zsock_t** bound, zsock_t** connected) {
    char endpoint[kEndpointText];
    std::snprintf(endpoint, sizeof endpoint, "inproc://aserver-%s-%u", what, ++gPairCounter);
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected) return false;
    if (zsock_bind(*bound, "%s", endpoint) < 0) return false;
    return zsock_connect(*connected, "%s", endpoint) == 0;
}

// Beacon mode: a CZMQ beacon on the interface, configured while the interface setting is held.
bool _createBeacon(aServer* server, const char* interfaceText) {
    if (!zBeaconInterface_setAndLock(interfaceText)) return false;
    aShareActor& beacon = server->discovery;
    char* hostText = nullptr;
    if (beacon.start(zbeacon, nullptr)) {
        zsock_send(beacon.get(), "si", "CONFIGURE", aNEXUS_BEACON_PORT);
        hostText = zstr_recv(beacon.get());
    }
    zBeaconInterface_unlock();
    in_addr host;
    const bool usable = hostText && hostText[0] && inet_pton(AF_INET, hostText, &host) == 1;
    aDebug_Trace(aDEBUG_SERVER, "server: beacon host \"%s\"", hostText ? hostText : "");
    zstr_free(&hostText);
    if (!usable) {
        beacon.stop();
        return false;
    }
    zsock_send(beacon.get(), "sb", "SUBSCRIBE", aNEXUS_BEACON_CONTENT, aNEXUS_BEACON_CONTENT_SIZE);
    zsock_set_rcvtimeo(beacon.get(), aNEXUS_BEACON_INTERVAL_MS);
    server->beaconHost = host.s_addr;
    server->beaconMode = true;
    return true;
}

// The interface to serve on: loopback for a local-only server; otherwise the one given, or the
// host's first IPv4 interface when none (or loopback) was given and the host has one.
void sChooseInterface(aServer* server, const uint32_t* interfaces, int listed) {
    if (server->localOnly)
        server->networkInterface = aDISCOVERY_LOOPBACK;
    else if (sIsLoopback(server->networkInterface))
        server->networkInterface = listed > 0 ? interfaces[0] : aDISCOVERY_LOOPBACK;
}

// Chooses how discovery is answered: by beacon on a real interface unless local-only (or the
// host has no IPv4 interface), else by multicast on the loopback interface. Runs once the
// endpoint is bound, since the answers carry its port.
bool _configureInterface(aServer* server, int listed) {
    if (!server->localOnly && listed > 0 && !sIsLoopback(server->networkInterface)) {
        char text[INET_ADDRSTRLEN] = {0};
        if (aDiscovery_ConvertIPv4Interface(server->networkInterface, text, sizeof text) > 0 &&
            _createBeacon(server, text))
            return true;
    }
    server->beaconHost = aDISCOVERY_LOOPBACK;
    server->beaconMode = false;
    return server->discovery.start(_serverWorker_multicastDiscovery, server);
}

void _deinitServer(aServer* server) {
    server->stopping = true;
    if (server->filterInstalled) {
        // Once this returns the filter no longer runs, so its socket can go.
        aLink_InstallUserPacketFilter(server->deviceLinkId, nullptr, nullptr);
        server->filterInstalled = false;
    }
    // Each stop returns once the thread's body has returned, so nothing of the record below is
    // still in use by it.
    server->syncWorker.stop();
    server->broker.stop();
    server->discovery.stop();
    zsock_destroy(&server->syncBound);
    zsock_destroy(&server->syncConnected);
    zsock_destroy(&server->streamingBound);
    zsock_destroy(&server->streamingConnected);
    zsock_destroy(&server->frontend);
    server->started = false;
    server->frontendPort = 0;
}

aErr _initServer(aServer* server) {
    server->stopping = false;
    server->streamLength = 0;
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (!server->frontend) return aErrResource;
    uint32_t interfaces[aNEXUS_MAX_INTERFACES];
    const int listed = aDiscovery_GetIPv4Interfaces(interfaces, aNEXUS_MAX_INTERFACES);
    sChooseInterface(server, interfaces, listed);
    server->frontendPort = _findPortAndBindSocket(server->frontend, server->networkInterface);
    if (server->frontendPort == 0) return aErrResource;
    if (!_configureInterface(server, listed)) return aErrResource;
    if (!sMakePair("streaming", &server->streamingBound, &server->streamingConnected) ||
        !sMakePair("sync", &server->syncBound, &server->syncConnected))
        return aErrResource;
    if (!server->broker.start(_serverWorker_broker, server)) return aErrResource;
    if (!server->syncWorker.start(_serverWorker_syncCommands, server)) return aErrResource;
    if (aLink_InstallUserPacketFilter(server->deviceLinkId, _streamingPacketFilter, server) !=
        aErrNone)
        return aErrResource;
    server->filterInstalled = true;
    // Whatever the link received before it was shared belongs to nobody now.
    while (aPacket* stale = aLink_GetPacket(server->deviceLinkId)) aPacket_Destroy(&stale);
    return aErrNone;
}

}  // namespace

bool aServer_PollerEnded(zpoller_t* poller) {
    // A signal delivered to this thread interrupts the poll without ending anything.
    return zpoller_terminated(poller) && zmq_errno() != EINTR;
}

bool aServer_SendBytes(zsock_t* socket, const void* bytes, size_t size) {
    zframe_t* frame = zframe_new(bytes, size);
    if (!frame) return false;
    if (zframe_send(&frame, socket, ZFRAME_DONTWAIT) == 0) return true;
    zframe_destroy(&frame);
    return false;
}

linkSpec aServer_NetworkSpec(const aServer* server) {
    linkSpec spec{};
    spec.type = static_cast<linkType>(server->networkType);
    spec.serial_num = server->serialNumber;
    spec.module = server->moduleAddress;
    spec.model = server->model;
    spec.ip_address = server->beaconHost;
    spec.ip_port = server->frontendPort;
    return spec;
}

aServer* aServer_Create(uint32_t deviceLinkId, uint32_t networkInterface, uint8_t localOnly) {
    linkEntry entry;
    if (!aLink_CopyEntry(deviceLinkId, &entry)) return nullptr;
    int32_t networkType;
    switch (entry.type) {
        case kLinkEntryUSB:
            networkType = ANEXUS_USB;
            break;
        case kLinkEntryTCPIP:
            networkType = ANEXUS_TCPIP;
            break;
        case kLinkEntrySerial:
            networkType = ANEXUS_SERIAL;
            break;
        default:
            return nullptr;
    }
    aShare_PrepareCZMQ();
    aServer* server = new (std::nothrow) aServer{};
    if (!server) return nullptr;
    server->check = aSERVER_CHECK;
    server->deviceLinkId = deviceLinkId;
    server->serialNumber = entry.ident0;
    server->networkType = networkType;
    server->localOnly = localOnly != 0;
    server->networkInterface = networkInterface ? networkInterface : aDISCOVERY_LOOPBACK;
    return server;
}

aErr aServer_Start(aServer* server) {
    if (!aVALIDSERVER(server)) return aErrParam;
    if (server->started) return aErrNone;
    const aErr err = _initServer(server);
    if (err != aErrNone) {
        aDebug_Trace(aDEBUG_SERVER, "server for link %u: cannot start", server->deviceLinkId);
        _deinitServer(server);
        return err;
    }
    server->started = true;
    aDebug_Trace(aDEBUG_SERVER, "server for link %u: listening on port %u (%s)",
                 server->deviceLinkId, server->frontendPort,
                 server->beaconMode ? "beacon" : "local multicast");
    return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
    if (!server || !aVALIDSERVER(*server)) return aErrParam;
    _deinitServer(*server);
    (*server)->check = 0;
    delete *server;
    *server = nullptr;
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
    if (!aVALIDSERVER(server) || !port) return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* address) {
    if (!aVALIDSERVER(server) || !address) return aErrParam;
    *address = server->localOnly ? aDISCOVERY_LOOPBACK : server->networkInterface;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t moduleAddress) {
    if (!aVALIDSERVER(server)) return aErrParam;
    server->moduleAddress = moduleAddress;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!aVALIDSERVER(server)) return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (!aVALIDSERVER(server)) return aErrParam;
    if (!server->started || !server->broker) return aErrNotReady;
    return zsock_signal(server->broker.get(), kFlushSignal) == 0 ? aErrNone : aErrIO;
}
