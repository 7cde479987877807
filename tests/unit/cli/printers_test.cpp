// Texts that come from modules and from the update server reach the terminal with their control
// characters replaced: the helper itself, and the device and build printers that use it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/Printers.h"
#include "output/Printable.h"

namespace {

// Stands in for the display: progress and spinner calls are dropped, while info and error messages
// go into one list in call order, so a test can search everything that was printed.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { lines.push_back(text); }
    void error_message(const char* text) override { lines.push_back(text); }
    // Puts a newline after every recorded line, so a search string that ends in "\n" pins where a
    // printed row stops.
    std::string all() const {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
    std::vector<std::string> lines;
};

TEST(PrintableTest, ControlCharactersAndBrokenUtf8AreReplaced) {
    const struct {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"plain text", "Rack A hub 3", "Rack A hub 3"},
        {"empty", "", ""},
        {"escape sequence", "a\x1b[31mb", "a?[31mb"},
        {"title change", "\x1b]0;owned\x07name", "?]0;owned?name"},
        {"line controls", "a\r\n\tb\b", "a???b?"},
        {"DEL", "x\x7fy", "x?y"},
        {"UTF-8 letters pass", "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x94\x8c",
         "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x94\x8c"},
        {"C1 control as UTF-8",
         "a\xc2\x9b"
         "2Jb",
         "a??2Jb"},
        {"raw C1 byte",
         "a\x9b"
         "2J",
         "a?2J"},
        {"stray and cut sequences", "\xff\xe2\x82", "???"},
        {"overlong slash", "\xc0\xaf", "??"},
        {"surrogate", "\xed\xa0\x80", "???"},
    };
    // The case name goes into the failure message, so a failing comparison says which input broke.
    for (const auto& c : cases) EXPECT_EQ(c.out, _printable(c.in)) << c.name;
}

TEST(PrintersTest, DeviceNamesAreShownWithoutControlCharacters) {
    // Both link types go through the same listing, so the replacement must hold in whichever
    // branch the printer takes for each type.
    for (uint8_t type : {uint8_t(USB), uint8_t(TCPIP)}) {
        DeviceInfo device;
        device.spec.type = type;
        device.spec.serial_num = 0x40F5849A;
        device.deviceName = "\x1b]0;owned\x07Hub \x1b[2J";
        RecordingDisplay display;
        _display_device_list(display, {device}, type);
        const std::string text = display.all();
        EXPECT_EQ(std::string::npos, text.find('\x1b')) << text;
        EXPECT_EQ(std::string::npos, text.find('\x07')) << text;
        // The name must still appear, with each escape and bell byte turned into '?', so the text
        // is replaced rather than dropped.
        EXPECT_NE(std::string::npos, text.find("?]0;owned?Hub ?[2J")) << text;
    }
}

TEST(PrintersTest, BuildsAndVersionsAreShownWithoutControlCharacters) {
    RecordingDisplay display;
    // One build carries an escape in its version and the other in its build number, so both
    // columns must go through the replacement.
    _display_builds(display, {{"4242", "2.15.\x1b[2J"}, {"1\x1b", "1.0.0"}}, 0x40F5849A);
    const std::string text = display.all();
    EXPECT_EQ(std::string::npos, text.find('\x1b')) << text;
    // Each column is padded to 15 characters after replacement: "4242" plus 11 spaces, and
    // "2.15.?[2J" plus 6 spaces, with a tab between the columns.
    EXPECT_NE(std::string::npos, text.find("4242           \t2.15.?[2J      \n")) << text;
    EXPECT_NE(std::string::npos, text.find("1?             \t1.0.0          \n")) << text;
}

}  // namespace
