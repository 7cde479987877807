// Server-backed links: client links, the server set up for a device link, and the two module
// questions the server needs answered before it can announce itself.
#include "sharing/aLinkClient.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>

#include "engine/aLink.h"
#include "engine/aLinkSharing.h"
#include "platform/aDebug.h"
#include "platform/aTime.h"
#include "protocol/aPacket.h"
#include "protocol/aProtocol.h"
#include "sharing/aServer.h"
#include "sharing/aStreamClient.h"

namespace {

constexpr int kConfigureAttempts = 5;
constexpr uint32_t kConfigurePauseMs = 10;
constexpr uint32_t kQuestionTimeoutMs = aPROTO_REPLY_TIMEOUT_MS;

// Process-wide; each new client link takes the current value.
std::atomic<uint32_t> _clientCount{0};

const aLinkSharingOps kSharingOps = {aStream_CreateClient, aServer_Destroy};

// The link table learns how to reopen client links and to destroy servers before either exists.
void sLendOps() {
    static std::once_flag once;
    std::call_once(once, [] { aLink_SetSharingOps(&kSharingOps); });
}

// Queues one packet on a link; aErrMemory when it cannot be built.
aErr sPut(uint32_t linkId, uint8_t address, uint8_t length, const uint8_t* data) {
    const uint8_t none = 0;  // the packet maker wants data even for none
    aPacket* packet = aPacket_CreateWithData(address, length, data ? data : &none);
    if (!packet) return aErrMemory;
    aErr err = aLink_PutPacket(linkId, packet);
    aPacket_Destroy(&packet);
    return err;
}

// The module's address: the answer to a magic packet, asked through the link.
aErr _aLink_GetModuleAddress(uint32_t linkId, uint8_t* address) {
    if (!address) return aErrParam;
    aErr err = sPut(linkId, cmdMAGIC, 0, nullptr);
    if (err != aErrNone) return err;
    aPacket* reply = aLink_AwaitPacket(linkId, kQuestionTimeoutMs);
    if (!reply) return aErrTimeout;
    err = (reply->dataSize != 0 || reply->address == 0) ? aErrIO : aErrNone;
    if (err == aErrNone) *address = reply->address;
    aPacket_Destroy(&reply);
    return err;
}

// The module's model: a UEI get of the system entity's model, asked through the link.
aErr _aLink_GetModel(uint32_t linkId, uint8_t moduleAddress, uint8_t* model) {
    if (!model) return aErrParam;
    const uint8_t request[] = {cmdSYSTEM, uint8_t(OPTION_GET | systemModel), INDEX_REQUEST};
    aErr err = sPut(linkId, moduleAddress, sizeof request, request);
    if (err != aErrNone) return err;
    aPacket* reply = aLink_AwaitPacket(linkId, kQuestionTimeoutMs);
    if (!reply) return aErrTimeout;
    const bool ok =
        reply->address == moduleAddress && reply->dataSize == 4 && reply->data[0] == cmdSYSTEM;
    if (ok) *model = reply->data[3];
    aPacket_Destroy(&reply);
    return ok ? aErrNone : aErrIO;
}

// Tells the server the module's address and model, asked through its client link. A failed
// question leaves no reply route pending in the server.
aErr _aLink_ConfigureServerDetails(uint32_t clientLinkId, aServer* server) {
    uint8_t address = 0;
    aErr err = _aLink_GetModuleAddress(clientLinkId, &address);
    aServer_SetModuleAddress(server, err == aErrNone ? address : 0);
    if (err == aErrNone) {
        uint8_t model = 0;
        err = _aLink_GetModel(clientLinkId, address, &model);
        if (err == aErrNone) aServer_SetModel(server, model);
    }
    if (err != aErrNone) aServer_FlushFIFO(server);
    return err;
}

}  // namespace

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t ref) {
    sLendOps();
    if (ref != 0) {
        if (aLink_Hold(ref)) return ref;
        aDebug_Trace(aDEBUG_CLIENT, "The provided ref is invalid.");
        return 0;
    }
    uint32_t id = aLink_NewEntry(address, port, _clientCount.fetch_add(1), kLinkEntryClient);
    if (id == 0) return 0;
    aStream* stream = nullptr;
    aErr err = aStream_CreateClient(address, port, &stream);
    if (err != aErrNone) {
        aDebug_Trace(aDEBUG_CLIENT, "client link %u: no stream (%s)", id, aError_GetErrorText(err));
        aLink_DiscardEntry(id);
        return 0;
    }
    // From here the link owns the stream; destroying the link releases both.
    if (aLink_Init(id, stream) != id || aLink_Start(id) != aErrNone) {
        aDebug_Trace(aDEBUG_CLIENT, "client link %u: cannot start", id);
        aLink_Destroy(&id);
        return 0;
    }
    aLink_Hold(id);
    return id;
}

namespace {

// The server of a device link: the one already attached, or a new one, started and attached.
// *made tells whether this call made it.
aServer* sServerFor(uint32_t deviceLinkId, uint32_t networkInterface, bool localOnly, bool* made) {
    *made = false;
    linkEntry entry{};
    if (!aLink_CopyEntry(deviceLinkId, &entry)) return nullptr;
    if (entry.server) return entry.server;
    aServer* server = aServer_Create(deviceLinkId, networkInterface, localOnly ? 1 : 0);
    if (!server) return nullptr;
    aErr err = aServer_Start(server);
    if (err == aErrNone) err = aLink_AttachServer(deviceLinkId, server);
    if (err != aErrNone) {
        aDebug_Trace(aDEBUG_SERVER, "link %u: no server (%s)", deviceLinkId,
                     aError_GetErrorText(err));
        aServer_Destroy(&server);
        return nullptr;
    }
    *made = true;
    return server;
}

}  // namespace

uint32_t aLink_CreateServer(uint32_t deviceLinkId, uint16_t* port, uint32_t* networkInterface,
                            bool localOnly) {
    if (!port || !networkInterface || deviceLinkId == 0) return 0;
    sLendOps();
    bool made = false;
    aServer* server = sServerFor(deviceLinkId, *networkInterface, localOnly, &made);
    if (!server) return 0;

    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    aServer_GetPort(server, &serverPort);
    aServer_GetInterface(server, &serverInterface);
    // A local-only endpoint is on loopback whatever interface was named.
    const uint32_t connectTo =
        localOnly || serverInterface == 0 ? htonl(INADDR_LOOPBACK) : serverInterface;
    uint32_t clientId = serverPort != 0 ? aLink_CreateClient(connectTo, serverPort, 0) : 0;
    aErr err = clientId != 0 ? aErrTimeout : aErrConnection;
    for (int attempt = 0; clientId != 0 && attempt < kConfigureAttempts; ++attempt) {
        if (attempt > 0) aTime_MSSleep(kConfigurePauseMs);
        err = _aLink_ConfigureServerDetails(clientId, server);
        if (err == aErrNone) break;
    }
    // The client link takes over the caller's use of the device link only once it works, so that
    // a failure here never drops a use the caller still counts on.
    if (err == aErrNone) err = aLink_SetUnderlying(clientId, deviceLinkId);
    if (err != aErrNone) {
        aDebug_Trace(aDEBUG_SERVER, "link %u: cannot be shared (%s)", deviceLinkId,
                     aError_GetErrorText(err));
        if (clientId != 0) aLink_Destroy(&clientId);
        if (made) {
            aServer* mine = aLink_DetachServer(deviceLinkId);
            aServer_Destroy(&mine);
        }
        return 0;
    }
    *port = serverPort;
    *networkInterface = serverInterface;
    return clientId;
}
