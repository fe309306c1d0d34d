#include "site/pictures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "site/routes.hpp"
#include "tests/site/call_handler.hpp"
#include "tests/support/png_decode.hpp"

namespace {

using site::curvaKoch;
using site::curvaKochPlace;
using site::imgPage;
using site::siteRoutes;

using site_test::call;
using site_test::get;
using site_test::postForm;
using site_test::sentContentType;
using testing_support::DecodedPng;

// What a picture shows: every pixel must be transparent or opaque black.
struct Drawing {
  int opaque = 0;  // distinct opaque pixels
  int minX = 0, maxX = -1, minY = 0, maxY = -1;
  bool onlyBlackOrTransparent = true;
};

Drawing look(const DecodedPng& png) {
  Drawing d;
  d.minX = png.width;
  d.minY = png.height;
  for (int y = 0; y < png.height; ++y) {
    for (int x = 0; x < png.width; ++x) {
      const std::uint8_t* p = png.pixel(x, y);
      const bool black = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
      const bool clear = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
      if (!black && !clear) d.onlyBlackOrTransparent = false;
      if (!black) continue;
      ++d.opaque;
      d.minX = std::min(d.minX, x);
      d.maxX = std::max(d.maxX, x);
      d.minY = std::min(d.minY, y);
      d.maxY = std::max(d.maxY, y);
    }
  }
  return d;
}

// Decodes a picture response, failing the test unless it is a PNG sent as
// one, of the given size, in RGBA (colour type 6).
DecodedPng decodeResponse(const web::ResponseWriter& w, int width, int height) {
  DecodedPng png;
  std::string error;
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(sentContentType(w), "image/png");
  EXPECT_TRUE(testing_support::decodePng(w.body(), png, error)) << error;
  EXPECT_EQ(png.width, width);
  EXPECT_EQ(png.height, height);
  EXPECT_EQ(png.colorType, 6);
  return png;
}

// The snowflake drawn for `query`.
DecodedPng snowflake(const std::string& query) {
  return decodeResponse(get(curvaKoch, "/curvakoch.png?" + query), 800, 500);
}

TEST(ImgPageTest, TriangleIsTheSameWhateverTheRequest) {
  const auto first = get(imgPage, "/nostraimmagine.png");
  const DecodedPng png = decodeResponse(first, 500, 500);
  const Drawing d = look(png);
  EXPECT_TRUE(d.onlyBlackOrTransparent);
  EXPECT_EQ(d.opaque, 299);
  EXPECT_EQ(d.minX, 250);
  EXPECT_EQ(d.maxX, 350);
  EXPECT_EQ(d.minY, 150);
  EXPECT_EQ(d.maxY, 250);
  // The right angle at the top-left, and the diagonal's last write.
  EXPECT_EQ(png.pixel(250, 150)[3], 255);
  EXPECT_EQ(png.pixel(251, 248)[3], 255);
  EXPECT_EQ(png.pixel(250, 249)[3], 255);  // on the vertical side

  EXPECT_EQ(get(imgPage, "/nostraimmagine.png?liv=3&segm=10").body(), first.body());
  EXPECT_EQ(postForm(imgPage, "/nostraimmagine.png", "liv=3").body(), first.body());
}

struct SnowflakeCase {
  const char* query;
  int opaque;
  int minX, maxX, minY, maxY;
};

TEST(CurvaKochTest, DrawsTheSnowflakeExactly) {
  const SnowflakeCase cases[] = {
      {"liv=abc&segm=100", 285, 250, 336, 320, 420},  // level 0: the triangle
      {"liv=0&segm=100", 285, 250, 336, 320, 420},
      {"liv=1&segm=30", 341, 224, 327, 330, 420},
      {"liv=3&segm=10", 1833, 172, 483, 150, 420},
      {"liv=1&segm=2", 22, 248, 255, 414, 420},
      {"liv=4&segm=3", 2195, 179, 460, 177, 420},  // off by six with angles one ulp low
      {"liv=%2B4&segm=3_0e-1", 2195, 179, 460, 177, 420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const DecodedPng png = snowflake(c.query);
    const Drawing d = look(png);
    EXPECT_TRUE(d.onlyBlackOrTransparent);
    EXPECT_EQ(d.opaque, c.opaque);
    EXPECT_EQ(d.minX, c.minX);
    EXPECT_EQ(d.maxX, c.maxX);
    EXPECT_EQ(d.minY, c.minY);
    EXPECT_EQ(d.maxY, c.maxY);
  }
}

TEST(CurvaKochTest, FirstSideRunsUpFromTheStart) {
  const DecodedPng png = snowflake("liv=x&segm=100");
  for (int y = 321; y <= 420; ++y) EXPECT_EQ(png.pixel(250, y)[3], 255) << "y " << y;
  EXPECT_EQ(png.pixel(250, 421)[3], 0);
  EXPECT_EQ(png.pixel(249, 420)[3], 0);
}

TEST(CurvaKochTest, FractionOfTheSegmentIsDropped) {
  const auto whole = get(curvaKoch, "/curvakoch.png?liv=1&segm=2");
  EXPECT_EQ(get(curvaKoch, "/curvakoch.png?liv=1&segm=2.5").body(), whole.body());
  EXPECT_EQ(get(curvaKoch, "/curvakoch.png?liv=1&segm=2.999").body(), whole.body());
}

TEST(CurvaKochTest, PostedFormDrawsTheSamePicture) {
  const auto byQuery = get(curvaKoch, "/curvakoch.png?liv=2&segm=12");
  EXPECT_EQ(postForm(curvaKoch, "/curvakoch.png", "liv=2&segm=12").body(), byQuery.body());
  EXPECT_GT(look(decodeResponse(byQuery, 800, 500)).opaque, 0);
}

TEST(CurvaKochTest, ShortSegmentsGiveABlankPictureAtOnce) {
  // A huge level is fine when nothing would be drawn: there is no recursion.
  const char* queries[] = {
      "",
      "liv=3",
      "liv=3&segm=0.99",
      "liv=3&segm=0",
      "liv=3&segm=-5",
      "liv=3&segm=nan",
      "liv=3&segm=inf",
      "liv=3&segm=-inf",
      "liv=3&segm=1e19",  // a step count past the 64-bit range draws nothing
      "liv=3&segm=abc",
      "liv=9223372036854775807&segm=0.5",
      "liv=99999999999999999999&segm=NaN",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    const DecodedPng png = snowflake(query);
    const Drawing d = look(png);
    EXPECT_TRUE(d.onlyBlackOrTransparent);
    EXPECT_EQ(d.opaque, 0);
  }
}

struct RefusalCase {
  const char* query;
  std::string_view named;  // what the message must mention
};

TEST(CurvaKochTest, RefusesNegativeLevelsAndDrawingsTooLarge) {
  const RefusalCase cases[] = {
      {"liv=-1&segm=10", "liv"},
      {"liv=-1", "liv"},  // checked before the segment
      {"liv=-1&segm=nan", "liv"},
      {"liv=-9223372036854775808&segm=1", "liv"},
      {"liv=-99999999999999999999&segm=1", "liv"},
      {"liv=12&segm=1", "16777216"},
      {"liv=11&segm=2", "16777216"},
      {"liv=0&segm=5592406", "16777216"},
      {"liv=40&segm=1", "16777216"},
      {"liv=9223372036854775807&segm=1", "16777216"},
      {"liv=99999999999999999999&segm=1", "16777216"},
      {"liv=0&segm=9.2e18", "16777216"},
      {"liv=0&segm=0x1p62", "16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto w = get(curvaKoch, std::string("/curvakoch.png?") + c.query);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(sentContentType(w), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
    const std::string& body = w.body();
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.find('\n'), body.size() - 1) << body;  // one line
    EXPECT_NE(body.find(c.named), std::string::npos) << body;
  }
}

TEST(CurvaKochTest, LargestAcceptedDrawingIsDrawnInFull) {
  // 3 strokes of 5592405 steps: 2^24 - 1 steps, just within the limit. The
  // first side runs from the start right off the top of the canvas.
  const DecodedPng png = snowflake("liv=0&segm=5592405");
  for (int y = 0; y <= 420; ++y) ASSERT_EQ(png.pixel(250, y)[3], 255) << "y " << y;
  EXPECT_EQ(png.pixel(250, 421)[3], 0);
}

// A request as the connection readies it through the site's own route table.
web::Call prepared(const web::Router& routes, web::Request& r) {
  const web::Route* route = routes.find("/curvakoch.png");
  EXPECT_NE(route, nullptr);
  return route->prepare(r);
}

TEST(CurvaKochRouteTest, OnlyLargeDrawingsLeaveTheNetworkThread) {
  struct Case {
    const char* query;
    web::Dispatch expected;
    web::WorkEstimate estimate;  // for the worker pool
  };
  // 3 x 4^liv x segm unit steps against 2^16; on the workers, 1 us for every
  // 500 unit steps and one more.
  const Case cases[] = {
      {"liv=4&segm=3", web::Dispatch::Inline, {}},
      {"liv=0&segm=21845", web::Dispatch::Inline, {}},  // 65535 steps
      {"liv=0&segm=21845.9", web::Dispatch::Inline, {}},
      {"liv=0&segm=21846", web::Dispatch::Worker, web::WorkEstimate{132}},  // 65538 steps
      {"liv=6&segm=5", web::Dispatch::Inline, {}},                          // 61440 steps
      {"liv=6&segm=6", web::Dispatch::Worker, web::WorkEstimate{148}},
      {"liv=7&segm=1", web::Dispatch::Inline, {}},  // 49152 steps
      {"liv=8&segm=1", web::Dispatch::Worker, web::WorkEstimate{394}},
      {"liv=11&segm=1.9", web::Dispatch::Worker, web::WorkEstimate{25166}},
      {"liv=12&segm=1", web::Dispatch::Inline, {}},                      // refused at once
      {"liv=-1&segm=10", web::Dispatch::Inline, {}},                     // refused at once
      {"liv=99999999999999999999&segm=0.5", web::Dispatch::Inline, {}},  // blank
      {"liv=3&segm=nan", web::Dispatch::Inline, {}},
      {"", web::Dispatch::Inline, {}},
  };
  const web::Router routes = siteRoutes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    web::Request r =
        web::Request::fromParts("GET", std::string("/curvakoch.png?") + c.query, {}, {});
    const web::Placement place = curvaKochPlace(r);
    EXPECT_EQ(place.dispatch, c.expected);
    const web::Call call = prepared(routes, r);
    EXPECT_EQ(call.dispatch(), c.expected);
    EXPECT_FALSE(call.prepareFailed());
    if (c.expected == web::Dispatch::Worker) {
      EXPECT_EQ(call.estimate(), c.estimate);
      EXPECT_EQ(place.estimate, c.estimate);
    }
  }
  web::Request posted = web::Request::fromParts(
      "POST", "/curvakoch.png",
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "13"}},
      "liv=8&segm=10");
  EXPECT_EQ(prepared(routes, posted).dispatch(), web::Dispatch::Worker);
}

TEST(CurvaKochRouteTest, AnswersAsTheHandlerDoes) {
  // Readying the call reads the parameters once to choose where it runs;
  // pictures, blanks and refusals must come out byte for byte as from
  // curvaKoch alone.
  const char* queries[] = {"liv=3&segm=10", "liv=8&segm=1",  "liv=2&segm=0.5",
                           "liv=-1&segm=5", "liv=12&segm=1", "liv=%2B1&segm=3_0e-1"};
  const web::Router routes = siteRoutes();
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    const std::string target = std::string("/curvakoch.png?") + query;
    const web::ResponseWriter direct = get(curvaKoch, target);
    web::Request r = web::Request::fromParts("GET", target, {}, {});
    web::ResponseWriter routed;
    prepared(routes, r)(routed, r);
    EXPECT_EQ(routed.status(), direct.status());
    EXPECT_EQ(routed.headers(), direct.headers());
    EXPECT_EQ(routed.body(), direct.body());
  }
}

}  // namespace
