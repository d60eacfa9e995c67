#include "service/system/collection/scrub/secret_scrubber.h"

#include <gtest/gtest.h>

#include <random>

namespace varnel::service {
namespace {

constexpr size_t kWindow = size_t{256} << 10U;

std::string Scrub(const std::string& text, Masking masking = Masking::kShort,
                  const HeldValues& held = {}, size_t piece = std::string::npos) {
  std::string out;
  SecretScrubber scrubber(held, masking, [&](std::string_view bytes) { out += bytes; });
  for (size_t at = 0; at < text.size(); at += std::min(piece, text.size()))
    scrubber.Feed(std::string_view(text).substr(at, piece));
  scrubber.Finish();
  return out;
}

struct Case {
  const char* text;
  const char* expected;
};

constexpr Case kCases[] = {
    // Members, also of JSON in JSON and of another language's dictionaries.
    {R"({"token": "a\"b c", "user": "ann"})", R"({"token": "***", "user": "ann"})"},
    {R"({\"accessToken\":\"a b\",\"n\":1})", R"({\"accessToken\":\"***\",\"n\":1})"},
    {"{'api_key': 'x y', 'port': 80}", "{'api_key': '***', 'port': 80}"},
    {R"({"pin":1234,"code":-32602,"x":1})", R"({"pin":***,"code":-32602,"x":1})"},
    {"{\"secrets\": {\n \"a\": [\"}\", 2]\n}, \"b\": 3}", "{\"secrets\": ***, \"b\": 3}"},
    {R"({"password": null, "psk": ""})", R"({"password": null, "psk": ""})"},
    // Settings and variables: the whole line.
    {"psk=\"my \"own\" net\"\nssid=\"x\"", "psk=***\nssid=\"x\""},
    {"  #password: it's a \"test\", yes\nhost: h\n", "  #password: ***\nhost: h\n"},
    {"export WIFI_PSK=two words\nHOME=/root", "export WIFI_PSK=***\nHOME=/root"},
    {"sensor_pin: PA1\npin: !PB7\nkeep=1", "sensor_pin: PA1\npin: !PB7\nkeep=1"},
    // In the midst of a line: up to the next thing.
    {"run --password=two words --port 80 -x", "run --password=*** --port 80 -x"},
    {"run --token abc -u ann", "run --token *** -u ann"},
    {"[12:30:01] login: user=ann password=a b ok=1",
     "[12:30:01] login: user=ann password=*** ok=1"},
    {"(\"GET /x?a=1&token=abc HTTP/1.1\" 200)", "(\"GET /x?a=1&token=***\" 200)"},
    {"[MA_AUTH:12] Get access: success", "[MA_AUTH:12] Get access: success"},
    // Headers, addresses, keys, hashes.
    {"curl -H 'Authorization: Bearer abc.def' -v", "curl -H 'Authorization: ***' -v"},
    {"sent Bearer abcdef012 to ann", "sent Bearer *** to ann"},
    {"bearer token is missing", "bearer token is missing"},
    {"got eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJ, next", "got ***, next"},
    {"PUT https://s.example/o/1?X-Amz-Signature=ab&b=c, done",
     "PUT https://s.example/o/1?*** done"},
    {"at mqtt://ann:p/w@h:1883/x from git@h", "at mqtt://***@h:1883/x from git@h"},
    {"ann:$6$salt$0123456789abcdef:1", "ann:***"},
    {"a\n-----BEGIN EC PRIVATE KEY-----\nMHcC\nAQ==\n-----END EC PRIVATE KEY-----\nb",
     "a\n-----BEGIN EC PRIVATE KEY-----*** EC PRIVATE KEY-----\nb"},
    {"2026-11-22 21:37:03 -- plain - text, a=b c: d",
     "2026-11-22 21:37:03 -- plain - text, a=b c: d"},
};

TEST(SecretScrubberTest, SecretsGoAndWhatIsAroundThemStays) {
  for (const Case& one : kCases) EXPECT_EQ(Scrub(one.text), one.expected);
}

/// Whatever the pieces are, and wherever in the window it lies, with lines around it or without.
TEST(SecretScrubberTest, BordersOfPiecesAndWindowsHideNothing) {
  for (const char* filler : {"0123456789 bcd ", "a line of text\n"}) {
    for (const Case& one : kCases) {
      for (const size_t before : {kWindow - 40, kWindow - 16'400, kWindow - 5}) {
        std::string lead;
        while (lead.size() < before) lead += filler;
        lead.resize(before);
        lead += '\n';
        EXPECT_EQ(Scrub(lead + one.text), lead + one.expected) << before;
      }
      std::string many(3 * kWindow, ' ');
      many += '\n';
      std::string expected = many;
      many += one.text;
      expected += one.expected;
      EXPECT_EQ(Scrub(many, Masking::kShort, {}, 4099), expected);
    }
  }
  // One that is longer than everything that is kept.
  const std::string secret(2 * kWindow, 's');
  EXPECT_EQ(Scrub("{\"token\": \"" + secret + "\", \"a\": 1}"), "{\"token\": \"***\", \"a\": 1}");
  EXPECT_EQ(Scrub("x\npassword=" + secret + "\ny\n"), "x\npassword=***\ny\n");
}

TEST(SecretScrubberTest, HeldValuesGoFromAnyBytesWithoutMovingThem) {
  HeldValues held;
  const std::string key = "MHcCAQEEIIbq0123456789abcdefghijklmnop";
  held.Add("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  held.Add("-----BEGIN EC PRIVATE KEY-----\n" + key +
           "\nQUJDREVGR0g=\n-----END EC PRIVATE KEY-----\n");
  held.Add("short");
  std::mt19937 random(7);
  std::string bytes(5 * kWindow / 2, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  std::string expected = bytes;
  size_t places = 0;
  for (size_t at = 100; at + 200 < bytes.size(); at += 15'013, ++places) {
    const std::string value = places % 2 == 0 ? key : "QUJDREVGR0g=";
    bytes.replace(at, value.size(), value);
    expected.replace(at, value.size(), std::string(value.size(), '*'));
  }
  for (const size_t piece : {size_t{1} << 16U, bytes.size(), size_t{4097}})
    EXPECT_TRUE(Scrub(bytes, Masking::kHeldOnly, held, piece) == expected);
  EXPECT_EQ(Scrub("x 0f1e2d3c4b5a69788796a5b4c3d2e1f0 short", Masking::kShort, held),
            "x " + std::string(32, '*') + " short");
}

TEST(SecretScrubberTest, CoreDumpsKeepTheirLength) {
  using std::string_literals::operator""s;
  const std::string environment = "A=1\0API_TOKEN=abc def\0B=2\0--psk\0secret\0"s;
  EXPECT_EQ(Scrub(environment, Masking::kSameLength),
            "A=1\0API_TOKEN=*******\0B=2\0--psk\0******\0"s);
}

}  // namespace
}  // namespace varnel::service
