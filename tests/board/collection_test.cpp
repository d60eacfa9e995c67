// What is collected for a diagnosis, what must not be in it, and what becomes of the archive.
#include <gmock/gmock.h>
#include <signal.h>

#include <array>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "board/cloud_board.h"
#include "board/hidden_secrets.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "virtual_board/common/files.h"
#include "virtual_board/identity/block.h"

namespace varnel::board {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kTopic = "system/request";
constexpr const char* kData = "/home/ruxo/printer_data/";

struct Collected {
  const char* file;
  const char* program;
};
constexpr Collected kCommands[] = {
    {"uptime.txt", "uptime"},
    {"proc_uptime.txt", "cat"},
    {"date.txt", "date"},
    {"printenv.txt", "printenv"},
    {"proc_cmdline.txt", "cat"},
    {"meminfo.txt", "cat"},
    {"ps.txt", "ps"},
    {"lsof.txt", "lsof"},
    {"mpstat.txt", "mpstat"},
    {"iostat.txt", "iostat"},
    {"proc_interrupts.txt", "cat"},
    {"mount.txt", "mount"},
    {"df.txt", "df"},
    {"lsmod.txt", "lsmod"},
    {"lsusb.txt", "lsusb"},
    {"lsusb_t.txt", "lsusb"},
    {"lsusb_v.txt", "lsusb"},
    {"dmesg.txt", "dmesg"},
    {"ifconfig.txt", "ifconfig"},
    {"wpa_cli_status.txt", "wpa_cli"},
    {"iw_dev_wlan0_link.txt", "iw"},
    {"iw_dev_wlan0_info.txt", "iw"},
    {"wifi-compatible.txt", "wifi-compatible.sh"},
    {"route.txt", "route"},
    {"netstat.txt", "netstat"},
    {"proc_net_dev.txt", "cat"},
    {"ping_192_0_2_53.txt", "ping"},
    {"ping_account.example.test.txt", "ping"},
    {"ping_api.example.test.txt", "ping"},
    {"ping_store1.example.test.txt", "ping"},
    {"ping_store2.example.test.txt", "ping"},
    {"ping_store3.example.test.txt", "ping"},
    {"nslookup_account.example.test.txt", "nslookup"},
    {"nslookup_api.example.test.txt", "nslookup"},
    {"nslookup_store1.example.test.txt", "nslookup"},
    {"nslookup_store2.example.test.txt", "nslookup"},
    {"nslookup_store3.example.test.txt", "nslookup"},
    {"etc_resolv.conf.txt", "cat"},
};
static_assert(std::size(kCommands) == 38);

struct Packed {
  const char* file;
  const char* source;
};
constexpr Packed kArchives[] = {
    {"config/printer_data_config.tar.gz", "/home/ruxo/printer_data/config"},
    {"config/printer_data_mqtt.tar.gz", "/home/ruxo/printer_data/mqtt"},
    {"config/printer_data_klippy.tar.gz", "/home/ruxo/printer_data/klippy"},
    {"platform_diagnostic/calibration_data.tar.gz", "/userdata/gcodes/calibration_data"},
    {"platform_diagnostic/shaper_calibrate.tar.gz", "/userdata/gcodes/shaper_calibrate"},
    {"platform_diagnostic/frequency_data.tar.gz", "/userdata/gcodes/frequency_data"},
    {"mpt/mpt.tar.gz", "/home/ruxo/printer_data/backup"},
    {"mpt/userdata_factory.tar.gz", "/userdata/factory"},
    {"coredump/coredump.tar.gz", "/userdata/.coredump"},
    {"logs/var_log.tar.gz", "/var/log"},
    {"logs/printer_data_logs.tar.gz", "/home/ruxo/printer_data/logs"},
    {"logs/ota_logs.tar.gz", "/home/ruxo/printer_data/ota"},
    {"logs/collection_logs.tar.gz", "/home/ruxo/printer_data/collection"},
    {"detect_result/detect_result.tar.gz", "/userdata/.tmp_detect_result"},
};

json Deployment() {
  return {
      {"cloud",
       {{"regions",
         {{"int", {{"account_host", "account.example.test"}}},
          {"cn", {{"api_host", "api.example.test"}}}}}}},
      {"diagnostics",
       {{"dns_server", "192.0.2.53"},
        {"store_hosts", {"store1.example.test", "store2.example.test", "store3.example.test"}}}}};
}

json All() {
  return {{"basic", json::object()},
          {"network", json::object()},
          {"logs", json::object()},
          {"ai_detect", {{"labels", {"noodle"}}}},
          {"coredump", json::object()}};
}

BootOptions Options(bool cloud, std::map<std::string, std::string> environment = {}) {
  BootOptions options = DaemonOptions();
  if (cloud) options.cloud = TheCloud().Directory();
  options.environment.merge(environment);
  return options;
}

class CollectionBoard : public ServedBoard {
 public:
  CollectionBoard(const BootOptions& options, const json& deployment,
                  const Preparation& prepare = {})
      : ServedBoard(options, [&](const Board& one) {
          one.SetCameraFaults("unplug");
          const fs::path file = one.HostPath("/etc/varnel/deployment.json");
          json settings = json::parse(ReadFile(file), nullptr, false);
          if (!settings.is_object()) settings = json::object();
          settings.merge_patch(deployment);
          std::ofstream(file) << settings;
          if (prepare) prepare(one);
        }) {
    EXPECT_TRUE(rpc.AwaitDaemon());
  }

  json Ask(const json& params) { return rpc.Call("system.collect_sysinfo", params, kTopic); }
  json Collect(const json& include, bool encrypt, const std::string& filepath,
               bool upload = false) {
    return Ask(
        {{"encrypt", encrypt}, {"upload", upload}, {"include", include}, {"filepath", filepath}});
  }
  [[nodiscard]] std::vector<json> Told() const {
    std::vector<json> told;
    for (const auto& one : rpc.Notifications("notify_collect_sysinfo")) told.push_back(one.params);
    return told;
  }
  /// The notification with that number, from 0.
  [[nodiscard]] json Await(size_t number) const {
    EXPECT_TRUE(test::Eventually([&] { return Told().size() > number; }, 150s));
    return Told().size() > number ? Told()[number] : json::object();
  }
  [[nodiscard]] std::string Left() const {
    return board.Shell("ls -d /userdata/.tmp_sysinfo_* /tmp/aes_key.txt 2>/dev/null").out;
  }
  /// Empty when it opens, or why it does not.
  [[nodiscard]] std::string Open(const fs::path& archive, const fs::path& directory,
                                 const fs::path& key = {}) const {
    const ProgramResult run = RunProgram(
        {VARNEL_OPEN_ARCHIVE, key.empty() ? board.Paths().CollectionKey().string() : key.string(),
         archive.string(), directory.string()},
        30s);
    EXPECT_EQ(run.status == 0, fs::exists(directory));
    EXPECT_EQ(run.status == 0, run.err.empty()) << run.err;
    EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    return run.status == 0 ? "" : run.err;
  }
};

std::string Host(const std::string& command) {
  const ProgramResult run = RunProgram({"/bin/sh", "-c", command}, 60s);
  EXPECT_EQ(run.status, 0) << command << run.err;
  return run.out;
}

/// The manifest's line of an item.
json ItemOf(const fs::path& opened, const std::string& item) {
  const json manifest = json::parse(ReadFile(opened / "manifest.json"));
  for (const json& one : manifest.at("items"))
    if (one.at("item") == item) return one;
  return json::object();
}

void Put(const Board& board, const std::string& path, const std::string& content) {
  const fs::path file = board.HostPath(path);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

void PutSources(const Board& board) {
  for (const Packed& archive : kArchives) Put(board, std::string(archive.source) + "/seen", "seen");
  Put(board, std::string(kData) + ".fluidd", "seen");
}

std::string DeviceKey(const Board& board) {
  return json::parse(ReadClearIdentityBlock(board.Paths().Dev() / "mmcblk0")).at("PrivateKey");
}

void PutSecrets(const Board& board, Hidden& hidden) {
  const std::string config = std::string(kData) + "config/";
  Put(board, config + "moonraker.conf", hidden.MoonrakerSettings());
  Put(board, config + "moonraker.secrets", hidden.Secret());
  Put(board, config + "wpa_supplicant.conf", hidden.WifiSettings());
  Put(board, std::string(kData) + "mqtt/agent.json", hidden.AgentSettings());
  Put(board, std::string(kData) + "mqtt/client.pem",
      "-----BEGIN PRIVATE KEY-----\n" + hidden.Secret() + "\n-----END PRIVATE KEY-----\n");
  Put(board, std::string(kData) + "logs/moonraker.log", hidden.Log());
  Put(board, std::string(kData) + "logs/long.log", hidden.AcrossBorders());
  Put(board, std::string(kData) + "logs/klippy.log.2", hidden.Line("token=" + hidden.Secret()));
  Put(board, "/userdata/.coredump/core",
      "\x7F"
      "ELF" +
          std::string(300'000, '\1') + DeviceKey(board) + std::string(300'000, '\2') + "end");
  Host("gzip " + board.HostPath(std::string(kData) + "logs/klippy.log.2").string());
}

/// Unpacks all archives within, wherever they lie.
void UnpackNested(const fs::path& directory) {
  Host("cd '" + directory.string() +
       "' && find . -name '*.tar.gz' | while read -r a; do mkdir \"$a.d\" && tar xzf \"$a\" -C "
       "\"$a.d\" && "
       "rm \"$a\"; done");
}

TEST(CollectionTest, EverythingIsThereAndNoSecret) {
  Hidden hidden;
  const std::map<std::string, std::string> environment = {
      {"MOONRAKER_TOKEN", hidden.Secret()}, {"WIFI_PASSWORD", hidden.Secret(" two words 'x'")}};
  json deployment = Deployment();
  deployment["diagnostics"]["items"] = {
      {{"category", "basic"}, {"type", "cmd"}, {"cmd", {"sleep", "60"}}, {"output", "hangs.txt"}},
      {{"category", "basic"}, {"type", "cmd"}, {"cmd", {"yes"}}, {"output", "floods.txt"}},
      {{"category", "basic"},
       {"type", "cmd"},
       {"cmd", {"no-such-program"}},
       {"output", "missing.txt"}},
      {{"category", "basic"}, {"type", "cmd"}, {"cmd", {"/userdata/x"}}, {"output", "outside.txt"}},
      {{"category", "basic"}, {"type", "cmd"}, {"cmd", {"false"}}, {"output", "fails.txt"}},
      {{"category", "basic"}, {"type", "cmd"}, {"cmd", "false"}, {"output", "a.txt"}},
      {{"category", "basic"}, {"type", "cmd"}, {"cmd", json::array()}, {"output", "a.txt"}},
      {{"category", "basic"}, {"type", "dir"}, {"source", 1}, {"output", "a.txt"}},
      {{"category", "basic"}, {"type", "file"}, {"output", "a.txt"}},
      {{"category", "basic"}, {"type", "variable"}, {"value", json::array()}, {"output", "a.txt"}},
      {{"category", "basic"}, {"type", "pipe"}, {"output", "a.txt"}},
      {{"category", "logs"},
       {"type", "dir"},
       {"source", "/userdata/factory"},
       {"output", "own.tar.gz"}},
      {{"category", "logs"},
       {"type", "file"},
       {"source", "/userdata/factory/seen"},
       {"output", "own.txt"}},
      {{"category", "logs"}, {"type", "variable"}, {"value", "seen"}, {"output", "own_value.txt"}}};
  CollectionBoard board(Options(false, environment), deployment, [&](const Board& one) {
    PutSources(one);
    PutSecrets(one, hidden);
  });
  EXPECT_TRUE(board.board.RunService(
      "leaky", {"/bin/sh", "-c", "sleep 1000", "app", "--password=" + hidden.Secret(" b"),
                "--api-key", hidden.Secret()}));
  ASSERT_EQ(hidden.canaries.Size(), 40U);
  ASSERT_EQ(board.Collect(All(), true, "/userdata/out.tar.gz"), Success());
  EXPECT_EQ(board.Collect(All(), true, "/userdata/other.tar.gz"),
            (json{{"result", {{"state", "busy"}}}}));
  EXPECT_EQ(board.Await(1).value("type", ""), "copy");
  EXPECT_EQ(board.Told()[1].at("filesize"),
            fs::file_size(board.board.HostPath("/userdata/out.tar.gz")));
  EXPECT_TRUE(test::Eventually([&] { return board.Left().empty(); }));

  const test::TempDir files;
  const fs::path opened = files / "opened";
  ASSERT_EQ(board.Open(board.board.HostPath("/userdata/out.tar.gz"), opened), "");
  for (const Collected& command : kCommands) {
    EXPECT_TRUE(!ReadFile(opened / command.file).empty() ||
                std::string_view(command.program) == "lsusb")  // a machine may have no bus
        << command.file << " of " << command.program;
    EXPECT_THAT(ItemOf(opened, command.file).value("status", ""), HasSubstr("exit "))
        << command.file;
  }
  for (const char* variable :
       {"hwver.txt", "FULLVERSION.txt", "serial_number.txt", "product_code.txt"})
    EXPECT_FALSE(ReadFile(opened / variable).empty()) << variable;
  EXPECT_THAT(ReadFile(opened / "ai_detect_params.txt"), HasSubstr("noodle"));
  EXPECT_EQ(ItemOf(opened, "hangs.txt").value("status", ""), "time limit");
  EXPECT_EQ(ItemOf(opened, "floods.txt").value("status", ""), "flood");
  EXPECT_EQ(ItemOf(opened, "floods.txt").value("bytes", 0), 16 << 20);
  EXPECT_EQ(ItemOf(opened, "fails.txt").value("status", ""), "exit 1");
  for (const char* item : {"missing.txt", "outside.txt"})
    EXPECT_EQ(ItemOf(opened, item).value("status", ""), "missing") << item;
  UnpackNested(opened);
  for (const Packed& archive : kArchives) {
    EXPECT_EQ(ReadFile(opened / (std::string(archive.file) + ".d") / "seen"), "seen")
        << archive.file;
  }
  for (const char* file : {"config/.fluidd", "own.tar.gz.d/seen", "own.txt"})
    EXPECT_EQ(ReadFile(opened / file), "seen") << file;
  EXPECT_EQ(ReadFile(opened / "own_value.txt"), "seen\n");

  const std::string log = board.StopAndReadLog();
  for (const char* text : {"Parameter cmd is invalid. It might",
                           "Parameter cmd has no value: ", "Parameter source dir is invalid.",
                           "Parameter source filepath has no value: ",
                           "Parameter variable value is invalid.", "Unsupported type: pipe"})
    EXPECT_THAT(log, HasSubstr(text));
  std::ofstream(files / "log") << log;
  const std::string found = Host("grep -raoE '" + hidden.canaries.Pattern() + "' '" +
                                 files.Path().string() + "' || true");
  EXPECT_EQ(found, "");
  EXPECT_EQ(
      Host("grep -raoF '" + DeviceKey(board.board) + "' '" + files.Path().string() + "' || true"),
      "");
  EXPECT_EQ(fs::file_size(opened / "coredump/coredump.tar.gz.d/core"),
            fs::file_size(board.board.HostPath("/userdata/.coredump/core")));
  for (int line = 1; line <= hidden.lines; ++line) {
    EXPECT_NE(Host("grep -rlxE 'before" + std::to_string(line) + "' '" + opened.string() +
                   "' | xargs grep -lx after" + std::to_string(line)),
              "")
        << line;
  }
  const std::string left_out = ReadFile(opened / "manifest.json");
  EXPECT_THAT(left_out, HasSubstr("moonraker.secrets"));
  EXPECT_THAT(left_out, HasSubstr("client.pem"));
}

TEST(CollectionTest, OnlyTheTrueContentIsOpened) {
  CollectionBoard board(Options(false), Deployment());
  const json include = {{"coredump", json::object()}, {"ai_detect", json::object()}};
  const test::TempDir files;
  std::mt19937 random(5);
  for (const bool encrypted : {true, false}) {
    const size_t told = board.Told().size();
    ASSERT_EQ(board.Collect(include, encrypted, "/userdata/out.tar.gz"), Success());
    ASSERT_EQ(board.Await(told + 1).value("state", ""), "completed");
    const fs::path archive = files / (encrypted ? "encrypted" : "plain");
    fs::copy_file(board.board.HostPath("/userdata/out.tar.gz"), archive);
    const fs::path good = archive.string() + ".d";
    ASSERT_EQ(board.Open(archive, good), "");
    const std::string bytes = ReadFile(archive);
    const fs::path bad = files / "bad";
    const auto open_bad = [&](const std::string& content) {
      std::ofstream(bad, std::ios::binary) << content;
      std::string why = board.Open(bad, files / "bad.d");
      // What no check can tell, the time in a header for example, makes no difference.
      if (why.empty()) Host("diff -r '" + good.string() + "' '" + (files / "bad.d").string() + "'");
      fs::remove_all(files / "bad.d");
      return why;
    };
    EXPECT_NE(open_bad(bytes.substr(0, bytes.size() / 2)), "");
    EXPECT_NE(open_bad(bytes.substr(0, bytes.size() - 20)), "");
    const int flips =
        std::getenv("VARNEL_FLIPS") != nullptr ? std::atoi(std::getenv("VARNEL_FLIPS")) : 15;
    for (int i = 0; i < flips; ++i) {
      std::string flipped = bytes;
      flipped[random() % flipped.size()] ^= static_cast<char>(1U << (random() % 8));
      (void)open_bad(flipped);
    }
    // Whoever packs it anew.
    const auto repack = [&](const std::string& change) {
      Host("cd '" + files.Path().string() + "' && rm -rf t && cp -r '" + good.string() +
           "' t && cd t && " + change + " && tar czf ../bad2 .");
      return open_bad(ReadFile(files / "bad2"));
    };
    if (encrypted) continue;
    EXPECT_NE(repack("echo x >> ai_detect_params.txt"), "");
    EXPECT_NE(repack("echo x > added.txt"), "");
    EXPECT_NE(repack("rm ai_detect_params.txt"), "");
    EXPECT_NE(repack("ln -s /etc/passwd link"), "");
    EXPECT_EQ(repack("true"), "");
  }
  Host("openssl genpkey -quiet -algorithm RSA -out '" + (files / "other.pem").string() + "'");
  EXPECT_NE(board.Open(files / "encrypted", files / "x", files / "other.pem"), "");
}

TEST(CollectionTest, RequestsAndWhatBecomesOfThem) {
  json deployment = {{"diagnostics",
                      {{"items",
                        {{{"category", "coredump"},
                          {"type", "cmd"},
                          {"cmd", {"sleep", "2"}},
                          {"output", "s.txt"}}}}}}};
  CollectionBoard board(Options(true), deployment);
  const json none = json::object();
  const json slow = {{"coredump", none}};
  const std::pair<json, const char*> wrong[] = {
      {none, "Missing required params: encrypt, upload, include"},
      {{{"encrypt", true}, {"upload", true}}, "Missing required params: encrypt, upload, include"},
      {{{"encrypt", true}, {"upload", true}, {"include", 1}},
       "Parameter 'include' must be an object"},
      {{{"encrypt", true}, {"upload", true}, {"include", "{"}},
       "Parameter 'include' must be an object"},
      {{{"encrypt", true},
        {"upload", true},
        {"include",
         R"({"ai_detect":{"a":)" + std::string(400'000, '[') + std::string(400'000, ']') + "}}"}},
       "Parameter 'include' must be an object"},
      {json::array({1}), "Invalid params"}};
  for (const auto& [params, text] : wrong)
    EXPECT_EQ(board.Ask(params), Error(-32602, text)) << params;
  Put(board.board, "/userdata/plain", "x");
  for (const char* path :
       {"relative", "/etc/x", "/userdata/../etc/x", "/userdata/none/x", "/userdata/plain/x",
        "/tmp/aes_key.txt", "/userdata/.tmp_sysinfo_1", "/userdata/", "/userdata/a\nb"})
    EXPECT_EQ(board.Collect(slow, true, path), Error(-32602, "Invalid params")) << path;

  // Not in the cloud; and odd values, which count as others: encrypted, no upload.
  size_t told = 0;
  const auto next = [&] { return board.Await(told++); };
  const auto outcome = [&] {
    const json one = next();
    return one.value("type", "") + " " + one.value("state", "");
  };
  EXPECT_EQ(board.Collect(none, false, "", true), Success());
  EXPECT_EQ(outcome(), "inner completed");
  EXPECT_EQ(outcome(), "upload disconnected");
  EXPECT_TRUE(test::Eventually([&] {
    return board.Ask({{"encrypt", "x"},
                      {"upload", 1},
                      {"include", R"({"basic": 1, "fish": {}})"},
                      {"filepath", 7}}) == Success();
  }));
  const json inner = next();
  EXPECT_THAT(inner.value("filepath", ""), testing::EndsWith("_sysinfo_enc.tar.gz"));
  EXPECT_GT(inner.value("filesize", 0), 0);

  // Each step fails once, and the next request runs.
  const fs::path key = board.board.Paths().Collection() / "public_key.pem";
  fs::rename(key, key.string() + ".away");
  EXPECT_TRUE(test::Eventually(
      [&] { return board.Collect(none, true, "/userdata/o.tar.gz") == Success(); }));
  EXPECT_EQ(outcome(), "inner failed");
  fs::rename(key.string() + ".away", key);
  fs::create_directory(board.board.HostPath("/userdata/d"));
  EXPECT_TRUE(test::Eventually(
      [&] { return board.Collect(slow, true, "/userdata/d/o.tar.gz") == Success(); }));
  (void)board.board.Shell("mv /userdata/d /userdata/e; ln -s /etc /userdata/d");
  EXPECT_EQ(outcome(), "inner completed");
  EXPECT_EQ(outcome(), "copy failed");
  EXPECT_EQ(board.rpc.Call("mqtt_agent.set_region", {{"region", "int"}}, "mqtt_agent/request"),
            Success());
  EXPECT_TRUE(test::Eventually(
      [&] {
        return board.rpc.Call("mqtt_agent.sync_config", nullptr,
                              "mqtt_agent/request")["result"]["status"] == "connected";
      },
      60s));
  TheCloud().SetFaults("status /api/device/upload/create 500\n");
  EXPECT_TRUE(test::Eventually(
      [&] { return board.Collect(none, true, "/userdata/o.tar.gz", true) == Success(); }));
  EXPECT_EQ(outcome(), "inner completed");
  EXPECT_EQ(outcome(), "upload failed");
  EXPECT_EQ(outcome(), "copy completed");
  TheCloud().SetFaults("");
  EXPECT_TRUE(test::Eventually([&] { return board.Collect(none, true, "", true) == Success(); }));
  EXPECT_EQ(outcome(), "inner completed");
  const json stored = next();
  EXPECT_EQ(stored.value("state", ""), "completed");
  const test::TempDir files;
  EXPECT_EQ(board.Open(TheCloud().ObjectFile(stored.at("filepath")), files / "stored"), "");
  EXPECT_TRUE(test::Eventually([&] { return board.Left().empty(); }));
}

TEST(CollectionTest, AKillLeavesNothingBehind) {
  CollectionBoard board(Options(false), {}, PutSources);
  const test::TempDir files;
  std::mt19937 random(9);
  const int kills =
      std::getenv("VARNEL_KILLS") != nullptr ? std::atoi(std::getenv("VARNEL_KILLS")) : 5;
  const fs::path out = board.board.HostPath("/userdata/out.tar.gz");
  for (int i = 0; i < kills; ++i) {
    fs::remove(out);
    ASSERT_EQ(board.Collect(All(), true, "/userdata/out.tar.gz"), Success());
    // sleeps: any moment
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2500));
    EXPECT_TRUE(board.board.SignalDaemon(SIGKILL));
    EXPECT_TRUE(board.board.AwaitDaemonEnd().has_value());
    EXPECT_TRUE(board.board.StartDaemon());
    ASSERT_TRUE(board.rpc.AwaitDaemon());
    EXPECT_EQ(board.Left(), "");
    if (fs::exists(out)) {
      EXPECT_EQ(board.Open(out, files / std::to_string(i)), "");
    }
  }
}

}  // namespace
}  // namespace varnel::board
