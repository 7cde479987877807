// Fuzzes the decoding of TCP/IP probe answers (the first four input bytes are the answer's source
// address, the rest the datagram): an answer too short for a serial number leaves the specifier
// untouched, any other fills exactly the fields of the answer layout.
#include <cstdlib>
#include <cstring>

#include "discovery/tcpipProbe.h"
#include "protocol/aProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t source;
    memcpy(&source, data, 4);
    const uint8_t* answer = data + 4;
    const size_t length = size - 4;
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = TCPIP;
    const bool taken = aDiscovery_DecodeTCPIPAnswer(answer, length, source, &spec);
    if (taken != (length >= aPROTO_ANSWER_SERIAL_AT + 4)) abort();
    if (!taken) {
        linkSpec empty;
        memset(&empty, 0, sizeof empty);
        empty.type = TCPIP;
        if (memcmp(&spec, &empty, sizeof spec) != 0) abort();
        return 0;
    }
    const uint32_t serial = uint32_t(answer[4]) | uint32_t(answer[5]) << 8 |
                            uint32_t(answer[6]) << 16 | uint32_t(answer[7]) << 24;
    if (spec.type != TCPIP || spec.module != answer[1] || spec.router != answer[1] ||
        spec.ip_port != uint32_t(answer[2] | answer[3] << 8) || spec.serial_num != serial ||
        spec.router_serial_num != serial || spec.ip_address != source ||
        spec.model != (length > aPROTO_ANSWER_MODEL_AT ? answer[aPROTO_ANSWER_MODEL_AT]
                                                       : aPROTO_ANSWER_NO_MODEL))
        abort();
    return 0;
}
