#include "web/response_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Both ways of writing the body fix the status and headers: what a handler
// sets afterwards is ignored, what it wrote stays, in order.
TEST(ResponseWriter, EitherWayOfWritingFixesTheHeadAndAppends) {
  struct Case {
    const char* name;
    std::function<void(web::ResponseWriter&, const std::string&)> write;
  };
  const Case cases[] = {
      {"write", [](web::ResponseWriter& w, const std::string& s) { w.write(s); }},
      {"in place", [](web::ResponseWriter& w, const std::string& s) { w.bodyToAppendTo() += s; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::ResponseWriter w;
    w.setHeader("Content-Type", "image/png");
    c.write(w, "ab");
    w.writeHeader(404);
    w.setHeader("Content-Type", "text/plain");
    c.write(w, "cd");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("Content-Type"), "image/png");
    EXPECT_EQ(w.body(), "abcd");

    w.reset();
    EXPECT_FALSE(w.hasHeader("Content-Type"));
    EXPECT_EQ(w.body(), "");
    // A reset writer takes headers and a status again.
    w.setHeader("Content-Type", "text/plain");
    w.writeHeader(404);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.header("Content-Type"), "text/plain");
  }
}

}  // namespace
