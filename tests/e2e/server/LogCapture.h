// LogCapture: collects what the debug log writes under DEBUG_ServerComm during one test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "output/Log.h"

class LogCapture {
  public:
    LogCapture() {
        // open_memstream updates buffer and size only when the stream is flushed or closed, so
        // Text flushes before reading them; a capture made after Start sees only what the requests
        // log.
        stream = open_memstream(&buffer, &size);
        Log::SetOutput(stream);
        Log::ActivatePackage(DEBUG_ServerComm);
    }
    ~LogCapture() {
        Log::DeactivatePackage(DEBUG_ServerComm);
        Log::SetOutput(nullptr);
        // Closing comes before freeing because the close writes the final buffer, which stays the
        // caller's to free.
        fclose(stream);
        free(buffer);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() {
        fflush(stream);
        return std::string(buffer, size);
    }

  private:
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = nullptr;
};
