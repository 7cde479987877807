// Flash: the simulated module's program flash, a sparse byte space that reads 0xFF where nothing
// was written. Owned by one module; used on the simulator's event thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace modsim {

class Flash {
  public:
    void write(uint32_t address, const uint8_t* bytes, size_t count);
    std::vector<uint8_t> read(uint32_t address, size_t count) const;
    bool empty() const { return pages_.empty(); }
    uint32_t lowest() const { return low_; }
    uint64_t end() const { return high_; }  // one past the highest written byte
    // Writes bytes lowest()..end() (gaps 0xFF) to `path` through a temporary file and a rename,
    // so a reader never sees half a dump. An empty flash gives an empty file.
    bool dump(const std::string& path, std::string& error);
    // The same file after write(address, count): where the last dump to `path` is still there and
    // lowest() has not moved, only bytes address..address+count (and any growth of the file since
    // that dump) are written, in place; otherwise the whole dump is made. So writing an image
    // piece by piece costs its size once, not once per piece.
    bool dumpWritten(const std::string& path, uint32_t address, size_t count, std::string& error);

  private:
    // Writes flash bytes [from, to) at their place in the open dump file `fd`.
    bool writeAt(int fd, uint64_t from, uint64_t to) const;
    static constexpr uint32_t kPage = 4096;
    std::map<uint32_t, std::array<uint8_t, kPage>> pages_;
    uint32_t low_ = 0;
    uint64_t high_ = 0;
    // What the last dump left in the file: its path and the extent it covers (empty: none).
    std::string dumpedPath_;
    uint32_t dumpedLow_ = 0;
    uint64_t dumpedHigh_ = 0;
};

}  // namespace modsim
