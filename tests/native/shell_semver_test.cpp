/*
 * Checks that parse_semver splits a version into major, minor, patch, pre-release and build parts,
 * and that it rejects each malformed text in a list.
 */
#include <gtest/gtest.h>

#include "shell/semver.hpp"

namespace tenvar::shell {
namespace {

TEST(SemVer, ParsesCoreAndIdentifiers) {
  auto v = parse_semver("3.0.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemVer{3, 0, 1, "", ""}));

  auto full = parse_semver("1.2.3-rc.1+build.5");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (SemVer{1, 2, 3, "rc.1", "build.5"}));
}

TEST(SemVer, RefusesWhatTheGrammarDoes) {
  for (const char* text :
       {"", "3", "3.0", "3.0.1.4", "03.0.1", "3.0.01", "3.0.x", " 3.0.1", "3.0.1 ", "3.0.1-",
        "3.0.1-01", "3.0.1+", "3..1", "-1.0.0", "99999999999999999999.0.0"}) {
    // The quoted text in the message names the input that was wrongly accepted.
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace tenvar::shell
