// What a test of link sharing counts to show that nothing was left behind: open descriptors,
// threads and link-table entries. Test threads only.
#pragma once

#include <czmq.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "engine/aLink.h"
#include "engine/aLinkSharing.h"

namespace sharingtest {

inline size_t sCount(const char* directory) {
    size_t n = 0;
    if (DIR* d = opendir(directory)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

inline size_t sOpenFiles() {
    return sCount("/proc/self/fd");
}

inline size_t sThreads() {
    return sCount("/proc/self/task");
}

// The messaging library closes a socket's connection, and a finished thread leaves the process,
// a moment after the call that ended them returned (those of a warm-up may still be closing when
// a test takes its first count): waits (bounded) until a count is down to at most `expected`.
inline size_t sSettled(size_t (*count)(), size_t expected) {
    for (int i = 0; i < 100 && count() > expected; ++i) zclock_sleep(20);
    return count();
}

// The entry of a link that must exist.
inline linkEntry sEntry(uint32_t id) {
    linkEntry e{};
    EXPECT_TRUE(aLink_CopyEntry(id, &e)) << "link " << id;
    return e;
}

// Marks the table's next id, so that a test can check later that no entry made after it is left.
inline uint32_t sNextId() {
    const uint32_t mark = aLink_NewEntry(0, 0, 0, kLinkEntryStream);
    aLink_DiscardEntry(mark);
    return mark;
}

// True when no link with an id from `from` up to (not including) `to` is in the table.
inline bool sNoEntriesBetween(uint32_t from, uint32_t to) {
    for (uint32_t id = from; id < to; ++id) {
        linkEntry e{};
        if (aLink_CopyEntry(id, &e)) {
            ADD_FAILURE() << "link " << id << " is still in the table";
            return false;
        }
    }
    return true;
}

// The engine has no wait for a status: looks (bounded) until the link reports `status`.
inline bool sAwaitStatus(uint32_t id, linkStatus status, uint64_t ms) {
    for (uint64_t waited = 0; waited < ms; waited += 20) {
        if (aLink_GetStatus(id) == status) return true;
        zclock_sleep(20);
    }
    return aLink_GetStatus(id) == status;
}

}  // namespace sharingtest
