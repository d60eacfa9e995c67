#include "service/system/collection/scrub/source_copy.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace varnel::service {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using testing::ElementsAreArray;

class SourceCopyTest : public testing::Test {
 protected:
  SourceCopyTest() {
    fs::create_directory(dir_ / "copy");
    fs::create_directory(dir_ / "source");
    setup_.held = &held_;
    setup_.open_to_links = {dir_ / "open"};
    setup_.closed = {dir_ / "open/closed"};
  }

  CopyOutcome Copy() {
    std::error_code error;
    const auto target = utils::HeldDirectory::Open(dir_ / "copy", error);
    return SourceCopy(setup_).CopyDirectory(dir_ / "source", *target);
  }
  void Link(const fs::path& to, const std::string& name) const {
    fs::create_symlink(to, dir_ / ("source/" + name));
  }
  std::string Copied(const std::string& name) const { return ReadFile(dir_ / ("copy/" + name)); }
  /// Names below the source with why they stayed.
  std::vector<std::string> Left(const CopyOutcome& outcome) const {
    std::vector<std::string> left;
    for (const LeftOut& one : outcome.left_out)
      left.push_back(one.path.substr((dir_ / "source/").string().size()) + ": " + one.why);
    return left;
  }

  test::TempDir dir_;
  HeldValues held_;
  CopySetup setup_;
};

TEST_F(SourceCopyTest, LinksPipesDevicesAndStrangeNames) {
  dir_.Write("source/a/plain.log", "token=x1\nkept\n");
  dir_.Write("source/-rf", "dash");
  dir_.Write("source/new\nline", "line");
  dir_.Write("open/shared/s.log", "shared");
  dir_.Write("open/closed/c.log", "closed");
  dir_.Write("outside", "outside");
  dir_.Write("open/hidden.secrets", "hidden");
  dir_.Write("source/moonraker.secrets.1", "hidden");
  Link(dir_ / "open/shared", "to_directory");
  Link(dir_ / "open/closed/c.log", "to_closed");
  Link(dir_ / "outside", "to_outside");
  Link(dir_ / "open/hidden.secrets", "to_secrets");
  Link("/dev/zero", "to_device");
  Link("to_itself", "to_itself");
  Link("..", "up");
  Link(".", "a/around");
  Link("nowhere", "broken");
  ASSERT_EQ(::mkfifo((dir_ / "source/pipe").c_str(), 0600), 0);
  const CopyOutcome outcome = Copy();
  EXPECT_EQ(Copied("a/plain.log"), "token=***\nkept\n");
  EXPECT_EQ(Copied("-rf") + Copied("new\nline") + Copied("to_directory/s.log"), "dashlineshared");
  EXPECT_EQ(outcome.masked, 1U);
  EXPECT_THAT(
      Left(outcome),
      ElementsAreArray({"a/around: a link to a directory that it lies in",
                        "broken: No such file or directory",
                        "moonraker.secrets.1: a file of secrets", "pipe: not a regular file",
                        "to_closed: a link that leads out", "to_device: not a regular file",
                        "to_itself: a link to itself", "to_outside: a link that leads out",
                        "to_secrets: a link to a file of secrets", "up: a link that leads out"}));
}

TEST_F(SourceCopyTest, LargeManyAndDeepOnesEnd) {
  setup_.max_file_bytes = size_t{2} << 20U;
  setup_.max_entries = 8;
  setup_.max_depth = 4;
  const fs::path sparse = dir_.Write("source/1.sparse", "begin");
  fs::resize_file(sparse, uintmax_t{64} << 30U);
  std::string log(size_t{3} << 20U, 'x');
  log += "password=end\n";
  dir_.Write("source/2.log", log);
  dir_.Write("source/3/4/5/6/deep", "deep");
  for (const char* name : {"7", "8", "9"}) dir_.Write(std::string("source/") + name, "x");
  const CopyOutcome outcome = Copy();
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "copy/1.sparse").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 2 << 20);
  EXPECT_LT(info.st_blocks, 16) << "holes stay holes";
  EXPECT_TRUE(Copied("2.log").ends_with("xpassword=***\n") || Copied("2.log").ends_with("xx\n"));
  EXPECT_THAT(Left(outcome),
              ElementsAreArray({"1.sparse: all but its last 2 MiB", "2.log: all but its last 2 MiB",
                                "3/4/5/6: too deep", "9: too many files"}));
  bool room = true;
  setup_.has_room = [&](uint64_t) { return std::exchange(room, false); };
  fs::remove_all(dir_ / "copy");
  fs::create_directory(dir_ / "copy");
  EXPECT_THAT(Left(Copy()), testing::Contains("2.log: no room"));
}

TEST_F(SourceCopyTest, PackedLogsAreOpenedAndWhatCannotBeIsLeft) {
  const std::string source = (dir_ / "source").string();
  const std::string packed =
      "cd " + source +
      " && printf 'psk=x1\\nkept\\n' > a.log && cp a.log b.log && gzip a.log && "
      "gzip -c b.log > b.log.gz && gzip -c b.log | head -c 10 > cut.gz && "
      "gzip -c b.log.gz > twice.gz && rm b.log && echo plain > b.log";
  ASSERT_EQ(std::system(packed.c_str()), 0);
  dir_.Write("source/x.xz",
             "\xFD"
             "7zXZ....");
  dir_.Write("source/k.pem", "\n-----BEGIN EC PRIVATE KEY-----\nx\n-----END EC PRIVATE KEY-----\n");
  dir_.Write("source/p.jpg", "\xFF\xD8\xFF token=x1");
  const CopyOutcome outcome = Copy();
  EXPECT_EQ(Copied("a.log"), "psk=***\nkept\n");
  EXPECT_EQ(Copied("b.log.gz.unpacked"), "psk=***\nkept\n");
  EXPECT_EQ(Copied("b.log"), "plain\n");
  EXPECT_EQ(Copied("p.jpg"), "\xFF\xD8\xFF token=x1");
  EXPECT_THAT(Left(outcome),
              ElementsAreArray({"cut.gz: it cannot be unpacked to its end", "k.pem: a private key",
                                "twice.gz: compressed in a way that is not opened",
                                "x.xz: compressed in a way that is not opened"}));
}

}  // namespace
}  // namespace varnel::service
