// aServer: the link sharing server, which publishes one device link to clients over ZeroMQ.
//
// A server takes one open device link (USB, TCP/IP or serial) and serves it on a TCP endpoint to
// any number of clients (the client stream, aStreamClient.h). It forwards each client's packets
// to the module one request at a time and routes the module's replies back to the client that
// asked, copies the module's stream samples to every client that enabled streaming, reassembles
// a client's multi-packet byte-string write so that it reaches the module unbroken, and answers
// discovery requests with a link specifier once a model is set.
//
// NO AUTHENTICATION: whoever can reach the endpoint drives the module. With `localOnly` set (what
// every caller should do unless it means to share the module over a network) the endpoint is
// bound to 127.0.0.1 and discovery is answered on the loopback interface only; with it clear the
// endpoint is bound to the given interface and the server announces itself by UDP beacon there.
//
// Frames: every packet crosses a socket in its byte form (address, data size, data). A client
// frame must be 2 to 30 bytes long and carry exactly the data size its byte 1 announces;
// anything else is dropped. Replies go back one packet per frame; stream samples in batches of
// concatenated packets (at most 4095 bytes).
//
// A device link that is not running (stopped, failed, destroyed): requests are not forwarded; a
// UEI request is answered at once with a UEI error reply carrying aErrConnection (its command,
// option and index as a module's error reply has them), so the client's call fails without
// waiting for its time-out; any other request is dropped (its reply time-out follows). While a
// request waits for its reply the server notices the link stopping within about 100 ms.
//
// The routing list (one entry per request awaiting its reply) holds at most
// aSERVER_MAX_PENDING_REQUESTS entries; a request beyond that is dropped.
//
// Ownership: the creator owns the server and destroys it with aServer_Destroy before the device
// link goes (the link table does so when the device link is destroyed). The server names the
// device link by its id only, so a link destroyed first is never reached through a stale record.
// Every thread and socket the server made is released by aServer_Destroy.
//
// Threads: aServer_Create, aServer_Start, aServer_FlushFIFO and aServer_Destroy on the owner
// thread only; the getters and setters on any thread. The server runs threads of its own (a
// broker, a request thread, a discovery thread) and a packet filter on the device link's receive
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aError.h"

struct aServer;

// Requests awaiting a reply that the server remembers at once (see above).
constexpr size_t aSERVER_MAX_PENDING_REQUESTS = 1024;

// A server record for the device link `deviceLinkId` (a USB, TCP/IP or serial link of the link
// table); nothing runs yet. `networkInterface` is an IPv4 address in network byte order, 0 for
// 127.0.0.1. Null when the id names no such link or memory is short.
aServer* aServer_Create(uint32_t deviceLinkId, uint32_t networkInterface, uint8_t localOnly);

// Binds the endpoint (port chosen by the system), starts the threads, installs the streaming
// filter on the device link and drains what the link has queued. aErrParam for a null server,
// aErrResource when a socket cannot be bound or connected or a thread cannot start (nothing is
// left running then). A server without a free discovery port pair runs without answering
// discovery.
aErr aServer_Start(aServer* server);

// Stops the threads, removes the streaming filter, closes every socket and frees the record;
// *server becomes null. aErrParam when server or *server is null.
aErr aServer_Destroy(aServer** server);

// The endpoint's TCP port (host order), 0 before a successful start.
aErr aServer_GetPort(aServer* server, uint16_t* port);
// The IPv4 address (network byte order) the endpoint listens on: 127.0.0.1 for a local-only
// server, else the interface it was bound to.
aErr aServer_GetInterface(aServer* server, uint32_t* address);

// The module's address and model as learnt through the server; a non-zero model enables the
// discovery answers. aErrParam for a null server.
aErr aServer_SetModuleAddress(aServer* server, uint8_t moduleAddress);
aErr aServer_SetModel(aServer* server, uint8_t model);

// Makes the broker forget every pending reply route: replies arriving afterwards for those
// requests are dropped. aErrParam for a null server, aErrNotReady before a successful start.
aErr aServer_FlushFIFO(aServer* server);
