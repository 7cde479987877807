// LinkCreateGate: direct link creations of different modules run at the same time, everything
// else alone (see LinkCreateGate.h).
#include "api/LinkCreateGate.h"

#include <condition_variable>
#include <set>

#include "api/Link.h"

namespace Kestrova {
namespace Halvorine {

namespace {

// Guarded by linkCreateHelperSerializer. Never destroyed, so that links made or torn down by
// destructors at exit still find it.
struct GateState {
    std::set<uint64_t> running;   // places of the direct creations under way
    unsigned exclusiveAsked = 0;  // exclusive creations waiting for those to end
    std::condition_variable changed;
};

GateState& sGate() {
    static auto* const gate = new GateState;
    return *gate;
}

}  // namespace

LinkCreateGate::LinkCreateGate(bool direct, uint32_t type, uint32_t serial)
    : direct_(direct), place_(uint64_t(type) << 32 | serial) {
    GateState& gate = sGate();
    std::unique_lock<std::mutex> lock(linkCreateHelperSerializer());
    if (direct_) {
        gate.changed.wait(lock, [this, &gate] {
            return gate.exclusiveAsked == 0 && gate.running.count(place_) == 0;
        });
        gate.running.insert(place_);
        return;
    }
    ++gate.exclusiveAsked;
    gate.changed.wait(lock, [&gate] { return gate.running.empty(); });
    --gate.exclusiveAsked;
    exclusive_ = std::move(lock);
}

LinkCreateGate::~LinkCreateGate() {
    GateState& gate = sGate();
    if (direct_) {
        std::lock_guard<std::mutex> lock(linkCreateHelperSerializer());
        gate.running.erase(place_);
    } else {
        exclusive_.unlock();
    }
    gate.changed.notify_all();
}

}  // namespace Halvorine
}  // namespace Kestrova
