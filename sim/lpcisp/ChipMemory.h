// ChipMemory: the memory of the simulated LPC1768 as its ROM loader sees it: 512 KiB of flash in
// the LPC17xx sector layout (16 sectors of 4 KiB, then 14 of 32 KiB), the 32 KiB local SRAM at
// 0x10000000 and the 32 KiB AHB SRAM at 0x2007C000.
//
// Flash programs the way flash does: a copy can only clear bits (new = old AND data), an erase
// sets a sector back to 0xFF, and every byte programmed since its sector's last erase is
// remembered so that programming it again can be counted. RAM is filled with leftover bytes from
// a generator seeded at reset, never zeros. The flash image is saved to a file through a
// temporary file and a rename, so a reader never sees half an image.
//
// Owned by the simulator; used on its one thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lpcsim {

class ChipMemory {
  public:
    static constexpr uint32_t FLASH_SIZE = 0x80000;
    static constexpr uint32_t SECTOR_COUNT = 30;
    static constexpr uint32_t RAM_BASE = 0x10000000;
    static constexpr uint32_t RAM_SIZE = 0x8000;
    static constexpr uint32_t AHB_RAM_BASE = 0x2007C000;
    static constexpr uint32_t AHB_RAM_SIZE = 0x8000;

    ChipMemory();

    // Sector layout.
    static uint32_t SectorStart(uint32_t sector);
    static uint32_t SectorSize(uint32_t sector);
    // The sector holding `address`, or SECTOR_COUNT outside the flash.
    static uint32_t SectorOf(uint32_t address);

    // Whether [address, address + count) lies wholly in the flash, or wholly in one RAM bank.
    static bool InFlash(uint32_t address, uint64_t count);
    static bool InRam(uint32_t address, uint64_t count);

    // Loads the initial flash from a file of at most FLASH_SIZE bytes (the rest stays erased).
    bool LoadFlash(const std::string& path, std::string& error);
    // Fills both RAM banks with pseudo-random bytes drawn from `seed`.
    void FillRam(uint32_t seed);

    // Bytes at `address`; the range must be mapped (InFlash or InRam).
    void Read(uint32_t address, uint8_t* out, size_t count) const;
    void WriteRam(uint32_t address, const uint8_t* bytes, size_t count);
    void EraseSectors(uint32_t first, uint32_t last);
    // Programs flash from `bytes`; returns how many of the bytes had already been programmed
    // since their last erase.
    size_t Program(uint32_t address, const uint8_t* bytes, size_t count);

    const std::vector<uint8_t>& Flash() const { return flash_; }
    bool SaveFlash(const std::string& path, std::string& error) const;

  private:
    uint8_t* RamAt(uint32_t address);
    const uint8_t* RamAt(uint32_t address) const;

    std::vector<uint8_t> flash_;
    std::vector<bool> programmed_;
    std::vector<uint8_t> ram_;
    std::vector<uint8_t> ahbRam_;
};

}  // namespace lpcsim
