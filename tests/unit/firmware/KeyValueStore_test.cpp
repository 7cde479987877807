// KeyValueStore: parsing of attribute lines, typed getters and setters, the modified rules and
// how files are created and rewritten.
#include "firmware/KeyValueStore.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "FirmwareTestSupport.h"
#include "platform/aFile.h"

namespace {

// The file's lines as written, in order.
std::vector<std::string> Lines(const std::string& text) {
    // Splits on newlines without keeping a trailing empty piece: A=1, newline, B=2, newline gives
    // the two lines A=1 and B=2, while a blank line in the middle gives an empty string.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Lists entries other than . and .. in readdir order, unsorted, so the comparisons below use it
// only where a single name is expected.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (d) {
        struct dirent* e = readdir(d);
        if (!e) break;
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    if (d) closedir(d);
    return names;
}

// ctime's text without its newline is exactly 24 characters; strptime must consume all of it, and
// %e accepts the space-padded day shown.
bool LooksLikeCtime(const std::string& s) {
    // Wed Dec  9 12:36:07 2026
    struct tm t;
    memset(&t, 0, sizeof t);
    const char* end = strptime(s.c_str(), "%a %b %e %H:%M:%S %Y", &t);
    return s.size() == 24 && end && *end == '\0';
}

}  // namespace

// ---- line parsing ----

struct LineCase {
    // name becomes the test's name; key and value are checked only when entry says ParseLine
    // should report an entry.
    const char* name;
    std::string line;
    bool entry;
    std::string key;
    std::string value;
};

// Lets gtest print a case as its name instead of its raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseLineTest, SplitsKeyAndValue) {
    // Sentinels, so a case that reports an entry without setting both outputs fails.
    std::string key = "unset", value = "unset";
    // The line lives in a buffer of exactly its size: nothing beyond it may be read.
    std::unique_ptr<char[]> exact(new char[GetParam().line.size() + 1]);
    memcpy(exact.get(), GetParam().line.data(), GetParam().line.size());
    exact[GetParam().line.size()] = '\0';
    // The length is passed explicitly and does not count the trailing NUL.
    EXPECT_EQ(KeyValueStore::ParseLine(exact.get(), GetParam().line.size(), &key, &value),
              GetParam().entry);
    if (GetParam().entry) {
        EXPECT_EQ(key, GetParam().key);
        EXPECT_EQ(value, GetParam().value);
    }
}

// The cases fix ParseLine's rules: spaces, tabs and a trailing CR are trimmed around key and
// value, the split is at the first '=', '#' is a comment only in the first column, lines under
// three characters, blank lines and lines with nothing before '=' are no entry, and a line without
// '=' is a key with an empty value.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLineTest,
    ::testing::Values(LineCase{"plain", "KEY=value\n", true, "KEY", "value"},
                      LineCase{"white_space_around", " \t KEY \t= \t in ner \t\r\n", true, "KEY",
                               "in ner"},
                      LineCase{"equals_in_value", "A=B=C\n", true, "A", "B=C"},
                      LineCase{"comment", "#X=1\n", false, "", ""},
                      LineCase{"indented_hash_is_a_key", " #X=1\n", true, "#X", "1"},
                      LineCase{"empty_value", "X=\n", true, "X", ""},
                      LineCase{"too_short", "X\n", false, "", ""},
                      LineCase{"two_chars_no_newline", "X=", false, "", ""},
                      LineCase{"no_newline", "K=v", true, "K", "v"},
                      LineCase{"no_equals", "  lonely key \n", true, "lonely key", ""},
                      LineCase{"blank", "     \n", false, "", ""},
                      LineCase{"nothing_before_equals", "  =v\n", false, "", ""},
                      LineCase{"case_kept", "Key=Value\n", true, "Key", "Value"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// ---- loading ----

TEST(KeyValueStoreLoad, ReadsFileLaterLinesReplaceEarlier) {
    // Of the seven lines the comment and the blank one are skipped and the second LATEST_DOWNLOAD
    // replaces the first, leaving four entries: LATEST_DOWNLOAD, NAME, X and #K.
    TempDir dir;
    WriteText(dir / ".settings",
              "# written by hand\n"
              "LATEST_DOWNLOAD = 12345.bird\n"
              "NAME=rack 4 = left\n"
              "\n"
              "X=\n"
              "LATEST_DOWNLOAD=12346.bird\n"
              "  #K = 1\n");
    KeyValueStore store(dir / ".settings");
    EXPECT_EQ(store.path(), dir / ".settings");
    // Loading is not a change, so a freshly loaded store reads as unmodified.
    EXPECT_FALSE(store.modified());
    EXPECT_EQ(store.GetString("LATEST_DOWNLOAD"), "12346.bird");
    // GetInt reads the leading digits, so 12346.bird gives 12346.
    EXPECT_EQ(store.GetInt("LATEST_DOWNLOAD", 0), 12346);
    EXPECT_EQ(store.GetString("NAME"), "rack 4 = left");
    EXPECT_EQ(store.GetString("#K"), "1");
    EXPECT_EQ(store.entries().size(), 4u);
    // The comment line is no key; operator[] gives nullptr for keys the store lacks.
    EXPECT_EQ(store["# written by hand"], nullptr);
}

TEST(KeyValueStoreLoad, KeepsEntriesTheFileDoesNotName) {
    TempDir dir;
    WriteText(dir / "a", "A=1\nB=2\n");
    // The store holds entries before Load runs, so Load merges the file into them rather than
    // replacing them.
    KeyValueStore store;
    store.Add("B", "old");
    store.Add("C", "kept");
    store.Load(dir / "a");
    EXPECT_EQ(store.GetString("A"), "1");
    EXPECT_EQ(store.GetString("B"), "2");
    EXPECT_EQ(store.GetString("C"), "kept");
    // B was overwritten by Load, yet the flag stays clear.
    EXPECT_FALSE(store.modified());
}

// Lines of any length are read whole, and a save keeps every key: none is lost after a long one.
TEST(KeyValueStoreLoad, LongLinesAreReadWholeAndSavedBack) {
    TempDir dir;
    const std::string longValue(100000, 'x');
    // Value lengths on both sides of 2048 and one well past it, each followed by more keys, and a
    // last line of 100000 bytes with no newline.
    for (size_t length : {2046u, 2047u, 2048u, 5000u}) {
        SCOPED_TRACE(length);
        const std::string value(length, 'v');
        WriteText(dir / "a", "A=1\nB=" + value + "\nC=3\nD=" + longValue);
        KeyValueStore store(dir / "a");
        EXPECT_EQ(store.GetString("A"), "1");
        EXPECT_EQ(store.GetString("B"), value);
        EXPECT_EQ(store.GetString("C"), "3");
        EXPECT_EQ(store.GetString("D"), longValue) << "a last line without a newline";
        // A new key marks the store modified, so the save below writes the file.
        store.Add("E", "5");
        ASSERT_TRUE(store.Save());
        KeyValueStore again(dir / "a");
        for (const char* key : {"A", "B", "C", "D", "E"}) EXPECT_NE(again[key], nullptr) << key;
        EXPECT_EQ(again.GetString("B"), value);
    }
}

// A NUL byte ends its line's entry: the value read is the one a save can write back.
TEST(KeyValueStoreLoad, NulByteEndsTheEntryAndTheRoundTripKeepsIt) {
    TempDir dir;
    // The explicit length keeps the bytes after the embedded NUL, which the C-string constructor
    // would drop.
    WriteText(dir / "a", std::string("A=12\0tail\nB=2\n", 15));
    KeyValueStore store(dir / "a");
    EXPECT_EQ(store.GetString("A"), "12");
    EXPECT_EQ(store.GetString("B"), "2");
    ASSERT_TRUE(store.Save());
    KeyValueStore again(dir / "a");
    EXPECT_EQ(again.GetString("A"), "12");
    EXPECT_EQ(again.GetString("B"), "2");
}

// A path that is no regular file (a FIFO, a device), one beyond the size limit, or one that cannot
// be read: loading returns at once, and no save writes over it, so nothing it holds is lost.
TEST(KeyValueStoreLoad, FileThatCannotBeReadWholeIsNeverWrittenOver) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The value alone is MAX_FILE_SIZE bytes, so the whole file is over the limit.
    WriteText(dir / "big", "A=1\nB=" + std::string(KeyValueStore::MAX_FILE_SIZE, 'x') + "\n");
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {dir / "fifo", "not a regular file"},
        {dir / "big", "larger than"},
        {"/dev/null", "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat before;
        ASSERT_EQ(stat(c.path.c_str(), &before), 0);
        KeyValueStore store(c.path);  // a FIFO with no writer would block a plain open
        EXPECT_TRUE(store.entries().empty());
        store.Add("K", "v");
        // Save refuses a path it could not read whole and puts the reason in lastError.
        EXPECT_FALSE(store.Save());
        EXPECT_NE(store.lastError().find(c.reason), std::string::npos) << store.lastError();
        struct stat after;
        ASSERT_EQ(stat(c.path.c_str(), &after), 0);
        // Same inode and mode show the path was neither replaced nor changed in kind.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
    }
    // Read never creates a missing file.
    KeyValueStore reader;
    // Any result other than aErrNone shows the read failed.
    EXPECT_NE(reader.Read(dir / "none"), aErrNone);
    EXPECT_FALSE(aFile_Exists((dir / "none").c_str()));
}

TEST(KeyValueStoreLoad, MissingFileIsCreatedWithTwoStamps) {
    TempDir dir;
    LogCapture log;
    // Readings before and after construction tell whether the clock ticked while the file was
    // made.
    const time_t before = time(nullptr);
    KeyValueStore store(dir / ".settings");
    const time_t after = time(nullptr);
    // The failed open is logged with errno 2, no such file, and the file is then created.
    EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file: '" +
                              (dir / ".settings") + "' (2)\n"),
              std::string::npos);
    const std::vector<std::string> lines = Lines(ReadText(dir / ".settings"));
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 is a starts-with test.
    ASSERT_EQ(lines[0].rfind("CREATED_TIME=", 0), 0u);
    ASSERT_EQ(lines[1].rfind("UPDATED_TIME=", 0), 0u);
    // CREATED_TIME= and UPDATED_TIME= are both 13 characters, so substr(13) leaves just the time
    // text.
    const std::string created = lines[0].substr(13), updated = lines[1].substr(13);
    EXPECT_TRUE(LooksLikeCtime(created)) << created;
    EXPECT_TRUE(LooksLikeCtime(updated)) << updated;
    // Stamps taken within one second must be equal; across a tick they may differ.
    if (before == after) {
        EXPECT_EQ(created, updated);
    }
    EXPECT_FALSE(store.modified());
    // The two stamps are the only entries, and writing them did not mark the store modified.
    EXPECT_EQ(store.entries().size(), 2u);
    EXPECT_EQ(store.path(), dir / ".settings");
    // Nothing but the file itself is left behind.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{".settings"});
}

TEST(KeyValueStoreLoad, ExistingUnreadablePathIsNotReplaced) {
    TempDir dir;
    // A directory where the file should be: it exists, so nothing may be written over it.
    ASSERT_EQ(mkdir((dir / ".settings").c_str(), 0755), 0);
    KeyValueStore store(dir / ".settings");
    EXPECT_TRUE(IsDirectory(dir / ".settings"));
    // No stamps are added when the path exists but cannot be read.
    EXPECT_EQ(store["CREATED_TIME"], nullptr);
}

TEST(KeyValueStoreLoad, PathBelowAFileIsOnlyLogged) {
    TempDir dir;
    WriteText(dir / "100.bird", "bird");
    LogCapture log;
    // A regular file stands as a directory in the path, so the file cannot be opened for writing;
    // the failure is only logged.
    KeyValueStore store(dir / "100.bird/.settings");
    EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file for writting: '" +
                              (dir / "100.bird/.settings") + "'"),
              std::string::npos);
    // The file in the way keeps its bytes and nothing appears beside it.
    EXPECT_EQ(ReadText(dir / "100.bird"), "bird");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"100.bird"});
}

// ---- getters ----

TEST(KeyValueStoreGet, TypedGettersAndDefaults) {
    KeyValueStore store;
    store.Add("I", "-42");
    store.Add("F", "12345.bird");
    store.Add("H", "0x1F");
    store.Add("H2", "ff");
    store.Add("B", "2");
    store.Add("B0", "0");
    store.Add("D", "2.5");
    store.Add("T", "text");
    store.Add("E", "");
    // Text that is not a number reads as 0, while an empty value counts as absent and yields the
    // default; GetHex takes digits with or without 0x, and GetBOOL is true for 2, false for 0.
    EXPECT_EQ(store.GetInt("I", 7), -42);
    EXPECT_EQ(store.GetInt("F", 7), 12345);
    EXPECT_EQ(store.GetInt("T", 7), 0);
    EXPECT_EQ(store.GetInt("E", 7), 7);
    EXPECT_EQ(store.GetHex("H", 1), 0x1Fu);
    EXPECT_EQ(store.GetHex("H2", 1), 0xFFu);
    EXPECT_EQ(store.GetHex("E", 1), 1u);
    EXPECT_TRUE(store.GetBOOL("B", false));
    EXPECT_FALSE(store.GetBOOL("B0", true));
    EXPECT_TRUE(store.GetBOOL("E", true));
    EXPECT_DOUBLE_EQ(store.GetDouble("D", 1.0), 2.5);
    EXPECT_DOUBLE_EQ(store.GetDouble("E", 1.5), 1.5);
    // GetString returns an empty value as it is and uses the default only for a missing key.
    EXPECT_EQ(store.GetString("E", "default"), "");
    EXPECT_EQ(store.GetString("missing", "default"), "default");
    EXPECT_EQ(store.GetString("missing"), "");
    EXPECT_STREQ(store["T"], "text");
    EXPECT_EQ(store["missing"], nullptr);
}

TEST(KeyValueStoreGet, NumericGettersInsertMissingKeysWithoutModifying) {
    TempDir dir;
    KeyValueStore store;
    // Saving sets the store's path, so the later Save() writes there, and clears the flag.
    store.Save(dir / "s");
    ASSERT_FALSE(store.modified());
    // The numeric getters add each missing key with an empty value; GetString and operator[] add
    // none.
    EXPECT_EQ(store.GetInt("GI", 3), 3);
    EXPECT_EQ(store.GetHex("GH", 4), 4u);
    EXPECT_TRUE(store.GetBOOL("GB", true));
    EXPECT_DOUBLE_EQ(store.GetDouble("GD", 0.5), 0.5);
    EXPECT_EQ(store.GetString("GS", "x"), "x");
    EXPECT_EQ(store["GO"], nullptr);
    EXPECT_FALSE(store.modified());
    store.Save();
    // Only the four numeric keys are written, in byte order, and no UPDATED_TIME since nothing
    // marked the store modified.
    EXPECT_EQ(ReadText(dir / "s"), "GB=\nGD=\nGH=\nGI=\n");
}

// ---- setters and modified ----

TEST(KeyValueStoreAdd, FormatsValues) {
    KeyValueStore store;
    // Each typed Add stores text: int32_t in decimal, double with six decimals, AddHex as 0x and
    // eight uppercase hex digits, e.g. 255 becomes 0x000000FF.
    store.Add("I", int32_t(-5));
    store.Add("D", 1.25);
    store.AddHex("H", 255);
    store.AddHex("H2", 0xABCD);
    store.Add("S", std::string("a b"));
    store.Add("C", "c");
    EXPECT_EQ(store.GetString("I"), "-5");
    EXPECT_EQ(store.GetString("D"), "1.250000");
    EXPECT_EQ(store.GetString("H"), "0x000000FF");
    EXPECT_EQ(store.GetString("H2"), "0x0000ABCD");
    EXPECT_EQ(store.GetString("S"), "a b");
    EXPECT_EQ(store.GetString("C"), "c");
}

// change is a captureless lambda turned into a function pointer; modified is the flag expected
// after it runs.
struct ModifiedCase {
    const char* name;
    void (*change)(KeyValueStore&);
    bool modified;
};

void PrintTo(const ModifiedCase& c, std::ostream* os) {
    *os << c.name;
}

class ModifiedTest : public ::testing::TestWithParam<ModifiedCase> {};

TEST_P(ModifiedTest, SetOnlyByRealChanges) {
    KeyValueStore store;
    store.Add("K", "5");
    store.Add("E", "");
    TempDir dir;
    // The Adds above set the flag, so this save clears it before the change is applied.
    store.Save(dir / "s");
    ASSERT_FALSE(store.modified());
    GetParam().change(store);
    EXPECT_EQ(store.modified(), GetParam().modified);
}

// The flag follows the stored text, not the call: 5 again is no change, AddHex's 0x00000005
// differs from 5, a new key with an empty value is none, merging another store counts even with
// equal values while merging an empty one does not, Clear counts, and a getter's insertion does
// not.
INSTANTIATE_TEST_SUITE_P(
    Changes, ModifiedTest,
    ::testing::Values(
        ModifiedCase{"same_int", [](KeyValueStore& s) { s.Add("K", int32_t(5)); }, false},
        ModifiedCase{"same_text", [](KeyValueStore& s) { s.Add("K", "5"); }, false},
        ModifiedCase{"other_int", [](KeyValueStore& s) { s.Add("K", int32_t(6)); }, true},
        ModifiedCase{"new_key", [](KeyValueStore& s) { s.Add("N", "1"); }, true},
        ModifiedCase{"new_key_empty", [](KeyValueStore& s) { s.Add("N", ""); }, false},
        ModifiedCase{"empty_to_empty", [](KeyValueStore& s) { s.Add("E", ""); }, false},
        ModifiedCase{"hex_differs", [](KeyValueStore& s) { s.AddHex("K", 5); }, true},
        ModifiedCase{"merge_same_values",
                     [](KeyValueStore& s) {
                         KeyValueStore other;
                         other.Add("K", "5");
                         s.Add(other);
                     },
                     true},
        ModifiedCase{"merge_empty", [](KeyValueStore& s) { s.Add(KeyValueStore()); }, false},
        ModifiedCase{"clear", [](KeyValueStore& s) { s.Clear(); }, true},
        ModifiedCase{"getter_insert", [](KeyValueStore& s) { s.GetInt("Z", 0); }, false}),
    [](const ::testing::TestParamInfo<ModifiedCase>& info) { return info.param.name; });

// ---- saving ----

TEST(KeyValueStoreSave, EntriesInByteOrderAndUpdatedStampOnlyWhenModified) {
    TempDir dir;
    KeyValueStore store;
    store.Add("LATEST_DOWNLOAD", "12345.bird");
    store.Add("LAST_DOWNLOAD_DATE", "Wed Dec  9 12:36:07 2026");
    store.Add("lower", "1");
    store.Add("A", "2");
    // The store is modified, so the save adds UPDATED_TIME, then writes keys in byte order:
    // uppercase before lowercase, and LAST_ before LATEST since S comes before T.
    store.Save(dir / ".settings");
    const std::vector<std::string> lines = Lines(ReadText(dir / ".settings"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "A=2");
    EXPECT_EQ(lines[1], "LAST_DOWNLOAD_DATE=Wed Dec  9 12:36:07 2026");
    EXPECT_EQ(lines[2], "LATEST_DOWNLOAD=12345.bird");
    EXPECT_EQ(lines[3].rfind("UPDATED_TIME=", 0), 0u);
    EXPECT_EQ(lines[4], "lower=1");
    EXPECT_FALSE(store.modified());
}

TEST(KeyValueStoreSave, UnchangedStoreKeepsItsUpdatedStamp) {
    TempDir dir;
    WriteText(dir / ".settings", "A=5\nUPDATED_TIME=then\n");
    KeyValueStore store(dir / ".settings");
    // Re-adding the loaded value is no change, so the save writes the same bytes back with the old
    // stamp.
    store.Add("A", int32_t(5));
    ASSERT_FALSE(store.modified());
    store.Save();
    EXPECT_EQ(ReadText(dir / ".settings"), "A=5\nUPDATED_TIME=then\n");
    // A real change makes the next save write a new stamp in place of the old one.
    store.Add("A", int32_t(6));
    store.Save();
    EXPECT_EQ(ReadText(dir / ".settings").find("UPDATED_TIME=then"), std::string::npos);
}

TEST(KeyValueStoreSave, WithoutPathUsesDefaultInWorkingDirectory) {
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Moves into the temporary directory so the default file lands there; the previous directory
    // is restored right after saving.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    LogCapture log;
    KeyValueStore store;
    store.Add("K", "v");
    store.Save();
    EXPECT_EQ(chdir(cwd), 0);
    // Without a path, Save uses .settings relative to the working directory and logs that it did.
    EXPECT_EQ(store.path(), ".settings");
    EXPECT_NE(
        log.text().find("Attibutes: no filename given for attributes, using default:[.settings]\n"),
        std::string::npos);
    EXPECT_NE(ReadText(dir / ".settings").find("K=v\n"), std::string::npos);
}

TEST(KeyValueStoreSave, FailedSaveLeavesMapFlagAndOldFile) {
    TempDir dir;
    KeyValueStore store;
    store.Add("K", "v");
    LogCapture log;
    // The parent directory does not exist, so the save fails and lastError holds the system's text
    // for ENOENT.
    EXPECT_FALSE(store.Save(dir / "missing-dir/.settings"));
    EXPECT_EQ(store.lastError(), "No such file or directory");
    // A failed save keeps the flag set and adds no UPDATED_TIME to the map.
    EXPECT_TRUE(store.modified());
    EXPECT_EQ(store["UPDATED_TIME"], nullptr);
    EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file for writting: '" +
                              (dir / "missing-dir/.settings") + "' (2)\n"),
              std::string::npos);
}

TEST(KeyValueStoreSave, ReplacesFileWholeLeavingNoTemporaryFile) {
    TempDir dir;
    WriteText(dir / ".settings", "OLD=1\n");
    struct stat before;
    ASSERT_EQ(stat((dir / ".settings").c_str(), &before), 0);
    KeyValueStore store(dir / ".settings");
    // Clear drops OLD, so the rewrite must hold only NEW and the stamp.
    store.Clear();
    store.Add("NEW", "2");
    store.Save();
    const std::string text = ReadText(dir / ".settings");
    EXPECT_EQ(text.find("OLD"), std::string::npos);
    // NEW=2 comes first because N sorts before U.
    EXPECT_EQ(text.rfind("NEW=2\nUPDATED_TIME=", 0), 0u);
    struct stat after;
    ASSERT_EQ(stat((dir / ".settings").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place
    // No temporary file is left beside the result.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{".settings"});
}

TEST(KeyValueStoreSave, RoundTripsThroughTheFile) {
    TempDir dir;
    KeyValueStore store;
    // Values with spaces, slashes, repeated '=', an empty value and a hex value must all come back
    // unchanged.
    store.Add("LATEST_TRANSFER", "/home/user/builds/my file.bird");
    store.Add("EQ", "a=b=c");
    store.AddHex("H", 0xDEADBEEF);
    store.Add("E", "");
    store.Save(dir / "s");
    KeyValueStore again(dir / "s");
    // The UPDATED_TIME the save writes is read back too, so the two maps match whole.
    EXPECT_EQ(again.entries(), store.entries());
}

TEST(KeyValueStoreCopy, CopiesPathEntriesAndFlag) {
    KeyValueStore store;
    store.Add("K", "v");
    // A copy takes path, entries and flag and is independent: changing K in the copy leaves the
    // original's value.
    KeyValueStore copy = store;
    EXPECT_TRUE(copy.modified());
    EXPECT_EQ(copy.entries(), store.entries());
    copy.Add("K", "w");
    EXPECT_EQ(store.GetString("K"), "v");
}
