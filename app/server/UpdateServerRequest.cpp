/*
 * Sends each update-server request as one HTTP GET through sPerform, which turns a thrown
 * exception or any status but 200 into false, then hands the body to its ServerReply reader; a
 * refused body goes to sRejected. Both failure paths log under DEBUG_ServerComm and overwrite one
 * mutex-guarded reason that LastFailure copies out. Build lists are ordered by three-part version
 * texts.
 */
#include "server/UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <mutex>

#include "output/Log.h"
#include "output/Printable.h"
#include "server/HTTPRequest.h"
#include "server/ServerReply.h"

const char* const UpdateServerRequest::default_url = "http://updates.kestrova.example/cgi/u";

namespace {

// Shared by every thread: sFailed writes the reason and LastFailure reads it, each under this
// lock, so the reason seen is that of the failure that came last.
std::mutex gFailureLock;
std::string gLastFailure;  // guarded by gFailureLock

void sFailed(const std::string& reason) {
    std::lock_guard<std::mutex> lock(gFailureLock);
    gLastFailure = _printable(reason);
}

std::string sSerialText(uint32_t serial) {
    // Eight hex digits and the terminator, which %08X of any uint32_t fills at most; serial 0x1A2B
    // is sent as "00001A2B".
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Performs the GET of one request and checks its status. On success `response` holds the
// answer; on failure the reason has been logged.
bool sPerform(const char* name, const std::string& url, const HTTPRequest::Parameters& parameters,
              HTTPResponse& response, HTTPRequest::Size size = HTTPRequest::Size::Small) {
    try {
        response = HTTPRequest::GET(url, parameters, size);
    } catch (const std::exception& error) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, error.what());
        sFailed(error.what());
        return false;
    }
    // Any other status fails, other 2xx codes included; a 404 is kept as "the server answered with
    // HTTP status 404".
    if (response.get_status() != 200) {
        if (std::string(name) == "ping") {
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n",
                     static_cast<int>(response.get_status()), response.get_response());
        } else {
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name,
                     static_cast<int>(response.get_status()), response.get_response());
        }
        sFailed("the server answered with HTTP status " + std::to_string(response.get_status()));
        return false;
    }
    return true;
}

// Always returns false, so a caller can return its result straight after a body was refused.
bool sRejected(const char* name, const HTTPResponse& response) {
    Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request());
    const std::string body = response.get_response();
    const size_t kShown = 200;  // of a first line that may be a whole page
    // Keeps the body up to its first newline, cut at 200 characters: "bad serial\nmore" gives "the
    // server answered [bad serial]", and an empty body or one starting with a newline gives empty
    // brackets.
    sFailed("the server answered [" + body.substr(0, std::min(body.find('\n'), kShown)) + "]");
    return false;
}

}  // namespace

std::string UpdateServerRequest::LastFailure() {
    std::lock_guard<std::mutex> lock(gFailureLock);
    return gLastFailure;
}

bool UpdateServerRequest::ping(const std::string& url) {
    HTTPResponse response("");
    if (!sPerform("ping", url, {{"op", "hi"}, {"rv", "2"}}, response)) return false;
    if (!ServerReply::IsOk(response.get_response())) return sRejected("ping", response);
    return true;
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware,
                                     const std::string& url) {
    HTTPResponse response("");
    if (!sPerform("QueryBuild", url, {{"op", "qu"}, {"sn", sSerialText(serial)}}, response)) {
        return false;
    }
    if (!ServerReply::QueryBuild(response.get_response(), build, firmware)) {
        return sRejected("QueryBuild", response);
    }
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& firmware,
                                   const std::string& build, std::string& payload,
                                   const std::string& url, bool noCal) {
    // Emptied before the request, so a failed GET leaves an empty payload, which the download flow
    // checks.
    payload.clear();
    const HTTPRequest::Parameters parameters = {{"bld", build},
                                                {"fw", firmware},
                                                {"no_cal", noCal ? "true" : "false"},
                                                {"op", "bird"},
                                                {"sn", sSerialText(serial)}};
    HTTPResponse response("");
    if (!sPerform("GetBuild", url, parameters, response, HTTPRequest::Size::Bulk)) return false;
    if (!ServerReply::GetBuild(response.get_response(), payload)) {
        return sRejected("GetBuild", response);
    }
    return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildList& builds, const std::string& url) {
    builds.clear();
    HTTPResponse response("");
    if (!sPerform("GetBuildList", url, {{"op", "builds"}, {"sn", sSerialText(serial)}}, response)) {
        return false;
    }
    // With the map cleared first and the reader skipping a build already present, a build number
    // repeated in one answer keeps its first version.
    if (!ServerReply::GetBuildList(response.get_response(), builds)) {
        return sRejected("GetBuildList", response);
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t words[4], uint32_t& serial,
                                          uint32_t& build, const std::string& url) {
    // Each word as eight hex digits, joined by a literal "%20" ("%%" prints "%"): {1,2,3,4} gives
    // "00000001%2000000002%2000000003%2000000004", 41 characters of the 64.
    char fingerprint[64];
    snprintf(fingerprint, sizeof fingerprint, "%08X%%20%08X%%20%08X%%20%08X", words[0], words[1],
             words[2], words[3]);
    const HTTPRequest::Parameters parameters = {
        {"brief", "true"}, {"fp", fingerprint}, {"op", "fix"}};
    HTTPResponse response("");
    if (!sPerform("GetRecoveryInfo", url, parameters, response)) return false;
    if (!ServerReply::GetRecoveryInfo(response.get_response(), serial, build)) {
        return sRejected("GetRecoveryInfo", response);
    }
    return true;
}

std::vector<std::string> UpdateServerRequest::SplitHalvorineVersion(const std::string& version) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        // A length of npos takes the rest of the text. "1.10.3" gives {"1","10","3"}, "1..3" gives
        // {"1","","3"} with an empty middle, and "1.2" has two parts and is cleared below.
        parts.push_back(version.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

namespace {

// The (major, minor, patch) key of a version, each part read as stoi reads it and taken modulo
// 256; false when the version is not three convertible parts.
bool _sortVersion(const std::string& version, std::array<uint8_t, 3>& key) {
    const std::vector<std::string> parts = UpdateServerRequest::SplitHalvorineVersion(version);
    if (parts.size() != 3) return false;
    try {
        // stoi throws when a part has no leading digits or overflows int, so "1..3" fails on its
        // empty part, while "2.300.1" keys as {2, 44, 1}. A throw can leave key partly written;
        // the caller drops it.
        for (size_t i = 0; i < 3; ++i) key[i] = static_cast<uint8_t>(std::stoi(parts[i]));
    } catch (const std::exception& error) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                 error.what());
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const BuildList& builds) {
    // Versions that cannot be compared are not ordered against any other, which a sort cannot
    // take as its comparison; they are set apart and follow the sorted ones in list order.
    struct Keyed {
        std::array<uint8_t, 3> key;
        const std::pair<const std::string, std::string>* entry;
    };
    std::vector<Keyed> sortable;
    std::vector<std::pair<std::string, std::string>> rest;
    // The map is walked in text order of build numbers ("10" before "9"), which fixes the order of
    // equal versions and of the unsortable ones.
    for (const auto& entry : builds) {
        Keyed keyed{{0, 0, 0}, &entry};
        if (_sortVersion(entry.second, keyed.key)) {
            sortable.push_back(keyed);
        } else {
            rest.emplace_back(entry.first, entry.second);
        }
    }
    std::stable_sort(sortable.begin(), sortable.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(builds.size());
    for (const Keyed& keyed : sortable)
        sorted.emplace_back(keyed.entry->first, keyed.entry->second);
    sorted.insert(sorted.end(), rest.begin(), rest.end());
    return sorted;
}
