/*
 * Builds a simulated Mac out of Linux namespaces and lets a test drive it. The constructor clones
 * the sandbox program as the Mac's init and waits for its "ready"; after that, processes, signals
 * and client connections are requested over a control socket, each request with its own reply
 * channel. Files are reached directly through the init's root directory, and the network is a
 * stored state edited through one transaction helper. A reader thread collects the helper's output
 * and exit status, and the waiting methods watch its records under a shared lock. Destruction ends
 * the init first, then joins the reader.
 */
#include "fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "channel.hpp"
#include "record.hpp"
#include "store.hpp"
#include "tools.hpp"

#ifndef MACSIM_SANDBOX
#error "MACSIM_SANDBOX must name the macsim-sandbox program"
#endif

namespace macsim {

using brox::UniqueFd;
using Clock = std::chrono::steady_clock;

std::string data_dir(std::string_view user) {
  return "/Users/" + std::string(user) + "/Library/Application Support/dev.brox.client";
}

// Both groups follow the effective user: as_uids(501, 0) gets the wheel group twice, as_uids(0,
// 501) the staff group twice.
Who as_uids(uid_t ruid, uid_t euid) {
  gid_t g = euid == 0 ? kWheelGid : kStaffGid;
  return {ruid, euid, g, g};
}

namespace {

std::string errno_text() { return std::strerror(errno); }

// A passed deadline gives 0, because poll takes a negative timeout as "wait forever". The upper
// cap keeps a very long timeout within an int.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The whole text must be a number: "12" gives 12, while "", "12x" and a value too large for a long
// give nothing.
std::optional<long> to_long(const std::string& text) {
  long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The RunResult convention for a raw wait status.
int status_of(int wait_status) {
  // An exit with code 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Close-on-exec keeps unrelated children of the test from holding a write end open, which would
// delay end of stream for the reader. The outputs are changed only on success.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// recv_message relies on this socket type twice: one receive returns one whole message, and a peer
// that has closed reads as end of stream.
bool make_channel(UniqueFd& a, UniqueFd& b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  a.reset(fds[0]);
  b.reset(fds[1]);
  return true;
}

// Arguments of the sandbox's init, prepared before the clone (the child may
// only make system calls).
struct InitLaunch {
  // Owns the text that argv points into, so it must not change once argv has been filled.
  std::vector<std::string> args;
  std::vector<char*> argv;
  char* envp[2] = {const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), nullptr};
  int control = -1;
};

// Runs in the cloned child until it executes the init: system calls only
// (the parent may have other threads holding locks).
int init_child(void* arg) {
  // The argument lives on the constructor's stack. The child works on its own copy of that memory,
  // so nothing it does here shows in the parent.
  auto* launch = static_cast<InitLaunch*>(arg);
  // The Mac lives as long as the thread that built it.
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The init is told to serve on descriptor 3. dup2 makes a copy without close-on-exec, but
  // duplicating 3 onto itself would leave the flag set and the exec would close the channel, so
  // that case clears the flag instead.
  long rc = launch->control == 3 ? ::syscall(SYS_fcntl, 3, F_SETFD, 0) : ::syscall(SYS_dup2, launch->control, 3);
  if (rc >= 0) ::syscall(SYS_execve, launch->argv[0], launch->argv.data(), launch->envp);
  // Reached only when the move to 3 or the exec has failed. The text has the form of a two-field
  // record, so the constructor, waiting for "ready", finds the reason in the second field and
  // reports it.
  static const char message[] = "error\tcannot execute the sandbox program " MACSIM_SANDBOX;
  ::syscall(SYS_sendto, rc >= 0 ? 3 : launch->control, message, sizeof message - 1, MSG_NOSIGNAL, nullptr, 0);
  ::syscall(SYS_exit, 127);
  return 127;
}

}  // namespace

// State behind Mac. Three locks divide it: mu for the helper's records, control_mu for sending on
// the control socket, and spawned_mu for the map of background processes. The long waits on a
// reply channel happen with none of them held.
struct Mac::Impl {
  Options options;
  bool ok = false;
  // The init's pid as the test process sees it; -1 means that there is nothing to kill or reap.
  pid_t init = -1;
  UniqueFd control;
  std::mutex control_mu;  // one sendmsg at a time is enough; kept for clarity of ownership
  std::string root;       // "/proc/<init>/root"
  UniqueFd root_fd;
  Store store;

  // The helper run; guarded by mu.
  mutable std::mutex mu;
  // Notified by the reader after each change it records. Mutable, like mu, so that const methods
  // can wait on it.
  mutable std::condition_variable cv;
  // Zero until the first launch and kept after the helper ends. "Running" therefore means a
  // nonzero pid together with an empty helper_status.
  pid_t helper_pid = 0;
  std::vector<std::string> helper_err_lines;
  // Text after the last newline, held back until the rest of its line arrives or the stream ends.
  std::string helper_err_partial;
  std::string helper_out;
  std::optional<int> helper_status;
  bool helper_streams_done = false;
  // The reader's end of the helper's standard error while it is open; the
  // reader reads it only with mu held.
  int helper_err_fd = -1;
  // Has to be joined before the records are cleared for another launch and before Impl goes away:
  // the thread uses both, and destroying a joinable std::thread terminates the program.
  std::thread helper_reader;
  // A byte written to the write end wakes the reader out of its poll, even while some process
  // still holds the helper's streams open.
  UniqueFd helper_stop_read, helper_stop_write;

  std::map<pid_t, UniqueFd> spawned;  // reply sockets of background processes
  std::mutex spawned_mu;

  // --- requests to init ---
  // Sends a request with a fresh reply channel; the local end of it.
  UniqueFd ask(const std::vector<std::string>& fields, const std::vector<int>& fds = {}) {
    // The reply socket goes first in the message and the caller's descriptors follow it. The local
    // copy of the far end closes on return, so if the init dies or drops its copy, the caller
    // reads end of stream instead of waiting out its timeout.
    UniqueFd mine, theirs;
    if (!make_channel(mine, theirs)) return {};
    std::vector<int> all{theirs.get()};
    all.insert(all.end(), fds.begin(), fds.end());
    // Held only while sending. Answers come back on separate channels, so several threads can wait
    // at once without taking each other's replies.
    std::lock_guard lock(control_mu);
    if (!control || !send_message(control.get(), fields, all)) return {};
    return mine;
  }

  static std::vector<std::string> who_fields(const char* op, const Who& who) {
    return {op, std::to_string(who.ruid), std::to_string(who.euid), std::to_string(who.rgid),
            std::to_string(who.egid)};
  }

  // Starts a process; its pid and the channel that will carry its exit
  // status. stdio entries of -1 become /dev/null.
  std::pair<pid_t, UniqueFd> start(const std::vector<std::string>& argv, const Who& who, const std::string& cwd,
                                   const int stdio[3], int flags, const std::vector<std::string>& env,
                                   std::string* error = nullptr) {
    // The order of the fields is the one listed at kOpSpawn. The argument count is what separates
    // argv from the environment entries that follow it.
    std::vector<std::string> fields = who_fields(kOpSpawn, who);
    int mask = 0;
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i)
      if (stdio[i] >= 0) {
        // Bit i says that a descriptor for stream i is attached. With stdio {-1, 7, 9} the mask is
        // 2 + 4 = 6 and two descriptors travel, the first for standard output.
        mask |= 1 << i;
        fds.push_back(stdio[i]);
      }
    fields.push_back(cwd);
    fields.push_back(std::to_string(mask));
    fields.push_back(std::to_string(flags));
    fields.push_back(std::to_string(argv.size()));
    fields.insert(fields.end(), argv.begin(), argv.end());
    fields.insert(fields.end(), env.begin(), env.end());
    UniqueFd reply = ask(fields, fds);
    Message m;
    if (!reply || !recv_message(reply.get(), m, 30000)) {
      if (error) *error = "the Mac's init does not answer";
      return {0, UniqueFd()};
    }
    // This is the first of two messages on the channel. The second, "exit", comes when the process
    // ends, so the channel is handed to the caller together with the pid.
    if (m.fields.size() == 2 && m.fields[0] == "pid") {
      if (auto pid = to_long(m.fields[1])) return {static_cast<pid_t>(*pid), std::move(reply)};
    }
    if (error) *error = m.fields.size() > 1 ? m.fields[1] : "spawn failed";
    return {0, UniqueFd()};
  }

  // Waits for the exit message on a process channel.
  static std::optional<int> await_exit(int reply, Millis timeout) {
    // Gives nothing on a timeout, on a closed channel and on an unexpected message alike. After a
    // timeout no message has been consumed, so the same channel can be waited on again. A timeout
    // of zero only looks.
    Message m;
    bool timed_out = false;
    if (!recv_message(reply, m, static_cast<int>(timeout.count()), &timed_out)) return std::nullopt;
    if (m.fields.size() == 2 && m.fields[0] == "exit")
      if (auto st = to_long(m.fields[1])) return status_of(static_cast<int>(*st));
    return std::nullopt;
  }

  // Returns 0 or an errno value, taken from the second field of the answer. A missing or
  // unreadable answer becomes EIO, so it can't pass for success.
  int signal(pid_t pid, int sig) {
    UniqueFd reply = ask({kOpKill, std::to_string(pid), std::to_string(sig)});
    Message m;
    if (!reply || !recv_message(reply.get(), m, 30000) || m.fields.size() != 2) return EIO;
    return static_cast<int>(to_long(m.fields[1]).value_or(EIO));
  }

  // --- files, resolved inside the Mac's root ---
  int open_inside(std::string_view path, int flags, mode_t mode = 0) const {
    // Paths are taken relative to root_fd. "/etc/hosts" becomes "etc/hosts", and "/" becomes "."
    // because an empty path would be refused.
    std::string rel(path);
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    if (rel.empty()) rel = ".";
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 fails with EINVAL when a mode is given without a creating flag, so the mode is
    // passed only with O_CREAT.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // With RESOLVE_IN_ROOT an absolute symlink or a ".." stays within the Mac: a link to /etc
    // leads to the Mac's /etc, not the host's. RESOLVE_NO_MAGICLINKS refuses the /proc links that
    // jump straight to another object.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    long fd;
    // The kernel answers EAGAIN when a rename or mount elsewhere kept it from proving that a ".."
    // stayed inside the root; trying again is the expected response.
    do fd = ::syscall(SYS_openat2, root_fd.get(), rel.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EAGAIN);
    return static_cast<int>(fd);
  }

  // The directory holding `path` and the last component.
  std::pair<UniqueFd, std::string> parent_of(std::string_view path) const {
    // "/a/b/" gives the directory "/a" and the name "b"; "/a" and "a" both give "/" and "a"; "/"
    // gives "/" and an empty name. The last component is not resolved, so callers can act on a
    // symlink itself.
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "/" : p.substr(0, slash);
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (dir.empty()) dir = "/";
    return {UniqueFd(open_inside(dir, O_PATH | O_DIRECTORY)), name};
  }

  // Body of helper_reader. It owns the three descriptors passed by value, while stop still belongs
  // to Impl and must stay open until the thread has been joined.
  static void read_helper(Impl* impl, UniqueFd out, UniqueFd err, UniqueFd reply, int stop);

  // Changes the network state under its lock; fn returns a problem text.
  bool change(const std::function<std::string(NetState&)>& fn);

  // The order matters: wake the thread, join it, and only then close the pipe it polls. Without a
  // running reader nothing happens, so it may be called at any time.
  void stop_helper_reader() {
    if (helper_stop_write) {
      char c = 'x';
      ssize_t ignored = ::write(helper_stop_write.get(), &c, 1);
      (void)ignored;
    }
    if (helper_reader.joinable()) helper_reader.join();
    helper_stop_read.reset();
    helper_stop_write.reset();
  }
};

// Reads the helper's streams and its exit status until the streams end (or
// the stop pipe fires) and records them under the lock.
void Mac::Impl::read_helper(Impl* impl, UniqueFd out, UniqueFd err, UniqueFd reply, int stop) {
  char buf[8192];
  // Splits standard error into lines across reads: "ab\nc" records "ab" and keeps "c" for the next
  // piece. With final set, a last line without a newline is recorded too. Call it with mu held.
  auto add_err = [&](std::string_view data, bool final) {
    impl->helper_err_partial.append(data);
    std::size_t nl;
    while ((nl = impl->helper_err_partial.find('\n')) != std::string::npos) {
      impl->helper_err_lines.push_back(impl->helper_err_partial.substr(0, nl));
      impl->helper_err_partial.erase(0, nl + 1);
    }
    if (final && !impl->helper_err_partial.empty()) {
      impl->helper_err_lines.push_back(impl->helper_err_partial);
      impl->helper_err_partial.clear();
    }
  };
  {
    std::lock_guard lock(impl->mu);
    impl->helper_err_fd = err.valid() ? err.get() : -1;
  }
  for (;;) {
    // poll skips negative descriptors, so a stream that has ended keeps its slot and the indexes
    // below stay fixed.
    pollfd fds[4] = {{out.valid() ? out.get() : -1, POLLIN, 0},
                     {err.valid() ? err.get() : -1, POLLIN, 0},
                     {reply.valid() ? reply.get() : -1, POLLIN, 0},
                     {stop, POLLIN, 0}};
    if (!out && !err && !reply) break;
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop request wins over data still waiting in the pipes.
    if (fds[3].revents) break;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      // Read under the lock, so that what helper_stderr finds is either
      // still in the pipe or in the lines already.
      std::lock_guard lock(impl->mu);
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of stream and a read error both close this stream only; the loop goes on for the
      // others. For standard error the published descriptor is withdrawn in the same locked step,
      // so helper_stderr never queries a closed number.
      if (n <= 0) {
        if (i == 0) out.reset();
        else {
          err.reset();
          impl->helper_err_fd = -1;
          add_err("", true);
        }
      } else if (i == 0) {
        impl->helper_out.append(buf, static_cast<std::size_t>(n));
      } else {
        add_err(std::string_view(buf, static_cast<std::size_t>(n)), false);
      }
      impl->cv.notify_all();
    }
    if (fds[2].revents) {
      Message m;
      // poll has already reported something, so no waiting is needed: it is either the exit
      // message or the end of the channel. The latter is recorded as -1, which releases those
      // waiting for a status.
      bool got = recv_message(reply.get(), m, 0);
      std::lock_guard lock(impl->mu);
      if (got && m.fields.size() == 2 && m.fields[0] == "exit") {
        if (auto st = to_long(m.fields[1])) impl->helper_status = status_of(static_cast<int>(*st));
      } else if (!impl->helper_status) {
        impl->helper_status = -1;  // the Mac went away
      }
      reply.reset();
      impl->cv.notify_all();
    }
  }
  // Runs however the loop ended, so wait_helper_stderr can give up early instead of sitting out
  // its whole timeout.
  std::lock_guard lock(impl->mu);
  impl->helper_err_fd = -1;
  add_err("", true);
  impl->helper_streams_done = true;
  impl->cv.notify_all();
}

// --- construction ----------------------------------------------------------------

Mac::Mac() : Mac(Options{}) {}

Mac::Mac(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  if (m.options.helper_path.empty()) m.options.helper_path = MACSIM_HELPER;

  UniqueFd theirs;
  if (!make_channel(m.control, theirs)) {
    ADD_FAILURE() << "macsim: socketpair: " << errno_text();
    return;
  }
  InitLaunch launch;
  // "3" is the descriptor number under which init_child leaves the control socket.
  launch.args = {MACSIM_SANDBOX, "serve", "3", "--console", std::to_string(m.options.console),
                 "--helper", m.options.helper_path, "--layout", m.options.layout};
#ifdef MACSIM_HELPERCTL
  launch.args.push_back("--helperctl");
  launch.args.push_back(MACSIM_HELPERCTL);
#endif
  // The pointers are taken only now that the list is complete: another push_back could move the
  // strings and leave argv pointing at freed memory.
  for (auto& a : launch.args) launch.argv.push_back(a.data());
  launch.argv.push_back(nullptr);
  launch.control = theirs.get();
  std::vector<char> stack(64 * 1024);
  // The child becomes pid 1 of fresh pid and mount namespaces and executes
  // the init at once (CLONE_VFORK: this thread waits until it has). It gets
  // its own copy of memory: sharing it would confuse the sanitizers' view
  // of this thread.
  m.init = ::clone(init_child, stack.data() + stack.size(), CLONE_VFORK | CLONE_NEWPID | CLONE_NEWNS | SIGCHLD,
                   &launch);
  // Without this the parent would itself keep the channel open, and an init that died early would
  // look like one that is merely slow.
  theirs.reset();
  if (m.init < 0) {
    ADD_FAILURE() << "macsim: clone: " << errno_text() << " (the simulated Mac needs root)";
    m.init = -1;
    return;
  }
  Message ready;
  bool timed_out = false;
  if (!recv_message(m.control.get(), ready, 30000, &timed_out) || ready.fields.empty() ||
      ready.fields[0] != "ready") {
    ADD_FAILURE() << "macsim: the Mac was not built: "
                  << (timed_out ? std::string("no answer in time")
                      : ready.fields.size() > 1 ? ready.fields[1]
                                                : std::string("its init ended"));
    return;
  }
  m.root = "/proc/" + std::to_string(m.init) + "/root";
  // An O_PATH handle is enough as a starting point for lookups. The file methods resolve against
  // it rather than through the textual path.
  m.root_fd.reset(::open(m.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!m.root_fd) {
    ADD_FAILURE() << "macsim: open " << m.root << ": " << errno_text();
    return;
  }
  m.store = Store(m.root);
  // Set before the remaining steps because launch_helper refuses to work without it. A failed
  // preload installation takes it back.
  m.ok = true;
  if (m.options.preload) {
    // The library is read with the test's view of the file system and then written into the Mac,
    // since the helper's LD_PRELOAD path is looked up there.
    std::optional<std::string> library = read_text(MACSIM_PRELOAD);
    if (!library || !mkdir("/usr/local/lib", 0755, 0, 0, true) ||
        !write_file(kPreloadPath, *library, 0755)) {
      ADD_FAILURE() << "macsim: cannot install " << MACSIM_PRELOAD;
      m.ok = false;
      return;
    }
  }
  if (m.options.start_helper) start_helper();
}

Mac::~Mac() {
  Impl& m = *impl_;
  // Ending the init ends every process of the Mac and with them its mounts.
  if (m.init > 0) {
    ::kill(m.init, SIGKILL);
    // Reaping leaves no zombie behind. The kernel lets the init of a pid namespace be reaped only
    // after the other processes in that namespace are gone.
    int status;
    while (::waitpid(m.init, &status, 0) < 0 && errno == EINTR) {
    }
  }
  m.stop_helper_reader();
  m.root_fd.reset();
  m.control.reset();
}

bool Mac::ok() const { return impl_->ok; }
pid_t Mac::init_pid() const { return impl_->init; }

// --- the helper ----------------------------------------------------------------------

bool Mac::launch_helper() {
  // Returns once the process exists, without waiting for it to listen; start_helper adds that
  // wait.
  Impl& m = *impl_;
  if (!m.ok) return false;
  if (helper_running()) {
    ADD_FAILURE() << "macsim: the helper already runs (pid " << helper_pid() << ")";
    return false;
  }
  // The reader of an earlier run may still be waiting on streams that a leftover child holds open.
  // It has to be gone before its records are cleared and its thread object is reused.
  m.stop_helper_reader();
  // The write ends are locals and close when this function returns. From then on the streams end
  // as soon as the last process inside the Mac has closed them.
  UniqueFd out_r, out_w, err_r, err_w, stop_r, stop_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(stop_r, stop_w)) {
    ADD_FAILURE() << "macsim: pipe: " << errno_text();
    return false;
  }
  int stdio[3] = {-1, out_w.get(), err_w.get()};
  std::string error;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  if (m.options.preload) {
    env.push_back(std::string("LD_PRELOAD=") + kPreloadPath);
    // A sanitizer build's runtime must otherwise come first.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  }
  auto [pid, reply] = m.start({kHelperPath}, Root, "/", stdio, kSpawnNewSession | kSpawnExactEnv,
                              env, &error);
  if (pid == 0) {
    ADD_FAILURE() << "macsim: cannot start the helper: " << error;
    return false;
  }
  {
    std::lock_guard lock(m.mu);
    // Cleared before the new reader starts, so the lines and status of an earlier run can't be
    // mistaken for those of this one.
    m.helper_pid = pid;
    m.helper_err_lines.clear();
    m.helper_err_partial.clear();
    m.helper_out.clear();
    m.helper_status.reset();
    m.helper_streams_done = false;
  }
  // Impl takes over the stop pipe before the thread receives its raw number, which keeps that
  // number valid until stop_helper_reader closes it after the join.
  m.helper_stop_read = std::move(stop_r);
  m.helper_stop_write = std::move(stop_w);
  m.helper_reader = std::thread(Impl::read_helper, &m, std::move(out_r), std::move(err_r), std::move(reply),
                                m.helper_stop_read.get());
  return true;
}

bool Mac::start_helper(Millis timeout) {
  Impl& m = *impl_;
  if (!launch_helper()) return false;
  std::unique_lock lock(m.mu);
  // Compares whole lines, so a longer message that merely contains the listening text does not
  // count.
  auto listening = [&] {
    return std::find(m.helper_err_lines.begin(), m.helper_err_lines.end(), kListeningLine) !=
           m.helper_err_lines.end();
  };
  // An exit status also ends the wait, so a helper that dies at startup fails the test at once and
  // not after the full timeout.
  m.cv.wait_for(lock, timeout, [&] { return listening() || m.helper_status.has_value(); });
  if (listening()) return true;
  std::string lines;
  for (const auto& l : m.helper_err_lines) lines += "\n  " + l;
  if (m.helper_status)
    ADD_FAILURE() << "macsim: the helper ended with status " << *m.helper_status
                  << " before listening; its standard error:" << lines;
  else
    ADD_FAILURE() << "macsim: the helper did not listen within " << timeout.count()
                  << " ms; its standard error:" << lines;
  return false;
}

// Gives nothing both when no helper was ever launched and when it is still running at the timeout.
// Once recorded, the status can be asked for again until the next launch.
std::optional<int> Mac::helper_exit_status(Millis timeout) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  if (m.helper_pid == 0) return std::nullopt;
  m.cv.wait_for(lock, timeout, [&] { return m.helper_status.has_value(); });
  return m.helper_status;
}

void Mac::kill_helper() {
  Impl& m = *impl_;
  if (!helper_running()) return;
  // The signal's own result is not examined; what counts is the status that the reader records,
  // and the wait for it is what makes the helper count as stopped.
  m.signal(helper_pid(), SIGKILL);
  if (!helper_exit_status(30s)) ADD_FAILURE() << "macsim: the helper survived SIGKILL";
}

bool Mac::helper_running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->helper_pid != 0 && !impl_->helper_status;
}

pid_t Mac::helper_pid() const {
  std::lock_guard lock(impl_->mu);
  return impl_->helper_pid;
}

std::vector<std::string> Mac::helper_stderr() const {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  // Lines the helper wrote before its last reply are in the pipe or read
  // already: wait (briefly) for the reader to take what the pipe holds.
  m.cv.wait_for(lock, 2s, [&] {
    int unread = 0;
    // FIONREAD tells how many bytes are still in the pipe. The reader moves them into the records
    // with mu held, so a count of zero means that everything written so far has been taken. A line
    // still lacking its newline is not returned yet.
    return m.helper_err_fd < 0 || ::ioctl(m.helper_err_fd, FIONREAD, &unread) != 0 || unread == 0;
  });
  return m.helper_err_lines;
}

std::string Mac::helper_stdout() const {
  std::lock_guard lock(impl_->mu);
  return impl_->helper_out;
}

bool Mac::wait_helper_stderr(std::string_view needle, Millis timeout) const {
  Impl& m = *impl_;
  // Searches within single lines, including those recorded before the call, so a needle that spans
  // a line break is never found.
  auto seen = [&] {
    for (const auto& l : m.helper_err_lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  };
  std::unique_lock lock(m.mu);
  m.cv.wait_for(lock, timeout, [&] { return seen() || m.helper_streams_done; });
  return seen();
}

// --- clients ------------------------------------------------------------------------

UniqueFd Mac::connect(const Who& who, std::string_view path, bool check_permissions) {
  Impl& m = *impl_;
  if (!m.ok) return {};
  std::vector<std::string> fields = Impl::who_fields(kOpConnect, who);
  fields.emplace_back(path);
  fields.emplace_back(check_permissions ? "1" : "0");
  UniqueFd reply = m.ask(fields);
  Message msg;
  if (!reply || !recv_message(reply.get(), msg, 30000)) return {};
  // Success is exactly one field, "fd", with one descriptor attached. A two-field answer carries
  // an errno value, which is put into errno so that callers such as request can print the reason.
  if (msg.fields.size() == 1 && msg.fields[0] == "fd" && msg.fds.size() == 1) return std::move(msg.fds[0]);
  if (msg.fields.size() == 2) errno = static_cast<int>(to_long(msg.fields[1]).value_or(EIO));
  return {};
}

std::string Mac::read_all(int fd, Millis timeout) {
  std::string data;
  char buf[8192];
  // One deadline covers the whole stream, so a peer that sends a byte now and then cannot extend
  // it. On a timeout the test fails and the partial data is still returned.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) ADD_FAILURE() << "macsim: no end of stream within " << timeout.count() << " ms; read so far: " << data;
      return data;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;  // end of stream, or reset by a peer that did not read
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Mac::request(std::string_view line, const Who& who, Millis timeout) {
  UniqueFd fd = connect(who);
  if (!fd) {
    ADD_FAILURE() << "macsim: cannot connect to " << kSocketPath << ": " << errno_text();
    return "";
  }
  std::string data(line);
  // The newline is added here, so callers pass the line without one.
  data += '\n';
  // A refused peer may close before reading; its reply is still there.
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return read_all(fd.get(), timeout);
}

// --- the console ------------------------------------------------------------------------

void Mac::set_console(uid_t owner) {
  Impl& m = *impl_;
  if (!m.ok) return;
  // A missing console is created as an ordinary file owned by the given user. The chown that
  // follows handles a console that already existed with another owner.
  if (!exists("/dev/console") && !write_file("/dev/console", "", 0600, owner, 0)) return;
  if (!chown("/dev/console", owner, 0)) ADD_FAILURE() << "macsim: chown /dev/console: " << errno_text();
}

void Mac::remove_console() {
  if (impl_->ok && !remove("/dev/console")) ADD_FAILURE() << "macsim: remove /dev/console: " << errno_text();
}

// --- files ------------------------------------------------------------------------------

std::string Mac::host_path(std::string_view inside) const {
  // "etc/hosts" and "/etc/hosts" give the same result. This only joins text: whoever opens the
  // path follows an absolute symlink from their own root, while open_inside keeps it in the Mac.
  std::string p(inside);
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return impl_->root + p;
}

std::optional<std::string> Mac::read_file(std::string_view path) const {
  UniqueFd fd(impl_->open_inside(path, O_RDONLY));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[16384];
  // Reads until end of file rather than asking for the size first, because files under /proc
  // report a size of zero and proc_state and pids_matching read those through here.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

bool Mac::write_file(std::string_view path, std::string_view content, mode_t mode, uid_t uid, gid_t gid) {
  auto [dir, name] = impl_->parent_of(path);
  if (!dir) return false;
  // O_NOFOLLOW makes a symlink as the last component fail instead of writing to its target. A new
  // file starts with 0600 and gets its real mode only after the content is complete.
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // The mode comes last because changing the owner can clear the set-user-ID and set-group-ID
  // bits. Setting it explicitly also makes the result independent of the umask.
  return ::fchown(fd.get(), uid, gid) == 0 && ::fchmod(fd.get(), mode) == 0;
}

bool Mac::append_file(std::string_view path, std::string_view content) {
  // There is no O_CREAT, so a missing file gives false; fail_flush checks for the file first for
  // that reason.
  UniqueFd fd(impl_->open_inside(path, O_WRONLY | O_APPEND | O_NOFOLLOW));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<struct stat> Mac::stat(std::string_view path, bool follow) const {
  struct stat st{};
  if (follow) {
    // O_PATH only locates the object, so looking at a FIFO or a device neither blocks nor triggers
    // its driver.
    UniqueFd fd(impl_->open_inside(path, O_PATH));
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    return st;
  }
  auto [dir, name] = impl_->parent_of(path);
  if (!dir) return std::nullopt;
  // For "/" there is no last component to look up, so the directory returned by parent_of is
  // itself the answer.
  if (name.empty() || name == "/") {
    if (::fstat(dir.get(), &st) != 0) return std::nullopt;
    return st;
  }
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool Mac::exists(std::string_view path) const { return stat(path).has_value(); }

std::optional<mode_t> Mac::file_mode(std::string_view path) const {
  auto st = stat(path);
  if (!st) return std::nullopt;
  // Drops the file type: 0100644 becomes 0644, while the set-ID and sticky bits stay.
  return st->st_mode & 07777;
}

std::optional<Owner> Mac::file_owner(std::string_view path) const {
  auto st = stat(path);
  if (!st) return std::nullopt;
  return Owner{st->st_uid, st->st_gid};
}

bool Mac::symlink(std::string_view target, std::string_view link) {
  auto [dir, name] = impl_->parent_of(link);
  // The target is stored as text and need not exist; open_inside later resolves it within the Mac.
  return dir && ::symlinkat(std::string(target).c_str(), dir.get(), name.c_str()) == 0;
}

bool Mac::mkdir(std::string_view path, mode_t mode, uid_t uid, gid_t gid, bool parents) {
  auto make_one = [&](std::string_view p) {
    auto [dir, name] = impl_->parent_of(p);
    if (!dir) return false;
    // With parents set, an entry that already exists is accepted and keeps its owner and mode.
    // Without it, an existing entry is a failure.
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0) return parents && errno == EEXIST;
    UniqueFd made(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // mkdirat applies the umask, so the exact mode is set afterwards through the new directory's
    // own descriptor, again after the owner.
    return made && ::fchown(made.get(), uid, gid) == 0 && ::fchmod(made.get(), mode) == 0;
  };
  if (!parents) return make_one(path);
  std::string p(path);
  for (std::size_t pos = 1; pos <= p.size(); ++pos) {
    // Creates one prefix per slash and then the full path: "/usr/local/lib" is cut at 4, 10 and
    // 14, giving "/usr", "/usr/local" and the whole. Starting at 1 skips the leading slash.
    if (pos == p.size() || p[pos] == '/') {
      if (!make_one(std::string_view(p).substr(0, pos))) return false;
    }
  }
  return true;
}

bool Mac::chmod(std::string_view path, mode_t mode) {
  UniqueFd fd(impl_->open_inside(path, O_PATH));
  if (!fd) return false;
  // fchmod refuses an O_PATH descriptor, so the change goes through its /proc/self/fd link. The
  // path was opened following symlinks, so a link's target is what changes.
  return ::fchmodat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd.get())).c_str(), mode, 0) == 0;
}

bool Mac::chown(std::string_view path, uid_t uid, gid_t gid) {
  auto [dir, name] = impl_->parent_of(path);
  // Unlike chmod, this acts on a symlink itself and not on its target.
  return dir && ::fchownat(dir.get(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Tries a plain unlink first, which removes files and symlinks without following them. Linux
// answers EISDIR for a directory, and only then is the content removed recursively. The first
// failure stops everything and leaves the rest in place.
bool remove_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return true;
  if (errno != EISDIR) return false;
  UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return false;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and sub stays
  // usable for the recursive calls below.
  DIR* d = ::fdopendir(::fcntl(sub.get(), F_DUPFD_CLOEXEC, 0));
  if (!d) return false;
  // The names are gathered before anything is deleted, so the removals cannot disturb the
  // directory scan.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names)
    if (!remove_at(sub.get(), n)) return false;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

bool Mac::remove(std::string_view path) {
  auto [dir, name] = impl_->parent_of(path);
  return dir && remove_at(dir.get(), name);
}

std::vector<std::string> Mac::list_dir(std::string_view path) const {
  UniqueFd fd(impl_->open_inside(path, O_RDONLY | O_DIRECTORY));
  std::vector<std::string> names;
  if (!fd) return names;
  // Ownership passes to the directory stream, and closedir closes the descriptor. A directory that
  // cannot be opened yields an empty list, the same as an empty one.
  DIR* d = ::fdopendir(fd.release());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// --- processes ---------------------------------------------------------------------------

RunResult Mac::run(const std::vector<std::string>& argv, const Who& who, const RunOptions& options) {
  Impl& m = *impl_;
  RunResult result;
  if (!m.ok) return result;
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    ADD_FAILURE() << "macsim: pipe: " << errno_text();
    return result;
  }
  int stdio[3] = {in_r.get(), out_w.get(), err_w.get()};
  std::string error;
  auto [pid, reply] = m.start(argv, who, options.cwd, stdio, 0, options.env, &error);
  // The process has its own copies by now. Keeping the write ends here would mean that out_r and
  // err_r never reach end of stream.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (pid == 0) {
    // A process that could not be started is reported the way a shell reports a missing command,
    // with the reason as its standard error.
    result.status = 127;
    result.err = error;
    return result;
  }
  std::size_t written = 0;
  // Without input the process sees end of stream at once. Otherwise writing must not block: with a
  // large input both sides could wait forever, the process on its full output pipe and this loop
  // on its full input pipe.
  if (options.stdin_text.empty()) in_w.reset();
  else ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  auto deadline = Clock::now() + options.timeout;
  std::optional<int> status;
  char buf[16384];
  // Normally ends when the status is known and both output streams have ended. The two can arrive
  // in either order.
  while (!status || out_r || err_r) {
    pollfd fds[4] = {{out_r ? out_r.get() : -1, POLLIN, 0},
                     {err_r ? err_r.get() : -1, POLLIN, 0},
                     {reply ? reply.get() : -1, POLLIN, 0},
                     {in_w ? in_w.get() : -1, POLLOUT, 0}};
    // Once the process has ended, only what is already in the pipes counts
    // (a child it left behind may hold them open).
    int wait = status ? 0 : remaining_ms(deadline);
    int r = ::poll(fds, 4, wait);
    if (r < 0 && errno == EINTR) continue;
    // With a status in hand, nothing ready means that the pipes are drained. Without one, the
    // deadline has passed: the process is killed, its exit is awaited, and the result is -1 with
    // the output gathered so far.
    if (r == 0) {
      if (status) break;
      m.signal(pid, SIGKILL);
      Impl::await_exit(reply.get(), 30s);
      result.status = -1;
      return result;
    }
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) (i == 0 ? out_r : err_r).reset();
      else (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
    }
    if (fds[2].revents) {
      status = Impl::await_exit(reply.get(), 0ms);
      // A channel that closes without an exit message still has to produce a status, or the loop
      // would run on to the deadline.
      if (!status) status = -1;
      reply.reset();
    }
    if (fds[3].revents) {
      ssize_t n = ::write(in_w.get(), options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing after the last byte is what tells the process that its input is complete. EAGAIN
      // and EINTR just wait for the next round; another error means the input is given up.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.stdin_text.size()) in_w.reset();
    }
  }
  result.status = status.value_or(-1);
  return result;
}

pid_t Mac::spawn(const std::vector<std::string>& argv, const Who& who) {
  Impl& m = *impl_;
  if (!m.ok) return 0;
  // All three streams become /dev/null, so a background process has no pipe that this side would
  // have to drain.
  int stdio[3] = {-1, -1, -1};
  std::string error;
  auto [pid, reply] = m.start(argv, who, "/", stdio, kSpawnNewSession, {}, &error);
  if (pid == 0) {
    ADD_FAILURE() << "macsim: cannot spawn " << (argv.empty() ? "" : argv[0]) << ": " << error;
    return 0;
  }
  std::lock_guard lock(m.spawned_mu);
  // Keeping the channel is what allows a later wait to collect the exit status.
  m.spawned[pid] = std::move(reply);
  return pid;
}

pid_t Mac::spawn_app(const Who& who) { return spawn({kAppPath}, who); }

bool Mac::kill(pid_t pid, int sig) { return impl_->ok && impl_->signal(pid, sig) == 0; }

namespace {

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
char proc_state(const Mac& mac, pid_t pid) {
  std::optional<std::string> stat = mac.read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The program name stands in parentheses and may contain spaces or a ")" of its own, so the last
  // one counts. In "42 (a) b) S 1" the state is two characters after it: S.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return 0;
  return (*stat)[close + 2];
}

}  // namespace

bool Mac::alive(pid_t pid) const {
  if (pid <= 0) return false;
  char s = proc_state(*this, pid);
  // A zombie has ended and is merely not reaped yet, so it counts as not alive.
  return s != 0 && s != 'Z' && s != 'X';
}

std::optional<int> Mac::wait(pid_t pid, Millis timeout) {
  Impl& m = *impl_;
  UniqueFd reply;
  {
    std::lock_guard lock(m.spawned_mu);
    auto it = m.spawned.find(pid);
    if (it == m.spawned.end()) {
      ADD_FAILURE() << "macsim: wait for " << pid << ", which spawn did not start (or was waited for)";
      return std::nullopt;
    }
    // The channel is taken out of the map so that spawned_mu is not held during the wait. Without
    // a status it is put back below and wait can be called again; after a success the pid is
    // forgotten, and a second wait fails the test.
    reply = std::move(it->second);
    m.spawned.erase(it);
  }
  std::optional<int> status = Impl::await_exit(reply.get(), timeout);
  if (!status) {
    std::lock_guard lock(m.spawned_mu);
    m.spawned[pid] = std::move(reply);
  }
  return status;
}

bool Mac::wait_gone(pid_t pid, Millis timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before the clock, so even a zero timeout looks once. It relies on /proc alone and so
    // also works for processes that spawn did not start.
    if (!alive(pid)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::vector<pid_t> Mac::pids_matching(std::string_view needle) const {
  std::vector<pid_t> pids;
  for (const std::string& name : list_dir("/proc")) {
    // Names in /proc that are not numbers are not processes. One that ends between the listing and
    // the read simply drops out.
    auto pid = to_long(name);
    if (!pid) continue;
    std::optional<std::string> cmdline = read_file("/proc/" + name + "/cmdline");
    if (!cmdline) continue;
    // Arguments are separated by zero bytes in cmdline. With spaces instead, a needle such as "-d
    // /tmp" can match across two arguments.
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    if (cmdline->find(needle) != std::string::npos && alive(static_cast<pid_t>(*pid)))
      pids.push_back(static_cast<pid_t>(*pid));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// --- the simulated network -----------------------------------------------------------------

std::vector<std::vector<std::string>> Mac::calls() const {
  if (!impl_->ok) return {};
  return impl_->store.calls();
}

void Mac::clear_calls() {
  if (impl_->ok && !impl_->store.clear_calls()) ADD_FAILURE() << "macsim: cannot clear the call log";
}

RunResult Mac::net(const std::vector<std::string>& args) {
  if (!impl_->ok) return {};
  // The administration command runs inside the test process, directly on the store; no process is
  // started in the Mac.
  ToolOutput o = admin(impl_->store, args);
  return {o.status, o.out, o.err};
}

NetState Mac::net_state() const {
  if (!impl_->ok) return {};
  std::string error;
  std::optional<NetState> state = impl_->store.load(error);
  if (!state) {
    ADD_FAILURE() << "macsim: " << error;
    return {};
  }
  // This is a copy: editing it changes nothing in the Mac until it is passed to set_net_state.
  return *state;
}

bool Mac::Impl::change(const std::function<std::string(NetState&)>& fn) {
  Impl& m = *this;
  if (!m.ok) return false;
  std::string problem, error;
  // Two kinds of failure are kept apart: error comes from the store, problem from fn. Either one
  // fails the test and makes the result false; a problem also makes the callback return false to
  // the store.
  bool stored = m.store.update(
      [&](NetState& s) {
        problem = fn(s);
        return problem.empty();
      },
      error);
  if (!stored) ADD_FAILURE() << "macsim: " << error;
  else if (!problem.empty()) ADD_FAILURE() << "macsim: " << problem;
  return stored && problem.empty();
}

namespace {

std::string with_service(NetState& s, std::string_view name, const std::function<void(Service&)>& fn) {
  // The pointer leads into the state being edited and is used only within this call. When the name
  // is unknown, fn does not run and the returned text becomes the problem that change reports.
  Service* svc = s.service(name);
  if (!svc) return "no service " + std::string(name);
  fn(*svc);
  return "";
}

}  // namespace

bool Mac::set_net_state(const NetState& state) {
  return impl_->change([&](NetState& s) {
    // Replaces everything, planned faults included, so a state fetched earlier with net_state can
    // be put back whole.
    s = state;
    return std::string();
  });
}

bool Mac::reset_network(std::string_view name) {
  return impl_->change([&](NetState& s) {
    // The layout is looked up before anything is assigned, so an unknown name leaves the state as
    // it was.
    std::optional<NetState> l = layout(name);
    if (!l) return "unknown layout " + std::string(name);
    s = *l;
    return std::string();
  });
}

bool Mac::set_dns(std::string_view service, const std::vector<std::string>& servers) {
  return impl_->change([&](NetState& s) { return with_service(s, service, [&](Service& v) { v.dns = servers; }); });
}

bool Mac::set_ipv6(std::string_view service, std::string_view mode) {
  return impl_->change([&](NetState& s) {
    // The mode is compared before the service is looked up, so a misspelled mode is reported even
    // when the service does not exist either.
    for (const char* known : {kV6Automatic, kV6Off, kV6Manual, kV6LinkLocal})
      if (mode == known) return with_service(s, service, [&](Service& v) { v.ipv6 = known; });
    return "unknown IPv6 mode " + std::string(mode);
  });
}

bool Mac::set_proxy(std::string_view service, std::string_view kind, const ProxySetting& setting) {
  return impl_->change([&](NetState& s) {
    // Checked first because the selection below treats whatever is neither "web" nor "secure" as
    // "socks".
    if (kind != "web" && kind != "secure" && kind != "socks") return "unknown proxy kind " + std::string(kind);
    return with_service(s, service, [&](Service& v) {
      (kind == "web" ? v.web : kind == "secure" ? v.secure : v.socks) = setting;
    });
  });
}

bool Mac::set_bypass(std::string_view service, const std::vector<std::string>& domains) {
  return impl_->change(
                [&](NetState& s) { return with_service(s, service, [&](Service& v) { v.bypass = domains; }); });
}

bool Mac::set_default_route(std::string_view device, std::string_view gateway) {
  return impl_->change([&](NetState& s) {
    // Removes all earlier routes, not just one. An empty device adds nothing afterwards and so
    // leaves the Mac without a default route.
    s.routes.clear();
    if (!device.empty()) s.routes.push_back({std::string(device), std::string(gateway), ""});
    return std::string();
  });
}

bool Mac::add_default_route(const Route& route) {
  return impl_->change([&](NetState& s) {
    s.routes.push_back(route);
    return std::string();
  });
}

bool Mac::set_interface(const Interface& iface) {
  return impl_->change([&](NetState& s) {
    // The device name is the key: a known interface is overwritten where it stands and keeps its
    // position, a new one goes to the end.
    if (Interface* existing = s.interface(iface.device)) *existing = iface;
    else s.interfaces.push_back(iface);
    return std::string();
  });
}

bool Mac::add_service(const Service& service, int position) {
  return impl_->change([&](NetState& s) {
    if (s.service(service.name)) return "service " + service.name + " exists";
    // With three services, position 0 puts the new one first, 3 puts it last, and -1 or 4 appends
    // it as well.
    if (position < 0 || static_cast<std::size_t>(position) > s.services.size()) s.services.push_back(service);
    else s.services.insert(s.services.begin() + position, service);
    return std::string();
  });
}

bool Mac::remove_service(std::string_view name) {
  return impl_->change([&](NetState& s) {
    auto before = s.services.size();
    std::erase_if(s.services, [&](const Service& v) { return v.name == name; });
    // erase_if does not fail when nothing matches, so an unchanged count is what reveals an
    // unknown name.
    return before == s.services.size() ? "no service " + std::string(name) : std::string();
  });
}

bool Mac::fail(const Fault& fault) {
  return impl_->change([&](NetState& s) {
    // A count of 2 or the special value -1 passes; 0 and -2 are refused and no fault is added.
    if (fault.times == 0 || fault.times < -1) return std::string("a fault needs times > 0 or -1");
    s.faults.push_back(fault);
    return std::string();
  });
}

bool Mac::clear_faults() {
  return impl_->change([&](NetState& s) {
    s.faults.clear();
    return std::string();
  });
}

bool Mac::remove_tool(std::string_view path) {
  if (!remove(path)) {
    ADD_FAILURE() << "macsim: cannot remove " << path << ": " << errno_text();
    return false;
  }
  return true;
}

// --- the stand-in core ---------------------------------------------------------------------

bool Mac::fail_flush(std::string_view path, int count) {
  // Each call adds one line of path, tab and count. Appending needs an existing file, so the first
  // call creates it.
  const std::string line = std::string(path) + "\t" + std::to_string(count) + "\n";
  return exists(kFlushFaults) ? append_file(kFlushFaults, line) : write_file(kFlushFaults, line);
}

bool Mac::set_core_mode(std::string_view mode) {
  // An empty mode removes the file, and having none already counts as success. Otherwise the file
  // is rewritten, so a new mode replaces the old one. The core reads it once at startup, so a
  // running core is not affected.
  if (mode.empty()) return !exists(kCoreMode) || remove(kCoreMode);
  return write_file(kCoreMode, std::string(mode) + "\n", 0644);
}

std::vector<CoreStart> Mac::core_starts() const {
  std::vector<CoreStart> starts;
  std::optional<std::string> text = read_file(kCoreLog);
  for (auto& record : decode_records(text.value_or(""))) {
    CoreStart s;
    // The core writes its pid first and then its whole command line, program name included, so
    // argv starts at the second field. An unreadable pid becomes 0.
    s.pid = static_cast<pid_t>(to_long(record[0]).value_or(0));
    s.argv.assign(record.begin() + 1, record.end());
    starts.push_back(std::move(s));
  }
  return starts;
}

}  // namespace macsim
