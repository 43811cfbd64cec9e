// macsim-sandbox: builds the simulated Mac and acts as its init (pid 1 of a
// private pid and mount namespace).
//
//   macsim-sandbox serve FD [OPTIONS]        already pid 1 (cloned by the
//       fixture); builds the Mac, says "ready" on FD and serves requests
//       from it until FD closes.
//   macsim-sandbox run [OPTIONS] [-- COMMAND...]
//       clones itself into fresh namespaces, builds the Mac, starts the
//       helper and runs COMMAND (or an interactive shell) inside; exits with
//       its status, taking every process of the Mac with it.
//
// The Mac: a tmpfs over /tmp of the private mount namespace holds the upper
// and work directories of an overlay whose lower directory is the host's
// root; the overlay gets a fresh /proc, /dev, /run and /tmp and becomes the
// root (chroot). The host's files are never written: every change lands in
// the tmpfs, and the namespace dies with its init.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "channel.hpp"
#include "netstate.hpp"
#include "store.hpp"

#ifndef MACSIM_DEFAULT_HELPER
#define MACSIM_DEFAULT_HELPER ""
#endif
#ifndef MACSIM_DEFAULT_HELPERCTL
#define MACSIM_DEFAULT_HELPERCTL ""
#endif

#include "sys/io.hpp"

namespace {

using brox::UniqueFd;

const char* kBase = "/tmp";  // mount point of the sandbox's tmpfs in the private namespace
// build_mac creates this directory owned by root and puts both brox-helper and brox-core in it;
// run_inside starts the helper from here.
const char* kHelperDir = "/Library/PrivilegedHelperTools/dev.brox.client";
const char* kHelperLog = "/var/log/brox-helper.log";
// run_inside searches the helper's log for this exact text to learn that it is up, so the two must
// stay in step.
const char* kListening = "[helper] listening on /var/run/dev.brox.client.sock";
const char* kPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// default_env uses this longer list, which starts with /usr/local/bin, where build_mac puts
// macsim-net and brox-helperctl. The helper in run mode gets the shorter kPath.
const char* kUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

struct Config {
  // Becomes the owner of the Mac's /dev/console; 501 is ann.
  uid_t console = 501;
  // When this is empty, build_mac installs no helper, and run mode refuses to start unless
  // --no-helper is given.
  std::string helper = MACSIM_DEFAULT_HELPER;
  std::string helperctl = MACSIM_DEFAULT_HELPERCTL;
  std::string layout = "default";
  std::string tools_dir;  // where macsim-net, macsim-core and macsim-app are
  // This field and those below it matter to run mode alone; serving requests does not read them.
  bool start_helper = true;
  bool shell = false;
  std::string as_user = "root";
  std::vector<std::string> command;
};

// Reads errno, so it has to be called before anything else can change it.
std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

void say(int fd, const std::string& text) { (void)brox::write_all(fd, text); }

// The text must be an unsigned decimal number from end to end: "12" gives 12, while "", "12x",
// "-1" and a value too large for the type give nullopt.
std::optional<unsigned long> number(const std::string& text) {
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The uids of ann and bob must match the lines build_mac writes to /etc/passwd. A plain number
// passes too, so a uid without an account can be used.
std::optional<uid_t> user_uid(const std::string& name) {
  if (name == "root") return 0;
  if (name == "ann") return 501;
  if (name == "bob") return 502;
  if (auto n = number(name)) return static_cast<uid_t>(*n);
  return std::nullopt;
}

// --- building the Mac --------------------------------------------------------

struct Source {
  std::string dest;
  mode_t mode;
  // Opened before the mounts and read after the chroot, when the original path can no longer be
  // reached by name.
  UniqueFd fd;
};

// lstat does not follow links, so a symlink to a directory gives false. build_mac needs that
// before the chroot: an absolute link below the new root would be resolved against the host's
// root, and the mount would land there.
bool is_real_dir(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates each missing directory along the path, all with the same mode and owner; existing ones
// keep theirs. For kHelperDir the loop tries /Library, then /Library/PrivilegedHelperTools, then
// the full path. A parent that needs another mode therefore has to be created by an earlier call.
bool mkdirs(const std::string& path, mode_t mode, uid_t uid, gid_t gid, std::string& error) {
  std::string cur;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    pos = next == std::string::npos ? path.size() : next;
    if (cur.empty() || cur == "/") continue;
    if (::mkdir(cur.c_str(), mode) == 0) {
      // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), so the mode is set again
      // explicitly.
      if (::chown(cur.c_str(), uid, gid) != 0 || ::chmod(cur.c_str(), mode) != 0) {
        error = error_text(cur);
        return false;
      }
    } else if (errno != EEXIST) {
      error = error_text("mkdir " + cur);
      return false;
    }
  }
  return true;
}

// Replaces the destination instead of writing into it. The unlink removes a file or link that
// shows through from the host's layer, which the overlay records in its upper directory, and
// O_NOFOLLOW makes the open fail if a link is there after all.
bool copy_into(Source& src, std::string& error) {
  struct stat st{};
  if (::fstat(src.fd.get(), &st) != 0) {
    error = error_text("stat source of " + src.dest);
    return false;
  }
  ::unlink(src.dest.c_str());
  UniqueFd out(::open(src.dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!out) {
    error = error_text("create " + src.dest);
    return false;
  }
  // sendfile reads from this offset and advances it, without using the descriptor's own position.
  // It may copy less than asked, hence the loop; 0 before st_size is reached means the source
  // shrank, and counts as a failure.
  off_t offset = 0;
  while (offset < st.st_size) {
    ssize_t n = ::sendfile(out.get(), src.fd.get(), &offset, static_cast<std::size_t>(st.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = error_text("copy " + src.dest);
      return false;
    }
  }
  // The file is created as 0700 and gets its real mode only once the content is complete; fchmod
  // is not subject to the umask.
  if (::fchmod(out.get(), src.mode) != 0) {
    error = error_text("chmod " + src.dest);
    return false;
  }
  return true;
}

// Replaces the content of a file, which may already exist in the host's layer; the overlay then
// copies it up before the change. A symlink as the last component makes the open fail.
bool write_file(const std::string& path, const std::string& text, mode_t mode, uid_t uid, gid_t gid,
                std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    error = error_text("create " + path);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = error_text("write " + path);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode passed to open counts only for a new file and is cut by the umask, so both mode and
  // owner are set on the open descriptor.
  if (::fchmod(fd.get(), mode) != 0 || ::fchown(fd.get(), uid, gid) != 0) {
    error = error_text("chmod/chown " + path);
    return false;
  }
  return true;
}

// Lines of `text` that no filter refuses, then `extra`.
std::string rewrite_db(const std::string& text, const std::vector<std::string>& drop_names,
                       const std::vector<std::string>& drop_ids, const std::string& extra) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    std::string name = line.substr(0, line.find(':'));
    std::size_t c1 = line.find(':');
    std::size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    std::size_t c3 = c2 == std::string::npos ? c2 : line.find(':', c2 + 1);
    // The id is the third field in passwd and group alike. In "ann:x:501:20:Ann" the colons c1, c2
    // and c3 are at 3, 5 and 9, so three characters from 6 on give "501". Without a third colon
    // the count is huge and substr stops at the end of the line.
    std::string id = c2 == std::string::npos ? "" : line.substr(c2 + 1, c3 - c2 - 1);
    bool drop = false;
    for (const auto& n : drop_names) drop = drop || n == name;
    // Matching ids go as well as matching names, because a lookup by id returns the first line
    // that fits: on Debian, gid 20 would otherwise still be dialout instead of staff.
    for (const auto& i : drop_ids) drop = drop || i == id;
    // Each kept line gets its line feed back, even a last one that had none, so `extra` starts on
    // a line of its own.
    if (!drop) out += line + "\n";
  }
  return out + extra;
}

// A null type is used for bind mounts, and the error text names them so.
bool mount_or(const char* src, const std::string& target, const char* type, unsigned long flags,
              const char* data, std::string& error) {
  if (::mount(src, target.c_str(), type, flags, data) != 0) {
    error = error_text(std::string("mount ") + (type ? type : "bind") + " on " + target);
    return false;
  }
  return true;
}

// Builds the Mac and chroots into it. Must run as pid 1 of a fresh pid
// namespace inside a fresh mount namespace.
bool build_mac(const Config& cfg, std::string& error) {
  // Mounts may be shared with the host's namespace, in which case those made below would show up
  // there too. This has to come before the first of them.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = error_text("make mounts private");
    return false;
  }
  // Everything copied in is opened first: the tmpfs may hide its directory.
  std::vector<Source> sources;
  // Opens one file for a later copy. A file that is not required may be missing: the call then
  // succeeds and nothing is queued.
  auto source = [&](const std::string& from, const std::string& to, mode_t mode, bool required) {
    UniqueFd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (required) error = error_text("open " + from);
      return !required;
    }
    sources.push_back({to, mode, std::move(fd)});
    return true;
  };
  // This one program is installed under several command names; each copy has its own entry and
  // descriptor in `sources`.
  const std::string net = cfg.tools_dir + "/macsim-net";
  if ((!cfg.helper.empty() && !source(cfg.helper, std::string(kHelperDir) + "/brox-helper", 0755, true)) ||
      !source(cfg.tools_dir + "/macsim-core", std::string(kHelperDir) + "/brox-core", 0755, true) ||
      !source(cfg.tools_dir + "/macsim-app", "/Applications/Brox.app/Contents/MacOS/Brox", 0755, true) ||
      !source(net, "/usr/sbin/networksetup", 0755, true) || !source(net, "/usr/sbin/netstat", 0755, true) ||
      // Debian keeps its own netstat in /usr/bin, first in PATH: shadow it too.
      !source(net, "/usr/bin/netstat", 0755, true) ||
      !source(net, "/sbin/ifconfig", 0755, true) || !source(net, "/usr/local/bin/macsim-net", 0755, true) ||
      !source(cfg.helperctl, "/usr/local/bin/brox-helperctl", 0755, false))
    return false;

  // From here on the host's /tmp is hidden in this namespace, so a tool or helper stored there is
  // reachable only through the descriptors opened above.
  if (!mount_or("macsim", kBase, "tmpfs", MS_NOSUID, "mode=0755", error)) return false;
  const std::string base = kBase;
  const std::string root = base + "/root";
  for (const char* d : {"/upper", "/work", "/root"})
    if (::mkdir((base + d).c_str(), 0755) != 0) {
      error = error_text("mkdir " + base + d);
      return false;
    }
  // The overlay needs its upper and work directories on one filesystem, which the tmpfs provides.
  // As lower layer, / brings only the root filesystem itself, not what is mounted below it, so
  // /proc, /dev and /run show up as bare directories until they get mounts of their own.
  const std::string overlay = "lowerdir=/,upperdir=" + base + "/upper,workdir=" + base + "/work";
  if (!mount_or("macsim", root, "overlay", 0, overlay.c_str(), error)) return false;

  for (const char* d : {"/proc", "/dev", "/run", "/tmp"})
    if (!is_real_dir(root + d)) {
      error = root + d + " is not a directory";
      return false;
    }
  // A new proc mount shows the pid namespace of the process that mounts it, so mounting it here
  // gives the Mac a view of its own processes only.
  if (!mount_or("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr, error) ||
      !mount_or("macsim-run", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755", error) ||
      !mount_or("macsim-tmp", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", error) ||
      !mount_or("macsim-dev", root + "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755", error))
    return false;
  // /dev: a few of the host's devices, a private console file, pts and shm.
  const std::string dev = root + "/dev";
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    std::string target = dev + "/" + node;
    // A bind mount needs an existing target, and for a device node an empty regular file will do.
    UniqueFd f(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    std::string host = std::string("/dev/") + node;
    if (!f || !mount_or(host.c_str(), target, nullptr, MS_BIND, nullptr, error)) {
      // mount_or has already set the text if the mount failed; it is still empty only when the
      // file could not be created.
      if (error.empty()) error = error_text("create " + target);
      return false;
    }
  }
  if (::mkdir((dev + "/pts").c_str(), 0755) != 0 || ::mkdir((dev + "/shm").c_str(), 01777) != 0 ||
      ::chmod((dev + "/shm").c_str(), 01777) != 0) {
    error = error_text("populate " + dev);
    return false;
  }
  // The host's pts are bound instead of mounting new ones, so a terminal that run mode inherits
  // keeps its name under /dev/pts.
  if (!mount_or("/dev/pts", dev + "/pts", nullptr, MS_BIND | MS_REC, nullptr, error) ||
      !mount_or("macsim-shm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", error))
    return false;
  const std::pair<const char*, const char*> links[] = {
      {"/proc/self/fd", "fd"}, {"/proc/self/fd/0", "stdin"}, {"/proc/self/fd/1", "stdout"},
      {"/proc/self/fd/2", "stderr"}, {"pts/ptmx", "ptmx"}};
  for (const auto& [target, name] : links)
    if (::symlink(target, (dev + "/" + name).c_str()) != 0) {
      error = error_text("symlink " + dev + "/" + name);
      return false;
    }
  // On macOS the owner of /dev/console is the user logged in at the screen. An ordinary empty file
  // is enough to carry that uid for programs that stat it.
  if (!write_file(dev + "/console", "", 0600, cfg.console, 0, error)) return false;

  // chroot leaves the working directory where it was, outside the new root, so the chdir has to
  // follow.
  if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
    error = error_text("chroot " + root);
    return false;
  }

  // From here on every path is inside the Mac.
  for (const char* link : {"/var/run", "/var/lock"}) {
    struct stat st{};
    // Only links are replaced; a real directory is left alone. The relative targets stay within
    // this tree even when it is reached from outside by a longer path, where an absolute target
    // would be looked up in the caller's own root.
    if (::lstat(link, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::unlink(link);
      if (::symlink(std::string(link) == "/var/run" ? "../run" : "../run/lock", link) != 0) {
        error = error_text("symlink " + std::string(link));
        return false;
      }
    }
  }
  // /run is a new empty tmpfs by now, so its lock directory has to be made here. The state
  // directory is open to everybody, as processes of ann and bob may change the state as well as
  // root.
  if (!mkdirs("/run/lock", 01777, 0, 0, error) || !mkdirs(kHelperDir, 0755, 0, 0, error) ||
      !mkdirs("/Applications/Brox.app/Contents/MacOS", 0755, 0, 0, error) ||
      !mkdirs("/usr/local/bin", 0755, 0, 0, error) || !mkdirs("/var/log", 0755, 0, 0, error) ||
      !mkdirs(macsim::kStateDir, 0777, 0, 0, error))
    return false;
  // The directories made above have to exist first, because copy_into creates only the file.
  for (Source& s : sources)
    if (!copy_into(s, error)) return false;

  // Users: ann and bob in group staff (20), with their homes under /Users.
  std::optional<std::string> passwd = macsim::read_text("/etc/passwd");
  // Both files are read completely before either is rewritten, since write_file truncates the
  // original.
  std::optional<std::string> group = macsim::read_text("/etc/group");
  if (!passwd || !group) {
    error = error_text("read /etc/passwd or /etc/group");
    return false;
  }
  if (!write_file("/etc/passwd",
                  rewrite_db(*passwd, {"ann", "bob"}, {"501", "502"},
                             "ann:x:501:20:Ann:/Users/ann:/bin/bash\nbob:x:502:20:Bob:/Users/bob:/bin/bash\n"),
                  0644, 0, 0, error) ||
      !write_file("/etc/group", rewrite_db(*group, {"staff"}, {"20"}, "staff:x:20:ann,bob\n"), 0644, 0, 0,
                  error))
    return false;
  // Those files are the Mac's whole directory of users and groups: no
  // module of the host's name service (which would be loaded into every
  // process that looks a user up, with the libraries it needs) takes part.
  if (!write_file("/etc/nsswitch.conf",
                  "passwd: files\ngroup: files\nshadow: files\ngshadow: files\nhosts: files dns\n"
                  "networks: files\nprotocols: files\nservices: files\n",
                  0644, 0, 0, error))
    return false;
  if (!mkdirs("/Users", 0755, 0, 0, error)) return false;
  for (const auto& [user, uid] : {std::pair{"ann", 501u}, std::pair{"bob", 502u}}) {
    const std::string home = std::string("/Users/") + user;
    // Library comes before the path below it: mkdirs would otherwise create it with 0755 instead
    // of 0700. The later call finds it in place and leaves its mode alone.
    if (!mkdirs(home, 0755, uid, 20, error) || !mkdirs(home + "/Library", 0700, uid, 20, error) ||
        !mkdirs(home + "/Library/Application Support/dev.brox.client", 0755, uid, 20, error))
      return false;
  }

  // The simulated network.
  std::optional<macsim::NetState> net_state = macsim::layout(cfg.layout);
  // The layout name comes straight from the command line, so an unknown one is first noticed here,
  // when most of the Mac is already built.
  if (!net_state) {
    error = "unknown network layout " + cfg.layout;
    return false;
  }
  // All four files exist before any process of the Mac starts, and 0666 lets users other than root
  // open them for writing.
  if (!write_file(macsim::kStateFile, macsim::format_state(*net_state), 0666, 0, 0, error) ||
      !write_file(macsim::kLockFile, "", 0666, 0, 0, error) ||
      !write_file(macsim::kCallLog, "", 0666, 0, 0, error) ||
      !write_file(macsim::kCoreLog, "", 0666, 0, 0, error))
    return false;
  return true;
}

// --- processes ---------------------------------------------------------------

struct Identity {
  // The saved ids are not part of this; become and become_with_root_files choose them. Left at its
  // defaults, the identity is root.
  uid_t ruid = 0, euid = 0;
  gid_t rgid = 0, egid = 0;
};

// Goes by the effective uid. One without an account here, such as 700, gets HOME=/ and its number
// as USER and LOGNAME.
std::vector<std::string> default_env(const Identity& who) {
  std::string home = who.euid == 0 ? "/root" : who.euid == 501 ? "/Users/ann" : who.euid == 502 ? "/Users/bob" : "/";
  std::string user = who.euid == 0 ? "root" : who.euid == 501 ? "ann" : who.euid == 502 ? "bob" : std::to_string(who.euid);
  return {std::string("PATH=") + kUserPath, "HOME=" + home, "USER=" + user, "LOGNAME=" + user, "LANG=C.UTF-8"};
}

// The order matters: once setresuid has given up root, setgroups and setresgid would be refused.
// The supplementary groups are reduced to the effective gid, so none of root's groups are passed
// on.
bool become(const Identity& who) {
  gid_t groups[1] = {who.egid};
  return ::setgroups(1, groups) == 0 && ::setresgid(who.rgid, who.egid, who.egid) == 0 &&
         ::setresuid(who.ruid, who.euid, who.euid) == 0;
}

// As become, but file access stays root's (the saved ids stay 0 and the
// file-system ids return to 0): the process can reach any path while its
// effective ids, which a socket peer sees, are the requested ones.
bool become_with_root_files(const Identity& who) {
  // The saved ids of 0 are what permit the return of the file-system ids to 0 afterwards, because
  // setresuid and setresgid have just moved them to the effective ids.
  gid_t groups[1] = {who.egid};
  if (::setgroups(1, groups) != 0 || ::setresgid(who.rgid, who.egid, 0) != 0 ||
      ::setresuid(who.ruid, who.euid, 0) != 0)
    return false;
  ::setfsgid(0);
  ::setfsuid(0);
  // setfsuid reports no errors and returns the previous value. Passing -1 changes nothing, so the
  // result is the current id, which must be 0 if the call above worked.
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == 0;
}

// The signal mask and ignored signals survive exec. Without this a child would start with init's
// SIGCHLD blocked and its SIGPIPE and SIGHUP ignored.
void reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
}

// Forks a child that runs `argv`. `stdio` entries below 0 become /dev/null.
pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const Identity& who, const std::string& cwd, const int stdio[3], bool new_session) {
  // The pointers refer to the caller's strings. They stay valid in the child, which has its own
  // copy of the memory after fork until exec replaces it.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The child's end of this pipe closes when it has exec'd (or died), so the
  // caller never sees a pid whose command line is still the sandbox's own.
  int exec_pipe[2];
  // O_CLOEXEC makes a successful exec close the write end, which is the event the parent waits
  // for.
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(exec_pipe[1]);
    // Nothing is ever written to the pipe, so read returns 0 at end of file. That needs the
    // parent's own write end closed first, as above. A failed exec ends the wait too; the caller
    // still gets a pid, and the failure shows up later as exit status 127.
    char byte;
    if (pid > 0) {
      while (::read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    ::close(exec_pipe[0]);
    return pid;
  }
  reset_signals();
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    // Descriptors passed in are copied to 10 or above before any goes to its final place. With
    // stdio {1, 0, 2}, for example, moving 1 to 0 directly would destroy the source of the next
    // stream.
    fds[i] = stdio[i] >= 0 ? ::fcntl(stdio[i], F_DUPFD_CLOEXEC, 10) : ::open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  // The pipe's end is moved out of the way likewise and then put at 3, so that everything from 4
  // up, including the temporary copies, can be closed in one call. It keeps close-on-exec there.
  int exec_done = ::fcntl(exec_pipe[1], F_DUPFD_CLOEXEC, 10);
  for (int i = 0; i < 3; ++i) ::dup2(fds[i], i);
  ::dup3(exec_done, 3, O_CLOEXEC);
  ::close_range(4, ~0U, 0);
  if (new_session) ::setsid();
  // Comes after the descriptors are set up, so that a failure message reaches the stderr the
  // caller chose.
  if (!become(who)) {
    say(2, error_text("macsim: cannot take the identity") + "\n");
    _exit(127);
  }
  // Done under the new identity, so a directory the user may not enter is refused as it would be
  // in a real session.
  if (::chdir(cwd.c_str()) != 0) {
    say(2, error_text("macsim: chdir " + cwd) + "\n");
    _exit(127);
  }
  // A bare command name is searched along the PATH of this process, not the one in `envp`. execvpe
  // returns only if it fails.
  if (args[0]) ::execvpe(args[0], args.data(), envp.data());
  say(2, error_text("macsim: cannot run " + (argv.empty() ? std::string("nothing") : argv[0])) + "\n");
  _exit(127);
}

// A child that connects to a Unix socket as `who` and hands the descriptor
// back over `reply`.
void start_connect(const Identity& who, const std::string& path, bool check_permissions, int reply) {
  // A separate process does this because the kernel records the peer's credentials at connect time
  // and init has to remain root. The child sends its own reply. It is not entered in `watched`, so
  // reap collects it without reporting a status.
  pid_t pid = ::fork();
  if (pid != 0) {
    if (pid < 0) macsim::send_message(reply, {"errno", std::to_string(errno)});
    return;
  }
  reset_signals();
  // With check_permissions the socket's path must be accessible to `who`; without it only the
  // credentials the server sees are those of `who`.
  if (!(check_permissions ? become(who) : become_with_root_files(who))) {
    macsim::send_message(reply, {"errno", std::to_string(errno)});
    _exit(1);
  }
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Room is needed for the terminating zero: sun_path holds 108 bytes on Linux, so a path of 107
  // fits and one of 108 gives ENAMETOOLONG.
  if (path.size() >= sizeof addr.sun_path) {
    macsim::send_message(reply, {"errno", std::to_string(ENAMETOOLONG)});
    _exit(1);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (!sock || ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    macsim::send_message(reply, {"errno", std::to_string(errno)});
    _exit(1);
  }
  // The descriptor travels with the message, so the connection outlives this child and keeps the
  // credentials it was made with.
  macsim::send_message(reply, {"fd"}, {sock.get()});
  _exit(0);
}

// --- init ---------------------------------------------------------------------

struct Init {
  // Filled by a spawn request and emptied by reap, which sends the status and closes the socket by
  // erasing the entry.
  std::map<pid_t, UniqueFd> watched;  // reply sockets waiting for an exit status
  UniqueFd sigfd;

  // Has to succeed before reap or serve is used. SIGCHLD must be blocked to be read from a
  // signalfd; with its default action it would simply be discarded.
  bool block_sigchld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    // Without SFD_NONBLOCK the draining loop in reap would hang once the queue is empty.
    sigfd.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    return sigfd.valid();
  }

  // Reaps every exited child; returns the status of `interesting` if it
  // was among them.
  std::optional<int> reap(pid_t interesting = 0) {
    // Several exits may be merged into one pending SIGCHLD, so the records are only drained to
    // quiet poll, and waitpid finds out who has ended.
    signalfd_siginfo info;
    while (::read(sigfd.get(), &info, sizeof info) > 0) {
    }
    std::optional<int> result;
    for (;;) {
      int status = 0;
      // Children orphaned inside the Mac are handed to pid 1 and are collected here as well. 0
      // means that children remain but none has exited, and -1 that there are none.
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) break;
      // The default of 0 matches nothing, since the loop ends before a pid of 0 gets here.
      if (pid == interesting) result = status;
      auto it = watched.find(pid);
      if (it != watched.end()) {
        // The raw wait status is sent, so the receiver has to take it apart with WIFEXITED and the
        // like.
        macsim::send_message(it->second.get(), {"exit", std::to_string(status)});
        watched.erase(it);
      }
    }
    return result;
  }

  // One request from the control socket; false when it closed.
  bool serve_one(int control) {
    macsim::Message m;
    if (!macsim::recv_message(control, m)) return false;
    // Without a descriptor there is nowhere to send an answer, so the message is dropped and
    // serving goes on.
    if (m.fields.empty() || m.fds.empty()) return true;
    const std::string& op = m.fields[0];
    int reply = m.fds[0].get();
    // A missing or non-numeric field gives -1, which the spawn checks below use to refuse a bad
    // mask or argument count.
    auto num = [&](std::size_t i) -> long {
      if (i >= m.fields.size()) return -1;
      auto n = number(m.fields[i]);
      return n ? static_cast<long>(*n) : -1;
    };
    if (op == macsim::kOpKill) {
      int rc = ::kill(static_cast<pid_t>(num(1)), static_cast<int>(num(2)));
      macsim::send_message(reply, {"errno", std::to_string(rc == 0 ? 0 : errno)});
      return true;
    }
    // Fields 1 to 4 are the real and effective uid, then the real and effective gid, in both the
    // connect and the spawn request.
    Identity who{static_cast<uid_t>(num(1)), static_cast<uid_t>(num(2)), static_cast<gid_t>(num(3)),
                 static_cast<gid_t>(num(4))};
    if (op == macsim::kOpConnect && m.fields.size() == 7) {
      start_connect(who, m.fields[5], m.fields[6] == "1", reply);
      return true;
    }
    // After the identity come cwd, descriptor mask, flags and argument count, then that many
    // arguments; whatever follows is environment. Flags are bits: 1 asks for a new session, 2
    // leaves out the default environment, and 3 does both.
    if (op == macsim::kOpSpawn && m.fields.size() >= 9) {
      const std::string& cwd = m.fields[5];
      long mask = num(6);
      long flags = num(7);
      bool new_session = flags >= 0 && (flags & 1);
      bool exact_env = flags >= 0 && (flags & 2);
      long argc = num(8);
      // This check has to precede the iterator arithmetic below. With an argument count of 2, at
      // least 11 fields are needed.
      if (mask < 0 || argc < 1 || static_cast<std::size_t>(9 + argc) > m.fields.size()) {
        macsim::send_message(reply, {"error", "malformed spawn request"});
        return true;
      }
      std::vector<std::string> argv(m.fields.begin() + 9, m.fields.begin() + 9 + argc);
      std::vector<std::string> env = exact_env ? std::vector<std::string>{} : default_env(who);
      env.insert(env.end(), m.fields.begin() + 9 + argc, m.fields.end());
      int stdio[3] = {-1, -1, -1};
      // fds[0] is the reply socket, so streams start at 1. The message carries descriptors only
      // for the bits that are set: mask 5 with two of them makes fds[1] stdin and fds[2] stderr,
      // and stdout becomes /dev/null.
      std::size_t next = 1;
      for (int i = 0; i < 3; ++i)
        if ((mask >> i) & 1) stdio[i] = next < m.fds.size() ? m.fds[next++].get() : -1;
      pid_t pid = start_process(argv, env, who, cwd, stdio, new_session);
      if (pid < 0) {
        macsim::send_message(reply, {"error", error_text("fork")});
        return true;
      }
      macsim::send_message(reply, {"pid", std::to_string(pid)});
      // No exit can be missed between the fork and this line: only reap collects children, and it
      // runs from the same loop after this returns. So the "pid" message also goes out ahead of
      // "exit".
      watched[pid] = std::move(m.fds[0]);
      return true;
    }
    macsim::send_message(reply, {"error", "unknown request " + op});
    return true;
  }

  int serve(int control) {
    for (;;) {
      pollfd fds[2] = {{control, POLLIN, 0}, {sigfd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      // Exits are reported before the next request is taken, so that a kill, for instance, is not
      // aimed at a child that is already known to be gone.
      if (fds[1].revents) reap();
      // Returning makes pid 1 exit, and the kernel then kills whatever is left in the pid
      // namespace.
      if (fds[0].revents && !serve_one(control)) return 0;
    }
  }
};

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep stores the time left in t when interrupted, so the repeat sleeps only for the
  // remainder.
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Run mode: helper (logging to kHelperLog), then the command; the status
// of the command.
int run_inside(const Config& cfg, Init& init) {
  if (cfg.start_helper) {
    UniqueFd log(::open(kHelperLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    int stdio[3] = {-1, log.get(), log.get()};
    pid_t helper = start_process({std::string(kHelperDir) + "/brox-helper"}, {std::string("PATH=") + kPath},
                                 Identity{}, "/", stdio, true);
    bool up = false;
    // 1500 rounds of 10 ms allow the helper about 15 seconds to start.
    for (int i = 0; i < 1500 && !up; ++i) {
      // Any exit status, 0 included, means that the helper is gone, so waiting longer is
      // pointless.
      if (init.reap(helper)) break;
      up = macsim::read_text(kHelperLog).value_or("").find(kListening) != std::string::npos;
      if (!up) sleep_ms(10);
    }
    if (!up) {
      say(2, "macsim: the helper did not start; its output:\n" + macsim::read_text(kHelperLog).value_or(""));
      return 1;
    }
  }
  std::vector<std::string> command = cfg.command;
  std::vector<std::string> env;
  // --shell takes precedence over a command given after "--".
  if (cfg.shell || command.empty()) {
    command = {"/bin/bash", "--norc", "-i"};
    env.push_back("PS1=[simulated mac \\u] \\w\\$ ");
  }
  if (const char* term = std::getenv("TERM")) env.push_back(std::string("TERM=") + term);
  // Holds a value here: the default is root, and parse_options has refused names that user_uid
  // does not know.
  std::optional<uid_t> uid = user_uid(cfg.as_user);
  Identity who{*uid, *uid, static_cast<gid_t>(*uid == 0 ? 0 : 20), static_cast<gid_t>(*uid == 0 ? 0 : 20)};
  std::vector<std::string> full_env = default_env(who);
  full_env.insert(full_env.end(), env.begin(), env.end());
  int stdio[3] = {0, 1, 2};
  // Goes by the name as typed, so --as ann starts in /Users/ann while --as 501 starts in /.
  std::string cwd = cfg.as_user == "ann" || cfg.as_user == "bob" ? "/Users/" + cfg.as_user : "/";
  pid_t child = start_process(command, full_env, who, cwd, stdio, false);
  if (child < 0) {
    say(2, error_text("macsim: fork") + "\n");
    return 1;
  }
  for (;;) {
    pollfd p{init.sigfd.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
    // Other children, the helper among them, may exit first; reap then returns nothing and the
    // wait goes on. A death by signal is reported as shells do it: SIGKILL, 9, gives 137.
    if (std::optional<int> status = init.reap(child))
      return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
}

// The other tools are looked for next to this executable. readlink adds no terminating zero, so
// the string is built from the returned length; an executable in /opt/sim/bin/macsim-sandbox gives
// /opt/sim/bin.
std::string self_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

const char* kUsage =
    "usage: macsim-sandbox run [--console ann|bob|root|UID] [--helper PATH] [--no-helper]\n"
    "                          [--layout NAME] [--as USER] [--shell] [-- COMMAND...]\n"
    "       macsim-sandbox serve FD [--console UID] [--helper PATH] [--helperctl PATH] [--layout NAME]\n";

bool parse_options(int argc, char** argv, int from, Config& cfg) {
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves `i` past it. It is called only after an option name has
    // matched; if nothing follows, the condition is false, no later name matches, and parsing
    // fails.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--") {
      // Everything after "--" belongs to the command, even words that look like options.
      cfg.command.assign(argv + i + 1, argv + argc);
      return true;
    }
    std::optional<std::string> v;
    if (a == "--no-helper") {
      cfg.start_helper = false;
    } else if (a == "--shell") {
      cfg.shell = true;
    } else if (a == "--console" && (v = value())) {
      std::optional<uid_t> uid = user_uid(*v);
      if (!uid) return false;
      cfg.console = *uid;
    } else if (a == "--as" && (v = value())) {
      if (!user_uid(*v)) return false;
      cfg.as_user = *v;
    } else if (a == "--helper" && (v = value())) {
      cfg.helper = *v;
    } else if (a == "--helperctl" && (v = value())) {
      cfg.helperctl = *v;
    } else if (a == "--layout" && (v = value())) {
      cfg.layout = *v;
    } else {
      return false;
    }
  }
  return true;
}

// Runs as pid 1 in both modes; a negative `control` selects run mode. Its return value becomes the
// exit status of the init.
int init_main(const Config& cfg, int control) {
  // Signals the kernel would deliver to the old session must not reach the
  // init of the Mac; everything else about it is its children's business.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  Init init;
  std::string error;
  if (!init.block_sigchld()) error = error_text("signalfd");
  // The result is judged by `error`, which covers this call and the one before it. The signalfd
  // comes first because children can be started only after the Mac is built.
  if (error.empty()) build_mac(cfg, error);
  if (control >= 0) {
    if (!error.empty()) {
      macsim::send_message(control, {"error", error});
      return 1;
    }
    macsim::send_message(control, {"ready"});
    return init.serve(control);
  }
  if (!error.empty()) {
    say(2, "macsim: " + error + "\n");
    return 1;
  }
  return run_inside(cfg, init);
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  cfg.tools_dir = self_dir();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc > 2) {
    // Descriptors above this number are closed below, so anything the init is to keep must be at
    // or below it.
    std::optional<unsigned long> fd = number(argv[2]);
    if (!fd || !parse_options(argc, argv, 3, cfg)) {
      say(2, kUsage);
      return 2;
    }
    ::close_range(static_cast<unsigned>(*fd) + 1, ~0U, 0);
    return init_main(cfg, static_cast<int>(*fd));
  }
  if (mode != "run" || !parse_options(argc, argv, 2, cfg)) {
    say(2, kUsage);
    return 2;
  }
  if (cfg.helper.empty() && cfg.start_helper) {
    say(2, "macsim: no helper binary known; pass --helper PATH or --no-helper\n");
    return 2;
  }
  // Both the namespaces and the mounts need root's privileges.
  if (::getuid() != 0) {
    say(2, "macsim: must run as root\n");
    return 2;
  }
  // The child becomes pid 1 of fresh pid and mount namespaces; it dies
  // with this process.
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    say(2, error_text("macsim: unshare") + "\n");
    return 1;
  }
  // CLONE_NEWPID does not move the caller: its first child becomes pid 1 of the new namespace. The
  // new mount namespace applies to this process at once, and the child shares it.
  pid_t child = ::fork();
  if (child < 0) {
    say(2, error_text("macsim: fork") + "\n");
    return 1;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // _exit skips the exit handlers and stream buffers copied from the parent.
    _exit(init_main(cfg, -1));
  }
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  // Ctrl-C at the terminal is sent to this process as well; ignoring it, as set up after the fork,
  // keeps the wait going until the command's own status is known.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
