/*
 * Reads a BIRD firmware file into memory and edits its images in place. The file is a header of
 * HEADER_SIZE bytes, beginning with a 4-byte signature and a 16-bit version, followed by a
 * zlib-compressed block area. Load inflates that area into the single buffer data_, ScanBlocks
 * splits it into BirdBlock records that point into data_, and FindSerialNumberOffsets reads the
 * serial offsets block. Fault judges whether the scanned blocks are usable, the Get and Validate
 * methods read the first INFO block, and the Replace and Decode methods rewrite firmware images
 * through the block pointers, so every record is valid only while data_ is unchanged.
 */
#include "firmware/BirdFile.h"

#include <zlib.h>

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "firmware/RegularFile.h"
#include "output/Log.h"
#include "platform/aFile.h"
#include "protocol/aByteOrder.h"

namespace {

// Big-endian readers over a bounded buffer; bytes beyond `size` read as 0.
uint32_t GetInt(const uint8_t* bytes, size_t size, size_t offset) {
    // offset > size is tested first so that size - offset cannot wrap. With size 10 and offset 8,
    // only 2 bytes are left and the result is 0.
    if (!bytes || offset > size || size - offset < 4) return 0;
    return aByteOrder_GetBE32(bytes + offset);
}

uint16_t GetShort(const uint8_t* bytes, size_t size, size_t offset) {
    if (!bytes || offset > size || size - offset < 2) return 0;
    return aByteOrder_GetBE16(bytes + offset);
}

// Words inside firmware images are little-endian (the target's own byte order).
uint32_t GetLE32(const uint8_t* p) {
    return aByteOrder_GetLE32(p);
}

void PutLE32(uint8_t* p, uint32_t value) {
    aByteOrder_PutLE32(p, value);
}

constexpr size_t kBlockHeaderSize = 5;  // type/flags byte + 32-bit length
constexpr size_t kAddressSize = 4;      // address word leading loader and firmware contents

bool HasAddress(uint8_t type) {
    // Only these types get an address word read in ScanBlocks and an image in ImageOf.
    return type == BirdFile::BLOCK_LOADER || type == BirdFile::BLOCK_FIRMWARE;
}

// The image of a loader or firmware block: the contents after the address word.
bool ImageOf(const BirdBlock& block, uint8_t** image, uint32_t* length) {
    // A block of exactly 4 bytes yields an empty image and still returns true; callers that need
    // image bytes check the length themselves.
    if (!block.data || block.length < kAddressSize) return false;
    *image = block.data + kAddressSize;
    *length = block.length - uint32_t(kAddressSize);
    return true;
}

// True when [offset, offset + size) lies inside the image placed at `address`.
bool InsideImage(uint32_t address, uint32_t imageLength, uint32_t offset, uint32_t size) {
    // The end is summed in 64 bits so it cannot wrap. With address 0x1000 and length 0x100, a
    // 4-byte word at 0x10FC fits (end 0x1100) and one at 0x10FD does not.
    return address <= offset && uint64_t(offset) + size <= uint64_t(address) + imageLength;
}

}  // namespace

constexpr char BirdFile::BIRD_FILE_SIGNATURE[5];

BirdFile::BirdFile() = default;

BirdFile::BirdFile(const std::string& path) : path_(path) {
    // A load failure throws, so a constructed object always holds an inflated block area; TryLoad
    // is the form that does not throw.
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

BirdFile::BirdFile(BirdFile&& other) noexcept {
    *this = std::move(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    if (this == &other) return *this;
    path_ = std::move(other.path_);
    signature_ = other.signature_;
    version_ = other.version_;
    checksum_ = other.checksum_;
    blockCount_ = other.blockCount_;
    // The buffer moves as a pointer, so the block records keep pointing at live contents.
    blocks_ = std::move(other.blocks_);
    hasSerialOffsets_ = other.hasSerialOffsets_;
    serialNumberOffset_ = other.serialNumberOffset_;
    descriptorOffset_ = other.descriptorOffset_;
    data_ = std::move(other.data_);
    dataSize_ = other.dataSize_;
    scanProblem_ = std::move(other.scanProblem_);
    loadProblem_ = std::move(other.loadProblem_);
    // Reset leaves the source as a default object with no buffer or blocks. Its path is cleared
    // separately, because Reset keeps paths.
    other.Reset();
    other.path_.clear();
    return *this;
}

BirdFile::~BirdFile() = default;

void BirdFile::Reset() {
    // Reset keeps path_, so Load can be run again on the same file.
    signature_ = version_ = checksum_ = 0;
    blockCount_ = 0;
    blocks_.clear();
    hasSerialOffsets_ = false;
    serialNumberOffset_ = descriptorOffset_ = 0;
    data_.reset();
    dataSize_ = 0;
    scanProblem_.clear();
    loadProblem_.clear();
}

bool BirdFile::VerifyFile(const std::string& path) {
    std::vector<uint8_t> header;
    RegularFileError error;
    if (!ReadRegularFileHead(path, HEADER_SIZE, &header, &error)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        Log::log(DEBUG_BirdFile, "BIRDFILE: %s: %s\n", path.c_str(), error.reason.c_str());
        return false;
    }
    // Only the head is read. It must have the full header length, the 4 signature bytes, and both
    // version bytes nonzero, so version 0x0100 fails on its low byte.
    return header.size() == HEADER_SIZE && memcmp(header.data(), BIRD_FILE_SIGNATURE, 4) == 0 &&
           header[4] != 0 && header[5] != 0;
}

bool BirdFile::TryLoad(const std::string& path, BirdFile* out, std::string* reason) {
    // Loading into a local object leaves *out untouched on failure. On success the move hands over
    // the buffer, and the block pointers stay valid.
    BirdFile file;
    file.path_ = path;
    const bool loaded = file.Load();
    if (reason) *reason = loaded ? std::string() : file.loadProblem_;
    if (loaded) *out = std::move(file);
    return loaded;
}

std::string BirdFile::LoadFit(const std::string& path, BirdFile* out) {
    std::vector<uint8_t> header;
    RegularFileError error;
    // Read errors are checked first so that the reason names the I/O problem rather than the
    // format. Success ends with Fault, which returns an empty string for a usable file.
    if (!ReadRegularFileHead(path, HEADER_SIZE, &header, &error)) return error.reason;
    if (!VerifyFile(path)) return "it does not begin with a BIRD header";
    std::string problem;
    if (!TryLoad(path, out, &problem)) return problem;
    return out->Fault();
}

bool BirdFile::Load() {
    const char* path = path_.c_str();
    // Load does not call Reset; DecompressData below clears the buffer and the blocks it replaces.
    loadProblem_.clear();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path);
    if (!aFile_Exists(path)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path);
        loadProblem_ = "no such file";
        return false;
    }
    // One buffer, one read of the whole file; only a regular file is opened at all.
    std::vector<uint8_t> bytes;
    RegularFileError error;
    if (!ReadRegularFile(path_, MAX_FILE_SIZE, &bytes, &error)) {
        // A file that is too large is told apart from one that cannot be opened by errno 0 and a
        // reason starting with "larger"; both cases store the reason.
        if (error.number == 0 && error.reason.rfind("larger", 0) == 0) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(aErrSize), path);
        } else {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
        }
        Log::log(DEBUG_BirdFile, "BIRDFILE: %s: %s\n", path, error.reason.c_str());
        loadProblem_ = error.reason;
        return false;
    }

    bool result = false;
    const size_t size = bytes.size();
    // The signature and version come from the raw file, before inflation, and are not checked
    // here.
    signature_ = GetInt(bytes.data(), size, 0);
    version_ = GetShort(bytes.data(), size, 4);
    // A file of 6 bytes or fewer has no block area; inflating nothing fails below.
    const uint8_t* area = bytes.data() + (size > HEADER_SIZE ? HEADER_SIZE : size);
    size_t areaLength = size > HEADER_SIZE ? size - HEADER_SIZE : 0;
    // Load succeeds once inflation works, even when ScanBlocks finds a damaged area; that problem
    // is kept in scanProblem_ for Fault to report.
    if (DecompressData(area, areaLength)) {
        ScanBlocks(data_.get(), dataSize_);
        FindSerialNumberOffsets();
        result = true;
    } else {
        loadProblem_ = "its block area cannot be decompressed";
    }

    // hasSerialOffsets_ is set only when a serial offsets block was scanned, and Fault checks the
    // offsets only then.
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
        hasSerialOffsets_ = true;
        FindSerialNumberOffsets();
    }
    return result;
}

bool BirdFile::DecompressData(const uint8_t* compressed, size_t length) {
    // The old buffer goes, and with it every block record that pointed into it.
    data_.reset();
    dataSize_ = 0;
    blocks_.clear();
    blockCount_ = 0;

    // Start at 8 times the compressed size, which fits nearly every build in one call; a block
    // area that compresses better is retried with a larger buffer up to MAX_BLOCK_AREA.
    size_t capacity = length > MAX_BLOCK_AREA / 8 ? MAX_BLOCK_AREA : length * 8;
    int status = Z_DATA_ERROR;
    // With 1000 compressed bytes the first try uses 8000. Each Z_BUF_ERROR retries at 4 times the
    // size (32000, 128000, ...) up to MAX_BLOCK_AREA, and a Z_BUF_ERROR at that size fails.
    for (;;) {
        // nothrow turns a failed allocation into Z_MEM_ERROR; at least one byte is allocated so
        // that uncompress always gets a real output buffer.
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity ? capacity : 1]);
        if (!buffer) {
            status = Z_MEM_ERROR;
            break;
        }
        // kNothing gives uncompress a valid source pointer when the area is empty and null.
        static const Bytef kNothing = 0;
        uLongf produced = uLongf(capacity);
        // A null source with a nonzero length is refused without calling uncompress.
        status = !compressed && length
                     ? Z_STREAM_ERROR
                     : uncompress(buffer.get(), &produced, compressed ? compressed : &kNothing,
                                  uLong(length));
        if (status == Z_OK) {
            data_ = std::move(buffer);
            // Only a successful inflation fills data_; every failure leaves it empty, since it was
            // reset above.
            dataSize_ = uint32_t(produced);
            return true;
        }
        // Z_BUF_ERROR from uncompress means the output buffer filled up; truncated input is
        // reported as Z_DATA_ERROR.
        if (status != Z_BUF_ERROR || capacity >= MAX_BLOCK_AREA) break;
        // A zero capacity, from an empty area, grows to 64 bytes rather than staying 0.
        capacity = capacity > MAX_BLOCK_AREA / 4 ? MAX_BLOCK_AREA : (capacity ? capacity * 4 : 64);
    }
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", status);
    return false;
}

bool BirdFile::ScanBlocks(const uint8_t* bytes, uint32_t size) {
    blockCount_ = 0;
    blocks_.clear();
    scanProblem_.clear();
    if (!bytes) size = 0;
    // The area opens with a big-endian block count, compared with the number of blocks scanned at
    // the end.
    const uint32_t reported = GetInt(bytes, size, 0);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(reported));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // Positions and the bytes left are kept signed and wide, so an area too short for its count
    // word or its checksum shows up as a negative remainder instead of wrapping around.
    int64_t pos = 4;
    int64_t remaining = int64_t(size) - 4;
    // More than 4 bytes left means a block header can follow, since the last 4 bytes are the
    // checksum. A 23-byte area with one 10-byte block leaves 19, the block takes 15, and 4 remain
    // for the checksum, so the scan ends with remaining 0.
    while (remaining > 4) {
        const size_t at = size_t(pos);
        BirdBlock block;
        // remaining is at least 5 here, so the type byte and the 4 length bytes lie inside the
        // area, and remaining - kBlockHeaderSize below cannot wrap.
        const uint8_t typeByte = bytes[at];
        block.type = typeByte & BIRD_FILE_TYPE_MASK;
        // The type keeps the bits of BIRD_FILE_TYPE_MASK, and the flags keep the bits of
        // BIRD_FILE_FLAG_MASK shifted down by 5.
        block.flags = uint8_t((typeByte & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = GetInt(bytes, size, at + 1);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 int(block.length));
        // Contents that would run past the end of the data end the scan: the blocks before it
        // are kept, and what follows is taken as checksum and left-over bytes.
        if (uint64_t(block.length) > uint64_t(remaining) - kBlockHeaderSize) {
            const int64_t left = remaining - int64_t(kBlockHeaderSize);
            scanProblem_ = "block " + std::to_string(blockCount_ + 1) + " declares " +
                           std::to_string(block.length) + " bytes but only " +
                           std::to_string(left < 0 ? 0 : left) + " follow it";
            break;
        }
        const size_t contents = at + kBlockHeaderSize;
        // The record points into the buffer without copying; the Replace and Decode methods write
        // the images through this pointer.
        block.data = const_cast<uint8_t*>(bytes) + contents;
        if (HasAddress(block.type) && block.length >= kAddressSize) {
            // The address word is big-endian, like the block lengths, while the words inside the
            // image are little-endian.
            block.address = GetInt(bytes, size, contents);
        }
        if (block.type == BLOCK_INFO) {
            // Logs the four INFO fields of INFO_FIELD_SIZE bytes each, zero-filled where the block
            // is shorter.
            for (size_t f = 0; f < 4; ++f) {
                char field[INFO_FIELD_SIZE + 1] = {};
                size_t offset = f * INFO_FIELD_SIZE;
                if (offset < block.length) {
                    size_t n = block.length - offset;
                    memcpy(field, block.data + offset, n < INFO_FIELD_SIZE ? n : INFO_FIELD_SIZE);
                }
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", field);
            }
        }
        const int64_t advance = int64_t(kBlockHeaderSize) + block.length;
        pos += advance;
        remaining -= advance;
        blocks_.push_back(block);
        ++blockCount_;
    }

    // The checksum word is read only when at least 4 bytes are left after the blocks.
    if (remaining >= 4) {
        checksum_ = GetInt(bytes, size, size_t(pos));
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum_);
    }
    remaining -= 4;  // negative: the area ended before its checksum word
    // Any remainder other than zero marks the area damaged; a reason already set by the break
    // above is kept, because it names the cause.
    if (remaining != 0) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(remaining));
        if (scanProblem_.empty()) {
            scanProblem_ = remaining > 0 ? std::to_string(remaining) +
                                               " bytes follow the checksum of the block area"
                                         : "the block area ends before its checksum";
        }
        return false;
    }
    // The count is compared only when the sizes fit exactly.
    if (blockCount_ != reported) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 int(blockCount_), int(reported));
        scanProblem_ = "the header announces " + std::to_string(reported) +
                       " blocks but the block area holds " + std::to_string(blockCount_);
        return false;
    }
    return true;
}

bool BirdFile::FindSerialNumberOffsets() {
    // Only the first serial offsets block counts; one shorter than 8 bytes returns false and
    // leaves the offsets already held.
    if (blockCount_ == 0) return false;
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_SERIAL_OFFSETS) continue;
        if (!block.data || block.length < 8) return false;
        serialNumberOffset_ = GetInt(block.data, block.length, 0);
        descriptorOffset_ = GetInt(block.data, block.length, 4);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 int(serialNumberOffset_), int(descriptorOffset_));
        return true;
    }
    return false;
}

std::string BirdFile::Fault() const {
    // The checks run in a fixed order and the first fault found is reported: no buffer, a damaged
    // scan, an empty image, no image block, then the serial offsets.
    if (!data_) return "it holds no block area";
    if (!scanProblem_.empty()) return "its block area is damaged: " + scanProblem_;
    size_t imageBlocks = 0;
    for (size_t i = 0; i < blocks_.size(); ++i) {
        const BirdBlock& block = blocks_[i];
        if (!HasAddress(block.type)) continue;
        ++imageBlocks;
        if (block.length <= kAddressSize) {
            return std::string(block.type == BLOCK_FIRMWARE ? "firmware" : "loader") + " block " +
                   std::to_string(i + 1) + " holds no image after its address";
        }
    }
    // A file of loader blocks alone is whole: the i.MX recovery image holds only the live loader.
    if (imageBlocks == 0) return "it holds neither a firmware nor a loader block";
    // Without a serial offsets block there is nothing more to check, and the file is whole.
    if (!hasSerialOffsets_) return std::string();
    // Only the first serial offsets block is examined, the same one FindSerialNumberOffsets read.
    for (const BirdBlock& block : blocks_) {
        if (block.type == BLOCK_SERIAL_OFFSETS && block.length < 8)
            return "its serial offsets block holds " + std::to_string(block.length) +
                   " bytes instead of 8";
        if (block.type == BLOCK_SERIAL_OFFSETS) break;
    }
    if (serialNumberOffset_ == 0 && descriptorOffset_ == 0)
        return "its serial offsets are both zero";
    // Each nonzero offset must lie inside the image of a firmware block, or the serial number
    // would never reach the module.
    const struct {
        uint32_t offset;
        uint32_t size;
        const char* what;
    } offsets[] = {{serialNumberOffset_, 4, "serial number"},
                   {descriptorOffset_, 16, "descriptor serial string"}};
    for (const auto& o : offsets) {
        if (o.offset == 0) continue;
        bool inside = false;
        for (const BirdBlock& block : blocks_) {
            if (block.type == BLOCK_FIRMWARE && block.length > kAddressSize &&
                InsideImage(block.address, block.length - uint32_t(kAddressSize), o.offset, o.size))
                inside = true;
        }
        if (!inside) {
            char text[128];
            snprintf(text, sizeof text, "its %s offset 0x%08X lies outside every firmware image",
                     o.what, o.offset);
            return text;
        }
    }
    return std::string();
}

std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks_) {
        if (block.type == type) found.push_back(block);
    }
    return found;
}

// Copies field index of the first INFO block into out, at most limit bytes plus a terminator, so
// out needs limit + 1 bytes. A field past the block's end comes back empty but still returns true;
// false only when there is no INFO block.
bool BirdFile::InfoField(size_t index, size_t limit, char* out) const {
    out[0] = '\0';
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_INFO) continue;
        size_t offset = index * INFO_FIELD_SIZE;
        size_t n = 0;
        if (block.data && offset < block.length) {
            n = block.length - offset;
            if (n > limit) n = limit;
            memcpy(out, block.data + offset, n);
        }
        out[n] = '\0';
        return true;
    }
    return false;
}

uint32_t BirdFile::GetSerialNumber() const {
    char field[INFO_FIELD_SIZE + 1];
    if (!InfoField(2, 8, field)) return 0;
    // Only the first 8 characters of field 2 are read as hex: "00012AB4" gives 0x12AB4, and text
    // that is not hex gives 0.
    return uint32_t(strtoul(field, nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const {
    // A file without an INFO block reads as serial 0, so it matches only serial 0.
    return GetSerialNumber() == serial;
}

uint32_t BirdFile::GetBuild() const {
    char field[INFO_FIELD_SIZE + 1];
    // Field 0 holds the build in decimal, read up to 15 characters; text that does not start with
    // digits gives 0.
    if (!InfoField(0, 15, field)) return 0;
    return uint32_t(strtoul(field, nullptr, 10));
}

std::string BirdFile::GetVersion() const {
    char field[INFO_FIELD_SIZE + 1];
    if (!InfoField(1, 15, field)) return std::string();
    // The version is field 1 up to its first space: "1.4.0 rc" gives "1.4.0".
    char* space = strchr(field, ' ');
    if (space) *space = '\0';
    return std::string(field);
}

bool BirdFile::ValidateModel(const std::string& model) const {
    char field[INFO_FIELD_SIZE + 1];
    if (!InfoField(3, INFO_FIELD_SIZE, field)) return false;
    size_t n = strlen(field);
    while (n > 0 && field[n - 1] == ' ') field[--n] = '\0';
    // Only model.size() characters are compared, so the field "AB12" matches model "AB1", and an
    // empty model matches any file with an INFO block.
    if (strncmp(field, model.c_str(), model.size()) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field, model.c_str());
    return true;
}

uint32_t BirdFile::GetLoaderStartAddress() const {
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_LOADER_START) continue;
        // Only the first loader start block is used; one shorter than 4 bytes falls back to
        // DEFAULT_LOADER_START, just as a missing one does.
        if (block.data && block.length >= 4) return GetInt(block.data, block.length, 0);
        break;
    }
    return DEFAULT_LOADER_START;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    char text[9];
    // The serial as 8 uppercase hex digits for the descriptor string; 0x12AB gives "000012AB".
    snprintf(text, sizeof text, "%08X", serial);
    bool result = false;
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_FIRMWARE) continue;
        uint8_t* image = nullptr;
        uint32_t imageLength = 0;
        if (!ImageOf(block, &image, &imageLength)) continue;
        // result becomes true for each firmware block with an image once the offset is nonzero,
        // but the word is written only into the block whose image holds it.
        if (serialNumberOffset_ != 0) {
            result = true;
            if (InsideImage(block.address, imageLength, serialNumberOffset_, 4)) {
                // The position in the image is the offset less the block address: address 0x8000
                // and offset 0x8010 give image + 0x10.
                uint8_t* word = image + (serialNumberOffset_ - block.address);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                         GetLE32(word), serial);
                PutLE32(word, serial);
            }
        }
        if (descriptorOffset_ != 0 &&
            InsideImage(block.address, imageLength, descriptorOffset_, 16)) {
            // The descriptor string is 16-bit characters; only their low bytes change.
            uint8_t* chars = image + (descriptorOffset_ - block.address);
            // Only even positions are written, one per character, so the odd byte of each 16-bit
            // character keeps its value.
            for (size_t i = 0; i < 8; ++i) chars[2 * i] = uint8_t(text[i]);
            result = true;
        }
    }
    return result;
}

bool BirdFile::ReplaceVectorChecksum() {
    for (const BirdBlock& block : blocks_) {
        // Only firmware blocks placed at address 0 are touched, and those with fewer than 32 image
        // bytes are skipped.
        if (block.type != BLOCK_FIRMWARE || block.address != 0) continue;
        uint8_t* image = nullptr;
        uint32_t imageLength = 0;
        if (!ImageOf(block, &image, &imageLength) || imageLength < 32) continue;
        uint32_t sum = 0;
        // Words 0 to 4 and word 6 are summed and word 7 gets the negation, so these seven words
        // total 0 modulo 2^32; word 5 is left out and unchanged.
        for (size_t w = 0; w < 7; ++w) {
            if (w != 5) sum += GetLE32(image + 4 * w);
        }
        const uint32_t check = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
                 GetLE32(image + 28), check);
        PutLE32(image + 28, check);
    }
    // Returns true even when no block qualified.
    return true;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t chipId[4]) {
    uint8_t key[16];
    for (size_t w = 0; w < 4; ++w) {
        // Each chip id word gives four key bytes, most significant first: chipId[0] = 0x11223344
        // gives key bytes 11 22 33 44.
        for (size_t b = 0; b < 4; ++b) key[4 * w + b] = uint8_t(chipId[w] >> (24 - 8 * b));
    }
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_FIRMWARE) continue;
        uint8_t* image = nullptr;
        uint32_t imageLength = 0;
        if (!ImageOf(block, &image, &imageLength)) continue;
        uint8_t previous = 0;
        for (uint32_t j = 0; j < imageLength; ++j) {
            // Each output byte is the input XOR the key byte at j mod 16 XOR the previous output
            // byte. The image is overwritten, so running this twice does not restore the original.
            previous = uint8_t(image[j] ^ key[j & 15] ^ previous);
            image[j] = previous;
        }
    }
    return true;
}

bool BirdFile::DumpBlocks(uint8_t type, FILE* out) const {
    fprintf(out, "BIRDFILE: BLOCK DUMP [%s]\n", path_.c_str());
    for (const BirdBlock& block : blocks_) {
        if (block.type != type) continue;
        // text collects the printable form of up to 50 bytes of the current row.
        char text[51] = {};
        size_t used = 0;
        for (uint32_t i = 0; i < block.length; ++i) {
            // A new row begins every 50 bytes: the previous row's text is printed, then the offset
            // as six decimal digits. The first row's text is empty.
            if (i % 50 == 0) {
                text[used] = '\0';
                fprintf(out, " %s\r\n%06d: ", text, int(i));
                used = 0;
            }
            const uint8_t byte = block.data[i];
            fprintf(out, "%02X ", byte);
            // Bytes that are not printable show as spaces.
            text[used++] = isprint(byte) ? char(byte) : ' ';
        }
        text[used] = '\0';
        fprintf(out, " %s\n", text);
    }
    fprintf(out, "\n");
    return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, size_t length) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path_.c_str());
    bool found = false;
    if (pattern && length > 0) {
        for (const BirdBlock& block : blocks_) {
            if (block.type != BLOCK_FIRMWARE || !block.data || block.length < length) continue;
            // end is one past the last start where the whole pattern still fits, so memcmp never
            // reads beyond the block.
            const uint8_t* end = block.data + (block.length - length) + 1;
            for (const uint8_t* p = block.data; p < end; ++p) {
                // memchr skips ahead to the next byte equal to the pattern's first byte before the
                // full compare.
                p = static_cast<const uint8_t*>(memchr(p, pattern[0], size_t(end - p)));
                if (!p) break;
                if (memcmp(p, pattern, length) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", int(p - block.data));
                    // The search goes on after a match and logs every position; found tells
                    // whether any block held the pattern.
                    found = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}
