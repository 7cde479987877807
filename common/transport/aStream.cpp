// The stream framework: push-back store, all-or-nothing reads, records, flush and file streams.
#include "transport/aStream.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/aFile.h"

namespace {

// The ring grows by this many bytes at a time, so the first push-back makes a 512-byte ring.
constexpr uint64_t kPushBackStep = 512;

// Stores one byte at the end of the push-back ring, growing it when it is nearly full.
aErr sPushBack(aStream* s, uint8_t byte) {
    // The null check comes first, so size - 1 is never computed on a size of 0. One slot always
    // stays free: a 512-byte ring grows once it holds 511 bytes.
    if (!s->pushBack || s->pushBackCount >= s->pushBackSize - 1) {
        const uint64_t size = s->pushBackSize + kPushBackStep;
        uint8_t* ring = static_cast<uint8_t*>(malloc(size));
        if (!ring) return aErrMemory;
        // Held bytes are copied in read order to the start of the new ring, so read restarts at 0
        // and write follows the last held byte. For example, 511 bytes read from slot 100 onward
        // move to slots 0..510 of a 1024-byte ring.
        for (uint32_t i = 0; i < s->pushBackCount; ++i)
            ring[i] = s->pushBack[(s->pushBackRead + i) % s->pushBackSize];
        free(s->pushBack);
        s->pushBack = ring;
        s->pushBackSize = size;
        s->pushBackRead = 0;
        s->pushBackWrite = s->pushBackCount;
    }
    s->pushBack[s->pushBackWrite] = byte;
    // Both indexes wrap modulo the size, so the store is a queue: the first byte pushed back is
    // the first read again.
    s->pushBackWrite = (s->pushBackWrite + 1) % s->pushBackSize;
    ++s->pushBackCount;
    return aErrNone;
}

bool sTakePushedBack(aStream* s, uint8_t* byte) {
    if (s->pushBackCount == 0) return false;
    *byte = s->pushBack[s->pushBackRead];
    s->pushBackRead = (s->pushBackRead + 1) % s->pushBackSize;
    --s->pushBackCount;
    return true;
}

// Pushes back `count` bytes in order; a failure for lack of memory ends the loop.
void sPushBackRun(aStream* s, const uint8_t* bytes, size_t count) {
    // After a failed push-back, the remaining bytes are not stored and are lost to the reader.
    for (size_t i = 0; i < count; ++i)
        if (sPushBack(s, bytes[i]) != aErrNone) return;
}

// Reads drain the push-back store before calling get, so when get runs dry the store is empty
// and appending the gathered bytes keeps them in arrival order.

aErr sReadOne(aStream* s, uint8_t* byte) {
    if (sTakePushedBack(s, byte)) return aErrNone;
    return s->get(byte, s->ref);
}

// A read that reports success but moves no byte is treated as the end of the file.
aErr sFileGet(uint8_t* byte, void* ref) {
    if (!ref) return aErrIO;
    size_t count = 0;
    aErr err = aFile_Read(static_cast<aFile*>(ref), byte, 1, &count);
    if (err == aErrNone && count != 1) return aErrEOF;
    return err;
}

aErr sFileWrite(const uint8_t* bytes, size_t count, void* ref) {
    if (!ref) return aErrIO;
    size_t written = 0;
    aErr err = aFile_Write(static_cast<aFile*>(ref), bytes, count, &written);
    // A short write without an error code becomes aErrWrite.
    if (err == aErrNone && written != count) return aErrWrite;
    return err;
}

aErr sFilePut(const uint8_t* byte, void* ref) {
    return sFileWrite(byte, 1, ref);
}

aErr sFileDelete(void* ref) {
    if (!ref) return aErrIO;
    aFile* file = static_cast<aFile*>(ref);
    return aFile_Close(&file);
}

aErr sCreateFileStream(const char* path, int32_t mode, aStream** stream) {
    // Missing arguments and a file that will not open both give aErrResource, not aErrParam.
    if (!path || !stream) return aErrResource;
    *stream = nullptr;
    aFile* file = aFile_Open(path, mode);
    if (!file) return aErrResource;
    // A read-only file stream gets only a get, and an output stream only put and write, so the
    // other direction answers aErrMode in aStream_Read and aStream_Write.
    aStream* s = mode == aFileModeReadOnly
                     ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                     : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
    if (!s) {
        // The file is closed here because the stream that would have owned it was not made.
        aFile_Close(&file);
        return aErrResource;
    }
    *stream = s;
    return aErrNone;
}

}  // namespace

aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                        aStreamDeleteProc del, void* ref) {
    // calloc zeroes the push-back state and the optional wait, wake and turn-wait operations.
    aStream* s = static_cast<aStream*>(calloc(1, sizeof(aStream)));
    if (!s) return nullptr;
    s->get = get;
    s->put = put;
    s->write = write;
    s->del = del;
    s->ref = ref;
    s->check = aSTREAM_CHECK;
    return s;
}

aErr aStream_SetWait(aStream* stream, aStreamWaitProc wait) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    stream->wait = wait;
    return aErrNone;
}

aErr aStream_SetWake(aStream* stream, aStreamWakeProc wake) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    stream->wake = wake;
    return aErrNone;
}

void aStream_Wake(aStream* stream) {
    if (aVALIDSTREAM(stream) && stream->wake) stream->wake(stream->ref);
}

aErr aStream_SetTurnWait(aStream* stream, aStreamTurnWaitProc turnWait) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    stream->turnWait = turnWait;
    return aErrNone;
}

bool aStream_TakesTurns(const aStream* stream) {
    return aVALIDSTREAM(stream) && stream->turnWait != nullptr;
}

aErr aStream_WaitInTurn(aStream* stream, uint32_t milliseconds) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    if (!stream->turnWait) return aErrUnimplemented;
    // Bytes held in the push-back store can be read without the transport, so there is nothing to
    // wait for.
    if (stream->pushBackCount) return aErrNone;
    return stream->turnWait(milliseconds, stream->ref);
}

aErr aStream_WaitReadable(aStream* stream, uint32_t milliseconds) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    if (stream->pushBackCount) return aErrNone;
    if (!stream->wait) return aErrUnimplemented;
    return stream->wait(milliseconds, stream->ref);
}

aErr aStream_Read(aStream* stream, uint8_t* destination, size_t count) {
    if (!aVALIDSTREAM(stream) || !destination) return aErrParam;
    if (!stream->get) return aErrMode;
    if (count == 0) return aErrNone;
    if (count == 1) {
        // The link engine's case: no work buffer needed, nothing to undo.
        uint8_t byte;
        aErr err = sReadOne(stream, &byte);
        if (err == aErrNone) *destination = byte;
        return err;
    }
    // Bytes are gathered in a work buffer, so destination is untouched unless the read completes
    // or ends at EOF. For example, a 4-byte read that gets 3 bytes and then aErrNotReady pushes
    // those 3 back; the next call takes them from the store and needs only one byte from get.
    std::unique_ptr<uint8_t[]> gathered(new (std::nothrow) uint8_t[count]);
    if (!gathered) return aErrResource;
    size_t have = 0;
    aErr err = aErrNone;
    while (have < count) {
        err = sReadOne(stream, &gathered[have]);
        if (err != aErrNone) break;
        ++have;
    }
    switch (err) {
        case aErrNone:
            memcpy(destination, gathered.get(), count);
            return aErrNone;
        case aErrNotReady:
            sPushBackRun(stream, gathered.get(), have);
            return aErrNotReady;
        case aErrEOF:
            // On EOF the caller gets the bytes that arrived, but no count of them.
            if (have) memcpy(destination, gathered.get(), have);
            return aErrEOF;
        // Any other failure discards the gathered bytes.
        default:
            return err;
    }
}

aErr aStream_Write(aStream* stream, const uint8_t* bytes, size_t count) {
    if (!aVALIDSTREAM(stream) || !bytes) return aErrParam;
    if (!stream->write && !stream->put) return aErrMode;
    // A single byte goes to put when one exists. A count of 0 returns before write is called; with
    // only a put, the loop below does nothing.
    if (stream->write && (count > 1 || !stream->put)) {
        if (count == 0) return aErrNone;
        return stream->write(bytes, count, stream->ref);
    }
    for (size_t i = 0; i < count; ++i) {
        // Bytes before a failed put have already gone out.
        aErr err = stream->put(&bytes[i], stream->ref);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t size,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (!aVALIDSTREAM(stream) || !buffer || !terminator || terminatorLength == 0 || size == 0)
        return aErrParam;
    if (!stream->get) return aErrMode;
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[size]);
    if (!work) return aErrResource;
    size_t stored = 0;
    size_t matched = 0;
    bool complete = false;
    aErr err = aErrNone;
    while (!complete) {
        uint8_t byte;
        // One-byte reads take pushed-back bytes first, so a record cut off by aErrNotReady is read
        // again from its start.
        err = aStream_Read(stream, &byte, 1);
        if (err != aErrNone) break;
        // With terminator "\r\n" and input "a\r\rb\r\n": the first \r matches; the second breaks
        // the match, stores \r and starts a new match; b breaks that one, stores \r, then b; the
        // record is "a\r\rb", length 4.
        if (byte == terminator[matched]) {
            if (++matched == terminatorLength) complete = true;
            continue;
        }
        // A broken partial match: its bytes were data after all; retry this byte from the start.
        for (size_t i = 0; i < matched && stored < size; ++i) work[stored++] = terminator[i];
        matched = 0;
        if (stored < size && byte == terminator[0]) {
            if (++matched == terminatorLength) complete = true;
            continue;
        }
        if (stored < size) work[stored++] = byte;
        // Filling size bytes ends the record with aErrNone and no terminator consumed; the next
        // record starts with the following byte.
        if (stored >= size) complete = true;
    }
    if (!complete) {
        // EOF before any stored byte gives aErrEOF and length 0. EOF after stored bytes falls
        // through and returns them as a record with aErrNone.
        if (err == aErrEOF && stored == 0) {
            if (length) *length = 0;
            return aErrEOF;
        }
        if (err == aErrNotReady) {
            // The stored bytes and then the matched terminator prefix go back in reading order.
            // The one-byte reads emptied the store before get ran dry, so the next call sees the
            // same byte sequence.
            sPushBackRun(stream, work.get(), stored);
            sPushBackRun(stream, terminator, matched);
            return aErrNotReady;
        }
        if (err != aErrEOF) return err;
    }
    memcpy(buffer, work.get(), stored);
    // A null length is allowed when the caller does not need the count.
    if (length) *length = stored;
    return aErrNone;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* bytes, size_t count,
                         const uint8_t* terminator, size_t terminatorLength) {
    if (!aVALIDSTREAM(stream) || !bytes || !terminator || terminatorLength == 0) return aErrParam;
    aErr err = aStream_Write(stream, bytes, count);
    if (err != aErrNone) return err;
    return aStream_Write(stream, terminator, terminatorLength);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator) {
    if (!buffer || !terminator || size == 0) return aErrParam;
    const size_t termLength = strlen(terminator);
    size_t length = 0;
    // Passing size - 1 keeps one byte free for the zero written after the record.
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                  reinterpret_cast<const uint8_t*>(terminator), termLength);
    if (err == aErrNone) buffer[length] = 0;
    return err;
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
    static const uint8_t zero = 0;
    if (!buffer || size == 0) return aErrParam;
    size_t length = 0;
    aErr err =
        aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, &zero, 1);
    if (err == aErrNone) buffer[length] = 0;
    return err;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
    if (!text) return aErrParam;
    // Adding 1 to strlen also writes the terminating zero, which aStream_ReadCString uses as its
    // terminator.
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator) {
    if (!text || !terminator) return aErrParam;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(terminator),
                               strlen(terminator) + 1);
}

aErr aStream_Flush(aStream* source, aStream* destination) {
    if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination)) return aErrParam;
    if (!source->get || !destination->put) return aErrMode;
    for (;;) {
        uint8_t byte;
        // The source's get is called directly and each byte is put one at a time; aErrNotReady
        // from a non-blocking source ends the copy with that code.
        aErr err = source->get(&byte, source->ref);
        if (err == aErrEOF) return aErrNone;
        if (err != aErrNone) return err;
        err = destination->put(&byte, destination->ref);
        if (err != aErrNone) return err;
    }
}

aErr aStream_Destroy(aStream** stream) {
    if (!stream) return aErrParam;
    aStream* s = *stream;
    *stream = nullptr;
    if (!aVALIDSTREAM(s)) return aErrParam;
    aErr err = aErrNone;
    // The record is freed even when the transport's delete fails; that failure is still returned.
    if (s->del) err = s->del(s->ref);
    free(s->pushBack);
    s->check = 0;
    free(s);
    return err;
}

aErr aStream_CreateFileInput(const char* path, aStream** stream) {
    return sCreateFileStream(path, aFileModeReadOnly, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
    return sCreateFileStream(path, aFileModeWriteOnly, stream);
}
