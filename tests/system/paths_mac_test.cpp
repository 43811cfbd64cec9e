// The helper's files and request path admission on the simulated Mac, with
// its real user database and console, through the test driver installed
// beside the helper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"

namespace {

using front_test::drive;
using front_test::helper_file;
using macsim::Mac;

// GoogleTest builds a new fixture object for each test, so each one starts with its own Mac and
// may delete the core or change the console without affecting the others.
class PathsOnMac : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mac_.ok());
    ASSERT_TRUE(front_test::install_driver(mac_));
    ASSERT_TRUE(mac_.mkdir(ann_ + "/logs", 0755, macsim::kAnnUid, macsim::kStaffGid));
    ASSERT_TRUE(mac_.write_file(ann_ + "/config.yaml", "a: 1\n", 0644, macsim::kAnnUid));
    ASSERT_TRUE(mac_.write_file(bob_ + "/config.yaml", "a: 1\n", 0644, macsim::kBobUid));
    // This sibling's path begins with the whole text of ann's data directory, so an admission
    // check that compared bare string prefixes would let it through.
    ASSERT_TRUE(mac_.mkdir(ann_ + "-old", 0755, macsim::kAnnUid, macsim::kStaffGid));
    ASSERT_TRUE(mac_.write_file(ann_ + "-old/config.yaml", "a: 1\n", 0644, macsim::kAnnUid));
    // Both links sit inside ann's directory but lead out of it, one to a file and one to a
    // directory, so only resolving them reveals where a path really ends.
    ASSERT_TRUE(mac_.symlink("/etc/passwd", ann_ + "/passwd.yaml"));
    ASSERT_TRUE(mac_.symlink(bob_, ann_ + "/bob"));
    ASSERT_TRUE(mac_.write_file("/tmp/config.yaml", "a: 1\n"));
  }
  // A failed status is recorded without stopping the test, and the output is still returned for
  // the caller's comparison. Only one trailing newline is dropped, so the inner newlines of a
  // multi-line answer such as that of "files" remain.
  std::string run(const std::string& verb, const std::string& arg = "") {
    macsim::RunResult r = drive(mac_, {verb, arg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  Mac mac_;
  const std::string ann_ = macsim::data_dir("ann");
  const std::string bob_ = macsim::data_dir("bob");
};

TEST_F(PathsOnMac, HelperFilesLieInTheHelpersDirectory) {
  EXPECT_EQ(run("files"), helper_file("brox-core") + "\n" + helper_file("proxy-snapshot.json") +
                              "\n" + helper_file("run") + "\n" + helper_file("run/config.yaml") +
                              "\n" + helper_file("run/data") + "\n" + helper_file("front/s-1") +
                              "\n" + helper_file("front-dns.tsv") + "\n" +
                              helper_file("front-dns.log") + "\n" + helper_file("front-ipv6.tsv"));
}

TEST_F(PathsOnMac, CoreBinaryMustBeARegularFileLinksFollowed) {
  const std::string core = macsim::kCorePath;
  EXPECT_EQ(run("core-present"), "yes");
  ASSERT_TRUE(mac_.remove(core));
  EXPECT_EQ(run("core-present"), "no");
  // The target is a regular file written by SetUp, so presence holds through a link; the dangling
  // link below must count as absent.
  ASSERT_TRUE(mac_.symlink("/tmp/config.yaml", core));
  EXPECT_EQ(run("core-present"), "yes");
  ASSERT_TRUE(mac_.remove(core));
  ASSERT_TRUE(mac_.symlink("/tmp/missing", core));
  EXPECT_EQ(run("core-present"), "no");
  ASSERT_TRUE(mac_.remove(core));
  ASSERT_TRUE(mac_.mkdir(core));
  EXPECT_EQ(run("core-present"), "no");
}

TEST_F(PathsOnMac, OnlyTheConsoleUsersDataDirectoryIsAdmitted) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The third row mixes doubled slashes with "logs/.." and must come back in its plain form, so
  // the answer is the resolved path, not the text sent. The last row lacks its leading slash and
  // is refused.
  const Case cases[] = {
      {ann_ + "/config.yaml", ann_ + "/config.yaml"},
      {ann_, ann_},
      {"//Users//ann/Library/Application Support/dev.brox.client/logs/../config.yaml",
       ann_ + "/config.yaml"},
      {ann_ + "/passwd.yaml", "none"},
      {ann_ + "/bob/config.yaml", "none"},
      {bob_ + "/config.yaml", "none"},
      {ann_ + "-old/config.yaml", "none"},
      {ann_ + "/missing.yaml", "none"},
      {"/tmp/config.yaml", "none"},
      {"Users/ann/Library/Application Support/dev.brox.client/config.yaml", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("admit", c.text), c.expected) << c.text;

  // The same two paths now swap answers, which shows that admission follows the current console
  // owner.
  mac_.set_console(macsim::kBobUid);  // fast user switching
  EXPECT_EQ(run("admit", bob_ + "/config.yaml"), bob_ + "/config.yaml");
  EXPECT_EQ(run("admit", ann_ + "/config.yaml"), "none");
  mac_.set_console(1234);  // an owner without an entry in the user database
  EXPECT_EQ(run("admit", ann_ + "/config.yaml"), "none");
  mac_.remove_console();
  EXPECT_EQ(run("admit", ann_ + "/config.yaml"), "none");
}

TEST_F(PathsOnMac, LogPathNeedsAnAdmittedDirectoryOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // core.log is never created, yet its path is admitted because "logs" exists; under "missing" the
  // same name is refused. For "logs/.." the last component is dropped instead of climbing to the
  // parent, leaving "logs/".
  const Case cases[] = {
      {ann_ + "/logs/core.log", ann_ + "/logs/core.log"},
      {ann_ + "/logs/..", ann_ + "/logs/"},
      {ann_ + "/missing/core.log", "none"},
      {bob_ + "/core.log", "none"},
      {"/tmp/core.log", "none"},
      {"/", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("log-path", c.text), c.expected) << c.text;
}

}  // namespace
