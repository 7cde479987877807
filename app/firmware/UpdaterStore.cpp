/*
 * Implements the module store on top of directory listings and whole-file replacement. Searches
 * run aDirectory_List with a callback and a small struct passed as userData: _find_item records
 * one match, _find_items appends one item per visible entry. FindEntry matches the root's entries
 * by exact name; FindDevice then loads the match's attributes, while FindLocalBuilds only reads
 * them. Writes go through ReplaceFile, and StoreBirdFile checks the temporary file before
 * committing it. Constructors make missing directories, throwing std::runtime_error when they
 * cannot.
 */
#include "firmware/UpdaterStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "firmware/ReplaceFile.h"
#include "output/Log.h"
#include "platform/aDirectory.h"
#include "platform/aFile.h"

namespace {

// How a listing callback compares an entry's name with the searched text.
enum class Match { Exact, Contains };

// Shared with _find_item through userData: the callback sets found on the first matching entry and
// fills item only when item is not null.
struct result_t {
    const char* search;
    Match match;
    const std::string* directory;  // the listed directory, whose entries are compared by name
    bool found;
    UpdaterStoreItem* item;  // null for FileExists
};

// Carries the listed directory and the caller's vector into _find_items, which appends to it.
struct items_t {
    const std::string* directory;
    std::vector<UpdaterStoreItem>* items;
};

// The entry's own name: the listing's path with the listed directory and "/" taken off.
const char* EntryName(const aDirectoryListData* entry, const std::string& directory) {
    const char* path = entry->path;
    // Listing "/store" yields "/store/0012ABCD" and returns "0012ABCD". A path outside the
    // directory falls back to its last component, or the whole path when it has no slash.
    if (strncmp(path, directory.c_str(), directory.size()) == 0 && path[directory.size()] == '/') {
        return path + directory.size() + 1;
    }
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool IsDotEntry(const char* name) {
    return !strcmp(name, ".") || !strcmp(name, "..");
}

std::string SettingsPath(const std::string& entryPath) {
    return BuildPath(entryPath.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
}

bool _find_item(const aDirectoryListData* entry, void* userData) {
    result_t* result = static_cast<result_t*>(userData);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             int(entry->isDirectory), int(entry->size), result->search);
    const char* name = EntryName(entry, *result->directory);
    // Returns true, like any entry that does not match; false is returned only after a match has
    // been recorded.
    if (IsDotEntry(name)) return true;
    // Contains matches anywhere in the name: searching "bird" finds "0001.bird". Exact needs the
    // whole name.
    const bool match = result->match == Match::Exact ? strcmp(name, result->search) == 0
                                                     : strstr(name, result->search) != nullptr;
    if (!match) return true;
    result->found = true;
    // basePath is the listed directory, so item->Path() names the matched entry.
    if (result->item) {
        result->item->basePath = *result->directory;
        result->item->name = name;
        result->item->type = entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    }
    return false;
}

bool _find_items(const aDirectoryListData* entry, void* userData) {
    items_t* found = static_cast<items_t*>(userData);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
             int(entry->isDirectory), int(entry->size));
    const char* name = EntryName(entry, *found->directory);
    // Also hides ReplaceFile's temporaries, whose names begin with ".".
    if (name[0] == '.') return true;  // ".", ".." and the store's own files
    UpdaterStoreItem item;
    item.basePath = *found->directory;
    item.name = name;
    item.type = entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    // Read only: a listing never creates an attribute file, not even inside a directory entry.
    item.attributes.Read(SettingsPath(item.Path()));
    found->items->push_back(std::move(item));
    return true;
}

// The directory test comes first, so an existing directory is never mistaken for a file by the
// test below.
void _ensure_directory(const std::string& path) {
    if (aDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    if (aFile_Exists(path.c_str())) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    }
    // Cleared so that the message adds a system reason only when the call below set errno.
    errno = 0;
    aErr err = aDirectory_Ensure(path.c_str(), 0755);
    if (err != aErrNone) {
        const int reason = errno;
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(err) +
                                 (reason ? std::string(" (") + strerror(reason) + ")" : ""));
    }
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

std::string SerialName(uint32_t serialNumber) {
    char name[9];
    // Nine bytes hold eight hex digits and the terminator: 0x12ABCD becomes "0012ABCD".
    snprintf(name, sizeof name, "%08X", serialNumber);
    return name;
}

}  // namespace

// ---- UpdaterStoreItem ----

UpdaterStoreItem::UpdaterStoreItem(const std::string& basePath_, const std::string& name_,
                                   store_item_t type_)
    : basePath(basePath_), name(name_), type(type_) {
    // Load creates the .settings file when it is missing, so building an item can write to disk.
    attributes.Load(SettingsPath(Path()));
}

std::string UpdaterStoreItem::Path() const {
    return BuildPath(basePath.c_str(), name.c_str(), nullptr);
}

bool UpdaterStoreItem::FileExists(const std::string& fileName) const {
    const std::string directory = Path();
    // A null item makes _find_item report presence only.
    result_t result{fileName.c_str(), Match::Contains, &directory, false, nullptr};
    aDirectory_List(directory.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             result.found ? "Found" : "Not Found", fileName.c_str());
    return result.found;
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* bytes, size_t length,
                                 std::string* reason) {
    // Returns before any temporary file is created.
    if (!bytes) return aErrNotFound;
    ReplaceFile out(BuildPath(Path().c_str(), fileName.c_str(), nullptr));
    // A temporary file that could not be created is reported as aErrNotFound, and its errno is in
    // out.error().
    aErr err = out.isOpen() ? out.Write(bytes, length) : aErrNotFound;
    if (err == aErrNone) err = out.Commit();
    // On any failure before Commit, out's destructor removes the temporary file and the target
    // stays as it was.
    if (err != aErrNone && reason) *reason = strerror(out.error());
    return err;
}

aErr UpdaterStoreItem::StoreBirdFile(const std::string& fileName, const uint8_t* bytes,
                                     size_t length, std::string* reason) {
    if (!bytes) return aErrNotFound;
    ReplaceFile out(BuildPath(Path().c_str(), fileName.c_str(), nullptr));
    aErr err = out.isOpen() ? out.Write(bytes, length) : aErrNotFound;
    if (err != aErrNone) {
        if (reason) *reason = strerror(out.error());
        return err;
    }
    // Checked as the file it will be, before it takes the name of a build.
    BirdFile bird;
    // The check reads the temporary file, so the target name is never given to a file that fails
    // the check.
    const std::string problem = BirdFile::LoadFit(out.temporaryPath(), &bird);
    if (!problem.empty()) {
        // Returning without Commit lets out's destructor remove the rejected bytes.
        if (reason) *reason = problem;
        return aErrParse;
    }
    err = out.Commit();
    if (err != aErrNone && reason) *reason = strerror(out.error());
    return err;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const {
    const std::string path = BuildPath(Path().c_str(), fileName.c_str(), nullptr);
    // The header check runs before the BirdFile constructor touches the file.
    if (!BirdFile::VerifyFile(path)) throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path);
}

// ---- UpdaterStore ----

UpdaterStore::UpdaterStore(const std::string& rootPath) : root_(rootPath) {
    // Throws when the root is a plain file or cannot be created, so no UpdaterStore exists without
    // its root directory.
    _ensure_directory(root_);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serialNumber) {
    return AddDevice(SerialName(serialNumber));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
    // The item's constructor then loads, or creates, the module's .settings.
    _ensure_directory(BuildPath(root_.c_str(), name.c_str(), nullptr));
    return UpdaterStoreItem(root_, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serialNumber, UpdaterStoreItem& item) const {
    return FindDevice(SerialName(serialNumber), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem& item) const {
    // Filled in a local first, so `item` is left untouched when nothing is found.
    UpdaterStoreItem found;
    if (!FindEntry(name, found)) return false;
    // Load, unlike the listing's Read, creates .settings when the module has none.
    found.attributes.Load(SettingsPath(found.Path()));
    item = std::move(found);
    return true;
}

bool UpdaterStore::FindEntry(const std::string& name, UpdaterStoreItem& item) const {
    // Entries are compared by their own name, so a root whose path happens to contain the
    // searched text, or a stray "0012ABCD.old" beside "0012ABCD", is never taken for the module.
    result_t result{name.c_str(), Match::Exact, &root_, false, &item};
    aDirectory_List(root_.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             result.found ? "Found" : "Not Found", name.c_str());
    return result.found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serialNumber,
                                   std::vector<UpdaterStoreItem>& items) const {
    UpdaterStoreItem device;
    // An unknown module leaves `items` unchanged and still returns true.
    if (!FindEntry(SerialName(serialNumber), device)) return true;
    const std::string directory = device.Path();
    items_t found{&directory, &items};
    aDirectory_List(directory.c_str(), _find_items, &found);
    return true;
}
