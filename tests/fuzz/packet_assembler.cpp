// Fuzzes the packet assembler with bytes as a module sends them: each byte goes to
// aPacket_AddByte as the link's receive thread feeds it, the packet being reset after an error or
// once complete. A completed packet must be well formed and equal to its byte form and to its
// copy, and the readers of its command, option and index and the UEI decoders must take it.
#include <cstdlib>
#include <cstring>

#include "api/aUEI.h"
#include "protocol/aPacket.h"

namespace {

void sCheckComplete(const aPacket* p) {
    if (p->address == 0 || p->dataSize > aPACKET_MAXDATA || p->curSize != p->dataSize + 2) abort();
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t count = 0;
    if (aPacket_GetBytes(p, bytes, sizeof bytes, &count) != aErrNone) abort();
    if (count != size_t(p->dataSize) + aPACKET_HEADERBYTES || bytes[0] != p->address ||
        bytes[1] != p->dataSize || memcmp(bytes + 2, p->data, p->dataSize) != 0)
        abort();
    // The bytes beyond the data are still 0.
    for (size_t i = p->dataSize; i < aPACKET_MAXDATA; ++i)
        if (p->data[i] != 0) abort();
    aPacket* copy = aPacket_Copy(p);
    if (!copy || copy->address != p->address || copy->dataSize != p->dataSize ||
        memcmp(copy->data, p->data, sizeof p->data) != 0 || !aPacket_IsComplete(copy))
        abort();
    aPacket_Destroy(&copy);

    uint8_t value = 0;
    if ((aPacket_GetCmd(p, &value) == aErrNone) != (p->dataSize > 0)) abort();
    if ((aPacket_GetOption(p, &value) == aErrNone) != (p->dataSize > 1)) abort();
    if (p->dataSize > 1 && value != (p->data[1] & 0x3F)) abort();
    if ((aPacket_GetIndex(p, &value) == aErrNone) != (p->dataSize > 2)) abort();

    uei record{};
    (void)aUEI_DecodeValue(p, &record);
    (void)aUEI_getBytesSequence(p);
    (void)aUEI_getBytesContinue(p);
    (void)aUEI_getBytesFullPacket(p);
    const size_t chunk = aUEI_getBytesChunkLength(p);
    if (chunk != 0 && 3 + chunk + 1 != p->dataSize) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aPacket* p = aPacket_Create();
    if (!p) return 0;
    for (size_t i = 0; i < size; ++i) {
        const aErr err = aPacket_AddByte(p, data[i]);
        if (err != aErrNone) {
            if (err != aErrPacket && err != aErrOverrun) abort();
            aPacket_Reset(p);
            continue;
        }
        if (p->curSize > aPACKET_MAXBYTES) abort();
        if (!aPacket_IsComplete(p)) continue;
        sCheckComplete(p);
        aPacket_Reset(p);
    }
    aPacket_Destroy(&p);
    return 0;
}
