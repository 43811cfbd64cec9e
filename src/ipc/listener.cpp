#include "ipc/listener.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "paths/identity.hpp"
#include "sys/io.hpp"
#include "sys/platform.hpp"
#include "sys/text.hpp"

namespace brox {
namespace {

constexpr const char* kRefusal = "拒绝：无法验证控制台用户";
constexpr size_t kThreadStack = 512 * 1024;

void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, platform::send_flags());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer has gone: nothing more to do
    done += static_cast<size_t>(n);
  }
}

void set_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kRequestTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads up to the first newline or the end of the stream. Nothing when the
// read fails, times out, or the line grows past the bound.
std::optional<std::string> read_request_line(int fd) {
  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t nl = chunk.find('\n');
    if (nl != std::string_view::npos) chunk = chunk.substr(0, nl + 1);
    if (line.size() + chunk.size() > kMaxRequestBytes) return std::nullopt;
    line.append(chunk);
    if (nl != std::string_view::npos) return line;
  }
}

struct ConnectionJob {
  UniqueFd stream;
  const Dispatch* dispatch;
};

void connection_thread(void* arg) {
  std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(arg));
  handle_connection(std::move(job->stream), *job->dispatch);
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

}  // namespace

bool peer_allowed(int fd) {
  std::optional<uid_t> console = console_uid();
  std::optional<uid_t> peer = platform::peer_euid(fd);
  if (!console || !peer) return false;
  return *peer == 0 || *peer == *console;
}

void handle_connection(UniqueFd stream, const Dispatch& dispatch) {
  set_timeouts(stream.get());
  if (!peer_allowed(stream.get())) {
    send_all(stream.get(), reply_line(Reply::failure(kRefusal)));
    return;
  }
  UniqueFd reader(::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) return;
  std::optional<std::string> line = read_request_line(reader.get());
  if (!line || !valid_utf8(*line)) return;

  Result<Request> request = parse_request(trim(*line));
  Reply reply = request ? dispatch(std::move(*request))
                        : Reply::failure("请求格式错误: " + request.error());
  send_all(stream.get(), reply_line(reply));
}

Result<UniqueFd> open_control_socket(const std::string& path) {
  ::unlink(path.c_str());
  if (path.size() > kMaxSocketPath) return fail("path must be shorter than SUN_LEN");
  if (path.find('\0') != std::string::npos) return fail("paths must not contain interior null bytes");

  UniqueFd fd(platform::cloexec_socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return fail(last_os_error());
  if (int e = platform::set_no_sigpipe(fd.get())) return fail(os_error_text(e));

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

void spawn_detached(void (*body)(void*), void* arg) {
  pthread_attr_t attr;
  int e = pthread_attr_init(&attr);
  if (e == 0) e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (e == 0) pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_t thread;
  auto* start = new ThreadStart{body, arg};
  if (e == 0) e = pthread_create(&thread, &attr, thread_entry, start);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete start;
    helper_log("failed to spawn thread: " + os_error_text(e));
    std::_Exit(1);
  }
}

void publish_control_socket(const std::string& path) {
  if (std::optional<uid_t> owner = console_uid()) {
    (void)::chown(path.c_str(), *owner, 0);
  }
  (void)::chmod(path.c_str(), 0600);
  helper_log("listening on " + path);
}

void serve(UniqueFd listener, const Dispatch& dispatch) {
  for (;;) {
    // The stream is close-on-exec from the start (or, where the system
    // cannot do that, before any child can be spawned with it).
    int client = platform::accept_cloexec(listener.get());
    if (client < 0) {
      if (errno == EINTR) continue;
      helper_log("accept failed: " + last_os_error());
      continue;
    }
    UniqueFd stream(client);
    spawn_detached(connection_thread, new ConnectionJob{std::move(stream), &dispatch});
  }
}

}  // namespace brox
