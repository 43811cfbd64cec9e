// Processes recognised by their executable and user, never by their name.
#include "sys/process_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sys/platform.hpp"

namespace brox {
namespace {

// /bin/sleep started as `argv0`, as user `uid` (this user when negative);
// killed and reaped when dropped.
class Sleeper {
 public:
  // Parent and child both run this body after the fork, the child with pid_ 0. argv0 only fills
  // the argument list; the file executed is /bin/sleep whatever it says.
  Sleeper(const char* argv0, int uid) : pid_(::fork()) {
    if (pid_ == 0) {
      // The user has to change before the exec replaces this code. _exit ends a failed child
      // without running the exit handlers or flushing the stream buffers it shares by copy with
      // the test process.
      if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(126);
      ::execl("/bin/sleep", argv0, "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const uid_t user = uid >= 0 ? static_cast<uid_t>(uid) : ::geteuid();
    // Until its exec the child still runs the test's own executable, so a check made too early
    // would see the wrong program. The wait gives up silently after 2000 sleeps of 1 ms, about two
    // seconds, and leaves the failure to the test's expectations.
    for (int i = 0; i < 2000 && !process_runs(pid_, {"/bin/sleep", user}); ++i) ::usleep(1000);
  }
  // SIGKILL cannot be ignored, so the blocking wait ends long before the 600 seconds do.
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(ProcessTable, AProcessIsKnownByItsExecutableAndUserNotByItsName) {
  // Being root also makes the user 0 in the cases below the user of this process, plain and named.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const std::string self = platform::executable_path().value_or("");
  const Sleeper plain("sleep", -1);
  const Sleeper named(self.c_str(), -1);  // calls itself by this program's path
  // setuid takes a bare number, so no account with this one has to exist.
  const Sleeper others("sleep", 502);

  struct Case {
    const char* what;
    pid_t pid;
    ProgramIdentity program;
    bool runs;
  };
  const Case cases[] = {
      {"this process", ::getpid(), {self, 0}, true},
      {"by its executable", plain.pid(), {"/bin/sleep", 0}, true},
      {"through a link in the path", plain.pid(), {"/bin/../bin/sleep", 0}, true},
      {"not by the name it gives itself", named.pid(), {self, 0}, false},
      {"another program", plain.pid(), {"/bin/true", 0}, false},
      {"another user's", others.pid(), {"/bin/sleep", 0}, false},
      {"as that user", others.pid(), {"/bin/sleep", 502}, true},
      {"no pid", 0, {"/bin/sleep", 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(process_runs(c.pid, c.program), c.runs) << c.what;

  // Only membership is checked, not the length of the list, since root may have other sleeps
  // running on the machine.
  const std::vector<pid_t> found = processes_running({"/bin/sleep", 0});
  EXPECT_NE(std::find(found.begin(), found.end(), plain.pid()), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), named.pid()), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), others.pid()), found.end());
}

TEST(ProcessTable, AnEndedProcessRunsNothing) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // WNOWAIT returns once the child has exited but leaves it a zombie, so its pid still exists for
  // the first check; the waitpid after that check reaps it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const std::string self = platform::executable_path().value_or("");
  EXPECT_FALSE(process_runs(child, {self, ::geteuid()})) << "not yet waited for";
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_runs(child, {self, ::geteuid()}));
}

}  // namespace
}  // namespace brox
