// LinkCreateGate: which link creations may run at the same time.
//
// A direct device link (USB, TCP/IP or serial, network sharing off) holds only the place of its
// own module (link type and serial number): links to different modules are made at the same time,
// so that their opens, starts and syncs overlap, while two creations for one module run one after
// the other and the second finds the first's link in the link table. Every other creation (a link
// reached through a link sharing server, or one wrapped in a server of its own) holds
// linkCreateHelperSerializer for its whole run, and starts only once no direct creation runs;
// none starts while it runs.
//
// Locks: linkCreateHelperSerializer is held only while the gate's state changes, and for the
// whole of an exclusive creation; it is taken before the link table lock. The gate's condition is
// waited on with it.
//
// Threads: any thread; a gate is released by the thread that took it.
#pragma once

#include <cstdint>
#include <mutex>

namespace Kestrova {
namespace Halvorine {

class LinkCreateGate {
  public:
    // Waits until this creation may run: a direct one for (type, serial), else an exclusive one.
    LinkCreateGate(bool direct, uint32_t type, uint32_t serial);
    ~LinkCreateGate();
    LinkCreateGate(const LinkCreateGate&) = delete;
    LinkCreateGate& operator=(const LinkCreateGate&) = delete;

  private:
    const bool direct_;
    const uint64_t place_;
    std::unique_lock<std::mutex> exclusive_;  // held by an exclusive creation
};

}  // namespace Halvorine
}  // namespace Kestrova
