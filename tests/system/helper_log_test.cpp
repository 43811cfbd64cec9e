// The helper's log on the simulated Mac, as launchd opens it: the file is
// the helper's standard output and error. newsyslog renames it away without
// signalling the helper; the helper's next lines must go to a fresh file at
// the same path, unless what now stands there is not a plain file of root's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "fixture.hpp"

namespace {

using macsim::Mac;
using namespace std::chrono_literals;

const std::string kLogDir = "/Library/Logs/dev.brox.client";
const std::string kLog = kLogDir + "/brox-helper.log";
const std::string kArchive = kLog + ".0";
const std::string kData = macsim::data_dir("ann");
const std::string kCoreStarted = "[helper] core started pid=";

// Polls `done` until it holds or `timeout` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool has(const std::optional<std::string>& text, const std::string& needle) {
  return text && text->find(needle) != std::string::npos;
}

// What is put at the log's path after the rename, before the helper looks.
enum class AtPath { Nothing, LinkToRootFile, UsersFile };

struct Case {
  const char* name;
  AtPath at_path;
  bool followed;  // the next line lands at the path, not in the archive
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class HelperLog : public ::testing::TestWithParam<Case> {};

TEST_P(HelperLog, TheNextLineAfterARenameLandsInAFreshFileOnlyWhenItIsSafe) {
  const Case& c = GetParam();
  Mac mac{macsim::Options{.start_helper = false}};
  ASSERT_TRUE(mac.ok());
  ASSERT_TRUE(mac.mkdir(kLogDir, 0755, 0, 0, true));
  ASSERT_TRUE(mac.write_file(kData + "/config.yaml", "mixed-port: 7890\nmode: rule\n", 0644,
                             macsim::kAnnUid, macsim::kStaffGid));
  // As launchd does with StandardOutPath and StandardErrorPath.
  ASSERT_NE(mac.spawn({"/bin/sh", "-c",
                       std::string("exec ") + macsim::kHelperPath + " >>" + kLog + " 2>&1"}),
            0);
  ASSERT_TRUE(eventually([&] { return has(mac.read_file(kLog), macsim::kListeningLine); }))
      << mac.read_file(kLog).value_or("(no log)");

  ASSERT_TRUE(mac.run({"/bin/mv", kLog, kArchive}).ok());
  const std::string target = "/var/db/not-a-log";
  switch (c.at_path) {
    case AtPath::Nothing:
      break;
    case AtPath::LinkToRootFile:
      ASSERT_TRUE(mac.write_file(target, "", 0644));
      ASSERT_TRUE(mac.symlink(target, kLog));
      break;
    case AtPath::UsersFile:
      ASSERT_TRUE(mac.write_file(kLog, "", 0644, macsim::kAnnUid, macsim::kStaffGid));
      break;
  }
  // The periodic pass that looks at the log also gives the control socket
  // back to the console user: once it has, the helper has looked.
  ASSERT_TRUE(mac.chown(macsim::kSocketPath, macsim::kBobUid, 0));
  ASSERT_TRUE(eventually([&] {
    return mac.file_owner(macsim::kSocketPath) == macsim::Owner{macsim::kAnnUid, 0};
  }));

  const std::string reply = mac.request(R"({"cmd":"start","config":")" + kData +
                                            R"(/config.yaml","data":")" + kData + R"(","log":")" +
                                            kData + R"(/core.log"})",
                                        macsim::Ann);
  ASSERT_NE(reply.find("\"state\":\"running\""), std::string::npos) << reply;
  const std::string& lands = c.followed ? kLog : kArchive;
  const std::string& not_there = c.followed ? kArchive : kLog;
  EXPECT_TRUE(eventually([&] { return has(mac.read_file(lands), kCoreStarted); }))
      << lands << ":\n" << mac.read_file(lands).value_or("(none)");
  EXPECT_FALSE(has(mac.read_file(not_there), kCoreStarted));
  EXPECT_TRUE(has(mac.read_file(kArchive), macsim::kListeningLine));
  if (c.followed) {
    EXPECT_EQ(mac.file_owner(kLog), (macsim::Owner{0, 0}));
    EXPECT_EQ(mac.file_mode(kLog), std::optional<mode_t>(0644));
  }
  if (c.at_path == AtPath::LinkToRootFile) {
    EXPECT_EQ(mac.read_file(target), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rotation, HelperLog,
    ::testing::Values(Case{"NothingAtThePath", AtPath::Nothing, true},
                      Case{"ALinkToAFileOfRoots", AtPath::LinkToRootFile, false},
                      Case{"AUsersFile", AtPath::UsersFile, false}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
