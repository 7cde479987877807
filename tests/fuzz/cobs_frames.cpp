// Fuzzes the COBS framing that serial links receive: the input is the byte stream from the
// line. A COBS stream reads it through an inner get; what it hands out must be exactly what a
// plain reading of the frame rules gives (frames split at 0x00, at most 32 encoded bytes kept,
// good when the decoded length is the packet's plus 3 and the CRC-8 matches), with one aErrPacket
// per bad frame. Each good packet is then written back through the stream, and its frame must
// decode to the same packet. The first bytes also go to the bare decoder, whose output must
// encode and decode back to itself.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/aCobs.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Line {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    Bytes written;  // what the stream wrote to the line
};

aErr sGet(uint8_t* byte, void* ref) {
    Line* line = static_cast<Line*>(ref);
    if (line->at >= line->size) return aErrNotReady;
    *byte = line->data[line->at++];
    return aErrNone;
}
aErr sPut(const uint8_t* byte, void* ref) {
    static_cast<Line*>(ref)->written.push_back(*byte);
    return aErrNone;
}
aErr sWrite(const uint8_t* bytes, size_t count, void* ref) {
    Line* line = static_cast<Line*>(ref);
    line->written.insert(line->written.end(), bytes, bytes + count);
    return aErrNone;
}
aErr sDelete(void*) {
    return aErrNone;
}

// The frame rules read plainly: the packets (without CRC) of the good frames, and the number of
// bad ones.
void sExpected(const uint8_t* data, size_t size, Bytes* packets, size_t* bad) {
    Bytes frame;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            if (frame.size() < 32) frame.push_back(data[i]);
            continue;
        }
        if (frame.empty()) continue;
        Bytes decoded(frame.size());
        const size_t n = cobs_decode(frame.data(), frame.size(), decoded.data());
        frame.clear();
        if (n > 2 && n == size_t(decoded[1]) + 3 &&
            crc8_check(decoded.data(), n - 1, decoded[n - 1]))
            packets->insert(packets->end(), decoded.begin(), decoded.begin() + long(n - 1));
        else
            ++*bad;
    }
}

void sBareDecoder(const uint8_t* data, size_t size) {
    if (size > 300) size = 300;
    Bytes decoded(size + 1);
    const size_t n = cobs_decode(data, size, decoded.data());
    if (n > size) abort();
    Bytes again(n + 2 + n / 254);
    const size_t encoded = cobs_encode(decoded.data(), n, again.data());
    if (encoded > n + 1 + n / 254 + 1) abort();
    for (size_t i = 0; i < encoded; ++i)
        if (again[i] == 0) abort();
    Bytes back(encoded + 1);
    if (cobs_decode(again.data(), encoded, back.data()) != n) abort();
    if (memcmp(back.data(), decoded.data(), n) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sBareDecoder(data, size);

    Line line;
    line.data = data;
    line.size = size;
    aStream* stream = nullptr;
    if (aStream_CreateCobsEncoding(sGet, sPut, sWrite, sDelete, &line, &stream) != aErrNone)
        return 0;
    Bytes got;
    size_t bad = 0;
    // Every input byte takes one get; a good frame's bytes take one each after it.
    for (size_t calls = 0; calls < 2 * size + aCOBS_MAXFRAME + 2; ++calls) {
        uint8_t byte = 0;
        const aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone)
            got.push_back(byte);
        else if (err == aErrPacket)
            ++bad;
        else if (err != aErrNotReady)
            abort();
    }
    Bytes expected;
    size_t expectedBad = 0;
    sExpected(data, size, &expected, &expectedBad);
    if (got != expected || bad != expectedBad) abort();

    // Written back, each packet is one frame that decodes to it. (A packet from address 0, which
    // no module sends, is not one the assembler takes.)
    for (size_t at = 0; at + 2 <= got.size();) {
        const size_t length = size_t(got[at + 1]) + 2;
        if (at + length > got.size()) abort();
        if (got[at] != 0) {
            line.written.clear();
            if (aStream_Write(stream, got.data() + at, length) != aErrNone) abort();
            if (line.written.empty() || line.written.back() != 0 ||
                line.written.size() > aCOBS_MAXFRAME)
                abort();
            Bytes decoded(line.written.size());
            const size_t n =
                cobs_decode(line.written.data(), line.written.size() - 1, decoded.data());
            if (n != length + 1 || memcmp(decoded.data(), got.data() + at, length) != 0 ||
                !crc8_check(decoded.data(), length, decoded[length]))
                abort();
        }
        at += length;
    }
    aStream_Destroy(&stream);
    return 0;
}
