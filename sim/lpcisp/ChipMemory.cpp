/*
 * Implements the simulated chip memory. Flash bytes and their programmed flags are parallel
 * vectors indexed by flash offset, and the two RAM banks are separate vectors reached through
 * RamAt. Read, WriteRam, Program and EraseSectors check no ranges, so callers test them first with
 * InFlash, InRam or a sector range. Flash starts erased to 0xFF and RAM starts zeroed until
 * FillRam runs.
 */
#include "ChipMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lpcsim {

ChipMemory::ChipMemory()
    : flash_(FLASH_SIZE, 0xFF),
      programmed_(FLASH_SIZE, false),
      ram_(RAM_SIZE, 0),
      ahbRam_(AHB_RAM_SIZE, 0) {}

// Sectors below 16 are 4 KiB each, counted from 0; the rest are 32 KiB each, counted from 0x10000.
// Sector 17 starts at 0x10000 + 0x8000 = 0x18000, and sector 29 ends at 0x78000 + 0x8000 =
// FLASH_SIZE.
uint32_t ChipMemory::SectorStart(uint32_t sector) {
    return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}

uint32_t ChipMemory::SectorSize(uint32_t sector) {
    return sector < 16 ? 0x1000 : 0x8000;
}

// This is the inverse of SectorStart: address 0x1FFFF gives 16 + 0xFFFF / 0x8000 = 17.
uint32_t ChipMemory::SectorOf(uint32_t address) {
    if (address < 0x10000) return address / 0x1000;
    if (address < FLASH_SIZE) return 16 + (address - 0x10000) / 0x8000;
    return SECTOR_COUNT;
}

// The sum is widened to 64 bits, so an address near 4 GiB plus a count cannot wrap around to a
// small end.
bool ChipMemory::InFlash(uint32_t address, uint64_t count) {
    return uint64_t(address) + count <= FLASH_SIZE;
}

// Both ends must fall in the same bank, so a range running from local SRAM into AHB SRAM fails
// both tests.
bool ChipMemory::InRam(uint32_t address, uint64_t count) {
    const uint64_t end = uint64_t(address) + count;
    return (address >= RAM_BASE && end <= uint64_t(RAM_BASE) + RAM_SIZE) ||
           (address >= AHB_RAM_BASE && end <= uint64_t(AHB_RAM_BASE) + AHB_RAM_SIZE);
}

bool ChipMemory::LoadFlash(const std::string& path, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // One byte more than the flash holds is requested, so a file that is too large yields n =
    // FLASH_SIZE + 1 and is refused rather than cut short.
    std::vector<uint8_t> bytes(FLASH_SIZE + 1);
    const size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
        error = path + ": read error";
        return false;
    }
    if (n > FLASH_SIZE) {
        error = path + ": larger than the 512 KiB flash";
        return false;
    }
    std::copy(bytes.begin(), bytes.begin() + long(n), flash_.begin());
    // Only bytes that differ from 0xFF count as programmed, so a later Program over the image's
    // 0xFF padding is not counted as a rewrite.
    for (size_t i = 0; i < n; ++i) programmed_[i] = flash_[i] != 0xFF;
    return true;
}

void ChipMemory::FillRam(uint32_t seed) {
    // A xorshift generator stays at zero once its state is zero, so seed 0 is replaced by a fixed
    // value. Each byte is the top eight bits of the state, and the AHB bank continues the sequence
    // where the local bank ended.
    uint32_t x = seed ? seed : 0x2545F491u;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return uint8_t(x >> 24);
    };
    for (uint8_t& b : ram_) b = next();
    for (uint8_t& b : ahbRam_) b = next();
}

// Any address at or above AHB_RAM_BASE maps to the AHB bank and any other to the local bank; the
// caller must have checked the range with InRam.
uint8_t* ChipMemory::RamAt(uint32_t address) {
    if (address >= AHB_RAM_BASE) return ahbRam_.data() + (address - AHB_RAM_BASE);
    return ram_.data() + (address - RAM_BASE);
}

const uint8_t* ChipMemory::RamAt(uint32_t address) const {
    if (address >= AHB_RAM_BASE) return ahbRam_.data() + (address - AHB_RAM_BASE);
    return ram_.data() + (address - RAM_BASE);
}

// A range that lies wholly in flash is read from flash; any other range is taken to be RAM.
void ChipMemory::Read(uint32_t address, uint8_t* out, size_t count) const {
    const uint8_t* from = InFlash(address, count) ? flash_.data() + address : RamAt(address);
    std::memcpy(out, from, count);
}

void ChipMemory::WriteRam(uint32_t address, const uint8_t* bytes, size_t count) {
    std::memcpy(RamAt(address), bytes, count);
}

// first and last are inclusive, must be valid sectors and must satisfy first <= last. The
// programmed flags are cleared along with the bytes, so the next Program there counts no rewrites.
void ChipMemory::EraseSectors(uint32_t first, uint32_t last) {
    const uint32_t begin = SectorStart(first);
    const uint32_t end = SectorStart(last) + SectorSize(last);
    std::fill(flash_.begin() + begin, flash_.begin() + end, uint8_t(0xFF));
    std::fill(programmed_.begin() + begin, programmed_.begin() + end, false);
}

// Each byte is ANDed in: old 0xF0 with data 0x3C leaves 0x30, and bits come back only through
// EraseSectors. The whole range must lie in flash.
size_t ChipMemory::Program(uint32_t address, const uint8_t* bytes, size_t count) {
    size_t again = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = address + i;
        if (programmed_[at]) ++again;
        programmed_[at] = true;
        flash_[at] = uint8_t(flash_[at] & bytes[i]);
    }
    return again;
}

bool ChipMemory::SaveFlash(const std::string& path, std::string& error) const {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = temp + ": " + std::strerror(errno);
        return false;
    }
    // write may store fewer bytes than asked, so the loop resumes from the offset already reached;
    // EINTR repeats the same call.
    size_t done = 0;
    while (done < flash_.size()) {
        const ssize_t n = ::write(fd, flash_.data() + done, flash_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = temp + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += size_t(n);
    }
    ::close(fd);
    // The rename replaces the target in one step, so the file holds either the old image or the
    // whole new one; on any failure the temporary file is removed.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace lpcsim
