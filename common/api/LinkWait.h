// LinkWait: waiting for an engine link's status to change; the facade's connect waits with it for
// a new link to run.
//
// The wait sleeps on the engine's status signal (aLink_AwaitStatusChange), so every change is seen
// as it happens and a long wait costs no wake-ups of its own.
//
// Threads: any thread; it only reads the status.
#pragma once

#include <cstdint>

#include "engine/aLink.h"

namespace Kestrova {
namespace Halvorine {

// Waits until `done(status)` holds for the status of link `linkId`, or `limitMs` have passed; true
// when it holds (it is tested once more at the limit). An id the engine does not know ends the
// wait at once: its status never changes.
bool LinkWait_Status(uint32_t linkId, bool (*done)(linkStatus), uint64_t limitMs);

}  // namespace Halvorine
}  // namespace Kestrova
