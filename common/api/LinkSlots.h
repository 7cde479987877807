// LinkSlots: the reply filters of the store-slot and factory-data exchanges of a Link
// (LinkSlots.cpp), for the library's own use and its tests.
//
// Both filters take the request's data bytes as their context and never change them; they only
// look at a packet, so any thread may call them (the link's waits call them on the waiting
// thread). Neither compares the reply's address.
//
// Threads: any thread (docs/architecture.md).
#pragma once

#include "protocol/aPacket.h"

namespace Kestrova {
namespace Halvorine {

// Slot replies: data length >= 4, command 4, operation 1-8 with or without the error bit equal to
// the request's; for operations 1-4 store and slot (data bytes 2, 3), for 5-8 the handle (data
// byte 2) equal to the request's. `ref` points at the request's data bytes.
bool sSlotFilter(const aPacket* packet, void* ref);

// Factory replies: data length >= 2, command 94, data byte 1 equal to the option code of the
// request (bits 0-3 of its data byte 1) with or without the error bit; the closing request's
// option code is 0. `ref` points at the request's data bytes.
bool sFactoryFilter(const aPacket* packet, void* ref);

}  // namespace Halvorine
}  // namespace Kestrova
