// aServerRecord: the link sharing server's record, shared by the units that make up the server
// (aServer.cpp: life cycle; aServerBroker.cpp: broker; aServerRequests.cpp: request thread and
// streaming filter; aServerDiscovery.cpp: discovery answers).
//
// Each socket is used by one thread only once the server runs: `frontend`, `syncBound` and
// `streamingBound` by the broker, `syncConnected` by the request thread, `streamingConnected` by
// the device link's receive thread (in the streaming filter). The owner thread makes and binds
// them before the threads start and closes them after the threads have ended. The atomics are
// read by the threads and set by any thread.
//
// Threads: see each unit.
#pragma once

#include <czmq.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "discovery/linkSpec.h"
#include "protocol/aPacket.h"
#include "sharing/aServer.h"
#include "sharing/aShareActor.h"

constexpr uint16_t aSERVER_CHECK = 0x5E4E;  // validity word of a live server record

constexpr int aSERVER_POLL_MS = 1000;             // longest wait of the server's threads
constexpr uint32_t aSERVER_REPLY_WAIT_MS = 2000;  // how long a request waits for each reply
constexpr size_t aSERVER_STREAM_BUFFER = 4096;
constexpr size_t aSERVER_STREAM_THRESHOLD = 4065;  // a batch goes out once it holds more

struct aServer {
    uint16_t check;  // aSERVER_CHECK while the record lives

    // The device link, named by id (its record may go before the server is told).
    uint32_t deviceLinkId;
    uint32_t serialNumber;
    int32_t networkType;  // ANEXUS_USB, ANEXUS_TCPIP or ANEXUS_SERIAL

    std::atomic<uint8_t> model;          // 0 until set: no discovery answers before
    std::atomic<uint8_t> moduleAddress;  // as learnt through the server

    bool localOnly;
    uint32_t networkInterface;  // network byte order: where the endpoint listens
    uint32_t beaconHost;        // network byte order: the address announced to clients
    bool beaconMode;            // discovery by UDP beacon (else multicast on loopback)

    aShareActor broker;
    aShareActor syncWorker;  // the request thread
    aShareActor discovery;   // beacon actor (beacon mode) or multicast discovery thread

    uint16_t frontendPort;
    zsock_t* frontend;  // ROUTER: the clients' endpoint
    // The internal pairs are joined in the process (inproc), so they have no ports.
    zsock_t* syncConnected;       // request pair, request thread's end
    zsock_t* syncBound;           // request pair, broker's end
    zsock_t* streamingConnected;  // streaming pair, device link's receive thread's end
    zsock_t* streamingBound;      // streaming pair, broker's end

    // Stream samples waiting to be forwarded; the streaming filter's alone.
    uint8_t streamBuffer[aSERVER_STREAM_BUFFER];
    size_t streamLength;

    bool filterInstalled;
    bool started;
    std::atomic<bool> stopping;  // set when destruction begins; the request thread stops waiting
};

inline bool aVALIDSERVER(const aServer* server) {
    return server != nullptr && server->check == aSERVER_CHECK;
}

// What the server announces: a 128-byte specifier with its type, serial number, module address,
// model, announced address and port.
linkSpec aServer_NetworkSpec(const aServer* server);

// The thread bodies (zactor handlers); `args` is the server record.
void _serverWorker_broker(zsock_t* pipe, void* args);
void _serverWorker_syncCommands(zsock_t* pipe, void* args);
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args);

// The device link's user packet filter: batches stream samples for the broker.
bool _streamingPacketFilter(const aPacket* packet, void* ref);

// Whether a poller that returned nothing is finished for good (its context ended) rather than
// interrupted by a signal or out of time.
bool aServer_PollerEnded(zpoller_t* poller);

// Sends a whole frame of `size` bytes without waiting; false when it could not go.
bool aServer_SendBytes(zsock_t* socket, const void* bytes, size_t size);
