/*
 * Tests how HTTPRequest builds request URLs and how its receive callback fills an HTTPResponse.
 * MakeURL lists parameters by name in byte order, ends each pair with '&', copies values unescaped
 * and adds no '?' when there are none. _rcv_data appends size times nmemb bytes per call and
 * refuses a chunk that would take the body past Limits::maxBodyBytes.
 */
#include "server/HTTPRequest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "output/Log.h"

namespace {

TEST(HTTPRequestURL, NamesInByteOrderEachPairEndedByAmpersandNothingEscaped) {
    struct Case {
        HTTPRequest::Parameters parameters;
        const char* url;
    } const cases[] = {
        {{}, "http://h/cgi/u"},
        {{{"b", "2"}, {"a", "1"}}, "http://h/cgi/u?a=1&b=2&"},
        {{{"op", "x y&z=1"}}, "http://h/cgi/u?op=x y&z=1&"},
        {{{"fp", "00000001%2000000002"}}, "http://h/cgi/u?fp=00000001%2000000002&"},
        {{{"b", ""}, {"B", "up"}, {"_", "u"}}, "http://h/cgi/u?B=up&_=u&b=&"},
    };
    // Byte order puts 'B' (0x42) before '_' (0x5F) before 'b' (0x62), so the last case yields
    // B=up&_=u&b=&.
    for (const Case& c : cases)
        EXPECT_EQ(HTTPRequest::MakeURL("http://h/cgi/u", c.parameters), c.url);
}

TEST(HTTPResponse, CollectsChunksInOrder) {
    HTTPResponse response("http://h/?a=1&");
    EXPECT_EQ(response.get_status(), 0);
    EXPECT_STREQ(response.get_response(), "");
    char one[] = {'o', 'k'};
    char two[] = {'\n', '1', '0', '1'};
    EXPECT_EQ(HTTPRequest::_rcv_data(one, 1, sizeof one, &response), sizeof one);
    // The call reports size times nmemb, 2 times 2 = 4 bytes.
    EXPECT_EQ(HTTPRequest::_rcv_data(two, 2, 2, &response), 4u);
    EXPECT_STREQ(response.get_response(), "ok\n101");
    EXPECT_STREQ(response.get_request(), "http://h/?a=1&");
}

}  // namespace

TEST(HTTPResponse, RefusesChunksBeyondTheBodyLimit) {
    HTTPRequest::Limits limits;
    limits.maxBodyBytes = 5;
    HTTPRequest::SetLimitsForTesting(limits);
    HTTPResponse response("u");
    char chunk[] = {'a', 'b', 'c'};
    EXPECT_EQ(HTTPRequest::_rcv_data(chunk, 1, 3, &response), 3u);
    // 3 held plus 3 more is 6, over 5, so 0 is returned and nothing is appended; 3 plus 2 then
    // fits exactly.
    EXPECT_EQ(HTTPRequest::_rcv_data(chunk, 1, 3, &response), 0u) << "6 bytes exceed 5";
    EXPECT_EQ(HTTPRequest::_rcv_data(chunk, 1, 2, &response), 2u);
    EXPECT_STREQ(response.get_response(), "abcab");
    // Restores the default limits so that later tests are not capped; EXPECT failures above do not
    // stop the test, so this line still runs.
    HTTPRequest::SetLimitsForTesting(HTTPRequest::Limits());
}
