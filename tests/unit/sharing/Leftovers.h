// What a test of link sharing counts to show that nothing was left behind: open descriptors,
// threads and link-table entries. Test threads only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "SharingTestSupport.h"

#include "engine/aLink.h"
#include "engine/aLinkSharing.h"

namespace sharingtest {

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

// Waits (bounded) until the link reports `status`, waking on each change of its status.
inline bool sAwaitStatus(uint32_t id, linkStatus status, uint32_t ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    linkStatus now = aLink_GetStatus(id);
    while (now != status) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        now = aLink_AwaitStatusChange(id, now, uint32_t(left.count()));
    }
    return true;
}

}  // namespace sharingtest
