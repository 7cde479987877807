// Option parsing: argument vectors against the Parameters record and the messages they produce.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/Parameters.h"
#include "output/Log.h"
#include "output/UpdaterDisplayInterface.h"

namespace {

// Test display that keeps every info and error message with its level, in order, and ignores
// progress and spinner updates. The parse test expects every recorded line to be an error.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { lines.emplace_back(INFO, text); }
    void error_message(const char* text) override { lines.emplace_back(ERROR, text); }
    std::vector<std::pair<Level, std::string>> lines;
};

// One parser scenario. The arguments follow a fixed argv[0]. The expect hook edits a copy of the
// default record to form the wanted one. The error list must match the displayed messages exactly,
// including their order.
struct ParseCase {
    const char* name;
    std::vector<const char*> args;  // after argv[0]
    int result;
    std::function<void(Parameters&)> expect;  // applied to the defaults
    std::vector<std::string> errors;          // error messages, in order
};

// The record a parse with no options should produce. "Updater" matches the last path part of the
// argv[0] that the parse test uses, "/opt/kestrova/bin/Updater".
Parameters sDefaults() {
    Parameters p;
    p.serverUrl = DEFAULT_SERVER_URL;
    p.applicationName = "Updater";
    return p;
}

// Compares the records field by field. notUnderstood is not among the fields; the drop test below
// checks it on its own.
void sExpectSame(const Parameters& want, const Parameters& got) {
    EXPECT_EQ(want.commands.bits, got.commands.bits);
    EXPECT_EQ(want.serialNumber, got.serialNumber);
    EXPECT_EQ(want.routerSerialNumber, got.routerSerialNumber);
    EXPECT_EQ(want.transport, got.transport);
    EXPECT_EQ(want.transportGiven, got.transportGiven);
    EXPECT_EQ(want.serialPort, got.serialPort);
    EXPECT_EQ(want.baudRate, got.baudRate);
    EXPECT_EQ(want.moduleAddress, got.moduleAddress);
    EXPECT_EQ(want.birdFile, got.birdFile);
    EXPECT_EQ(want.historyMessage, got.historyMessage);
    EXPECT_EQ(want.buildNumber, got.buildNumber);
    EXPECT_EQ(want.echoBytes, got.echoBytes);
    EXPECT_EQ(want.serverUrl, got.serverUrl);
    EXPECT_EQ(want.flagN, got.flagN);
    EXPECT_EQ(want.storeDirectory, got.storeDirectory);
    EXPECT_EQ(want.applicationName, got.applicationName);
    EXPECT_EQ(want.logMode, got.logMode);
    EXPECT_EQ(want.logFile, got.logFile);
    EXPECT_EQ(want.overrideModelCheck, got.overrideModelCheck);
    EXPECT_EQ(want.useUEIBytes, got.useUEIBytes);
    EXPECT_EQ(want.debugMask, got.debugMask);
    EXPECT_EQ(want.debugMaskGiven, got.debugMaskGiven);
    EXPECT_EQ(want.helpRequested, got.helpRequested);
}

// Expectation hook for cases whose outcome is the unchanged default record.
const auto kNone = [](Parameters&) {};

// Rows include rejected values where parsing goes on afterwards. In "rejections are all reported",
// both bad serials are reported and the later -D still sets the discover bit, while the result
// becomes 1.
const ParseCase kCases[] = {
    {"no arguments", {}, 0, kNone, {}},
    {"plain words are ignored",
     {"foo", "-D", "bar"},
     0,
     [](Parameters& p) { p.commands.bits = CMD_DISCOVER; },
     {}},
    {"commands accumulate",
     {"-G", "-U", "-B", "-L", "-N", "-I", "-C"},
     0,
     [](Parameters& p) {
         // Each of the seven flags ORs in its own bit, so the wanted value is the union of all
         // seven.
         p.commands.bits = CMD_GET_BUILD | CMD_UPDATE | CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS |
                           CMD_FINGERPRINT | CMD_DEVICE_INFO | CMD_CHECK_BIRD;
     },
     {}},
    {"options are case sensitive",
     {"-d", "40F5849A", "-g"},
     0,
     [](Parameters& p) { p.serialNumber = 0x40F5849A; },
     {}},
    {"serial with lower-case 0x prefix",
     {"-d", "0x40f5849a"},
     0,
     [](Parameters& p) { p.serialNumber = 0x40F5849A; },
     {}},
    {"serial with 0X prefix",
     {"-d", "0X40F5849A"},
     0,
     [](Parameters& p) { p.serialNumber = 0x40F5849A; },
     {}},
    {"serial after =", {"-d=40F5849A"}, 0, [](Parameters& p) { p.serialNumber = 0x40F5849A; }, {}},
    {"short serial", {"-d", "0F5849A"}, 0, [](Parameters& p) { p.serialNumber = 0x0F5849A; }, {}},
    {"serial 0 is invalid",
     {"-d", "0"},
     1,
     kNone,
     {"Invalid serial number obtained from argument [0]"}},
    {"serial with a non-hex digit",
     {"-d", "12G4"},
     1,
     kNone,
     {"Invalid serial number obtained from argument [12G4]"}},
    {"invalid serial shown without its prefix",
     {"-d", "0x12G4"},
     1,
     kNone,
     {"Invalid serial number obtained from argument [12G4]"}},
    {"empty serial after =",
     {"-d="},
     1,
     kNone,
     {"Invalid serial number obtained from argument []"}},
    {"serial wider than 32 bits is refused",
     {"-d", "140F5849A"},
     1,
     kNone,
     {"Invalid serial number obtained from argument [140F5849A]"}},
    {"router serial",
     {"-r", "0xD272031D"},
     0,
     [](Parameters& p) { p.routerSerialNumber = 0xD272031D; },
     {}},
    {"router serial invalid",
     {"-r", "0x0"},
     1,
     kNone,
     {"Invalid router serial number obtained from argument [0]"}},
    {"rejections are all reported",
     {"-d", "zz", "-r", "yy", "-D"},
     1,
     [](Parameters& p) { p.commands.bits = CMD_DISCOVER; },
     {"Invalid serial number obtained from argument [zz]",
      "Invalid router serial number obtained from argument [yy]"}},
    {"-d as last argument is dropped",
     {"-D", "-d"},
     0,
     [](Parameters& p) { p.commands.bits = CMD_DISCOVER; },
     {}},
    {"-d followed by an option is dropped, the option counts",
     {"-d", "-D"},
     0,
     [](Parameters& p) { p.commands.bits = CMD_DISCOVER; },
     {}},
    {"a value starting with - is not taken", {"-d", "-5"}, 0, kNone, {}},
    {"joined short form is not an option", {"-d40F5849A"}, 0, kNone, {}},
    {"clumped flags are not options", {"-DU"}, 0, kNone, {}},
    {"flag with = value is dropped", {"-D=1", "-e=yes"}, 0, kNone, {}},
    {"lone dashes are dropped", {"-", "--"}, 0, kNone, {}},
    {"-OV selects -OVERRIDE", {"-OV"}, 0, [](Parameters& p) { p.overrideModelCheck = true; }, {}},
    {"-OVER selects -OVERRIDE",
     {"-OVER"},
     0,
     [](Parameters& p) { p.overrideModelCheck = true; },
     {}},
    {"-O selects -OVERRIDE", {"-O"}, 0, [](Parameters& p) { p.overrideModelCheck = true; }, {}},
    {"a longer text is no prefix", {"-OVERRIDEX"}, 0, kNone, {}},
    {"prefix needs the same dashes", {"-help"}, 0, kNone, {}},
    {"-Y is rejected", {"-Y"}, 1, kNone, {"Unhandled command: [-Y]"}},
    {"-h",
     {"-h"},
     0,
     [](Parameters& p) {
         // -h, -H and a --help prefix all give the same outcome: only the help bit set and
         // helpRequested true.
         p.commands.bits = CMD_HELP;
         p.helpRequested = true;
     },
     {}},
    {"-H",
     {"-H"},
     0,
     [](Parameters& p) {
         p.commands.bits = CMD_HELP;
         p.helpRequested = true;
     },
     {}},
    {"--he selects --help",
     {"--he"},
     0,
     [](Parameters& p) {
         // "--he" is accepted as a prefix of "--help" because it has the same two dashes. "-help"
         // in an earlier row matches nothing.
         p.commands.bits = CMD_HELP;
         p.helpRequested = true;
     },
     {}},
    {"help ends the parse",
     {"-h", "-d", "zz", "-D"},
     0,
     [](Parameters& p) {
         // Arguments after help are never looked at. The bad "zz" produces no message and the
         // trailing -D sets no bit.
         p.commands.bits = CMD_HELP;
         p.helpRequested = true;
     },
     {}},
    {"errors before help no longer count",
     {"-d", "zz", "-Y", "--help"},
     0,
     [](Parameters& p) {
         // Messages shown before --help stay in the display, but the result is reset to 0 and the
         // record holds only help.
         p.commands.bits = CMD_HELP;
         p.helpRequested = true;
     },
     {"Invalid serial number obtained from argument [zz]", "Unhandled command: [-Y]"}},
    {"-t USB", {"-t", "USB"}, 0, [](Parameters& p) { p.transportGiven = true; }, {}},
    {"-t TCPIP",
     {"-t", "TCPIP"},
     0,
     [](Parameters& p) {
         // "TCP" and "TCPIP" both give transport 2. "USB" keeps the default transport and only
         // marks transportGiven.
         p.transport = 2;
         p.transportGiven = true;
     },
     {}},
    {"-t TCP",
     {"-t", "TCP"},
     0,
     [](Parameters& p) {
         p.transport = 2;
         p.transportGiven = true;
     },
     {}},
    {"-t RECOVER",
     {"-t", "RECOVER"},
     0,
     [](Parameters& p) {
         p.transport = RECOVER_TRANSPORT;
         p.transportGiven = true;
     },
     {}},
    {"-t usb is invalid",
     {"-t", "usb"},
     1,
     [](Parameters& p) {
         // An unknown name still marks transportGiven and sets transport to 0, with result 1.
         // Matching is exact and case sensitive, so "usb" and the prefix "RECOVE" both fail.
         p.transport = 0;
         p.transportGiven = true;
     },
     {"Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"}},
    {"-t RECOVE is invalid",
     {"-t", "RECOVE"},
     1,
     [](Parameters& p) {
         p.transport = 0;
         p.transportGiven = true;
     },
     {"Invalid transport type:[RECOVE]\nMust be one of the following: USB, TCPIP, RECOVER"}},
    {"-b number", {"-b", "99528558"}, 0, [](Parameters& p) { p.buildNumber = "99528558"; }, {}},
    {"-b leading zeros", {"-b", "0099"}, 0, [](Parameters& p) { p.buildNumber = "99"; }, {}},
    {"-b 0", {"-b", "0"}, 0, [](Parameters& p) { p.buildNumber = "0"; }, {}},
    {"-b abc is invalid",
     {"-b", "abc"},
     1,
     kNone,
     {"Invalid build number obtained from argument [abc]"}},
    {"-b with a trailing letter is invalid",
     {"-b", "4100x"},
     1,
     kNone,
     {"Invalid build number obtained from argument [4100x]"}},
    {"-b wider than 32 bits is invalid",
     {"-b=4294967296"},
     1,
     kNone,
     {"Invalid build number obtained from argument [4294967296]"}},
    {"-o abc gives 0 silently", {"-o", "abc"}, 0, [](Parameters& p) { p.baudRate = 0; }, {}},
    {"-o 9600", {"-o", "9600"}, 0, [](Parameters& p) { p.baudRate = 9600; }, {}},
    {"-m 0", {"-m", "0"}, 0, [](Parameters& p) { p.useUEIBytes = false; }, {}},
    {"-m false", {"-m", "false"}, 0, [](Parameters& p) { p.useUEIBytes = false; }, {}},
    {"-m 1", {"-m", "1"}, 0, kNone, {}},
    {"-m trueish", {"-m", "truex"}, 0, kNone, {}},
    {"-m tru", {"-m", "tru"}, 0, [](Parameters& p) { p.useUEIBytes = false; }, {}},
    {"texts are stored unchanged",
     {"-i", "/tmp/x y", "-f", "a.bird", "-s", "/dev/ttyS0", "-l", "msg", "-k", "my.log", "-u",
      "http://127.0.0.1:1/cgi/u"},
     0,
     [](Parameters& p) {
         // Text options are kept exactly as given, spaces and colons included, with no path or URL
         // checks.
         p.storeDirectory = "/tmp/x y";
         p.birdFile = "a.bird";
         p.serialPort = "/dev/ttyS0";
         p.historyMessage = "msg";
         p.logFile = "my.log";
         p.serverUrl = "http://127.0.0.1:1/cgi/u";
     },
     {}},
    {"flags",
     {"-e", "-n"},
     0,
     [](Parameters& p) {
         // -e and -n take no value; each only sets its flag.
         p.echoBytes = true;
         p.flagN = true;
     },
     {}},
    {"-Z consumes its argument",
     {"-Z", "-D"},
     0,
     [](Parameters& p) { p.commands.bits = CMD_DISCOVER; },
     {}},
    {"-Z x", {"-Z", "x"}, 0, [](Parameters& p) { p.commands.bits = CMD_Z; }, {}},
    {"-X hexadecimal",
     {"-X", "0x10000"},
     0,
     [](Parameters& p) {
         // -X takes hexadecimal with a 0x prefix or plain decimal, as the next row shows, and
         // marks debugMaskGiven.
         p.debugMask = 0x10000;
         p.debugMaskGiven = true;
     },
     {}},
    {"-X decimal",
     {"-X=16"},
     0,
     [](Parameters& p) {
         p.debugMask = 16;
         p.debugMaskGiven = true;
     },
     {}},
    {"-X with left-over characters",
     {"-X", "12z"},
     0,
     [](Parameters& p) {
         // The leading digits are still stored (12) while the leftover "z" is reported. The result
         // stays 0, unlike a bad serial or build number.
         p.debugMask = 12;
         p.debugMaskGiven = true;
     },
     {"Invalid format for \"-X\" parameter, unprocessed characters [z]"}},
};

// Parsing -X changes the global Log::package_bitmask, so the fixture zeroes it before and after
// each case to keep cases independent.
class ParseTest : public ::testing::TestWithParam<ParseCase> {
  protected:
    void SetUp() override { Log::package_bitmask = 0; }
    void TearDown() override { Log::package_bitmask = 0; }
};

// Builds argv from the fixed program path plus the case arguments. It then checks the return
// value, the whole record against the defaults plus the case edits, and that every message is an
// error, listed in order.
TEST_P(ParseTest, GivesRecordAndMessages) {
    const ParseCase& c = GetParam();
    std::vector<const char*> argv{"/opt/kestrova/bin/Updater"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RecordingDisplay display;
    Parameters got;
    // A parse that kept prior contents would leave 77 here and differ from the default in every
    // row without -d.
    got.serialNumber = 77;  // stale values must be reset
    int result = _get_params(display, static_cast<int>(argv.size()), argv.data(), &got);
    EXPECT_EQ(c.result, result);
    Parameters want = sDefaults();
    c.expect(want);
    sExpectSame(want, got);
    std::vector<std::string> errors;
    for (const auto& line : display.lines) {
        EXPECT_EQ(UpdaterDisplayInterface::ERROR, line.first) << line.second;
        errors.push_back(line.second);
    }
    EXPECT_EQ(c.errors, errors);
}

// Whatever the parser drops is kept, one line each, for the commands that refuse to guess.
TEST(ParseDropsTest, DroppedArgumentsAreKeptInOrder) {
    // Each row pairs an argument vector with the notUnderstood lines it should leave behind.
    // Dropped arguments never print and never change the result from 0.
    const struct {
        std::vector<const char*> args;
        std::vector<std::string> notUnderstood;
    } cases[] = {
        {{"-U", "-d", "40F5849A"}, {}},
        {{"x.bird", "-U"}, {"Argument [x.bird] was not understood"}},
        {{"-F", "x.bird"},
         {"Argument [-F] was not understood", "Argument [x.bird] was not understood"}},
        {{"--file=x.bird", "-bu"},
         {"Argument [--file=x.bird] was not understood", "Argument [-bu] was not understood"}},
        {{"-D=1"}, {"Argument [-D=1] was not understood"}},
        {{"-f"}, {"Option [-f] needs a value"}},
        {{"-b", "-4100"}, {"Option [-b] needs a value", "Argument [-4100] was not understood"}},
        // Help ends the parse and forgives what came before it.
        {{"x.bird", "-h", "y"}, {}},
    };
    // A fresh display and record per row keep lines from one row out of the next.
    for (const auto& c : cases) {
        std::vector<const char*> argv{"Updater"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RecordingDisplay display;
        Parameters got;
        EXPECT_EQ(0, _get_params(display, static_cast<int>(argv.size()), argv.data(), &got));
        // The first argument is printed so a failing row can be identified.
        EXPECT_EQ(c.notUnderstood, got.notUnderstood) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_TRUE(display.lines.empty());
    }
}

// Test names are made from the case names with every non-alphanumeric replaced by '_'. For
// example, "-OV selects -OVERRIDE" becomes "_OV_selects__OVERRIDE". The cast to unsigned char
// keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Options, ParseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// Fixture for tests that watch the global log state. TearDown also detaches the log output, so a
// FILE closed inside a test is not written to later.
class ParseLogTest : public ::testing::Test {
  protected:
    void SetUp() override { Log::package_bitmask = 0; }
    void TearDown() override {
        Log::package_bitmask = 0;
        Log::SetOutput(nullptr);
    }
    // Takes the full vector, argv[0] included, and parses into the fixture's record and display.
    int parse(std::vector<const char*> argv) {
        return _get_params(display, static_cast<int>(argv.size()), argv.data(), &params);
    }
    RecordingDisplay display;
    Parameters params;
};

// Every -X ORs its value into Log::package_bitmask (0x1 | 0x400 = 0x401), while debugMask keeps
// only the last value given.
TEST_F(ParseLogTest, DebugMaskActivatesPackagesAndAccumulates) {
    ASSERT_EQ(0, parse({"Updater", "-X", "0x1", "-X", "0x400"}));
    EXPECT_EQ(0x401u, Log::package_bitmask);
    EXPECT_EQ(0x400u, params.debugMask);
}

// With leftover characters no package is enabled, although debugMask still takes the leading
// digits, as the table case shows.
TEST_F(ParseLogTest, DebugMaskWithLeftOversActivatesNothing) {
    ASSERT_EQ(0, parse({"Updater", "-X", "0x10000q"}));
    EXPECT_EQ(0u, Log::package_bitmask);
}

// Mask 0x10001 turns on the log output checked here. The prefix-removal notes come out while
// parsing, before the argument vector is listed one entry per line, and both the "0x" and "0X"
// prefixes are reported as "0x".
TEST_F(ParseLogTest, LogsPrefixRemovalAndTheArgumentVector) {
    FILE* out = tmpfile();
    ASSERT_NE(nullptr, out);
    Log::SetOutput(out);
    ASSERT_EQ(0, parse({"./bin/Updater", "-X", "0x10001", "-d", "0x1", "-r", "0X2"}));
    // The parser wrote through the same FILE, so it is rewound and read from the start.
    rewind(out);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
    fclose(out);
    EXPECT_EQ(
        "Discarding '0x' serial number prefix\n"
        "Discarding '0x' router serial number prefix\n"
        "\nApplication parameters:[Updater]\n"
        "\t[./bin/Updater]\n\t[-X]\n\t[0x10001]\n\t[-d]\n\t[0x1]\n\t[-r]\n\t[0X2]\n",
        text);
}

// Backslash separators count as path separators, and "./bin/Updater" earlier gave "Updater" with
// forward slashes. The second parse reuses the record and overwrites the name.
TEST_F(ParseLogTest, ApplicationNameIsTheLastPathPart) {
    ASSERT_EQ(0, parse({"C:\\tools\\Updater.exe"}));
    EXPECT_EQ("Updater.exe", params.applicationName);
    ASSERT_EQ(0, parse({"Updater"}));
    EXPECT_EQ("Updater", params.applicationName);
}

// Set reports false for an empty mask and true for a nonzero one. IsSet is true when any bit of
// the given mask is set, so HELP|Z matches with only Z set.
TEST(CommandsClassTest, SetAndIsSet) {
    CommandsClass commands;
    EXPECT_FALSE(commands.IsSet(CMD_ANY));
    EXPECT_FALSE(commands.Set(0));
    EXPECT_TRUE(commands.Set(CMD_Z));
    EXPECT_TRUE(commands.IsSet(CMD_ANY));
    EXPECT_FALSE(commands.IsSet(CMD_HELP));
    EXPECT_TRUE(commands.IsSet(CMD_HELP | CMD_Z));
}

// Walks the option table up to the row whose kind is -1 and whose text is null. The texts, and
// their order, must match this list exactly.
TEST(OptionTableTest, EndsWithSentinelAndHasEveryOption) {
    std::vector<std::string> texts;
    const Option* row = g_rgOptions;
    for (; row->kind != -1; ++row) texts.push_back(row->text);
    EXPECT_EQ(nullptr, row->text);
    const std::vector<std::string> want{"-B", "-L", "-D", "-G", "-I",    "-U", "-OVERRIDE", "-N",
                                        "-Y", "-C", "-h", "-H", "-n",    "-X", "-Z",        "-m",
                                        "-i", "-b", "-d", "-t", "-f",    "-r", "-s",        "-o",
                                        "-e", "-l", "-k", "-u", "--help"};
    EXPECT_EQ(want, texts);
}

// Expected hexadecimal and decimal results for one text. A 0 stands for rejection unless the text
// is all zeros.
struct NumberCase {
    const char* text;
    uint32_t hex;
    uint32_t dec;
};

// Both readers accept only the digits of their base, with no sign, space or 0x prefix, and only
// values within 32 bits. For example, "4294967296" overflows decimal and gives 0, and "0x10" gives
// 0 in hexadecimal.
TEST(NumberArgTest, DigitsOnlyWithin32Bits) {
    const NumberCase cases[] = {
        {"", 0, 0},
        {"0", 0, 0},
        {"ff", 0xFF, 0},
        {"FFFFFFFF", 0xFFFFFFFF, 0},
        {"4294967295", 0, 4294967295u},
        {"4294967296", 0, 0},
        {"100000000", 0, 100000000},
        {"12 ", 0, 0},
        {"-1", 0, 0},
        {"+1", 0, 0},
        {"0x10", 0, 0},
        {"0012", 0x12, 12},
    };
    for (const NumberCase& c : cases) {
        // The sentinel holds its own address, so any write to the end pointer is noticed; it is
        // never dereferenced.
        char* sentinel = reinterpret_cast<char*>(&sentinel);
        char* hexEnd = sentinel;
        char* decEnd = sentinel;
        EXPECT_EQ(c.hex, _get_hex_arg(c.text, &hexEnd)) << c.text;
        EXPECT_EQ(c.dec, _get_int_arg(c.text, &decEnd)) << c.text;
        // For empty or all-zero texts a result of 0 is legitimate, so the end pointer is not
        // checked. find_first_not_of returns npos for "" as well.
        bool zeroText = std::string(c.text).find_first_not_of('0') == std::string::npos;
        if (c.hex == 0 && !zeroText) {
            EXPECT_EQ(sentinel, hexEnd) << c.text;  // failures leave end untouched
        }
        if (c.dec == 0 && !zeroText) {
            EXPECT_EQ(sentinel, decEnd) << c.text;
        }
    }
    // On success the end pointer lands just past the last digit: "1a" gives 0x1A with end at text
    // + 2.
    char text[] = "1a";
    char* end = nullptr;
    EXPECT_EQ(0x1Au, _get_hex_arg(text, &end));
    EXPECT_EQ(text + 2, end);
}

// Releasing empties the strings and clears every command bit, returning 0. Validating the cleared
// record also returns 0.
TEST(ReleaseParamsTest, ClearsTheRecord) {
    Parameters params;
    params.serialPort = "/dev/ttyS0";
    params.commands.Set(CMD_UPDATE);
    EXPECT_EQ(0, _release_params(&params));
    EXPECT_TRUE(params.serialPort.empty());
    EXPECT_FALSE(params.commands.IsSet(CMD_ANY));
    EXPECT_EQ(0, _validate_params(&params));
}

}  // namespace
