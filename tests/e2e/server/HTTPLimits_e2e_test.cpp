// The HTTP limits against servers that answer too slowly: the speed floor that a slow real link
// passes and a drip fails, and the deadline of small requests. The windows are shortened through
// HTTPRequest::SetLimitsForTesting; the floor itself is the one every run uses.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "UpdateServerSim.h"
#include "server/HTTPRequest.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
    std::string error;  // the runtime error's text, "" when GET returned
    std::string body;
    double seconds = 0;
};

class HTTPLimits : public ::testing::Test {
  protected:
    void TearDown() override { HTTPRequest::SetLimitsForTesting(HTTPRequest::Limits()); }

    // The default limits with the windows cut to `windowSec` and `smallMs`.
    static void Shorten(long windowSec, long smallMs) {
        HTTPRequest::Limits limits;
        limits.lowSpeedTimeSec = windowSec;
        limits.smallRequestMs = smallMs;
        HTTPRequest::SetLimitsForTesting(limits);
    }

    // Runs GET on a worker; a request still running after `boundSec` fails the test and is ended
    // by stopping the server, so that a missing limit cannot hang the suite.
    Outcome Get(const HTTPRequest::Parameters& parameters, HTTPRequest::Size size,
                double boundSec) {
        const std::string url = sim.Url();
        auto run = [url, parameters, size] {
            Outcome outcome;
            const auto start = Clock::now();
            try {
                outcome.body = HTTPRequest::GET(url, parameters, size).get_response();
            } catch (const std::runtime_error& error) {
                outcome.error = error.what();
            }
            outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            return outcome;
        };
        std::future<Outcome> result = std::async(std::launch::async, run);
        if (result.wait_for(std::chrono::duration<double>(boundSec)) != std::future_status::ready) {
            ADD_FAILURE() << "the request was still running after " << boundSec << " s";
            sim.Stop();
        }
        return result.get();
    }

    void StartWithBuild(const std::vector<std::string>& args, size_t birdBytes) {
        sim.WriteFile("0012ABCD/101.bird", std::string(birdBytes, 'B'));
        sim.WriteFile("0012ABCD/builds.json", R"({"latest": "101", "firmware": "HV-1"})");
        ASSERT_TRUE(sim.Start(args)) << sim.Error();
    }

    const HTTPRequest::Parameters kBird{
        {"bld", "101"}, {"fw", "HV-1"}, {"no_cal", "false"}, {"op", "bird"}, {"sn", "0012ABCD"}};
    UpdateServerSim sim;
};

// A server dripping 5 bytes a second: over the old floor of 1 byte a second it would hold the
// download for days; under the floor it is given up once the window has passed.
TEST_F(HTTPLimits, DripBelowTheFloorIsGivenUp) {
    StartWithBuild({"--misbehave", "bird=drip:200"}, 100);
    Shorten(1, 30000);
    const Outcome outcome = Get(kBird, HTTPRequest::Size::Bulk, 10);
    EXPECT_EQ(outcome.error, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_LT(outcome.seconds, 5.0);
}

// A slow real link (3 KB/s here) stays above the floor and delivers the whole file.
TEST_F(HTTPLimits, SlowLinkAboveTheFloorPasses) {
    StartWithBuild({"--misbehave", "bird=slow:50:150"}, 6000);
    Shorten(1, 1000);
    const Outcome outcome = Get(kBird, HTTPRequest::Size::Bulk, 20);
    EXPECT_EQ(outcome.error, "");
    EXPECT_GT(outcome.seconds, 1.5) << "the transfer outlasted the window";
    EXPECT_EQ(outcome.body.size(), 3 + 8000 + 1u) << "ok line, base64 of 6000 bytes, newline";
}

// An endless answer fast enough for the floor: a small request ends at its deadline, while a
// bulk one is bounded by the floor alone.
TEST_F(HTTPLimits, SmallRequestEndsAtItsDeadline) {
    ASSERT_TRUE(sim.Start({"--misbehave", "hi=drip:50:200"})) << sim.Error();
    Shorten(1, 1000);
    const Outcome outcome = Get({{"op", "hi"}, {"rv", "2"}}, HTTPRequest::Size::Small, 10);
    EXPECT_EQ(outcome.error, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_LT(outcome.seconds, 4.0);
}

}  // namespace
