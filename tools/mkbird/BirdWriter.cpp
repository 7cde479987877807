/*
 * Builds BIRD firmware files from chained calls or from a line-based description. Each adding call
 * only appends a Block record; nothing is encoded until BlockArea walks the records in order,
 * writing the count word, each block's type byte, length word and contents, scrambling eligible
 * firmware images and appending the CRC-32 and trailing bytes. FileBytes and WriteFile put the
 * signature and version in front of the zlib-compressed area. ParseBirdDescription maps each
 * directive onto these same calls, with ParseSource producing block contents, so a description and
 * the matching calls give the same bytes.
 */
#include "BirdWriter.h"

#include "ImxImage.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "protocol/aByteOrder.h"

namespace {

// Appends the value most significant byte first, e.g. 0x12345678 gives 12 34 56 78.
void PutBE32(Bytes& out, uint32_t value) {
    uint8_t bytes[4];
    aByteOrder_PutBE32(bytes, value);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

// Loader and firmware contents are the 4-byte big-endian load address followed by the image;
// scrambling later skips exactly these first 4 bytes.
Bytes AddressThen(uint32_t address, const Bytes& image) {
    Bytes contents;
    contents.reserve(image.size() + 4);
    PutBE32(contents, address);
    contents.insert(contents.end(), image.begin(), image.end());
    return contents;
}

// Cuts to the first 16 characters or pads with spaces, so every INFO field is exactly 16 bytes and
// the INFO block is always 64.
std::string Field16(const std::string& text) {
    std::string field = text.substr(0, 16);
    field.resize(16, ' ');
    return field;
}

// Base 0 accepts 0x hex, leading-0 octal and decimal; the whole text must be consumed, so "12abc"
// or an empty string fail. strtoull accepts a minus sign and wraps it, hence the explicit check.
// On failure *value is left unchanged.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) return false;
    *value = v;
    return true;
}

// Two hex digits per byte, appended to *out; an odd length fails before anything is appended, but
// a bad pair later leaves the earlier bytes in *out. The isxdigit test rejects pairs strtol would
// read through a sign or space, such as "+1".
bool ParseHex(const std::string& text, Bytes* out) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        char* end = nullptr;
        long v = strtol(pair, &end, 16);
        if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

// An empty file succeeds with no bytes. Reaching end of file sets eofbit and failbit but not
// badbit, so only a real read error fails here.
bool ReadWholeFile(const std::string& path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// SOURCE := file=PATH | hex=.. | fill=N[:BYTE] | random=N[:SEED] | image=V:B:SIZE | text=WORD
bool ParseSource(const std::string& word, const std::string& baseDir, Bytes* out,
                 std::string* error) {
    // Everything before the first '=' picks the kind; the rest, which may itself contain '=', is
    // the argument.
    const size_t eq = word.find('=');
    if (eq == std::string::npos) {
        *error = "expected a source (file=, hex=, fill=, random=, image=, text=): " + word;
        return false;
    }
    const std::string kind = word.substr(0, eq);
    const std::string arg = word.substr(eq + 1);
    auto split = [](const std::string& s) {
        std::vector<std::string> parts;
        std::stringstream ss(s);
        std::string part;
        while (std::getline(ss, part, ':')) parts.push_back(part);
        return parts;
    };
    uint64_t a = 0, b = 0, c = 0;
    if (kind == "file") {
        // Relative paths resolve against the description's folder; absolute paths, or any path
        // when baseDir is empty, are used as given.
        std::string path =
            !arg.empty() && arg[0] != '/' && !baseDir.empty() ? baseDir + "/" + arg : arg;
        if (!ReadWholeFile(path, out)) {
            *error = "cannot read " + path;
            return false;
        }
        return true;
    }
    if (kind == "hex") {
        if (!ParseHex(arg, out)) {
            *error = "bad hex bytes: " + arg;
            return false;
        }
        return true;
    }
    // The argument bytes are taken verbatim, without a terminating zero.
    if (kind == "text") {
        out->assign(arg.begin(), arg.end());
        return true;
    }
    // The numeric kinds take colon-separated parts, e.g. "fill=16:0xFF" gives {"16", "0xFF"}.
    const std::vector<std::string> parts = split(arg);
    // A missing BYTE leaves b at 0, so "fill=4" gives four zero bytes; counts are capped at 1 <<
    // 30.
    if (kind == "fill" && (parts.size() == 1 || parts.size() == 2) &&
        ParseNumber(parts[0], 1u << 30, &a) &&
        (parts.size() == 1 || ParseNumber(parts[1], 255, &b))) {
        out->assign(size_t(a), uint8_t(b));
        return true;
    }
    // Without a SEED the generator starts from seed 0, which still gives a fixed byte sequence.
    if (kind == "random" && (parts.size() == 1 || parts.size() == 2) &&
        ParseNumber(parts[0], 1u << 30, &a) &&
        (parts.size() == 1 || ParseNumber(parts[1], 0xFFFFFFFF, &b))) {
        *out = PseudoRandomBytes(size_t(a), uint32_t(b));
        return true;
    }
    // SIZE must already cover the 12-byte header here, so "image=1:2:8" is rejected rather than
    // grown as MakeTestFirmwareImage would do.
    if (kind == "image" && parts.size() == 3 && ParseNumber(parts[0], 0xFFFFFFFF, &a) &&
        ParseNumber(parts[1], 0xFFFFFFFF, &b) && ParseNumber(parts[2], 1u << 30, &c) &&
        c >= TEST_IMAGE_HEADER_SIZE) {
        *out = MakeTestFirmwareImage(uint32_t(a), uint32_t(b), size_t(c));
        return true;
    }
    *error = "bad source: " + word;
    return false;
}

// Splits on any whitespace, so no SOURCE or text= word can contain spaces.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::stringstream ss(line);
    std::string w;
    while (ss >> w) words.push_back(w);
    return words;
}

}  // namespace

// Stored as given: nothing enforces four bytes, so a longer or shorter signature changes the
// header length.
BirdWriter& BirdWriter::Signature(const std::string& fourBytes) {
    signature_ = fourBytes;
    return *this;
}

BirdWriter& BirdWriter::Version(uint16_t version) {
    version_ = version;
    return *this;
}

BirdWriter& BirdWriter::Loader(uint32_t address, const Bytes& image, uint8_t flags) {
    return Raw(TypeByte(LOADER, flags), AddressThen(address, image));
}

BirdWriter& BirdWriter::Firmware(uint32_t address, const Bytes& image, uint8_t flags) {
    return Raw(TypeByte(FIRMWARE, flags), AddressThen(address, image));
}

BirdWriter& BirdWriter::SerialOffsets(uint32_t serialNumberAddress, uint32_t descriptorAddress) {
    Bytes contents;
    PutBE32(contents, serialNumberAddress);
    PutBE32(contents, descriptorAddress);
    return Raw(TypeByte(SERIAL_OFFSETS, 0), contents);
}

BirdWriter& BirdWriter::Info(const std::string& build, const std::string& version,
                             const std::string& serial, const std::string& model) {
    const std::string text = Field16(build) + Field16(version) + Field16(serial) + Field16(model);
    return Raw(TypeByte(INFO, 0), Bytes(text.begin(), text.end()));
}

// The build goes in as decimal text and the serial as eight uppercase hex digits, e.g. serial
// 0x1A2B becomes "00001A2B".
BirdWriter& BirdWriter::Info(uint32_t build, const std::string& version, uint32_t serial,
                             const std::string& model) {
    char serialText[9];
    snprintf(serialText, sizeof serialText, "%08X", serial);
    return Info(std::to_string(build), version, serialText, model);
}

BirdWriter& BirdWriter::LoaderStart(uint32_t address) {
    Bytes contents;
    PutBE32(contents, address);
    return Raw(TypeByte(LOADER_START, 0), contents);
}

// declared=false makes BlockArea write the contents' real length in the block header.
BirdWriter& BirdWriter::Raw(uint8_t typeByte, const Bytes& contents) {
    blocks_.push_back(Block{typeByte, contents, false, 0});
    return *this;
}

// The declared length goes in the header while the full contents still follow, so header and bytes
// may disagree; such blocks are never scrambled.
BirdWriter& BirdWriter::Raw(uint8_t typeByte, const Bytes& contents, uint32_t declaredLength) {
    blocks_.push_back(Block{typeByte, contents, true, declaredLength});
    return *this;
}

// Overrides only the count word; the blocks actually written are unchanged.
BirdWriter& BirdWriter::ReportedCount(uint32_t count) {
    countSet_ = true;
    count_ = count;
    return *this;
}

BirdWriter& BirdWriter::Checksum(uint32_t checksum) {
    checksumSet_ = true;
    checksum_ = checksum;
    return *this;
}

BirdWriter& BirdWriter::OmitChecksum() {
    omitChecksum_ = true;
    return *this;
}

// Appends, so repeated calls accumulate in call order.
BirdWriter& BirdWriter::Trailing(const Bytes& bytes) {
    trailing_.insert(trailing_.end(), bytes.begin(), bytes.end());
    return *this;
}

// Only records the identity; scrambling happens in BlockArea, so it covers firmware blocks added
// before or after this call. A later call replaces the identity.
BirdWriter& BirdWriter::ScrambleFor(const uint32_t identity[4]) {
    scramble_ = true;
    std::copy(identity, identity + 4, identity_);
    return *this;
}

void ScrambleFirmwareImage(uint8_t* image, size_t length, const uint32_t identity[4]) {
    uint8_t key[16];
    // Key byte i is byte i mod 4 of word i/4, most significant first: identity[0] = 0x11223344
    // gives key[0..3] = 11 22 33 44.
    for (size_t i = 0; i < 16; ++i) key[i] = uint8_t(identity[i / 4] >> (24 - 8 * (i % 4)));
    // Each stored byte also mixes in the previous plain byte, so decoding must run in order. With
    // key 11 22, plain AA BB becomes AA^11 = BB, then BB^22^AA = 33.
    uint8_t previousPlain = 0;
    for (size_t j = 0; j < length; ++j) {
        const uint8_t plain = image[j];
        image[j] = uint8_t(plain ^ key[j % 16] ^ previousPlain);
        previousPlain = plain;
    }
}

Bytes BirdWriter::BlockArea() const {
    Bytes area;
    // One block of 5 content bytes gives 4 (count) + 1 (type) + 4 (length) + 5 = 14 bytes before
    // the checksum.
    PutBE32(area, countSet_ ? count_ : uint32_t(blocks_.size()));
    for (const Block& block : blocks_) {
        area.push_back(block.typeByte);
        PutBE32(area, block.declared ? block.declaredLength : uint32_t(block.contents.size()));
        // Offset of this block's copied contents, so scrambling works in place on the area and
        // leaves the Block records plain.
        const size_t start = area.size();
        area.insert(area.end(), block.contents.begin(), block.contents.end());
        // The type test masks off the flag bits, so firmware blocks with any flags are scrambled;
        // the address word stays plain.
        if (scramble_ && (block.typeByte & 0x1F) == FIRMWARE && !block.declared &&
            block.contents.size() >= 4) {
            ScrambleFirmwareImage(area.data() + start + 4, block.contents.size() - 4, identity_);
        }
    }
    // The CRC covers everything written so far, count word and already scrambled blocks included,
    // but never the trailing bytes appended after it.
    if (!omitChecksum_) {
        PutBE32(area,
                checksumSet_ ? checksum_ : uint32_t(crc32(0, area.data(), uInt(area.size()))));
    }
    area.insert(area.end(), trailing_.begin(), trailing_.end());
    return area;
}

// Sizes the output with compressBound, then shrinks it to what compress wrote; on any zlib error
// the result is empty.
Bytes CompressBytes(const Bytes& bytes) {
    uLongf size = compressBound(uLong(bytes.size()));
    Bytes out(size);
    if (compress(out.data(), &size, bytes.data(), uLong(bytes.size())) != Z_OK) return Bytes();
    out.resize(size);
    return out;
}

// The version goes in big-endian (0x0101 gives 01 01); if compression failed, only the header
// remains.
Bytes BirdFileFromArea(const Bytes& area, const std::string& signature, uint16_t version) {
    Bytes file(signature.begin(), signature.end());
    file.push_back(uint8_t(version >> 8));
    file.push_back(uint8_t(version));
    const Bytes compressed = CompressBytes(area);
    file.insert(file.end(), compressed.begin(), compressed.end());
    return file;
}

Bytes BirdWriter::FileBytes() const {
    return BirdFileFromArea(BlockArea(), signature_, version_);
}

// Both fwrite and fclose are checked, since buffered data may only fail to reach the file on
// close; error may be null.
bool BirdWriter::WriteFile(const std::string& path, std::string* error, bool areaOnly) const {
    const Bytes bytes = areaOnly ? BlockArea() : FileBytes();
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) {
        if (error) *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    const bool closed = fclose(out) == 0;
    if (!ok || !closed) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

Bytes PseudoRandomBytes(size_t count, uint32_t seed) {
    Bytes out(count);
    // The seed is multiplied and offset into the start state, so seed 0 does not start at state 0;
    // each byte is the top 8 bits of a linear congruential step, which vary more than its low
    // bits.
    uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = uint8_t(state >> 24);
    }
    return out;
}

Bytes MakeTestFirmwareImage(uint32_t packedVersion, uint32_t build, size_t size) {
    // Smaller sizes are raised to the header's 12 bytes, so the header is always complete; size 12
    // gives no filler.
    if (size < TEST_IMAGE_HEADER_SIZE) size = TEST_IMAGE_HEADER_SIZE;
    Bytes image(TEST_IMAGE_MAGIC, TEST_IMAGE_MAGIC + 4);
    PutBE32(image, packedVersion);
    PutBE32(image, build);
    // Filler is seeded with the build, so equal version, build and size always give identical
    // images.
    const Bytes filler = PseudoRandomBytes(size - TEST_IMAGE_HEADER_SIZE, build);
    image.insert(image.end(), filler.begin(), filler.end());
    return image;
}

bool ReadTestFirmwareHeader(const uint8_t* image, size_t length, uint32_t* packedVersion,
                            uint32_t* build) {
    // A null image, short buffer or wrong magic fails before either output is touched; null output
    // pointers are skipped.
    if (!image || length < TEST_IMAGE_HEADER_SIZE || memcmp(image, TEST_IMAGE_MAGIC, 4) != 0) {
        return false;
    }
    if (packedVersion) *packedVersion = aByteOrder_GetBE32(image + 4);
    if (build) *build = aByteOrder_GetBE32(image + 8);
    return true;
}

bool ParseBirdDescription(const std::string& text, const std::string& baseDir, BirdWriter* writer,
                          std::string* error) {
    std::stringstream lines(text);
    std::string line;
    // Counts every line, blank and comment lines included, so errors name the line as it stands in
    // the text.
    int number = 0;
    std::string why;
    auto fail = [&](const std::string& message) {
        if (error) *error = "line " + std::to_string(number) + ": " + message;
        return false;
    };
    // Directives apply in line order: blocks append, setters such as signature or count overwrite.
    // The first bad line returns false with the writer already holding the lines before it.
    while (std::getline(lines, line)) {
        ++number;
        const std::vector<std::string> w = Words(line);
        // Only lines whose first word starts with '#' are comments; a '#' later on a line is part
        // of it.
        if (w.empty() || w[0][0] == '#') continue;
        const std::string& op = w[0];
        uint64_t a = 0, b = 0;
        // Handled before any word-count check because fields may contain spaces; only whitespace
        // after the keyword is trimmed, and Info then pads or cuts each field to 16.
        if (op == "info") {
            // Fields are separated by "|" and may hold spaces.
            const size_t start = line.find("info") + 4;
            std::string rest = line.substr(start);
            rest.erase(0, rest.find_first_not_of(" \t"));
            std::vector<std::string> fields;
            std::stringstream ss(rest);
            std::string f;
            while (std::getline(ss, f, '|')) fields.push_back(f);
            if (fields.size() != 4) return fail("info needs BUILD|VERSION|SERIAL|MODEL");
            writer->Info(fields[0], fields[1], fields[2], fields[3]);
        } else if (op == "signature" && w.size() == 2) {
            writer->Signature(w[1]);
        } else if (op == "version" && w.size() == 2 && ParseNumber(w[1], 0xFFFF, &a)) {
            writer->Version(uint16_t(a));
        } else if ((op == "loader" || op == "firmware") && (w.size() == 3 || w.size() == 4)) {
            if (!ParseNumber(w[1], 0xFFFFFFFF, &a)) return fail("bad address " + w[1]);
            uint64_t flags = 0;
            if (w.size() == 4) {
                if (w[2].compare(0, 6, "flags=") != 0 || !ParseNumber(w[2].substr(6), 7, &flags)) {
                    return fail("bad flags " + w[2]);
                }
            }
            Bytes image;
            if (!ParseSource(w.back(), baseDir, &image, &why)) return fail(why);
            if (op == "loader") {
                writer->Loader(uint32_t(a), image, uint8_t(flags));
            } else {
                writer->Firmware(uint32_t(a), image, uint8_t(flags));
            }
        } else if (op == "serial-offsets" && w.size() == 3 && ParseNumber(w[1], 0xFFFFFFFF, &a) &&
                   ParseNumber(w[2], 0xFFFFFFFF, &b)) {
            writer->SerialOffsets(uint32_t(a), uint32_t(b));
        } else if (op == "imx-loader" && w.size() == 4) {
            uint64_t size = 0;
            if (!ParseNumber(w[1], 0xFFFFFFFF, &a) || !ParseNumber(w[2], 0xFFFFFFFF, &b) ||
                !ParseNumber(w[3], 16u << 20, &size))
                return fail("imx-loader needs ADDRESS IVT SIZE");
            writer->Loader(uint32_t(a), MakeImxLoaderImage(uint32_t(a), uint32_t(b), size_t(size)));
        } else if (op == "loader-start" && w.size() == 2 && ParseNumber(w[1], 0xFFFFFFFF, &a)) {
            writer->LoaderStart(uint32_t(a));
        } else if (op == "block" && (w.size() == 3 || w.size() == 4)) {
            if (!ParseNumber(w[1], 0xFF, &a)) return fail("bad type byte " + w[1]);
            Bytes contents;
            if (!ParseSource(w.back(), baseDir, &contents, &why)) return fail(why);
            if (w.size() == 4) {
                if (w[2].compare(0, 7, "length=") != 0 ||
                    !ParseNumber(w[2].substr(7), 0xFFFFFFFF, &b)) {
                    return fail("bad length " + w[2]);
                }
                writer->Raw(uint8_t(a), contents, uint32_t(b));
            } else {
                writer->Raw(uint8_t(a), contents);
            }
        } else if (op == "count" && w.size() == 2 && ParseNumber(w[1], 0xFFFFFFFF, &a)) {
            writer->ReportedCount(uint32_t(a));
        } else if (op == "checksum" && w.size() == 2 && ParseNumber(w[1], 0xFFFFFFFF, &a)) {
            writer->Checksum(uint32_t(a));
        } else if (op == "scramble" && w.size() == 5) {
            uint32_t identity[4];
            for (size_t i = 0; i < 4; ++i) {
                if (!ParseNumber(w[1 + i], 0xFFFFFFFF, &a))
                    return fail("bad identity word " + w[1 + i]);
                identity[i] = uint32_t(a);
            }
            writer->ScrambleFor(identity);
        } else if (op == "no-checksum" && w.size() == 1) {
            writer->OmitChecksum();
        } else if (op == "trailing" && w.size() == 2) {
            Bytes bytes;
            if (!ParseSource(w[1], baseDir, &bytes, &why)) return fail(why);
            writer->Trailing(bytes);
        } else {
            // Unknown keywords and known ones with the wrong word count or an unparsable number
            // all end here.
            return fail("cannot read: " + line);
        }
    }
    return true;
}
