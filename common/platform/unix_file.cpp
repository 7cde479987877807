// aFile over standard I/O.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "platform/aFile.h"

namespace {
// Validity word held by every live aFile; aFile_Close sets it to 0 before freeing the record, and
// sValid and aFile_Close accept a handle only while it holds this value.
constexpr uint16_t kFileCheck = 0xFEED;

// A path is accepted only if it is non-null, non-empty and at most aFILE_MAXPATH characters long;
// strnlen stops one character past the limit, so an overlong path is caught without scanning all
// of it.
bool pathUsable(const char* path) {
    return path && path[0] && strnlen(path, aFILE_MAXPATH + 1) <= aFILE_MAXPATH;
}
}  // namespace

// The record behind an aFile handle: the stdio stream, the mode it was opened with (checked by the
// read and write calls to refuse the wrong direction) and the validity word.
struct aFile {
    FILE* stream;
    int32_t mode;
    uint16_t check;
};

// Every I/O call checks this first and returns aErrParam when it fails.
static bool sValid(const aFile* file) {
    return file && file->check == kFileCheck && file->stream;
}

bool aFile_Exists(const char* path) {
    if (!pathUsable(path)) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    // Directories count as not existing, and so does any stat failure, such as a missing path or a
    // denied search.
    return !S_ISDIR(st.st_mode);
}

aFile* aFile_Open(const char* path, int32_t mode) {
    if (!pathUsable(path)) return nullptr;
    const char* how = nullptr;
    switch (mode) {
        case aFileModeReadOnly:
            how = "rb";
            break;
        case aFileModeWriteOnly:
            how = "wb";
            break;
        case aFileModeAppend:
            // "a+b" also allows reading, and aFile_Read refuses only write-only handles, so an
            // append handle can be read.
            how = "a+b";
            break;
        // Any mode other than the three known ones gives null before the file system is touched.
        default:
            return nullptr;
    }
    FILE* stream = fopen(path, how);
    if (!stream) return nullptr;
    // If the move to the end fails, the stream is closed and null is returned, so no handle exists
    // for a file that cannot be positioned.
    if (mode == aFileModeAppend && fseek(stream, 0, SEEK_END) != 0) {
        fclose(stream);
        return nullptr;
    }
    aFile* file = new (std::nothrow) aFile{stream, mode, kFileCheck};
    // When allocation fails, the stream is closed so that no descriptor stays open behind a null
    // result.
    if (!file) fclose(stream);
    return file;
}

aErr aFile_Close(aFile** file) {
    if (!file || !*file) return aErrParam;
    aFile* f = *file;
    if (f->check != kFileCheck) return aErrParam;
    aErr err = aErrNone;
    if (f->stream && fclose(f->stream) != 0) err = aErrIO;
    f->stream = nullptr;
    f->check = 0;
    // The record is freed even when fclose fails; that failure comes back as aErrIO.
    delete f;
    *file = nullptr;
    return err;
}

aErr aFile_Read(aFile* file, uint8_t* buffer, size_t length, size_t* count) {
    if (count) *count = 0;
    if (!sValid(file) || !buffer) return aErrParam;
    if (file->mode == aFileModeWriteOnly) return aErrMode;
    // A zero length succeeds without calling fread. A short read is aErrNone with a smaller count,
    // and only zero bytes for a non-zero length becomes aErrEOF, whatever the cause.
    size_t got = length ? fread(buffer, 1, length, file->stream) : 0;
    if (count) *count = got;
    if (length && got == 0) return aErrEOF;
    return aErrNone;
}

aErr aFile_Write(aFile* file, const uint8_t* bytes, size_t length, size_t* count) {
    if (count) *count = 0;
    if (!sValid(file) || !bytes) return aErrParam;
    if (file->mode == aFileModeReadOnly) return aErrMode;
    size_t put = length ? fwrite(bytes, 1, length, file->stream) : 0;
    if (count) *count = put;
    // A partial write counts as success; only writing nothing for a non-zero length is aErrIO.
    if (length && put == 0) return aErrIO;
    return aErrNone;
}

// Measures the size by seeking to the end and back; for example, at 10 in a 40-byte file it gives
// position 10 and size 40 and leaves the stream at 10.
static aErr sPositionAndSize(FILE* stream, long* position, long* size) {
    *position = ftell(stream);
    if (*position < 0) return aErrIO;
    if (fseek(stream, 0, SEEK_END) != 0) return aErrIO;
    *size = ftell(stream);
    if (*size < 0 || fseek(stream, *position, SEEK_SET) != 0) return aErrIO;
    return aErrNone;
}

aErr aFile_Seek(aFile* file, long offset, int32_t origin) {
    if (!sValid(file)) return aErrParam;
    long position = 0, size = 0;
    if (sPositionAndSize(file->stream, &position, &size) != aErrNone) return aErrIO;
    // Any origin other than aSeekCurrent or aSeekEnd counts from the start; for example, with size
    // 40, aSeekEnd and offset -5 reach 35, while offset +1 gives 41 and aErrRange.
    long base = origin == aSeekCurrent ? position : origin == aSeekEnd ? size : 0;
    long target = base + offset;
    if (target < 0 || target > size) return aErrRange;
    return fseek(file->stream, target, SEEK_SET) == 0 ? aErrNone : aErrIO;
}

aErr aFile_GetSize(aFile* file, size_t* size) {
    if (!sValid(file) || !size) return aErrParam;
    *size = 0;
    long position = 0, end = 0;
    if (sPositionAndSize(file->stream, &position, &end) != aErrNone) return aErrIO;
    *size = static_cast<size_t>(end);
    return aErrNone;
}

aErr aFile_Delete(const char* path) {
    if (!path) return aErrParam;
    // Unlike aFile_Open, an empty path is not rejected here; unlink decides.
    if (strnlen(path, aFILE_MAXPATH + 1) > aFILE_MAXPATH) return aErrFileNameLength;
    if (unlink(path) == 0) return aErrNone;
    switch (errno) {
        case ENOENT:
            return aErrNotFound;
        case EACCES:
        case EPERM:
            return aErrPermission;
        default:
            return aErrIO;
    }
}

aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length) {
    if (length) *length = 0;
    // The buffer is emptied before any check, so a caller's buffer holds an empty string on the
    // error paths.
    if (buffer && size) buffer[0] = '\0';
    if (!sValid(file) || !buffer) return aErrParam;
    if (file->mode == aFileModeWriteOnly) return aErrMode;
    if (size == 0) return aErrParam;
    // fgets takes an int count, so the size is clamped; at most size-1 characters are read,
    // including the newline.
    if (!fgets(buffer, static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size), file->stream)) {
        buffer[0] = '\0';
        return feof(file->stream) ? aErrEOF : aErrIO;
    }
    size_t len = strlen(buffer);
    if (length) *length = len;
    // With size 5 and the line "abcdefg\n", the buffer gets "abcd" with no newline, so the result
    // is aErrOverrun and the rest is left for the next call; a final unterminated line of exactly
    // size-1 characters also reports aErrOverrun.
    if (len == size - 1 && (len == 0 || buffer[len - 1] != '\n')) return aErrOverrun;
    return aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file) {
    if (!sValid(file)) return aErrParam;
    if (file->mode == aFileModeReadOnly) return aErrMode;
    // Per C, setvbuf applies only before any other operation on the stream, so call this straight
    // after aFile_Open.
    return setvbuf(file->stream, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

aErr aFile_Printf(aFile* file, const char* format, ...) {
    if (!sValid(file) || !format) return aErrParam;
    if (file->mode == aFileModeReadOnly) return aErrMode;
    va_list args;
    va_start(args, format);
    int n = vfprintf(file->stream, format, args);
    va_end(args);
    return n < 0 ? aErrIO : aErrNone;
}
