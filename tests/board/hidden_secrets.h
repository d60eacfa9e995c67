#pragma once

#include <string>
#include <vector>

namespace varnel::board {

/// Forty secrets, in all the ways in which they stand in files.
class Canaries {
 public:
  std::string Next(const std::string& more = "") {
    secrets_.push_back("canary" + std::to_string(1000 + secrets_.size()) + more);
    return secrets_.back();
  }
  /// What would tell of one: its plain beginning.
  [[nodiscard]] std::string Pattern() const { return "canary1[0-9][0-9][0-9]"; }
  [[nodiscard]] size_t Size() const { return secrets_.size(); }

 private:
  std::vector<std::string> secrets_;
};

/// Lines around each, by which it is seen that they are there.
inline std::string Between(const std::string& line, int& number) {
  ++number;
  return "before" + std::to_string(number) + "\n" + line + "\nafter" + std::to_string(number) +
         "\n";
}

struct Hidden {
  Canaries canaries;
  int lines = 0;

  std::string Line(const std::string& text) { return Between(text, lines); }
  std::string Secret(const std::string& more = "") { return canaries.Next(more); }

  std::string MoonrakerSettings() {
    return Line("api_key: " + Secret()) + Line("password = " + Secret(" and \"more\"")) +
           Line("#mqtt_password: '" + Secret("'s own'")) +
           Line("url: mqtt://ann:" + Secret() + "@host:1883") +
           Line("client_secret=" + Secret(" with spaces"));
  }
  std::string WifiSettings() {
    return Line("psk=\"" + Secret(" two words \"quoted\"") + "\"") +
           Line("\tsae_password=" + Secret()) + Line("wep_key0=" + Secret()) +
           Line("private_key_passwd=\"" + Secret() + "\"");
  }
  std::string AgentSettings() {
    return Line(R"({"token": ")" + Secret() + R"(", "refreshToken":")" + Secret("\\\"x") +
                R"(", "n": 1})") +
           Line(R"({\"pw\":\")" + Secret() + R"(\",\"auth_code\":\")" + Secret() + R"(\"})") +
           Line(R"("credentials": {"a": [")" + Secret() + R"(", ")" + Secret() + R"("]})") +
           Line("{'api-key': '" + Secret(" py") + "', 'port': 1}");
  }
  std::string Log() {
    return Line("GET https://s.example/o?X-Amz-Signature=" + Secret() + "&X=" + Secret() +
                " HTTP/1.1") +
           Line("Authorization: Bearer " + Secret("abcdef")) +
           Line("sent bearer " + Secret("abcdef") + " to h") +
           Line("Authorization: Basic " + Secret("==")) +
           Line("Cookie: sid=" + Secret() + "; b=" + Secret()) +
           Line("login user=ann passwd=" + Secret(" x") + " ok=1") +
           Line("exec app --token " + Secret() + " -v") +
           Line("got eyJ" + Secret("aaaa.bbbbbbbbbbbbbbbbbbbb.cc")) +
           Line("ann:$6$" + Secret("$abcdefghijkl")) +
           Line("-----BEGIN RSA PRIVATE KEY-----\n" + Secret() + "\n" + Secret() +
                "\n-----END RSA PRIVATE KEY-----");
  }
  /// Where a reader's blocks and windows end.
  std::string AcrossBorders() {
    std::string text;
    for (const size_t border :
         {size_t{65'536}, size_t{131'072}, size_t{262'144}, size_t{245'760 + 262'144}}) {
      text += std::string(border - 18 - text.size(), 'x') + "\ntoken: ";
      text += Secret(std::string(40, 'z')) + "\n";
    }
    return text;
  }
};

}  // namespace varnel::board
