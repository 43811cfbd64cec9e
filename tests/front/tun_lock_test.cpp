#include "front/tun_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "sys/fd.hpp"
#include "sys/platform.hpp"
#include "sys/process_table.hpp"
#include "sys/text.hpp"

namespace brox {
namespace {

namespace fs = std::filesystem;
using tun_lock_detail::acquire_tun_lock_at;
using tun_lock_detail::record_front_pid_at;
using tun_lock_detail::remove_tun_lock_at;

constexpr const char* kBad = "TUN 锁状态异常，请确认没有残留进程后手动删除 /var/run/brox-tun.lock";
constexpr const char* kBusy = "已有另一个 TUN 会话在运行";

TEST(ParseTunLock, AcceptsTwoSignedDecimalIntegersInRange) {
  struct Case {
    const char* text;
    std::optional<std::pair<int, int>> pids;
    const char* message;
  };
  const Case cases[] = {
      {"123 456\n", std::pair{123, 456}, nullptr},
      {"  42\t0  \n\n", std::pair{42, 0}, nullptr},
      {"+42 -0", std::pair{42, 0}, nullptr},
      {"2 2147483647", std::pair{2, 2147483647}, nullptr},
      {"42\u30000", std::pair{42, 0}, nullptr},  // ideographic space is white space
      {"", std::nullopt, "锁格式不是两个整数"},
      {"abc", std::nullopt, "锁格式不是两个整数"},
      {"42 0 7", std::nullopt, "锁格式不是两个整数"},
      {"x 5", std::nullopt, "锁 helper pid 无效"},
      {"+ 5", std::nullopt, "锁 helper pid 无效"},
      {"++4 5", std::nullopt, "锁 helper pid 无效"},
      {"2147483648 5", std::nullopt, "锁 helper pid 无效"},
      {"0x10 5", std::nullopt, "锁 helper pid 无效"},
      {"\xef\xbc\x94\xef\xbc\x92 0", std::nullopt, "锁 helper pid 无效"},  // full-width digits
      {"1 x", std::nullopt, "锁 front pid 无效"},  // both parse before the range check
      {"5 -", std::nullopt, "锁 front pid 无效"},
      {"5 99999999999", std::nullopt, "锁 front pid 无效"},
      {"5 18446744073709551621", std::nullopt, "锁 front pid 无效"},  // 2^64 + 5: no wrap to 5
      {"1 0", std::nullopt, "锁 pid 超出有效范围"},
      {"1 5", std::nullopt, "锁 pid 超出有效范围"},
      {"5 -1", std::nullopt, "锁 pid 超出有效范围"},
      {"-2147483648 0", std::nullopt, "锁 pid 超出有效范围"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_tun_lock(c.text);
    if (c.pids) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->first, c.pids->first) << c.text;
      EXPECT_EQ(parsed->second, c.pids->second) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.message) << c.text;
    }
  }
}

TEST(ValidateSession, LettersDigitsAndHyphenUpTo64Bytes) {
  struct Case {
    std::string session;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"a", nullptr},
      {std::string(64, '-'), nullptr},
      {"Session-2024-abcXYZ09", nullptr},
      {std::string(65, 'a'), "缺少有效 session"},
      {"", "缺少有效 session"},
      {"ab_c", "session 含非法字符"},
      {"a.b", "session 含非法字符"},
      {"a/b", "session 含非法字符"},
      {"a b", "session 含非法字符"},
      {"caf\xc3\xa9", "session 含非法字符"},
      {std::string("a\0b", 3), "session 含非法字符"},
  };
  for (const Case& c : cases) {
    Status valid = validate_session(c.session);
    if (c.message == nullptr) {
      EXPECT_TRUE(valid) << c.session;
    } else {
      ASSERT_FALSE(valid) << c.session;
      EXPECT_EQ(valid.error(), c.message) << c.session;
    }
  }
}

// A pid that belonged to a process which has ended and been reaped.
pid_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(ProcessAlive, OnlyPositivePidsThatCanBeSignalled) {
  EXPECT_TRUE(process_alive(::getpid()));
  EXPECT_FALSE(process_alive(0));  // would signal the process group
  EXPECT_FALSE(process_alive(-1));
  EXPECT_FALSE(process_alive(dead_pid()));

  // Ended, not yet waited for: gone all the same.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(::kill(child, 0), 0) << "still in the process table";
  EXPECT_FALSE(process_alive(child));
  ::waitpid(child, nullptr, 0);
}

// A process running /bin/sleep (or a copy of it at `program`) as this user:
// it stands for a core (and is no helper) in the setups below. Killed and
// reaped when dropped.
class Sleeper {
 public:
  explicit Sleeper(const char* program = "/bin/sleep") : pid_(::fork()) {
    if (pid_ == 0) {
      ::execl(program, "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the exec is done the child still runs this test's program.
    for (int i = 0; i < 2000 && !process_runs(pid_, {program, ::geteuid()}); ++i) ::usleep(1000);
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::string text() const { return std::to_string(pid_); }

 private:
  pid_t pid_;
};

class LockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brox-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/brox-tun.lock";
    // The guard lives beside the lock's directory, so that directory holds
    // only the lock.
    setup_.lock_path = path_;
    setup_.guard_dir = dir_ + "-guard";
    // A helper is this test's program, a core is /bin/sleep; both as this user.
    setup_.helper = {platform::executable_path().value_or(""), ::geteuid()};
    setup_.core = {"/bin/sleep", ::geteuid()};
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    fs::remove_all(setup_.guard_dir, ignored);
  }
  void write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  mode_t mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string own(int front) const {
    return std::to_string(::getpid()) + " " + std::to_string(front) + "\n";
  }

  std::string dir_;
  std::string path_;
  TunLockSetup setup_;
};

TEST_F(LockFile, AcquireCreatesTheReservedFormWithMode0600) {
  mode_t previous = ::umask(0);
  Status acquired = acquire_tun_lock_at(setup_);
  ::umask(previous);
  ASSERT_TRUE(acquired) << acquired.error();
  EXPECT_EQ(read(), own(0));
  EXPECT_EQ(mode(), 0600u);
}

// A recorded pid counts only while it runs what the lock says: the helper
// pid a helper, the front pid a core. A reused pid is as good as gone.
TEST_F(LockFile, AcquireTakesOverOnlyALockWhoseProcessesAreBothGone) {
  const std::string dead = std::to_string(dead_pid());
  const std::string dead2 = std::to_string(dead_pid());
  const std::string helper = std::to_string(::getpid());
  const Sleeper core;
  struct Case {
    std::string content;
    const char* message;  // nullptr: taken over
  };
  const Case cases[] = {
      {dead + " " + dead2 + "\n", nullptr},
      {dead + " 0\n", nullptr},
      {helper + " 0\n", kBusy},  // this very helper already holds it
      {dead + " " + core.text() + "\n", kBusy},
      {core.text() + " 0\n", nullptr},              // the helper pid now runs something else
      {dead + " " + helper + "\n", nullptr},       // the front pid now runs something else
      {core.text() + " " + helper + "\n", nullptr},  // both swapped
      {"1 " + helper + "\n", kBad},
      {"abc", kBad},
      {"1 0\n", kBad},
      {"", kBad},
      {"\xff\xfe 0\n", kBad},
  };
  for (const Case& c : cases) {
    write(c.content);
    Status acquired = acquire_tun_lock_at(setup_);
    if (c.message == nullptr) {
      EXPECT_TRUE(acquired) << c.content << ": " << acquired.error();
      EXPECT_EQ(read(), own(0)) << c.content;
      EXPECT_EQ(mode(), 0600u);
    } else {
      ASSERT_FALSE(acquired) << c.content;
      EXPECT_EQ(acquired.error(), c.message) << c.content;
      EXPECT_EQ(read(), c.content) << "a lock that is not taken over stays as it was";
    }
  }
}

// The lock is the whole machine's: a helper and a front of another
// installation (the same programs in another directory) hold it as much as
// this one's, while a pid that another program has come to carry does not.
TEST_F(LockFile, TheHelperAndFrontOfAnotherInstallationHoldTheLock) {
  // Two installations of stand-ins: /bin/sleep as "brox-helper" and "brox-core".
  const std::string ours = dir_ + "/ours", theirs = dir_ + "/theirs";
  for (const std::string& dir : {ours, theirs}) {
    ASSERT_TRUE(fs::create_directory(dir));
    for (const char* name : {"brox-helper", "brox-core"}) {
      fs::copy_file("/bin/sleep", dir + "/" + name);
      fs::permissions(dir + "/" + name, fs::perms::owner_all);
    }
  }
  setup_.helper = {ours + "/brox-helper", ::geteuid()};
  setup_.core = {ours + "/brox-core", ::geteuid()};
  const std::string their_helper_path = theirs + "/brox-helper";
  const std::string their_core_path = theirs + "/brox-core";
  const Sleeper their_helper(their_helper_path.c_str());
  const Sleeper their_core(their_core_path.c_str());
  const Sleeper other_program;  // /bin/sleep itself
  const std::string dead = std::to_string(dead_pid());
  struct Case {
    const char* what;
    std::string content;
    const char* message;  // nullptr: taken over
  };
  const Case cases[] = {
      {"their live front", their_helper.text() + " " + their_core.text() + "\n", kBusy},
      {"their helper, front not started", their_helper.text() + " 0\n", kBusy},
      {"their front, helper gone", dead + " " + their_core.text() + "\n", kBusy},
      {"their helper as the front pid", dead + " " + their_helper.text() + "\n", nullptr},
      {"their core as the helper pid", their_core.text() + " 0\n", nullptr},
      {"pids reused by another program", other_program.text() + " " + other_program.text() + "\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.content);
    Status acquired = acquire_tun_lock_at(setup_);
    if (c.message == nullptr) {
      EXPECT_TRUE(acquired) << acquired.error();
      EXPECT_EQ(read(), own(0));
    } else {
      ASSERT_FALSE(acquired);
      EXPECT_EQ(acquired.error(), c.message);
      EXPECT_EQ(read(), c.content);
    }
    write(c.content);
    tun_lock_detail::remove_stale_tun_lock_at(setup_);
    EXPECT_EQ(fs::exists(path_), c.message != nullptr) << "removed only when both are gone";
  }
}

TEST_F(LockFile, AcquireReportsACreateFailureWithTheSystemError) {
  setup_.lock_path = dir_ + "/missing/brox-tun.lock";
  Status acquired = acquire_tun_lock_at(setup_);
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error(), "创建 TUN 锁失败: " + os_error_text(ENOENT));
}

// The guard serialises takeovers between helpers; nobody else may hold it.
// A guard file anybody could have opened (and so may hold locked) is
// replaced before use, a directory that is not the helper user's is refused,
// and neither is followed through a link.
TEST_F(LockFile, TheGuardIsTheHelperUsersOwnAndNeverFollowed) {
  const std::string guard = setup_.guard_dir + "/guard";
  const std::string elsewhere = dir_ + "/elsewhere";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    int error;  // 0: acquired; -1: refused, the error number is the system's choice
  };
  UniqueFd held;  // an open description that holds the old guard file locked
  const Case cases[] = {
      {"missing", [] {}, 0},
      {"a directory open to others is narrowed",
       [&] { ASSERT_EQ(::mkdir(setup_.guard_dir.c_str(), 0755), 0); }, 0},
      {"a guard file once open to others, held by its opener, is replaced",
       [&] {
         ASSERT_EQ(::mkdir(setup_.guard_dir.c_str(), 0700), 0);
         held.reset(::open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
         ASSERT_TRUE(held);
         ASSERT_EQ(::fchmod(held.get(), 0644), 0);
         ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
       },
       0},
      {"a guard file with a second name, held through it, is replaced",
       [&] {
         ASSERT_EQ(::mkdir(setup_.guard_dir.c_str(), 0700), 0);
         held.reset(::open(elsewhere.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_TRUE(held);
         ASSERT_EQ(::write(held.get(), "keep", 4), 4);
         ASSERT_EQ(::link(elsewhere.c_str(), guard.c_str()), 0);
         ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
       },
       0},
      {"another user's guard file is replaced",
       [&] {
         ASSERT_EQ(::mkdir(setup_.guard_dir.c_str(), 0700), 0);
         UniqueFd f(::open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::fchown(f.get(), 502, 20), 0);
       },
       0},
      {"a link as the guard file is replaced, its target untouched",
       [&] {
         ASSERT_EQ(::mkdir(setup_.guard_dir.c_str(), 0700), 0);
         std::ofstream(elsewhere) << "keep";
         ASSERT_EQ(::symlink(elsewhere.c_str(), guard.c_str()), 0);
       },
       0},
      {"another user's directory",
       [&] {
         ASSERT_EQ(::mkdir(setup_.guard_dir.c_str(), 0700), 0);
         ASSERT_EQ(::chown(setup_.guard_dir.c_str(), 502, 20), 0);
       },
       EPERM},
      {"a link as the directory",
       [&] {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), setup_.guard_dir.c_str()), 0);
       },
       -1},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove_all(setup_.guard_dir, ignored);
    fs::remove_all(elsewhere, ignored);
    ::unlink(path_.c_str());
    held.reset();
    c.prepare();
    Status acquired = acquire_tun_lock_at(setup_);
    if (c.error != 0) {
      ASSERT_FALSE(acquired);
      if (c.error > 0) {
        EXPECT_EQ(acquired.error(), "创建 TUN 锁失败: " + os_error_text(c.error));
      }
      EXPECT_TRUE(acquired.error().starts_with("创建 TUN 锁失败: ")) << acquired.error();
      EXPECT_FALSE(fs::exists(path_));
      continue;
    }
    ASSERT_TRUE(acquired) << acquired.error();
    struct stat dir {}, file {};
    ASSERT_EQ(::lstat(setup_.guard_dir.c_str(), &dir), 0);
    ASSERT_EQ(::lstat(guard.c_str(), &file), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(file.st_uid, ::geteuid());
    if (fs::exists(elsewhere) && fs::is_regular_file(elsewhere)) {
      std::ifstream in(elsewhere);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    }
  }
}

TEST_F(LockFile, RecordFrontPidRewritesWholeAndNeverCreates) {
  write("2147483647 2147483647\n");  // longer than what replaces it
  record_front_pid_at(setup_, 987);
  EXPECT_EQ(read(), own(987));
  EXPECT_EQ(mode(), 0600u);

  remove_tun_lock_at(setup_);
  EXPECT_FALSE(fs::exists(path_));
  record_front_pid_at(setup_, 987);
  EXPECT_FALSE(fs::exists(path_));
  remove_tun_lock_at(setup_);  // a missing lock is fine
}

TEST_F(LockFile, RemoveStaleDeletesOnlyAParsedLockWhoseProcessesAreBothGone) {
  const std::string dead = std::to_string(dead_pid());
  const std::string helper = std::to_string(::getpid());
  const Sleeper core;
  struct Case {
    std::string content;
    bool removed;
    bool removed_at_startup;  // where this process's own pid counts as gone
  };
  const Case cases[] = {
      {dead + " " + dead + "\n", true, true},
      {dead + " 0\n", true, true},
      {helper + " 0\n", false, true},
      {helper + " " + core.text() + "\n", false, false},
      {dead + " " + core.text() + "\n", false, false},
      {core.text() + " " + helper + "\n", true, true},  // pids reused by other programs
      {"abc", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    write(c.content);
    tun_lock_detail::remove_stale_tun_lock_at(setup_);
    EXPECT_EQ(fs::exists(path_), !c.removed) << c.content;
    write(c.content);
    tun_lock_detail::remove_stale_tun_lock_at(setup_, true);
    EXPECT_EQ(fs::exists(path_), !c.removed_at_startup) << c.content << " at start-up";
  }
  ::unlink(path_.c_str());
  tun_lock_detail::remove_stale_tun_lock_at(setup_);  // a missing lock is fine
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LockFile, TwoSimultaneousAcquisitionsHaveExactlyOneWinner) {
  for (int round = 0; round < 20; ++round) {
    ::unlink(path_.c_str());
    int start[2], results[2], release[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Only the parent may hold these ends, or the reads below never end.
        ::close(start[1]);
        ::close(results[0]);
        ::close(release[1]);
        char go = 0;
        (void)!::read(start[0], &go, 1);
        char won = acquire_tun_lock_at(setup_) ? 'W' : 'L';
        (void)!::write(results[1], &won, 1);
        // Stay alive until both have tried, so the loser sees a live owner.
        (void)!::read(release[0], &go, 1);
        ::_exit(0);
      }
    }
    ::close(start[0]);
    ::close(results[1]);
    ::close(release[0]);
    ASSERT_EQ(::write(start[1], "gg", 2), 2);
    std::string outcome;
    char c = 0;
    while (outcome.size() < 2 && ::read(results[0], &c, 1) == 1) outcome += c;
    ::close(release[1]);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    ::close(start[1]);
    ::close(results[0]);
    std::sort(outcome.begin(), outcome.end());
    ASSERT_EQ(outcome, "LW") << "round " << round;
    auto pids = parse_tun_lock(read());
    ASSERT_TRUE(pids);
    EXPECT_TRUE(pids->first == children[0] || pids->first == children[1]);
  }
}


// Two processes acquire at the same moment, many times over, with no lock
// and with a stale one: exactly one wins, and the loser always sees a live
// owner, never a half-written lock.
TEST_F(LockFile, ConcurrentAcquisitionsOfAMissingOrStaleLockHaveOneWinnerAndNoHalfWrittenFile) {
  const std::string stale = std::to_string(dead_pid()) + " " + std::to_string(dead_pid()) + "\n";
  for (int round = 0; round < 400; ++round) {
    const bool with_stale = round % 2 == 1;
    ::unlink(path_.c_str());
    if (with_stale) write(stale);
    int start[2], results[2], release[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(start[1]);
        ::close(results[0]);
        ::close(release[1]);
        char go = 0;
        (void)!::read(start[0], &go, 1);
        Status acquired = acquire_tun_lock_at(setup_);
        char outcome = acquired ? 'W' : acquired.error() == kBusy ? 'L' : 'X';
        (void)!::write(results[1], &outcome, 1);
        (void)!::read(release[0], &go, 1);
        ::_exit(0);
      }
    }
    ::close(start[0]);
    ::close(results[1]);
    ::close(release[0]);
    ASSERT_EQ(::write(start[1], "gg", 2), 2);
    std::string outcome;
    char c = 0;
    while (outcome.size() < 2 && ::read(results[0], &c, 1) == 1) outcome += c;
    const std::string held = read();
    ::close(release[1]);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    ::close(start[1]);
    ::close(results[0]);
    std::sort(outcome.begin(), outcome.end());
    ASSERT_EQ(outcome, "LW") << "round " << round << (with_stale ? " (stale lock)" : " (no lock)");
    auto pids = parse_tun_lock(held);
    ASSERT_TRUE(pids) << held;
    EXPECT_TRUE(pids->first == children[0] || pids->first == children[1]);
    EXPECT_EQ(pids->second, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
        << "only the lock is left, no temporary file";
  }
}

}  // namespace
}  // namespace brox
