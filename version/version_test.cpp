/*
 * Tests the version module: one test feeds hand-built Info values to String and checks the exact
 * line, the other checks that Get carries the version and build mode named by the TERVANE_EXPECTED
 * macros and that the commit, date and toolchain have the expected shapes.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tervane::version {
namespace {

TEST(Info, StringInsertsEachTextUnchanged) {
  struct Case {
    Info info;
    const char* want;
  };
  const Case cases[] = {
      {{"0.1.0", "abc1234", "2025-03-01T10:15:30Z", "release", "g++ 12.2.0", "linux/amd64"},
       "0.1.0 (abc1234) built on 2025-03-01T10:15:30Z [release] with g++ 12.2.0 for linux/amd64"},
      {{"0.1.0", "abc1234-dirty", "2025-03-01T10:15:30Z", "debug", "clang 14.0.6", "linux/arm64"},
       "0.1.0 (abc1234-dirty) built on 2025-03-01T10:15:30Z [debug] with clang 14.0.6 for linux/arm64"},
      {{"", "", "", "unknown", "", ""}, " () built on  [unknown] with  for "},
      {{"1 (x)", "a) (b", "[now]", "%s %d", "cc \"q\"", "linux/arm64"},
       "1 (x) (a) (b) built on [now] [%s %d] with cc \"q\" for linux/arm64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.info.String(), c.want);
  }
}

TEST(Get, CarriesTheBuildsTexts) {
  Info info = Get();
  EXPECT_EQ(info.Version, TERVANE_EXPECTED_VERSION);
  EXPECT_EQ(info.BuildMode, TERVANE_EXPECTED_BUILD_MODE);
  // A short commit, marked when the tree had uncommitted changes; "unknown"
  // outside a git work tree.
  EXPECT_TRUE(std::regex_match(info.Commit, std::regex(R"([0-9a-f]{4,40}(-dirty)?|unknown)"))) << info.Commit;
  // A program linked without the date-stamping object reports "unknown" and fails here.
  EXPECT_TRUE(std::regex_match(info.Date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << info.Date;
#if defined(__clang__)
  const std::regex toolchain(R"(clang \d+\.\d+\.\d+)");
#else
  const std::regex toolchain(R"(g\+\+ \d+\.\d+\.\d+)");
#endif
  EXPECT_TRUE(std::regex_match(info.ToolchainVersion, toolchain)) << info.ToolchainVersion;
#if defined(__x86_64__)
  EXPECT_EQ(info.Platform, "linux/amd64");
#endif
  // Full must match String over Get, whose fields are all constants.
  EXPECT_EQ(Full(), info.String());
}

}  // namespace
}  // namespace tervane::version
