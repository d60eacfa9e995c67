#include "utils/log_text.h"

#include <gmock/gmock.h>

#include "support/log_capture.h"
#include "utils/log_printf.h"

namespace varnel::utils {
namespace {

TEST(LogTextTest, CutsBetweenCharactersAndEscapesWhatCouldForgeALine) {
  const struct {
    std::string text;
    size_t max_bytes;
    const char* line;
  } cases[] = {
      {"", 10, ""},
      {"plain \"text\" \\", 100, "plain \"text\" \\"},
      {"12345", 3, "123"},
      {"a\xC3\xA9z", 4, "a\xC3\xA9z"},
      {"a\xC3\xA9z", 2, "a"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", 7, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", 6, "\xE2\x82\xAC"},
      {"a\r\n\x1B[0m\x7F", 100, "a\\x0d\\x0a\\x1b[0m\\x7f"},
      {std::string("a\0b", 3), 100, "a\\x00b"},
      {"\xC2\x85\xE2\x80\xA8", 100, "\\xc2\\x85\\xe2\\x80\\xa8"},  // C1 and a line separator
      {"\xE2\x80\xAE", 100, "\\xe2\\x80\\xae"},                    // reverses what follows
      {"\xFF\xC0\xAF", 100, "\\xff\\xc0\\xaf"},                    // no UTF-8, overlong
      {"\xED\xA0\x80", 100, "\\xed\\xa0\\x80"},                    // half a surrogate pair
      {"\xF4\x90\x80\x80", 100, "\\xf4\\x90\\x80\\x80"},           // beyond the last code
      {"a\xE2\x82", 100, "a\\xe2\\x82"},                           // broken off
  };
  for (const auto& test : cases) EXPECT_EQ(LogText(test.text, test.max_bytes), test.line);
  EXPECT_EQ(LogText(std::string(1000, 'x')).size(), 160U);
}

TEST(LogTextTest, UrlKeepsNeitherQueryNorUser) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://host.example/path/a.jpg", "https://host.example/path/a.jpg"},
      {"https://host:8443/a?sig=secret&x=1#f", "https://host:8443/a?***"},
      {"https://user:secret@host/a?b", "https://***@host/a?***"},
      {"https://user:se@cret@host", "https://***@host"},
      {"user:secret@host/a", "***@host/a"},
      {"https://host/mail@example", "https://host/mail@example"},
      {"?secret=http://host", "?***"},
      {"https://host/\n", "https://host/\\x0a"},
      {"", ""},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(MaskUrl(url), masked);
  EXPECT_EQ(MaskSecret("secret"), "***");
  EXPECT_EQ(MaskSecret(""), "(none)");
}

TEST(LogPrintfTest, WritesLinesOfAnyLengthAndSkipsWhatIsBelowTheLevel) {
  const test::LogCapture log;
  spdlog::set_level(spdlog::level::info);
  int formatted = 0;
  PLOG_DEBUG("CAM", "%d", ++formatted);
  EXPECT_EQ(formatted, 0);
  PLOG_ERROR("CAM", "plain {} %%");
  const int line = __LINE__ - 1;
  PLOG_INFO("CAM", "%s %d", std::string(100'000, 'x').c_str(), 7);
  EXPECT_EQ(log.Text(), "E [CAM:" + std::to_string(line) + "] plain {} %\nI [CAM:" +
                            std::to_string(line + 2) + "] " + std::string(100'000, 'x') + " 7\n");
}

}  // namespace
}  // namespace varnel::utils
