// LinkWait: waiting for an engine link's status to change; the facade's connect waits with it for
// a new link to run.
//
// The engine tells nobody when a status changes, so the wait looks at it again and again: at once,
// then after steps that start at kFirstStepUs and double up to kLastStepUs. A status that is about
// to change is seen within a fraction of a millisecond, and a long wait costs at most one wake-up
// per kLastStepUs.
//
// Threads: any thread; it only reads the status.
#pragma once

#include <cstdint>

#include "engine/aLink.h"

namespace Kestrova {
namespace Halvorine {

// Waits until `done(status)` holds for the status of link `linkId`, or `limitMs` have passed; true
// when it holds (it is tested once more at the limit).
bool LinkWait_Status(uint32_t linkId, bool (*done)(linkStatus), uint64_t limitMs);

}  // namespace Halvorine
}  // namespace Kestrova
