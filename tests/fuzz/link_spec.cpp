// Fuzzes the reading of link specifiers as they arrive from the network (link-server answers and
// beacons): only exactly 128 bytes are taken, and what is taken is written back byte for byte and
// copied whole.
#include <cstdlib>
#include <cstring>

#include "discovery/linkSpec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    linkSpec spec;
    memset(&spec, 0xA5, sizeof spec);
    const bool taken = aLinkSpec_FromBytes(data, size, &spec);
    if (taken != (size == aLINKSPEC_SIZE)) abort();
    if (!taken) {
        for (size_t i = 0; i < sizeof spec; ++i)
            if (reinterpret_cast<const uint8_t*>(&spec)[i] != 0xA5) abort();
        return 0;
    }
    uint8_t back[aLINKSPEC_SIZE];
    aLinkSpec_ToBytes(spec, back);
    if (memcmp(back, data, aLINKSPEC_SIZE) != 0) abort();
    linkSpec* copy = aLinkSpec_Copy(spec);
    if (!copy || memcmp(copy, &spec, sizeof spec) != 0) abort();
    (void)isANEXUS(copy->type);
    if (aLinkSpec_Destroy(&copy) != aErrNone || copy) abort();
    return 0;
}
