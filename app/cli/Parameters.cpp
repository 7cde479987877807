/*
 * Turns the argument vector into a Parameters record. _get_params resets the record, then looks
 * each argument up in g_rgOptions by exact name or unambiguous abbreviation (sFindOption). It
 * takes any value from "=value" or from the next argument and hands the option to sHandleOption,
 * which sets command bits or fields and reports refused values on the display. Arguments it cannot
 * place are only recorded in notUnderstood, and a help option ends the parse. Numeric values go
 * through sDigitsArg, which accepts only all-digit text that fits in 32 bits.
 */
#include "cli/Parameters.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output/Log.h"
#include "platform/aDirectory.h"

const char* const DEFAULT_UPDATE_HOST = "updates.kestrova.example";
const char* const DEFAULT_UPDATE_PORT = "80";
// Of these, only DEFAULT_SERVER_URL is used in this file, as the serverUrl every parse starts
// with; "-u" replaces it.
const char* const DEFAULT_SERVER_URL = "http://updates.kestrova.example/cgi/u";

// Lookup reads the rows in order until the kind -1 row. sHandleOption picks a handler by the
// character after the first dash, so "-OVERRIDE" reaches case 'O'. Help rows end the parse instead
// of reaching a handler.
const Option g_rgOptions[] = {
    {OPT_COMMAND, "-B", ARG_NONE},        {OPT_COMMAND, "-L", ARG_NONE},
    {OPT_COMMAND, "-D", ARG_NONE},        {OPT_COMMAND, "-G", ARG_NONE},
    {OPT_COMMAND, "-I", ARG_NONE},        {OPT_COMMAND, "-U", ARG_NONE},
    {OPT_COMMAND, "-OVERRIDE", ARG_NONE}, {OPT_COMMAND, "-N", ARG_NONE},
    {OPT_COMMAND, "-Y", ARG_NONE},        {OPT_COMMAND, "-C", ARG_NONE},
    {OPT_HELP, "-h", ARG_NONE},           {OPT_HELP, "-H", ARG_NONE},
    {OPT_PARAMETER, "-n", ARG_NONE},      {OPT_PARAMETER, "-X", ARG_REQUIRED},
    {OPT_PARAMETER, "-Z", ARG_REQUIRED},  {OPT_PARAMETER, "-m", ARG_REQUIRED},
    {OPT_PARAMETER, "-i", ARG_REQUIRED},  {OPT_PARAMETER, "-b", ARG_REQUIRED},
    {OPT_PARAMETER, "-d", ARG_REQUIRED},  {OPT_PARAMETER, "-t", ARG_REQUIRED},
    {OPT_PARAMETER, "-f", ARG_REQUIRED},  {OPT_PARAMETER, "-r", ARG_REQUIRED},
    {OPT_PARAMETER, "-s", ARG_REQUIRED},  {OPT_PARAMETER, "-o", ARG_REQUIRED},
    {OPT_PARAMETER, "-e", ARG_NONE},      {OPT_PARAMETER, "-l", ARG_REQUIRED},
    {OPT_PARAMETER, "-k", ARG_REQUIRED},  {OPT_PARAMETER, "-u", ARG_REQUIRED},
    {OPT_HELP, "--help", ARG_NONE},       {-1, nullptr, ARG_NONE},
};

namespace {

// Counts the '-' characters that open text, never reading past length: "--help" gives 2 and "-d"
// gives 1.
size_t sLeadingDashes(const char* text, size_t length) {
    size_t n = 0;
    while (n < length && text[n] == '-') ++n;
    return n;
}

// The table row named by the first `length` characters of `name`: an exact match, or else the one
// option text of which it is a proper prefix with the same leading dashes. Null when none or when
// the prefix is shared.
const Option* sFindOption(const char* name, size_t length) {
    // Exact matches are tried first, so a complete option name is never taken for an abbreviation
    // of a longer one.
    for (const Option* row = g_rgOptions; row->kind != -1; ++row)
        if (strlen(row->text) == length && strncmp(row->text, name, length) == 0) return row;
    size_t dashes = sLeadingDashes(name, length);
    if (dashes == length) return nullptr;  // "-" or "--" alone abbreviate nothing
    const Option* found = nullptr;
    for (const Option* row = g_rgOptions; row->kind != -1; ++row) {
        size_t textLength = strlen(row->text);
        // Only longer texts with the same dash count qualify. "--he" abbreviates "--help", "-he"
        // does not, and "-OV" gives "-OVERRIDE".
        if (textLength <= length || sLeadingDashes(row->text, textLength) != dashes) continue;
        if (strncmp(row->text, name, length) != 0) continue;
        if (found) return nullptr;  // ambiguous
        found = row;
    }
    return found;
}

// Reads a serial number for "-d" or "-r"; 0 (with the error shown) when it is not valid.
uint32_t sSerialArgument(UpdaterDisplayInterface& display, const char* argument, bool router) {
    // A leading "0x" or "0X" is dropped before the digits are read, so "0x00A1" and "00A1" both
    // give 0xA1. "0x" alone leaves empty text, which reads as 0 and is rejected.
    if (argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X')) {
        Log::log(DEBUG_Updater, router ? "Discarding '0x' router serial number prefix\n"
                                       : "Discarding '0x' serial number prefix\n");
        argument += 2;
    }
    char* end = nullptr;
    uint32_t value = _get_hex_arg(argument, &end);
    // 0 is the invalid marker, so a serial typed as 0 is rejected just like bad text.
    if (value == 0)
        display.message(UpdaterDisplayInterface::ERROR,
                        router ? "Invalid router serial number obtained from argument [%s]"
                               : "Invalid serial number obtained from argument [%s]",
                        argument);
    return value;
}

// Applies one accepted option; false when its handler rejects it.
bool sHandleOption(UpdaterDisplayInterface& display, const Option& option, const char* argument,
                   Parameters* params) {
    // end stays null unless a numeric reader accepts its whole text; case 'b' relies on this.
    char* end = nullptr;
    if (option.kind == OPT_COMMAND) {
        // Command rows are told apart by their second character alone. A command row whose
        // character has no case here reaches the default and is rejected with a message.
        switch (option.text[1]) {
            case 'B':
                params->commands.Set(CMD_LIST_BUILDS);
                break;
            case 'L':
                params->commands.Set(CMD_LIST_LOCAL_BUILDS);
                break;
            case 'D':
                params->commands.Set(CMD_DISCOVER);
                break;
            case 'G':
                params->commands.Set(CMD_GET_BUILD);
                break;
            case 'I':
                params->commands.Set(CMD_DEVICE_INFO);
                break;
            case 'U':
                params->commands.Set(CMD_UPDATE);
                break;
            // "-OVERRIDE" sets no command bit, so on its own it names no command and sRun in
            // main.cpp shows the usage.
            case 'O':
                params->overrideModelCheck = true;
                break;
            case 'N':
                params->commands.Set(CMD_FINGERPRINT);
                break;
            case 'C':
                params->commands.Set(CMD_CHECK_BIRD);
                break;
            default:
                display.message(UpdaterDisplayInterface::ERROR, "Unhandled command: [%s]",
                                option.text);
                return false;
        }
        return true;
    }
    switch (option.text[1]) {
        case 'n':
            params->flagN = true;
            break;
        case 'e':
            params->echoBytes = true;
            break;
        case 'Z':
            params->commands.Set(CMD_Z);
            break;
        case 'X': {
            params->debugMaskGiven = true;
            // Base 16 is used only after an explicit 0x prefix: "0x10" gives 16, "10" gives 10,
            // and "010" also gives 10.
            bool hex = argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X');
            params->debugMask = static_cast<uint32_t>(strtoul(argument, &end, hex ? 16 : 10));
            // Trailing characters are reported, but the option still counts as accepted, with
            // debugMask holding the value of the leading digits. Packages are activated only for a
            // mask that was read in full.
            if (end && *end != '\0')
                display.message(UpdaterDisplayInterface::ERROR,
                                "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                                option.text, end);
            else
                Log::ActivatePackage(params->debugMask);
            break;
        }
        case 'm':
            // Only "1" as first character, or text starting with "true", enables it. "0", "yes"
            // and "TRUE" turn it off, while "10" turns it on.
            params->useUEIBytes = argument[0] == '1' || strncmp(argument, "true", 4) == 0;
            break;
        case 'i':
            params->storeDirectory = argument;
            break;
        case 'b': {
            // A build that is not a plain decimal number must not quietly become "no build".
            uint32_t build = _get_int_arg(argument, &end);
            // end is written only when the whole text was accepted, so a literal "0" passes while
            // "12a" or "" fail.
            if (end == nullptr) {
                display.message(UpdaterDisplayInterface::ERROR,
                                "Invalid build number obtained from argument [%s]", argument);
                return false;
            }
            // The value is stored re-formatted, so "-b 007" records "7".
            params->buildNumber = std::to_string(build);
            break;
        }
        case 'd':
            params->serialNumber = sSerialArgument(display, argument, false);
            // A serial of 0 cannot be told apart from a rejected argument, so both fail the
            // option.
            if (params->serialNumber == 0) return false;
            break;
        case 'r':
            params->routerSerialNumber = sSerialArgument(display, argument, true);
            if (params->routerSerialNumber == 0) return false;
            break;
        case 't':
            params->transportGiven = true;
            // Only the first letters are compared: "TCPIP", "TCP" and "TCPX" all select 2, and
            // "USB2" selects 1.
            if (strncmp(argument, "USB", 3) == 0) {
                params->transport = 1;
            } else if (strncmp(argument, "TCP", 3) == 0) {
                params->transport = 2;
            } else if (strncmp(argument, "RECOVER", 7) == 0) {
                params->transport = RECOVER_TRANSPORT;
            } else {
                display.message(UpdaterDisplayInterface::ERROR,
                                "Invalid transport type:[%s]\nMust be one of the following: USB, "
                                "TCPIP, RECOVER",
                                argument);
                // Returning false fails the whole parse, so main never runs a command with
                // transport 0.
                params->transport = 0;
                return false;
            }
            break;
        case 'f':
            params->birdFile = argument;
            break;
        case 's':
            params->serialPort = argument;
            break;
        case 'o':
            params->baudRate = _get_int_arg(argument, &end);
            break;
        case 'l':
            params->historyMessage = argument;
            break;
        case 'k':
            params->logFile = argument;
            break;
        case 'u':
            params->serverUrl = argument;
            break;
        // A parameter row with no case here counts as rejected but, unlike an unhandled command,
        // shows no message.
        default:
            return false;
    }
    return true;
}

void sNotUnderstood(Parameters* params, const char* argument) {
    // Each dropped argument adds one line. main prints these lines only when a firmware-writing
    // command was named.
    params->notUnderstood.push_back(std::string("Argument [") + argument + "] was not understood");
}

uint32_t sDigitsArg(const char* text, char** end, int base) {
    // Null and empty text give 0 without touching *end.
    if (!text || !text[0]) return 0;
    for (const char* c = text; *c; ++c) {
        // The whole text is checked before conversion, so signs, spaces and a "0x" prefix are
        // refused even though strtoull would accept them; "12 " gives 0.
        bool digit =
            base == 16 ? isxdigit(static_cast<unsigned char>(*c)) != 0 : (*c >= '0' && *c <= '9');
        if (!digit) return 0;
    }
    // Values wider than 32 bits are refused rather than cut: a cut value names a different device
    // or build than the one typed.
    errno = 0;
    char* stop = nullptr;
    unsigned long long value = strtoull(text, &stop, base);
    // Hex "FFFFFFFF" gives 4294967295, while "100000000" exceeds 32 bits and gives 0. A refused
    // value leaves *end as it was, which is how callers tell it from a real 0.
    if (errno == ERANGE || value > 0xFFFFFFFFull) return 0;
    if (end) *end = stop;
    return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t _get_hex_arg(const char* text, char** end) {
    return sDigitsArg(text, end, 16);
}

uint32_t _get_int_arg(const char* text, char** end) {
    return sDigitsArg(text, end, 10);
}

int _get_params(UpdaterDisplayInterface& display, int argc, const char* const* argv,
                Parameters* params) {
    if (!params) return 1;
    *params = Parameters();
    params->serverUrl = DEFAULT_SERVER_URL;
    if (argc > 0 && argv && argv[0]) {
        const char* name = argv[0];
        // The program name is the part after the last slash or backslash, so a path ending in
        // "tools" then "up.exe" gives "up.exe".
        for (const char* c = argv[0]; *c; ++c)
            if (*c == '/' || *c == '\\') name = c + 1;
        params->applicationName = name;
    }
    char home[2048];
    // A failed home lookup only leaves homeDirectory empty; it is not treated as an error here.
    if (aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone) params->homeDirectory = home;

    bool failed = false;
    // Scanning starts at 1 because argv[0] is the program name; a null argv stops the loop at
    // once.
    for (int i = 1; i < argc && argv; ++i) {
        const char* arg = argv[i];
        if (!arg) continue;
        if (arg[0] != '-') {  // plain words are ignored
            sNotUnderstood(params, arg);
            continue;
        }
        const char* equals = strchr(arg, '=');
        // Only the part before the first '=' names the option: "-d=00A1" looks up "-d", with
        // "00A1" as its value.
        size_t nameLength = equals ? static_cast<size_t>(equals - arg) : strlen(arg);
        const Option* option = sFindOption(arg, nameLength);
        if (!option) {  // unknown or ambiguous: dropped
            sNotUnderstood(params, arg);
            continue;
        }

        const char* argument = nullptr;
        if (option->argument == ARG_REQUIRED) {
            if (equals) {
                argument = equals + 1;
            } else {
                // A missing argument drops the option; an argument that starts with "-" is read
                // as an option of its own on the next pass.
                if (i + 1 >= argc || !argv[i + 1] || argv[i + 1][0] == '-') {
                    params->notUnderstood.push_back(std::string("Option [") + arg +
                                                    "] needs a value");
                    continue;
                }
                // ++i consumes the value, so the next pass starts after it.
                argument = argv[++i];
            }
        } else if (equals) {
            sNotUnderstood(params, arg);  // a flag cannot take a value
            continue;
        }

        if (option->kind == OPT_HELP) {
            params->commands.Set(CMD_HELP);
            params->helpRequested = true;
            failed = false;  // errors before the help option no longer count
            params->notUnderstood.clear();
            // The break leaves every later argument unread, so in "-h -d zz" nothing is said about
            // zz.
            break;
        }
        // A refused value marks the parse failed, but the loop goes on, so every bad value is
        // reported in one run.
        if (!sHandleOption(display, *option, argument, params)) failed = true;
    }

    // The whole argument vector is logged, dropped words included, whatever the outcome.
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->applicationName.c_str());
    for (int i = 0; i < argc && argv; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");
    if (failed) return 1;
    // _validate_params accepts every record, so a parse with no refused option returns 0.
    return _validate_params(params);
}

int _validate_params(Parameters*) {
    return 0;
}

int _release_params(Parameters* params) {
    // Resetting to defaults replaces every string and clears notUnderstood.
    if (params) *params = Parameters();
    return 0;
}
