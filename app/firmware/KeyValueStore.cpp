/*
 * Keeps settings as string pairs in an ordered map that is read from and written back to a text
 * file of "key=value" lines. Load and Read run ReadFile, which splits the file at newlines and
 * hands each line to ParseLine. The typed getters convert stored text, and Set, Add and Clear
 * change the map and raise modified_. Save writes every entry through ReplaceFile and adds
 * UPDATED_TIME when modified_ is set. ReadFile and Save share unreadable_: a file that exists but
 * could not be read blocks every save to its path.
 */
#include "firmware/KeyValueStore.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "firmware/RegularFile.h"
#include "firmware/ReplaceFile.h"
#include "output/Log.h"
#include "platform/aFile.h"

const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";
const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";

namespace {

// The cast keeps bytes above 0x7F within the range isspace accepts instead of passing a negative
// value.
bool IsSpace(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 64-byte stack buffer first; only when vsnprintf reports a longer result is a
// string of exactly n+1 bytes allocated and the output formatted again.
std::string Format(const char* format, ...) {
    char small[64];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return std::string();
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string text(size_t(n) + 1, '\0');
    // The first vsnprintf consumed the argument list, so it has to be restarted before the second
    // pass.
    va_start(args, format);
    vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    text.resize(size_t(n));
    return text;
}

// Any stat success counts, including a directory, so ReadFile can tell a missing file from one
// that is present but unreadable.
bool PathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

KeyValueStore::KeyValueStore(const std::string& path) {
    Load(path);
}

// ctime_r needs a buffer of at least 26 bytes; its trailing newline is stripped so the stamp fits
// on one "key=value" line.
std::string KeyValueStore::TimeStamp() {
    time_t now = time(nullptr);
    char text[64];
    if (!ctime_r(&now, text)) return std::string();
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
    return std::string(text, n);
}

// Trims blanks around both key and value, e.g. "  port = 8080 \n" gives key "port" and value
// "8080"; a line with no "=" becomes a key with an empty value.
bool KeyValueStore::ParseLine(const char* line, size_t length, std::string* key,
                              std::string* value) {
    if (!line) return false;
    // A text line ends at a NUL byte, as it would for any reader of the file as C text; what
    // follows it on that line is not part of the entry (and could not be written back).
    const char* nul = static_cast<const char*>(memchr(line, '\0', length));
    if (nul) length = size_t(nul - line);
    // The length still includes the newline, so "a\n" (2) is skipped while "a=\n" (3) gives key
    // "a"; only a "#" in the first column marks a comment, so "  #x" is read as key "#x".
    if (length < 3 || line[0] == '#') return false;
    const char* p = line;
    const char* end = line + length;
    while (p < end && IsSpace(*p)) ++p;
    const char* equals = static_cast<const char*>(memchr(p, '=', size_t(end - p)));
    const char* keyEnd = equals ? equals : end;
    while (keyEnd > p && IsSpace(keyEnd[-1])) --keyEnd;
    if (keyEnd == p) return false;  // a blank line, or nothing before "="
    const char* v = equals ? equals + 1 : end;
    while (v < end && IsSpace(*v)) ++v;
    const char* valueEnd = end;
    while (valueEnd > v && IsSpace(valueEnd[-1])) --valueEnd;
    key->assign(p, size_t(keyEnd - p));
    value->assign(v, size_t(valueEnd - v));
    return true;
}

aErr KeyValueStore::Load(const std::string& path) {
    return ReadFile(path, true);
}

aErr KeyValueStore::Read(const std::string& path) {
    return ReadFile(path, false);
}

// Parsed entries are merged into the map without clearing it first, and a later line for the same
// key overwrites an earlier one.
aErr KeyValueStore::ReadFile(const std::string& path, bool createMissing) {
    std::vector<uint8_t> bytes;
    RegularFileError error;
    const bool read = ReadRegularFile(path, MAX_FILE_SIZE, &bytes, &error);
    unreadable_.clear();
    if (!read) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 path.c_str(), error.number);
        Log::log(DEBUG_Attributes, "Attibutes: %s: %s\n", path.c_str(), error.reason.c_str());
        if (PathExists(path)) {
            // One that exists but cannot be read is left alone rather than replaced.
            unreadable_ = error.reason;
        } else if (createMissing) {
            // A missing file is created at once, holding only CREATED_TIME (and UPDATED_TIME,
            // since Add sets modified_).
            Add(KEY_CREATED_TIME, TimeStamp());
            Save(path);
        }
    }
    // path_ is set even when reading failed, so a later Save() targets this path.
    path_ = path;
    modified_ = false;
    // The result is aErrNotFound even when the file was just created.
    if (!read) return aErrNotFound;

    const char* text = reinterpret_cast<const char*>(bytes.data());
    const char* end = text + bytes.size();
    std::string key, value;
    for (const char* line = text; line < end;) {
        const char* newline = static_cast<const char*>(memchr(line, '\n', size_t(end - line)));
        const char* next = newline ? newline + 1 : end;
        // The newline counts toward a line's length, as in the file.
        if (ParseLine(line, size_t(next - line), &key, &value)) entries_[key] = value;
        line = next;
    }
    return aErrNone;
}

bool KeyValueStore::Save() {
    if (path_.empty()) {
        path_ = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes,
                 "Attibutes: no filename given for attributes, using default:[%s]\n",
                 path_.c_str());
    }
    lastError_.clear();
    // A file that exists but could not be read is never overwritten through this path.
    if (!unreadable_.empty()) {
        lastError_ = "it could not be read (" + unreadable_ + ")";
        Log::log(DEBUG_Attributes, "Attibutes: Error - not writing '%s': %s\n", path_.c_str(),
                 lastError_.c_str());
        return false;
    }
    // The new stamp joins the map only once the file holding it is in place, so a failed save
    // leaves the map and the modified flag as they were.
    std::map<std::string, std::string> written;
    const std::map<std::string, std::string>* entries = &entries_;
    if (modified_) {
        written = entries_;
        written[KEY_UPDATED_TIME] = TimeStamp();
        entries = &written;
    }

    ReplaceFile out(path_);
    if (!out.isOpen()) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 path_.c_str(), out.error());
        // lastError_ takes the errno text for the number ReplaceFile reports.
        lastError_ = strerror(out.error());
        return false;
    }
    std::string text;
    // The map keeps keys sorted, so the file lists entries in key order whether or not anything
    // changed.
    for (const auto& entry : *entries) text += entry.first + "=" + entry.second + "\n";
    aErr err = out.Write(text.data(), text.size());
    if (err == aErrNone) err = out.Commit();
    if (err != aErrNone) {
        Log::log(DEBUG_Attributes, "Attibutes: Error (%d) writing attributes file: '%s' (%d)\n",
                 int(err), path_.c_str(), out.error());
        lastError_ = strerror(out.error());
        return false;
    }
    if (modified_) entries_ = std::move(written);
    modified_ = false;
    return true;
}

bool KeyValueStore::Save(const std::string& path) {
    // Saving to a different path clears the unreadable mark, since that mark belongs to the old
    // file.
    if (path != path_) unreadable_.clear();
    path_ = path;
    return Save();
}

// operator[] inserts an empty value for a missing key, and this does not set modified_.
std::string* KeyValueStore::Lookup(const std::string& key) {
    return &entries_[key];
}

int32_t KeyValueStore::GetInt(const std::string& key, int32_t defaultValue) {
    const std::string* value = Lookup(key);
    if (value->empty()) return defaultValue;
    return int32_t(strtol(value->c_str(), nullptr, 10));  // atoi, without its overflow hazard
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t defaultValue) {
    const std::string* value = Lookup(key);
    if (value->empty()) return defaultValue;
    // strtol in base 16 accepts an optional "0x" prefix, so AddHex's "0x000000FF" reads back as
    // 255.
    return uint32_t(strtol(value->c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const std::string& key, bool defaultValue) {
    const std::string* value = Lookup(key);
    if (value->empty()) return defaultValue;
    // Only numeric text counts: "2" gives true, while "true" parses as 0 and gives false.
    return int32_t(strtol(value->c_str(), nullptr, 10)) != 0;
}

double KeyValueStore::GetDouble(const std::string& key, double defaultValue) {
    const std::string* value = Lookup(key);
    if (value->empty()) return defaultValue;
    return atof(value->c_str());
}

// Unlike the typed getters, a key stored with empty text returns that empty text, not the default,
// and a missing key is not inserted.
std::string KeyValueStore::GetString(const std::string& key,
                                     const std::string& defaultValue) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? defaultValue : it->second;
}

const char* KeyValueStore::operator[](const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.c_str();
}

bool KeyValueStore::Set(const std::string& key, const std::string& text) {
    auto it = entries_.find(key);
    // A new key counts as a change only when its text is non-empty; either way the key is stored.
    const bool changed = it == entries_.end() ? !text.empty() : it->second != text;
    entries_[key] = text;
    if (changed) modified_ = true;
    return true;
}

bool KeyValueStore::Add(const std::string& key, int32_t value) {
    return Set(key, Format("%d", int(value)));
}

bool KeyValueStore::Add(const std::string& key, double value) {
    // %f always writes six decimals, so 1.5 is stored as "1.500000".
    return Set(key, Format("%f", value));
}

bool KeyValueStore::Add(const std::string& key, const char* value) {
    // A null pointer is stored as empty text.
    return Set(key, value ? std::string(value) : std::string());
}

bool KeyValueStore::Add(const std::string& key, const std::string& value) {
    return Set(key, value);
}

bool KeyValueStore::AddHex(const std::string& key, uint32_t value) {
    return Set(key, Format("0x%08X", unsigned(value)));
}

// Copies every entry of other over this map and marks the store modified for any entry, even one
// whose text was already equal.
bool KeyValueStore::Add(const KeyValueStore& other) {
    for (const auto& entry : other.entries_) {
        entries_[entry.first] = entry.second;
        modified_ = true;
    }
    return true;
}

// Marks the store modified even when the map was already empty.
bool KeyValueStore::Clear() {
    entries_.clear();
    modified_ = true;
    return true;
}
