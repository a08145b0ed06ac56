#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"

namespace tenvar::platform {
namespace {

TEST(Utf8Text, LossyDecodingReplacesEachMaximalInvalidPiece) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xD1\x8F\xE2\x82\xAC\xF0\x9F\x98\x80", "\xD1\x8F\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x8F"
       "ab",
       r + "ab"},  // tail of a 2-byte character
      {"\x82\xAC"
       "a",
       r + r + "a"},                // tail of a 3-byte character
      {"a\xE2\x82", "a" + r},       // cut at the end
      {"\xC0\x80", r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F"
       "x",
       r + "x"},  // cut inside, then ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace tenvar::platform
