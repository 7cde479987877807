/*
 * Formats a debug line for a package and writes it to the stream in fh, unless the package is
 * non-zero and its bit is clear in package_bitmask. All state is static and set through the
 * header's setters; with fh unset nothing is written. When timestamped is set, a UTC stamp and
 * SEPARATOR go to standard output first, but only for format strings longer than 10 characters.
 */
#include "output/Log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

const char* const Log::TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
const char* const Log::SEPARATOR = " | ";
bool Log::timestamped = false;
uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;

void Log::log(uint32_t package, const char* format, ...) {
    // Package 0 always passes. A package of 0x8 passes with a mask of 0x9 and returns here with a
    // mask of 0x1.
    if (package != 0 && (package_bitmask & package) == 0) return;
    if (!format) return;
    if (timestamped && strlen(format) > 10) {
        char stamp[128];
        time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        size_t n = strftime(stamp, sizeof stamp, TIMESTAMP_FORMAT, &utc);
        fwrite(stamp, 1, n, stdout);
        fputs(SEPARATOR, stdout);
    }
    char line[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0 || !fh) return;
    // vsnprintf returns the untruncated length, so a 3000-character result is clamped to the 2047
    // bytes actually in the buffer.
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    // One write per line: the descriptor is written directly so that lines from two threads never
    // interleave inside a line.
    int fd = fileno(fh);
    if (fd < 0) {
        fwrite(line, 1, len, fh);
        return;
    }
    // Flushing first makes earlier buffered stdio output on fh come out before this direct write.
    fflush(fh);
    ssize_t ignored = write(fd, line, len);
    (void)ignored;
}
