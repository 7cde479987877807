// The link sharing server's answers to local discovery: a thread that holds one of the 50
// multicast port pairs on the loopback interface and answers each request with the server's
// specifier once a model is known. (Beacon answers are the broker's, see aServerBroker.cpp.)
#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>

#include "discovery/aMulticast.h"
#include "discovery/aNexusDiscovery.h"
#include "discovery/discover.h"
#include "platform/aDebug.h"
#include "sharing/aServerRecord.h"

namespace {

constexpr int kPairSearches = aNEXUS_PORT_PAIRS;

// Takes the first free request port and its answer port; false when no pair can be had.
bool sFindPortPair(uint32_t group, aMulticast** receiver, aMulticast** sender, int* index) {
    for (int search = 0; search < kPairSearches; ++search) {
        for (int k = 0; k < aNEXUS_PORT_PAIRS && !*receiver; ++k) {
            *receiver =
                aMulticast_Create(aDISCOVERY_LOOPBACK, group, aNEXUS_REQUEST_PORT_BASE + k, false);
            *index = k;
        }
        if (!*receiver) return false;
        *sender =
            aMulticast_Create(aDISCOVERY_LOOPBACK, group, aNEXUS_ANSWER_PORT_BASE + *index, true);
        if (*sender) return true;
        aMulticast_Destroy(receiver);
    }
    return false;
}

void sAnswer(aServer* server, aMulticast* receiver, aMulticast* sender) {
    // One byte more than a request, so that a longer datagram shows as too long.
    uint8_t request[sizeof(uint32_t) + 1];
    const int got = aMulticast_Receive(receiver, request, sizeof request);
    uint32_t magic = 0;
    if (got != static_cast<int>(sizeof magic)) return;
    std::memcpy(&magic, request, sizeof magic);
    if (magic != aNEXUS_REQUEST_MAGIC || server->model == 0) return;
    uint8_t spec[aLINKSPEC_SIZE];
    aLinkSpec_ToBytes(aServer_NetworkSpec(server), spec);
    aMulticast_Send(sender, spec, sizeof spec);
}

}  // namespace

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args) {
    aServer* server = static_cast<aServer*>(args);
    in_addr group;
    inet_pton(AF_INET, aNEXUS_MULTICAST_GROUP_TEXT, &group);
    aMulticast* receiver = nullptr;
    aMulticast* sender = nullptr;
    int index = -1;
    const bool answering = sFindPortPair(group.s_addr, &receiver, &sender, &index);
    if (answering)
        aDebug_Trace(aDEBUG_SERVER, "server: discovery on port pair %d", index);
    else
        aDebug_Trace(aDEBUG_SERVER, "server: no free discovery port pair, not answering");
    zsock_signal(pipe, 0);

    // Requests and the pipe are waited for together, so a stop is noticed at once.
    int socket = answering ? aMulticast_GetSocket(receiver) : -1;
    zpoller_t* poller = zpoller_new(pipe, nullptr);
    if (poller) {
        zpoller_set_nonstop(poller, true);
        if (socket >= 0) zpoller_add(poller, &socket);
    }
    while (poller) {
        void* which = zpoller_wait(poller, aSERVER_POLL_MS);
        if (which == pipe || (!which && aServer_PollerEnded(poller))) break;
        if (which == &socket) sAnswer(server, receiver, sender);
    }
    zpoller_destroy(&poller);
    aMulticast_Destroy(&receiver);
    aMulticast_Destroy(&sender);
}
