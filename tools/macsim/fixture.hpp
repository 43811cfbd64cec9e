// A simulated Mac for system tests: a private mount and pid namespace with
// an overlay of the host's root on a tmpfs, chrooted, in which the real
// brox-helper runs as root beside a stand-in proxy core, a stand-in desktop
// app and a simulator of networksetup, netstat and ifconfig.
//
// Each Mac is fresh and independent; the destructor tears everything down
// (also when the test failed). Nothing is left on the host: the namespace's
// init dies with the thread that created the Mac, and every process and
// mount inside dies with it.
//
// Infrastructure failures (the sandbox cannot be built, a request times
// out) are recorded as GoogleTest failures; the calls then return empty
// results so that a test ends quickly.
//
//   macsim::Mac mac;                                   // ann at the console, helper running
//   EXPECT_EQ(mac.request(R"({"cmd":"version"})"), "{\"ok\":true,\"state\":\"front-dns-12\"}\n");
//   EXPECT_EQ(mac.request(R"({"cmd":"version"})", macsim::Bob), ...refusal...);
//   mac.fail({.command = "-setdnsservers", .target = "Wi-Fi", .status = 1, .err = "boom"});
//   auto r = mac.run({"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"});
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.hpp"
#include "netstate.hpp"

namespace macsim {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Users of the simulated Mac.
inline constexpr uid_t kRootUid = 0;
inline constexpr uid_t kAnnUid = 501;  // ann, home /Users/ann
inline constexpr uid_t kBobUid = 502;  // bob, home /Users/bob
inline constexpr gid_t kWheelGid = 0;
inline constexpr gid_t kStaffGid = 20;  // "staff"

// Fixed places inside the simulated Mac.
inline constexpr const char* kHelperDir = "/Library/PrivilegedHelperTools/dev.brox.client";
inline constexpr const char* kHelperPath = "/Library/PrivilegedHelperTools/dev.brox.client/brox-helper";
inline constexpr const char* kCorePath = "/Library/PrivilegedHelperTools/dev.brox.client/brox-core";
inline constexpr const char* kSocketPath = "/var/run/dev.brox.client.sock";
inline constexpr const char* kTunLockPath = "/var/run/brox-tun.lock";
inline constexpr const char* kAppPath = "/Applications/Brox.app/Contents/MacOS/Brox";
inline constexpr const char* kHelperctlPath = "/usr/local/bin/brox-helperctl";
inline constexpr const char* kNetAdminPath = "/usr/local/bin/macsim-net";
inline constexpr const char* kNetworksetupPath = "/usr/sbin/networksetup";
inline constexpr const char* kNetstatPath = "/usr/sbin/netstat";
inline constexpr const char* kIfconfigPath = "/sbin/ifconfig";
inline constexpr const char* kListeningLine = "[helper] listening on /var/run/dev.brox.client.sock";

// "/Users/{user}/Library/Application Support/dev.brox.client"
std::string data_dir(std::string_view user);

// The identity a process inside the Mac runs with. Supplementary groups are
// set to the effective gid alone.
struct Who {
  uid_t ruid = 0;
  uid_t euid = 0;
  gid_t rgid = 0;
  gid_t egid = 0;
  bool operator==(const Who&) const = default;
};
inline constexpr Who Root{0, 0, 0, 0};
inline constexpr Who Ann{kAnnUid, kAnnUid, kStaffGid, kStaffGid};
inline constexpr Who Bob{kBobUid, kBobUid, kStaffGid, kStaffGid};
// Real uid `ruid`, effective uid `euid` (group staff, or wheel for root).
Who as_uids(uid_t ruid, uid_t euid);

struct Options {
  uid_t console = kAnnUid;       // owner of /dev/console
  bool start_helper = true;      // start (and wait for) the helper at once
  std::string helper_path;       // binary to install; empty: the build's brox-helper
  std::string layout = "default";  // network layout (see netstate.hpp)
  // Preload the test library (preload.cpp) into every helper started: it
  // fails flushes named in kFlushFaults and records the helper's file
  // operations in kEventLog while that file exists.
  bool preload = false;
};

// The test library's files inside the Mac (Options::preload).
inline constexpr const char* kFlushFaults = "/var/db/macsim/flush.fault";
inline constexpr const char* kPreloadPath = "/usr/local/lib/macsim-preload.so";

// Outcome of a finished process. `status` is the exit code, 128 + the
// signal number when a signal ended it, 127 when it could not be started,
// and -1 when it did not finish in time (it is then killed).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  bool ok() const { return status == 0; }
};

struct RunOptions {
  std::string stdin_text;           // written to the process, then closed
  Millis timeout = 30s;
  std::vector<std::string> env;     // extra "NAME=value" entries
  std::string cwd = "/";
};

// One start of the stand-in core, as it recorded itself.
struct CoreStart {
  pid_t pid = 0;                   // in-sandbox pid
  std::vector<std::string> argv;   // argv[0] is the path it was started by
};

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Owner&) const = default;
};

class Mac {
 public:
  Mac();
  explicit Mac(Options options);
  ~Mac();
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;

  // False when the sandbox could not be built (a failure was recorded).
  bool ok() const;
  // Host pid of the sandbox's init (pid 1 inside).
  pid_t init_pid() const;

  // --- the helper -------------------------------------------------------
  // Starts brox-helper as root from kHelperPath (stdin /dev/null, stdout
  // and stderr captured) and waits for the listening line. False (with the
  // reason recorded as a failure) when it exits or times out first; a
  // running helper is left running on time-out.
  bool start_helper(Millis timeout = 15s);
  // Starts the helper without waiting for anything (for start-ups that
  // must fail; follow with helper_exit_status).
  bool launch_helper();
  // Waits for the helper to end: its RunResult-style status, or nothing
  // when it is still running after `timeout`.
  std::optional<int> helper_exit_status(Millis timeout = 15s);
  // SIGKILL and reap; no-op when no helper runs.
  void kill_helper();
  bool helper_running() const;
  pid_t helper_pid() const;  // in-sandbox pid, 0 when none was started
  // Complete lines of the helper's standard error so far (this run).
  std::vector<std::string> helper_stderr() const;
  std::string helper_stdout() const;
  // Waits until a stderr line contains `needle`; true when one does.
  bool wait_helper_stderr(std::string_view needle, Millis timeout = 15s) const;

  // --- clients ----------------------------------------------------------
  // Connects as `who`, sends `line` + "\n", reads until the helper closes;
  // the reply bytes (empty when closed without a reply).
  std::string request(std::string_view line, const Who& who = Root, Millis timeout = 30s);
  // A socket connected to `path` by a process running as `who` inside the
  // Mac (peer credentials are those of `who`); invalid (errno set) when
  // connect failed. The socket file's permissions are not applied unless
  // `check_permissions` (a 0600 socket of ann admits bob's process, so the
  // helper's own peer check is what answers); request() connects so too.
  brox::UniqueFd connect(const Who& who = Root, std::string_view path = kSocketPath,
                         bool check_permissions = false);
  // Reads from `fd` until end of stream (or the time-out); the bytes read.
  static std::string read_all(int fd, Millis timeout = 30s);

  // --- the console ------------------------------------------------------
  void set_console(uid_t owner);  // fast user switching
  void remove_console();          // /dev/console no longer exists

  // --- files (paths are inside the Mac; absolute symlinks resolve inside) -
  // The path of an inside file as the test process sees it. Safe only for
  // paths without absolute symbolic links on the way; prefer the calls below.
  std::string host_path(std::string_view inside) const;
  std::optional<std::string> read_file(std::string_view path) const;
  // Creates or replaces the file (the parent must exist) with exactly this
  // mode and owner.
  bool write_file(std::string_view path, std::string_view content, mode_t mode = 0644,
                  uid_t uid = 0, gid_t gid = 0);
  bool append_file(std::string_view path, std::string_view content);
  bool exists(std::string_view path) const;  // as a directory entry (lstat)
  // stat (following links) or lstat.
  std::optional<struct stat> stat(std::string_view path, bool follow = false) const;
  std::optional<mode_t> file_mode(std::string_view path) const;  // permission bits, lstat
  std::optional<Owner> file_owner(std::string_view path) const;  // lstat
  bool symlink(std::string_view target, std::string_view link);
  bool mkdir(std::string_view path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0,
             bool parents = false);
  bool chmod(std::string_view path, mode_t mode);
  bool chown(std::string_view path, uid_t uid, gid_t gid);
  bool remove(std::string_view path);  // a file, link or whole directory tree
  std::vector<std::string> list_dir(std::string_view path) const;  // sorted names

  // --- processes (pids are in-sandbox pids) -----------------------------
  RunResult run(const std::vector<std::string>& argv, const Who& who = Root,
                const RunOptions& options = {});
  // Starts a background process (stdio on /dev/null); 0 on failure.
  pid_t spawn(const std::vector<std::string>& argv, const Who& who = Root);
  // The stand-in desktop app, started from kAppPath.
  pid_t spawn_app(const Who& who = Ann);
  bool kill(pid_t pid, int sig);
  // The process exists and is not a zombie.
  bool alive(pid_t pid) const;
  // Waits for a process started by spawn to end: its status, or nothing.
  std::optional<int> wait(pid_t pid, Millis timeout = 15s);
  // Waits until `pid` is gone (any process, e.g. the core); true when gone.
  bool wait_gone(pid_t pid, Millis timeout = 15s) const;
  // In-sandbox pids whose command line contains `needle`.
  std::vector<pid_t> pids_matching(std::string_view needle) const;

  // --- the simulated network --------------------------------------------
  // Tool calls since the last clear_calls(), oldest first; each is the
  // tool's name ("networksetup", "netstat", "ifconfig") and its arguments.
  std::vector<std::vector<std::string>> calls() const;
  void clear_calls();
  // Runs the admin entry with `args` (see `macsim-net help`).
  RunResult net(const std::vector<std::string>& args);
  NetState net_state() const;
  bool set_net_state(const NetState& state);
  bool reset_network(std::string_view layout = "default");
  bool set_dns(std::string_view service, const std::vector<std::string>& servers);
  bool set_ipv6(std::string_view service, std::string_view mode);  // "Off", "Manual", ...
  bool set_proxy(std::string_view service, std::string_view kind,  // "web", "secure", "socks"
                 const ProxySetting& setting);
  bool set_bypass(std::string_view service, const std::vector<std::string>& domains);
  // Replaces every default route by one over `device` (none when empty).
  bool set_default_route(std::string_view device, std::string_view gateway = "192.168.1.1");
  bool add_default_route(const Route& route);  // appended after the others
  bool set_interface(const Interface& iface);  // added or replaced
  bool add_service(const Service& service, int position = -1);  // -1: at the end
  bool remove_service(std::string_view name);
  bool fail(const Fault& fault);
  bool clear_faults();
  // Deletes /usr/sbin/networksetup, /usr/sbin/netstat, /sbin/ifconfig,
  // /bin/sh, ... so that starting it fails.
  bool remove_tool(std::string_view path);

  // --- the stand-in core ------------------------------------------------
  // Behaviour of the next core starts, one word per line:
  //   ""                 run until stopped (exit 0 on SIGTERM)
  //   "exit N"           exit at once with status N
  //   "ignore-term"      ignore SIGTERM (only SIGKILL ends it); each one is
  //                      noted in kCoreTerms
  //   "die-after MS [N]" exit with status N (default 1) after MS ms
  //   "signal SIG [MS]"  kill itself with signal SIG after MS ms (default 0)
  bool set_core_mode(std::string_view mode);

  // --- file faults (Options::preload) ------------------------------------
  // The next `count` flushes of the file or directory at exactly `path`
  // fail with EIO (added to the faults already set).
  bool fail_flush(std::string_view path, int count = 1);
  std::vector<CoreStart> core_starts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace macsim
