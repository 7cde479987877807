// The link table's side of link sharing: the few table operations the sharing layer
// (common/sharing/) needs to make client links and attach servers to device links, and the two
// operations the table calls back into that layer when it reopens or tears down such links (the
// engine sits below the sharing layer and cannot include it).
//
// Ownership: an entry's server belongs to the entry; the last aLink_Destroy of a device link
// destroys its server (through the registered operations) before it stops the link, so that no
// server thread or filter runs on a link record that is going away. A client link standing for a
// device link (its underlying id) holds one use of that device link, dropped when the client link
// goes.
//
// Threads: any thread; each operation takes the table lock for its own short work only.
#pragma once

#include <cstdint>

#include "engine/aLink.h"
#include "platform/aError.h"
#include "transport/aStream.h"

// What the sharing layer lends the table. Registered once, before the first client link or
// server exists; both members are required.
struct aLinkSharingOps {
    // A fresh stream to a link sharing server (IPv4 address in network byte order).
    aErr (*openClientStream)(uint32_t address, uint16_t port, aStream** stream);
    // Stops and frees a server, and nulls the caller's pointer.
    aErr (*destroyServer)(aServer** server);
};

// Registers the sharing operations (null clears them). The record must outlive every link.
void aLink_SetSharingOps(const aLinkSharingOps* ops);

// A new entry with use count 0 and a zeroed link record; its id, or 0 when memory is short.
uint32_t aLink_NewEntry(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type);

// Removes an entry whose link was never initialised (nothing to stop or release).
void aLink_DiscardEntry(uint32_t linkId);

// One more holder for an existing entry; false when the id names none.
bool aLink_Hold(uint32_t linkId);

// Attaches a server to a device link. aErrParam for an unknown id or a null server, aErrBusy when
// one is attached already.
aErr aLink_AttachServer(uint32_t deviceLinkId, aServer* server);

// Takes the server off a device link and hands it to the caller (null when there is none).
aServer* aLink_DetachServer(uint32_t deviceLinkId);

// Makes a client link stand for a device link: the client link's last destroy also drops one use
// of `deviceLinkId`. aErrParam for an unknown client id.
aErr aLink_SetUnderlying(uint32_t clientLinkId, uint32_t deviceLinkId);
