// Entity: the streaming helpers, each one call of the module's link with this entity's address.
#include "api/Entity.h"
#include "api/Module.h"
#include "protocol/aProtocol.h"

namespace Kestrova {
namespace Halvorine {

namespace {

// Returns the module's link, or null when no module was given to init; each helper below then
// returns aErrResource without contacting any link.
Link* sLinkOf(Module* module) {
    return module != nullptr ? module->getLink() : nullptr;
}

}  // namespace

// Switches streaming for every option of this entity at once by passing aPROTO_STREAM_ALL as the
// option, keyed by module address, command and index.
aErr EntityClass::setStreamEnabled(bool enabled) {
    Link* link = sLinkOf(getModule());
    if (link == nullptr) return aErrResource;
    return link->enableStream(getModule()->getModuleAddress(), getCommand(), aPROTO_STREAM_ALL,
                              getIndex(), enabled);
}

// Passes the enable flag and callback for one option straight through; the callback is moved into
// the link.
aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback,
                                         void* userData) {
    Link* link = sLinkOf(getModule());
    if (link == nullptr) return aErrResource;
    return link->registerStreamCallback(getModule()->getModuleAddress(), getCommand(), option,
                                        getIndex(), enable, std::move(callback), userData);
}

// Asks for every option and subindex of this entity, up to capacity entries.
aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity,
                                  size_t* count) {
    Link* link = sLinkOf(getModule());
    if (link == nullptr) return aErrResource;
    return link->getStreamStatus(getModule()->getModuleAddress(), getCommand(), aPROTO_STREAM_ALL,
                                 getIndex(), aPROTO_STREAM_ALL, entries, capacity, count);
}

}  // namespace Halvorine
}  // namespace Kestrova
