#include <gtest/gtest.h>

#include "base/process.h"
#include "base/utf8.h"

namespace qlm {
namespace {

TEST(Process, ExitStatusTexts) {
  EXPECT_EQ(exit_status_text(1 << 8), "exit status: 1");
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  EXPECT_EQ(exit_status_text(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(15), "signal: 15 (SIGTERM)");
}

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain é 中", "plain é 中"},
      {"\xff", r},
      {"a\xc3(b", "a" + r + "(b"},
      {"\xe2\x82", r},                  // truncated 3-byte sequence: one replacement
      {"\xe2\x82(", r + "("},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98", r},
      {"\xed\xa0\x80", r + r + r},      // surrogate: each byte on its own
      {"\xc0\xaf", r + r},              // overlong
      {"\xf4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, TrimAndCount) {
  EXPECT_EQ(trim_unicode_ws(" \t\u3000x y\u00a0\u2029\n"), "x y");
  EXPECT_EQ(trim_unicode_ws("\u200b x"), "\u200b x");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_ws("\u0085\u2000\u205f"), "");
  EXPECT_EQ(count_scalars("中文a😀"), 4u);
}

}  // namespace
}  // namespace qlm
