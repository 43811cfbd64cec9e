#include "ipc/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "paths/identity.hpp"
#include "sys/io.hpp"
#include "sys/platform.hpp"
#include "sys/text.hpp"

namespace brox {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kRefusal = "拒绝：无法验证控制台用户";
constexpr size_t kThreadStack = 512 * 1024;
constexpr size_t kReadChunk = 8192;
constexpr int kCommandLingerMillis = 5000;
// Accepts per turn of the loop during a burst, so that a stream of new
// clients does not keep the admitted ones from being read.
constexpr int kAcceptsPerTurn = 64;
// Outside a burst one accept per turn (poll says when the next client is
// there, so a lone client costs no failed accept); every this many turns a
// second accept looks for the start of a burst.
constexpr unsigned kBurstProbeTurns = 8;
// Descriptors left to commands and the process itself when the pending
// bound is derived from the descriptor limit.
constexpr size_t kFewestPending = 4;

int millis_until(Clock::time_point now, Clock::time_point then);

bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

struct ThreadStart {
  void (*body)(void*);
  void* arg;
};

void* thread_entry(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.body(start.arg);
  return nullptr;
}

// Starts a detached thread with a small stack: 0, or the error number.
int try_spawn_detached(void (*body)(void*), void* arg) {
  pthread_attr_t attr;
  int e = pthread_attr_init(&attr);
  if (e != 0) return e;
  e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (e == 0) e = pthread_attr_setstacksize(&attr, kThreadStack);
  if (e == 0) {
    pthread_t thread;
    auto* start = new ThreadStart{body, arg};
    e = pthread_create(&thread, &attr, thread_entry, start);
    if (e != 0) delete start;
  }
  pthread_attr_destroy(&attr);
  return e;
}

// Sends what the non-blocking stream takes now: the count of bytes sent, or
// nothing when the peer has gone.
std::optional<size_t> send_now(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, platform::send_flags());
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return std::nullopt;
  }
  return done;
}

// Writes the reply on the non-blocking stream. A reply fits an empty socket
// buffer, so the first send normally takes it all; when the peer leaves its
// buffer full, the rest waits for room at most kRequestTimeoutSeconds.
void send_reply(int fd, std::string_view bytes) {
  std::optional<Clock::time_point> deadline;
  for (;;) {
    std::optional<size_t> sent = send_now(fd, bytes);
    if (!sent) return;  // the peer has gone
    bytes.remove_prefix(*sent);
    if (bytes.empty()) return;
    const Clock::time_point now = Clock::now();
    if (!deadline) deadline = now + std::chrono::seconds(kRequestTimeoutSeconds);
    const int left = millis_until(now, *deadline);
    if (left <= 0) return;
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, left);
  }
}

// Work for a command thread: a parsed request to dispatch and answer, or
// the rest of a reply that the peer did not take at once.
struct Job {
  UniqueFd stream;
  std::optional<Request> request;
  std::string reply;
  size_t weight = 0;  // bytes counted against kMaxPendingBytes
};

// Dispatches the request (if any) and writes the reply; the stream is
// closed when the job goes out of scope.
void answer(Job job, const Dispatch& dispatch) {
  if (job.request) job.reply = reply_line(dispatch.full(std::move(*job.request)));
  send_reply(job.stream.get(), job.reply);
}

// Runs complete requests on detached command threads, at most
// kMaxCommandThreads at once; the others wait in arrival order. A thread
// that finishes its request takes the next waiting one, and waits a while
// for one when none does, so that a run of requests does not start a thread
// each; it ends after kCommandLingerMillis without work.
class CommandRunner {
 public:
  explicit CommandRunner(const Dispatch& dispatch) : dispatch_(dispatch) {}

  void submit(Job job) {
    {
      std::unique_lock lock(mu_);
      queued_bytes_.fetch_add(job.weight, std::memory_order_relaxed);
      queue_.push_back(std::move(job));
      queued_.store(queue_.size(), std::memory_order_relaxed);
      // Enough threads between requests for every waiting one: one of them
      // takes it (a thread that has just answered looks at the queue before
      // it waits).
      if (queue_.size() <= running_ - busy_) {
        const bool wake = idle_ > 0;
        lock.unlock();
        if (wake) work_.notify_one();
        return;
      }
      if (running_ >= kMaxCommandThreads) return;
      ++running_;
    }
    const int e = try_spawn_detached(thread_body, this);
    if (e == 0) {
      spawn_failing_.store(false, std::memory_order_relaxed);
      return;
    }
    Job dropped;  // closes the connection without a reply
    {
      std::lock_guard lock(mu_);
      --running_;
      if (queue_.size() > running_ - busy_) dropped = take_back();
    }
    if (!spawn_failing_.exchange(true, std::memory_order_relaxed)) {
      helper_log("failed to spawn thread: " + os_error_text(e));
    }
  }

  // Read by the accept loop on every request without taking the lock; the
  // command threads only ever make them smaller meanwhile.
  size_t queued() const { return queued_.load(std::memory_order_relaxed); }
  size_t queued_bytes() const { return queued_bytes_.load(std::memory_order_relaxed); }

  // Closes the oldest waiting request; false when none waits.
  bool drop_oldest_queued() {
    Job oldest;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return false;
      oldest = take_front();
    }
    return true;
  }

 private:
  Job take_front() {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_.fetch_sub(job.weight, std::memory_order_relaxed);
    queued_.store(queue_.size(), std::memory_order_relaxed);
    return job;
  }

  Job take_back() {
    Job job = std::move(queue_.back());
    queue_.pop_back();
    queued_bytes_.fetch_sub(job.weight, std::memory_order_relaxed);
    queued_.store(queue_.size(), std::memory_order_relaxed);
    return job;
  }

  static void thread_body(void* raw) {
    CommandRunner& runner = *static_cast<CommandRunner*>(raw);
    std::unique_lock lock(runner.mu_);
    for (;;) {
      if (runner.queue_.empty()) {
        ++runner.idle_;
        const bool woken = runner.work_.wait_for(lock, milliseconds(kCommandLingerMillis),
                                                 [&] { return !runner.queue_.empty(); });
        --runner.idle_;
        if (!woken) {
          --runner.running_;
          return;
        }
      }
      Job job = runner.take_front();
      ++runner.busy_;
      lock.unlock();
      answer(std::move(job), runner.dispatch_);
      lock.lock();
      --runner.busy_;
    }
  }

  const Dispatch& dispatch_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<Job> queue_;
  std::atomic<size_t> queued_{0};        // queue_.size()
  std::atomic<size_t> queued_bytes_{0};  // weight of the jobs in queue_
  size_t running_ = 0;  // threads alive, idle ones included
  size_t idle_ = 0;     // threads waiting for a request
  size_t busy_ = 0;     // threads answering one
  std::atomic<bool> spawn_failing_{false};
};

// An admitted connection whose request line is still coming in.
struct Pending {
  UniqueFd stream;
  std::string line;
  Clock::time_point deadline;
  size_t held = 0;  // bytes of `line` counted against kMaxPendingBytes
};

// Half the descriptor limit, within [kFewestPending, kMaxPendingConnections].
size_t pending_bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxPendingConnections;
  }
  const auto half = static_cast<size_t>(limit.rlim_cur / 2);
  return std::clamp(half, kFewestPending, kMaxPendingConnections);
}

int millis_until(Clock::time_point now, Clock::time_point then) {
  if (then <= now) return 0;
  // Rounded up, so that the loop never wakes just before the moment.
  auto ms = std::chrono::ceil<milliseconds>(then - now).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

// The accept loop: admits clients, reads their request lines through poll
// and hands complete ones to the command runner.
class Server {
 public:
  Server(UniqueFd listener, const Dispatch& dispatch, const Periodic& periodic)
      : listener_(std::move(listener)),
        dispatch_(dispatch),
        periodic_(periodic),
        runner_(dispatch),
        max_pending_(pending_bound()),
        next_tick_(periodic.period.count() > 0 ? Clock::now() + periodic.period : Clock::time_point::max()) {}

  // The loop waits in poll for the listener, the pending connections, the
  // first pending deadline and the next periodic tick, on every system
  // alike. The wait ends early for nothing else, so an idle helper wakes
  // only for the periodic work.
  [[noreturn]] void run() {
    for (;;) {
      Clock::time_point now = Clock::now();
      if (now >= next_tick_) now = tick();
      const bool accepting = now >= backoff_until_;

      std::optional<Clock::time_point> wake;
      if (!accepting) wake = backoff_until_;
      if (!pending_.empty()) wake = std::min(wake.value_or(Clock::time_point::max()), pending_.front().deadline);
      if (periodic_.period.count() > 0) wake = std::min(wake.value_or(Clock::time_point::max()), next_tick_);

      fds_.clear();
      fds_.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
      for (const Pending& p : pending_) fds_.push_back({p.stream.get(), POLLIN, 0});
      // nfds_t is 32 bits on some systems; a count beyond it (never more
      // than max_pending_ + 1 here) is refused as poll refuses too many.
      int ready = -1;
      errno = EINVAL;
      if (std::in_range<nfds_t>(fds_.size())) {
        ready = ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), wake ? millis_until(now, *wake) : -1);
      }
      if (ready < 0 && errno != EINTR && errno != EAGAIN) {
        // Only a broken argument makes poll fail; do not spin on it.
        ::usleep(kAcceptBackoffMillis * 1000);
        continue;
      }

      if (ready > 0) {
        for (size_t i = 0; i < pending_.size(); ++i) {
          if (fds_[i + 1].revents != 0 && pending_[i].stream) read_from(pending_[i]);
        }
      }
      now = Clock::now();
      for (Pending& p : pending_) {
        if (p.stream && p.deadline <= now) discard(p);
      }
      std::erase_if(pending_, [](const Pending& p) { return !p.stream; });

      if (ready > 0 && (fds_[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) accept_clients();
    }
  }

 private:
  // Does the periodic work's quick part here and, when it leaves work that
  // may wait, starts the full part on a thread of its own. Periods count
  // from the end of the last pass: none begins while a full part runs, nor
  // sooner than a period after one ended. The time afterwards.
  Clock::time_point tick() {
    Clock::time_point now = Clock::now();
    if (full_running_.load(std::memory_order_acquire)) {
      next_tick_ = now + periodic_.period;
      return now;
    }
    const Clock::time_point after_full =
        Clock::time_point(Clock::duration(full_ended_.load(std::memory_order_relaxed))) + periodic_.period;
    if (now < after_full) {
      next_tick_ = after_full;
      return now;
    }
    if (periodic_.at_once()) {
      full_running_.store(true, std::memory_order_relaxed);
      if (const int e = try_spawn_detached(run_full, this); e != 0) {
        full_running_.store(false, std::memory_order_relaxed);
        helper_log("failed to spawn thread: " + os_error_text(e));  // tried again next period
      }
    }
    now = Clock::now();
    next_tick_ = now + periodic_.period;
    return now;
  }

  static void run_full(void* raw) {
    Server& server = *static_cast<Server*>(raw);
    server.periodic_.full();
    server.full_ended_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    server.full_running_.store(false, std::memory_order_release);
  }

  void accept_clients() {
    const int limit = burst_ || ++turns_ % kBurstProbeTurns == 0 ? kAcceptsPerTurn : 1;
    burst_ = accept_up_to(limit) >= 2;
  }

  // Accepts and admits up to `limit` clients; the count accepted.
  int accept_up_to(int limit) {
    int accepted = 0;
    for (int i = 0; i < limit; ++i) {
      // Close-on-exec from the start (or, where the system cannot do that,
      // before any child can be spawned with it); never blocking.
      UniqueFd stream(platform::accept_cloexec(listener_.get()));
      const int err = stream ? 0 : errno;
      if (!stream) {
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        // One line for a run of the same failure.
        if (err != failing_with_) helper_log("accept failed: " + os_error_text(err));
        failing_with_ = err;
        if (out_of_resources(err)) {
          backoff_until_ = Clock::now() + milliseconds(kAcceptBackoffMillis);
          break;
        }
        continue;
      }
      failing_with_ = 0;
      ++accepted;
      admit(std::move(stream));
    }
    return accepted;
  }

  // The peer check happens before anything is read; a refused peer gets
  // its reply at once (it fits any fresh socket's buffer).
  void admit(UniqueFd stream) {
    if (!peer_allowed(stream.get())) {
      const std::string refusal = reply_line(Reply::failure(kRefusal));
      (void)::send(stream.get(), refusal.data(), refusal.size(), platform::send_flags());
      return;
    }
    while (pending_.size() + runner_.queued() >= max_pending_) {
      if (discard_oldest(nullptr)) {
        std::erase_if(pending_, [](const Pending& p) { return !p.stream; });
      } else if (!runner_.drop_oldest_queued()) {
        break;
      }
    }
    // Clients usually send the line with the connection: take it now rather
    // than after another turn of poll. A line that came whole is answered
    // straight from this read, without being held as pending.
    char buf[kReadChunk];
    const ssize_t n = ::read(stream.get(), buf, sizeof buf);
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
    // What this read brings was sent before the check above: the check
    // stands for it.
    if (n == 0) return answer_checked(std::move(stream), {});  // end of stream: an empty request
    const std::string_view chunk(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (const size_t newline = chunk.find('\n'); newline != std::string_view::npos) {
      return answer_checked(std::move(stream), chunk.substr(0, newline + 1));
    }
    pending_.push_back(Pending{std::move(stream), {}, Clock::now() + std::chrono::seconds(kRequestTimeoutSeconds)});
    if (!chunk.empty()) take(pending_.back(), chunk);
    if (!pending_.back().stream) pending_.pop_back();
  }

  // Reads what has arrived (one chunk); a complete line is answered.
  void read_from(Pending& p) {
    char buf[kReadChunk];
    const ssize_t n = ::read(p.stream.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) discard(p);
      return;
    }
    if (n == 0) return complete(p);  // end of stream: the request is what came
    take(p, std::string_view(buf, static_cast<size_t>(n)));
  }

  // Adds a chunk read from the stream of `p` to its line, up to and
  // including a line break; a complete line is answered.
  void take(Pending& p, std::string_view chunk) {
    const size_t newline = chunk.find('\n');
    if (newline != std::string_view::npos) chunk = chunk.substr(0, newline + 1);
    if (p.line.size() + chunk.size() > kMaxRequestBytes || !make_room(p, chunk.size())) return discard(p);
    p.line.append(chunk);
    if (newline != std::string_view::npos) complete(p);
  }

  // Grows the line of `p` for `extra` more bytes within the total bound,
  // closing the oldest other pending connections when needed.
  bool make_room(Pending& p, size_t extra) {
    const size_t need = p.line.size() + extra;
    const size_t old_capacity = p.line.capacity();
    if (need <= old_capacity) return true;
    const size_t capacity = std::min(kMaxRequestBytes, std::max({need, 2 * old_capacity, size_t{256}}));
    const size_t growth = capacity - p.held;
    while (held_ + runner_.queued_bytes() + growth > kMaxPendingBytes) {
      if (!discard_oldest(&p)) return false;
    }
    p.line.reserve(capacity);
    held_ += p.line.capacity() - p.held;
    p.held = p.line.capacity();
    return true;
  }

  void complete(Pending& p) {
    held_ -= std::exchange(p.held, 0);
    UniqueFd stream = std::move(p.stream);
    const std::string line = std::exchange(p.line, std::string());
    answer_line(std::move(stream), line);
  }

  // Answers a line that came in after the connection was admitted. The
  // peer is checked again now that its request is complete: the console
  // may have passed to another user since the admission.
  void answer_line(UniqueFd stream, std::string_view line) {
    if (!peer_allowed(stream.get())) return reply_now(std::move(stream), Reply::failure(kRefusal));
    answer_checked(std::move(stream), line);
  }

  // Parses a complete line whose peer has just been checked and answers it
  // here when that can be done at once; otherwise a command thread does
  // it. A line that is not UTF-8 is closed without a reply.
  void answer_checked(UniqueFd stream, std::string_view line) {
    if (!valid_utf8(line)) return;
    Result<Request> request = parse_request(trim(line));
    if (!request) return reply_now(std::move(stream), Reply::failure("请求格式错误: " + request.error()));
    if (std::optional<Reply> reply = dispatch_.at_once(*request)) return reply_now(std::move(stream), *reply);
    submit(Job{std::move(stream), std::move(*request), {}, line.size()});
  }

  // Sends the reply as far as the peer takes it now; a command thread
  // waits for room for the rest, so that this loop never does.
  void reply_now(UniqueFd stream, const Reply& reply) {
    const std::string bytes = reply_line(reply);
    std::optional<size_t> sent = send_now(stream.get(), bytes);
    if (!sent || *sent == bytes.size()) return;
    std::string rest = bytes.substr(*sent);
    const size_t weight = rest.size();
    submit(Job{std::move(stream), std::nullopt, std::move(rest), weight});
  }

  // Hands a job to the command runner within the bound on the bytes that
  // pending and waiting connections hold together: the oldest pending
  // connections, then the oldest waiting jobs, are closed to make room.
  void submit(Job job) {
    while (held_ + runner_.queued_bytes() + job.weight > kMaxPendingBytes) {
      if (!discard_oldest(nullptr) && !runner_.drop_oldest_queued()) break;
    }
    runner_.submit(std::move(job));
  }

  // Closes the connection without a reply.
  void discard(Pending& p) {
    p.stream.reset();
    held_ -= std::exchange(p.held, 0);
    std::string().swap(p.line);
  }

  // Closes the oldest pending connection other than `keep`; false when
  // there is none.
  bool discard_oldest(const Pending* keep) {
    for (Pending& p : pending_) {
      if (p.stream && &p != keep) {
        discard(p);
        return true;
      }
    }
    return false;
  }

  UniqueFd listener_;
  const Dispatch& dispatch_;
  const Periodic& periodic_;
  CommandRunner runner_;
  const size_t max_pending_;
  Clock::time_point next_tick_;
  std::atomic<bool> full_running_{false};  // a thread runs periodic_.full
  // When the last periodic_.full ended (steady clock ticks; none yet: the
  // clock's earliest time).
  std::atomic<Clock::rep> full_ended_{Clock::time_point::min().time_since_epoch().count()};
  std::vector<Pending> pending_;  // in accept order, so also in deadline order
  size_t held_ = 0;               // sum of the `held` of pending_
  std::vector<pollfd> fds_;
  Clock::time_point backoff_until_{};
  int failing_with_ = 0;  // errno of the current run of accept failures
  bool burst_ = false;    // the last turn found more than one client waiting
  unsigned turns_ = 0;
};

}  // namespace

bool peer_allowed(int fd) {
  std::optional<uid_t> console = console_uid();
  std::optional<uid_t> peer = platform::peer_euid(fd);
  if (!console || !peer) return false;
  return *peer == 0 || *peer == *console;
}

Result<UniqueFd> open_control_socket(const std::string& path) {
  ::unlink(path.c_str());
  if (path.size() > kMaxSocketPath) return fail("path must be shorter than SUN_LEN");
  if (path.find('\0') != std::string::npos) return fail("paths must not contain interior null bytes");

  UniqueFd fd(platform::cloexec_socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return fail(last_os_error());
  if (int e = platform::set_no_sigpipe(fd.get())) return fail(os_error_text(e));
  // Non-blocking, as accepting after poll needs.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(last_os_error());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Nobody but root may reach the socket before its owner and mode are set.
  mode_t old_mask = ::umask(077);
  int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) return fail(os_error_text(bind_error));
  if (::listen(fd.get(), -1) != 0) return fail(last_os_error());
  return fd;
}

namespace {

// Gives the socket file at `path` to `owner` (group 0; nothing: the owner
// stays) with mode 0600 where it differs. Only a socket at the path itself
// is changed: a symbolic link there is never followed, and a link or any
// other file put in the socket's place is left as it is, so that root never
// hands another file to the user. A failed change leaves the socket root's
// own (bound under umask 077): closed to the user, never open to others. It
// is logged and tried again by the next look.
void own_socket_file(const std::string& path, std::optional<uid_t> owner) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (owner && (st.st_uid != *owner || st.st_gid != 0) && ::lchown(path.c_str(), *owner, 0) != 0) {
    helper_log("socket owner not set: " + last_os_error());
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
    helper_log("socket mode not set: " + last_os_error());
  }
}

}  // namespace

void publish_control_socket(const std::string& path) {
  own_socket_file(path, console_uid());
  helper_log("listening on " + path);
}

void reown_control_socket(const std::string& path) {
  // Nothing while the console cannot be read.
  if (std::optional<uid_t> owner = console_uid()) own_socket_file(path, owner);
}

void serve(UniqueFd listener, const Dispatch& dispatch, const Periodic& periodic) {
  // Never returns, so the server outlives every command thread.
  Server server(std::move(listener), dispatch, periodic);
  server.run();
}

}  // namespace brox
