// Link::impl: the private state of a Link, shared by the files that implement the facade (the
// connection handling in Link.cpp and any further part of the facade in its own file).
//
// Threads: owner thread only, as the Link it belongs to.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "api/Link.h"

namespace Kestrova {
namespace Halvorine {

class Link::impl {
  public:
    impl(Link& o, const char* n) : owner(o) {
        if (n != nullptr) name.assign(n, strnlen(n, kMaxNameLength));
    }
    ~impl() { aLink_Destroy(&linkId); }

    bool connected() const { return linkId != 0 && aLink_GetStatus(linkId) == kLinkStatusRunning; }

    aErr connectHelper();
    aErr linkCreateHelper();
    aErr waitForLink(uint32_t rounds) const;
    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    bool fallbackHelper(linkType type, aErr err, linkType* other) const;

    Link& owner;
    uint32_t linkId = 0;
    aNexusConfig config;
    std::string name;
    std::unique_ptr<linkSpec> spec;
};

}  // namespace Halvorine
}  // namespace Kestrova
