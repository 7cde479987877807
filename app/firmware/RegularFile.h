// RegularFile: reading the store's files and the files a user names, without ever blocking.
//
// A path may name a FIFO, a terminal or some other device instead of a file: opening one for
// reading can block for ever, and reading it never ends. These functions open the path without
// blocking, look at what it is, and read only a regular file; anything else is refused at once.
// Each returns false with a one-line reason (the system's text for a system error). Files larger
// than the caller's limit are refused whole, never cut short. Any thread; no state.
// Threads: any thread (docs/architecture.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RegularFileError {
    int number = 0;      // errno of a system error; 0 for the reasons found by the checks
    std::string reason;  // "No such file or directory", "not a regular file", ...
};

// The whole file. False when it cannot be opened, is not a regular file, is larger than
// `limit` bytes or cannot be read whole.
bool ReadRegularFile(const std::string& path, size_t limit, std::vector<uint8_t>* bytes,
                     RegularFileError* error);

// At most `count` bytes from the start of the file (fewer when the file is shorter).
bool ReadRegularFileHead(const std::string& path, size_t count, std::vector<uint8_t>* bytes,
                         RegularFileError* error);
