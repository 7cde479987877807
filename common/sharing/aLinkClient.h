// Server-backed links: client links of a link sharing server, and the server set up for a device
// link so that this process, too, talks to the module through it.
//
// A client link is an ordinary link of the link table (entry type kLinkEntryClient, identified by
// the server's address, its port and a process-wide client number) running on the client stream
// (aStreamClient.h). It reaches the server one packet per frame whatever its pooling setting, and
// a server that went away shows as an I/O error of the link.
//
// aLink_CreateServer publishes a device link through a server (aServer.h) and returns a client
// link to it. That client link stands for the device link: destroying it drops the device link's
// use, and the device link's last destroy takes its server with it (the server first, while the
// link it works on is still whole). While a server is attached, the device link cannot be opened
// directly again (aLink_CreateUSB / aLink_CreateTCPIP answer 0): other holders reach the module as
// clients.
//
// The server's endpoint has no authentication: anyone who can reach it drives the module. Keep
// `localOnly` set (the endpoint on 127.0.0.1) unless the module is meant to be shared on a
// network.
//
// Threads: any thread; creations of links are serialised by the caller (the link facade holds
// linkCreateHelperSerializer). The client numbers are handed out atomically.
#pragma once

#include <cstdint>

#include "platform/aError.h"

// A client link to the server at `address` (IPv4, network byte order) and `port`. With a non-zero
// `ref`, no new link: when `ref` names a link, it gets one more holder and `ref` is returned, else
// 0. With `ref` 0 always a new link (the next client number), started; 0 on failure, with nothing
// left behind.
uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t ref);

// Shares the device link `deviceLinkId` through a link sharing server and returns a client link to
// it (0 on failure). *port receives the server's port; *networkInterface (IPv4, network byte
// order; 0 or 127.0.0.1 for loopback) names the interface to serve on and receives the one the
// server listens on. The module's address and model are asked through the server, so that the
// server can answer discovery. On success the client link holds the caller's use of the device
// link. A failure leaves the device link as it was: a server made by this call is destroyed
// again. A device link that has a server already (a serial link opened twice) is served by it.
uint32_t aLink_CreateServer(uint32_t deviceLinkId, uint16_t* port, uint32_t* networkInterface,
                            bool localOnly);
