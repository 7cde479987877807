// ReplaceFile: writes a file under a temporary name next to its target and renames it into place.
//
// A reader of the target sees the old file or the complete new one, never a partial one, and a
// failed write leaves the old file untouched. The data is synced to disk before the rename and the
// directory after it, so a power cut leaves the old or the new file, never an empty one.
//
// The temporary file is created with O_EXCL and O_NOFOLLOW under a name no other writer uses:
// "." + the target's name + "." + the process id + "." + random hex + ".tmp" (names beginning with
// "." are skipped by the store's listings). The writer holds a lock on it while it lives, so a
// temporary file is known to be left over from a run that was killed when its process is gone and
// nobody holds its lock; the next ReplaceFile in the same directory removes such files, and never
// one that a running process is still writing.
//
// The object owns the open temporary file: destroying it without a successful Commit removes it.
// One thread per object.
//
// Threads: owner thread only (docs/architecture.md).
#pragma once

#include <cstddef>
#include <string>

#include "platform/aError.h"

class ReplaceFile {
  public:
    explicit ReplaceFile(const std::string& target);
    ~ReplaceFile();
    ReplaceFile(const ReplaceFile&) = delete;
    ReplaceFile& operator=(const ReplaceFile&) = delete;

    // Whether the temporary file is open (see error() when not).
    bool isOpen() const { return fd_ >= 0; }
    // The system error number of the last failure, 0 when none.
    int error() const { return error_; }
    const std::string& temporaryPath() const { return temporary_; }

    // Appends bytes to the temporary file. aErrNone, or aErrWrite (see error()).
    aErr Write(const void* bytes, size_t length);
    // Syncs and closes the temporary file, renames it over the target and syncs the directory.
    // aErrNone once the rename is done (a failed close or directory sync after it is kept in
    // error()); aErrWrite when a step before it failed (the temporary file is then removed and the
    // target left as it was).
    aErr Commit();

    // Removes the temporary files of `directory` left by processes that no longer run. Returns
    // how many were removed.
    static size_t RemoveStaleTemporaries(const std::string& directory);

  private:
    std::string directory_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    int error_ = 0;
    bool committed_ = false;
};
