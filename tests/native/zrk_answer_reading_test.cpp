// The -zrkapi answer read as the child prints it: the same answer wherever
// the reads end, and never the printed output held whole.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/zrk_api_request.hpp"
#include "platform/executable_path.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::commands {
namespace {

namespace fs = std::filesystem;

// read_zrk_answer takes the printed text in pieces of the given read size, so every case must come
// out identical for each size. Sizes 1, 2, 3, 5 and 11 cut the 12-byte marker and the multi-byte
// UTF-8 sequences at different offsets; 65536 takes each text in one read.
TEST(ZrkAnswerReading, TheAnswerDoesNotDependOnWhereTheReadsEnd) {
  const std::string parse = "парсинг результата zrkapi: ";
  // The cases cover a false marker start just before a real one, several markers where only the
  // text after the last counts, JSON escapes that must decode even when a read ends inside them,
  // and parse errors whose positions and quoted "(out: ...)" text must match the one-read result.
  const struct {
    const char* name;
    std::string printed;
    std::optional<std::uint16_t> status;  // nullopt: fails with `text`
    std::string text;
  } cases[] = {
      {"text before the marker", "log <<< line\n<<<ZRKAPI>>>{\"status\":200,\"body\":\"hi\"}\n",
       200, "hi"},
      {"a marker's start just before the marker", "<<<<<ZRKAPI>><<<ZRKAPI>>>{\"status\":201}", 201,
       ""},
      {"two markers", "<<<ZRKAPI>>>{\"status\":500}\n<<<ZRKAPI>>>[202,\"b\"]", 202, "b"},
      {"escapes of printable characters",
       "<<<ZRKAPI>>>{\"status\":200,\"body\":\"\\u003c\\u003C>\"}", 200, "<<>"},
      {"escapes that stay escapes",
       "<<<ZRKAPI>>>{\"status\":200,\"body\":\"\\\\u003c\\u0022\\u005c\\u000a\\u00e9\"}", 200,
       "\\u003c\"\\\n\xC3\xA9"},
      {"multi-byte characters",
       "<<<ZRKAPI>>>{\"body\":\"\xD0\xBF\xE2\x82\xAC\xF0\x9F\x98\x80\","
       "\"status\":200}",
       200, "\xD0\xBF\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"broken UTF-8 replaced",
       "\xff<<<ZRKAPI>>>{\"status\":200,\"body\":\"a\xE2\x82"
       "b\xF0\x9F\"}",
       200,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"Unicode white space around", "<<<ZRKAPI>>>\xC2\xA0\n {\"status\":204}\n\xE3\x80\x80\v ",
       204, ""},
      {"white space inside the body kept",
       "<<<ZRKAPI>>>{\"status\":200,\"body\":\"a\xE3\x80\x80 \xC2\xA0"
       "b\"}",
       200,
       "a\xE3\x80\x80 \xC2\xA0"
       "b"},
      {"ends with the marker", "{\"status\":200}<<<ZRKAPI>>>\n", std::nullopt,
       parse + "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
               "of input; expected '[', '{', or a literal (out: )"},
      {"status as text, on line 2", "<<<ZRKAPI>>>\n{\n  \"status\": \"200\"\n}", std::nullopt,
       parse + "invalid type: string \"200\", expected u16 at line 2, column 17 (out: {\n  "
               "\"status\": \"200\"\n})"},
      {"status 70000", "<<<ZRKAPI>>>{\"status\":70000}", std::nullopt,
       parse + "invalid value: integer `70000`, expected u16 at line 1, column 15 (out: "
               "{\"status\":70000})"},
      {"status 0 with an error", "<<<ZRKAPI>>>{\"status\":0,\"error\":\"нет связи\"}", std::nullopt,
       "нет связи"},
  };
  for (const auto& c : cases) {
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                        std::size_t{5}, std::size_t{11}, std::size_t{65536}}) {
      // Failures then name both the case and the read size that broke it.
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(read_size));
      auto reply = read_zrk_answer(c.printed, read_size);
      if (c.status) {
        // On an unexpected failure the error text is printed with the assertion.
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->status, *c.status);
        EXPECT_EQ(reply->body, c.text);
      } else {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.text);
      }
    }
  }
}

// A 32 MiB answer, printed six times as long ("\u003c" for each "<") or as
// long (plain text), costs the reading a few times the body, never the
// printed output held whole (with a copy and the body, several hundred MB).
TEST(ZrkAnswerReadingDeathTest, A32MiBAnswerIsReadWithinAFewTimesItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow and quarantine are no memory of the program's";
#endif
  // The threadsafe style runs the death-test child by re-executing the test binary instead of
  // forking this process, so the child starts without this process's threads or memory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScopedTmpdir tmp;
  // The program run is proxy-client.exe from the test binary's own directory.
  const fs::path program =
      platform::current_executable().value().parent_path() / "proxy-client.exe";
  // Inside the child, ru_maxrss, which Linux reports in KiB, is read before and after the call;
  // the rise divided by 1024 gives MiB, which must stay under 4 × 32 = 128 MiB while the body
  // comes back as exactly k_body bytes of the fill character.
  constexpr std::size_t k_body = 32 * 1024 * 1024;
  // With '<' each body character is printed as the six-byte escape, so the file holds about 192
  // MiB; with 'a' about 32 MiB.
  for (const char fill : {'<', 'a'}) {
    SCOPED_TRACE(std::string(1, fill));
    const fs::path printed = tmp.path() / "answer.txt";
    {
      // Truncating replaces the first fill's file with the second's at the same path.
      std::ofstream out(printed, std::ios::binary | std::ios::trunc);
      const std::string piece = fill == '<' ? "\\u003c" : std::string(1, fill);
      std::string run;
      // 4096 pieces per run and k_body / 4096 = 8192 runs give exactly k_body characters of body.
      for (int i = 0; i < 4096; ++i) run += piece;
      out << "<<<ZRKAPI>>>{\"status\":200,\"body\":\"";
      for (std::size_t i = 0; i < k_body / 4096; ++i) out << run;
      out << "\",\"error\":\"\"}\n";
    }
    ::setenv("TENVAR_FAKE_ZRK_FILE", printed.c_str(), 1);
    // In a process of its own, so that its peak is this reading's alone.
    EXPECT_EXIT(
        {
          rusage before{};
          ::getrusage(RUSAGE_SELF, &before);
          auto reply = run_zrk_request(program, "e30=", k_zrk_answer_limit);
          rusage after{};
          ::getrusage(RUSAGE_SELF, &after);
          const long added_mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
          std::fprintf(stderr, "added %ld MiB\n", added_mib);
          const bool whole = reply && reply->body.size() == k_body &&
                             reply->body.find_first_not_of(fill) == std::string::npos;
          std::exit(whole && added_mib < static_cast<long>(4 * k_body / (1024 * 1024)) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "added");
  }
}

}  // namespace
}  // namespace tenvar::commands
