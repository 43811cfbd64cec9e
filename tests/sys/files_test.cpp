#include "sys/files.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace brox {
namespace {

namespace fs = std::filesystem;

class DurableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brox-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/record.json";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Names in the directory (no temporary file may stay behind).
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
  std::string path_;
};

TEST_F(DurableFile, WritesExactBytesWithExactlyTheModeAndLeavesNoTemporary) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    mode_t previous = ::umask(mask);
    Status written = write_file_durably(path_, std::string("a\0b\n", 4), 0600);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read(path_), std::string("a\0b\n", 4));
    EXPECT_EQ(mode(path_), 0600u) << "umask " << mask;
    EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
  }
}

TEST_F(DurableFile, ReplacesAnExistingFileAndALinkWithoutFollowingIt) {
  const std::string elsewhere = dir_ + "/elsewhere";
  { std::ofstream(elsewhere) << "keep"; }
  ASSERT_EQ(::symlink(elsewhere.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(write_file_durably(path_, "new", 0600));
  EXPECT_EQ(read(path_), "new");
  EXPECT_EQ(read(elsewhere), "keep");
  EXPECT_FALSE(fs::is_symlink(path_));
  ASSERT_TRUE(write_file_durably(path_, "", 0644));
  EXPECT_EQ(read(path_), "");
  EXPECT_EQ(mode(path_), 0644u);
}

TEST_F(DurableFile, FailuresLeaveNeitherTemporaryNorNewContent) {
  // The rename cannot replace a directory that holds something.
  ASSERT_TRUE(fs::create_directory(path_));
  { std::ofstream(path_ + "/inside") << "x"; }
  Status onto_dir = write_file_durably(path_, "data", 0600);
  ASSERT_FALSE(onto_dir);
  EXPECT_NE(onto_dir.error().find("(os error "), std::string::npos) << onto_dir.error();
  EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
  EXPECT_TRUE(fs::is_directory(path_));
  auto renamed = write_file_durably_at_step(path_, "data", 0600);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, PutStep::Rename);
  EXPECT_EQ(renamed.error().text, onto_dir.error());
  EXPECT_EQ(names(), std::vector<std::string>{"record.json"});

  // No directory to put the temporary file in.
  Status no_dir = write_file_durably(dir_ + "/missing/record.json", "data", 0600);
  ASSERT_FALSE(no_dir);
  EXPECT_NE(no_dir.error().find("(os error 2)"), std::string::npos) << no_dir.error();
  auto unwritten = write_file_durably_at_step(dir_ + "/missing/record.json", "data", 0600);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().step, PutStep::Write);
}

TEST_F(DurableFile, AWriteCutShortByAFullDiskLeavesTheOldContent) {
  ASSERT_TRUE(write_file_durably(path_, "old", 0600));
  // A file size limit makes the write fail the way a full disk does.
  struct sigaction ignore {}, previous_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action), 0);
  rlimit previous_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit small = previous_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status written = write_file_durably(path_, std::string(100000, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &previous_limit);
  ::sigaction(SIGXFSZ, &previous_action, nullptr);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error 27)"), std::string::npos) << written.error();
  EXPECT_EQ(read(path_), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
}

// A writer killed in the middle of its write leaves its temporary file;
// once that writer no longer runs, the clean-up removes it and only it.
TEST_F(DurableFile, LeftTemporariesOfWritersThatNoLongerRunAreRemoved) {
  ASSERT_TRUE(write_file_durably(path_, "old", 0600));
  // A file size limit with SIGXFSZ at its default kills the child inside
  // the write, after the temporary file exists.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)write_file_durably(path_, std::string(100000, 'x'), 0600);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  const std::vector<std::string> left = names();
  ASSERT_EQ(left.size(), 2u);
  const std::string killed = left[0];
  ASSERT_TRUE(killed.starts_with(".record.json." + std::to_string(child) + ".")) << killed;

  // Names of the temporary form and others, with a writer 777 that runs.
  enum class Entry { File, Link, Directory };
  struct Case {
    std::string name;
    bool removed;
    Entry entry = Entry::File;
  };
  const std::vector<Case> cases = {
      {".record.json.4242.0.1f.tmp", true},
      {".record.json.4244.12.2a.tmp", true, Entry::Link},  // removed as a name
      {".record.json.777.0.1f.tmp", false},                // its writer runs
      {".record.json.4242.0.1F.tmp", false},
      {".record.json.4242.0.1f.tmp.x", false},
      {".record.json.4242.1f.tmp", false},
      {".record.json.0.0.1f.tmp", false},
      {".record.json.99999999999.0.1f.tmp", false},
      {".record.json..0.1f.tmp", false},
      {".other.json.4242.0.1f.tmp", false},
      {"record.json.4242.0.1f.tmp", false},
      {".record.json.4243.0.1f.tmp", false, Entry::Directory},
  };
  for (const Case& c : cases) {
    const std::string at = dir_ + "/" + c.name;
    switch (c.entry) {
      case Entry::Link: ASSERT_EQ(::symlink("record.json", at.c_str()), 0); break;
      case Entry::Directory: ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); break;
      case Entry::File: std::ofstream(at) << "x"; break;
    }
  }
  remove_left_temporaries(path_, [](std::int32_t pid) { return pid == 777; });
  std::vector<std::string> expected = {"record.json"};
  for (const Case& c : cases) {
    if (!c.removed) expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(read(path_), "old");
}

// A private directory is made, or mended, to 0700 with every missing
// level; whatever else is at the name fails instead of being used.
TEST_F(DurableFile, PrivateDirectoryIsMadeOrRefused) {
  const std::string deep = dir_ + "/a/b//c/";
  ASSERT_TRUE(make_private_dir(deep));
  EXPECT_EQ(mode(dir_ + "/a/b/c"), 0700u);
  ASSERT_EQ(::chmod((dir_ + "/a/b/c").c_str(), 0755), 0);
  EXPECT_TRUE(make_private_dir(deep));  // existing: set back to 0700
  EXPECT_EQ(mode(dir_ + "/a/b/c"), 0700u);

  { std::ofstream(dir_ + "/file") << "x"; }
  fs::create_directory_symlink(dir_ + "/a", dir_ + "/link");
  const mode_t target_mode = mode(dir_ + "/a");
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {dir_ + "/file", "(os error 17)"},
      {dir_ + "/file/sub", "(os error 20)"},
      {dir_ + "/link", "(os error 20)"},  // a link to a directory is not followed
  };
  for (const auto& c : refused) {
    Status made = make_private_dir(c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_NE(made.error().find(c.error), std::string::npos) << c.path << ": " << made.error();
  }
  EXPECT_EQ(mode(dir_ + "/a"), target_mode);  // the link's target is left as it was

  if (::geteuid() == 0) {  // another user's directory is neither used nor mended
    ASSERT_EQ(::mkdir((dir_ + "/theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir_ + "/theirs").c_str(), 501, 20), 0);
    EXPECT_FALSE(make_private_dir(dir_ + "/theirs"));
    EXPECT_EQ(mode(dir_ + "/theirs"), 0755u);
  }
}

// A sealed file holds a text only while nothing has changed it: the text
// alone (the same bytes) is not enough, and no change slips through, not even
// one of the same size right after the seal.
TEST_F(DurableFile, ASealedFileHoldsItsTextUntilAnythingChangesIt) {
  const std::string text = "mixed-port: 7890\n";
  const std::string other = "mixed-port: 80  \n";  // same size
  ASSERT_TRUE(write_file_durably(path_, text, 0600));
  std::optional<FileStamp> stamp = seal_file(path_);
  ASSERT_TRUE(stamp);
  EXPECT_TRUE(file_holds(path_, *stamp, text));
  EXPECT_FALSE(file_holds(path_, *stamp, other));
  EXPECT_FALSE(file_holds(path_, *stamp, text + "x"));
  EXPECT_FALSE(file_holds(path_, *stamp, text.substr(1)));
  EXPECT_FALSE(file_holds(path_, *stamp, ""));

  struct Change {
    const char* what;
    std::function<void()> apply;
    const std::string* now_holds;
  };
  const std::string link = dir_ + "/link";
  const std::vector<Change> changes = {
      {"rewritten in place with the same bytes",
       [&] { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }, &text},
      {"rewritten in place with other bytes of the same size",
       [&] { std::ofstream(path_, std::ios::binary | std::ios::trunc) << other; }, &other},
      {"replaced by another file with the same bytes",
       [&] { ASSERT_TRUE(write_file_durably(path_, text, 0600)); }, &text},
      {"mode changed", [&] { ASSERT_EQ(::chmod(path_.c_str(), 0644), 0); }, &text},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file_durably(path_, text, 0600));
    stamp = seal_file(path_);
    ASSERT_TRUE(stamp);
    c.apply();
    EXPECT_EQ(read(path_), *c.now_holds);
    EXPECT_FALSE(file_holds(path_, *stamp, *c.now_holds));
    EXPECT_FALSE(file_holds(path_, *stamp, text));
  }

  // A symbolic link is neither sealed nor followed.
  ASSERT_TRUE(write_file_durably(path_, text, 0600));
  stamp = seal_file(path_);
  ASSERT_TRUE(stamp);
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(seal_file(link));
  EXPECT_FALSE(file_holds(link, *stamp, text));
  EXPECT_FALSE(seal_file(dir_ + "/missing"));
  EXPECT_FALSE(file_holds(dir_ + "/missing", *stamp, text));
  EXPECT_FALSE(seal_file(dir_)) << "a directory is no file to seal";
}

TEST(ParentDirectory, DirectoryPartOfAPath) {
  EXPECT_EQ(parent_directory("/a/b/c.json"), "/a/b");
  EXPECT_EQ(parent_directory("/c.json"), "/");
  EXPECT_EQ(parent_directory("c.json"), ".");
  EXPECT_EQ(parent_directory("a/c.json"), "a");
}

}  // namespace
}  // namespace brox
