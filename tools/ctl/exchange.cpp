#include "exchange.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/fd.hpp"
#include "sys/platform.hpp"
#include "sys/text.hpp"

namespace brox::ctl {
namespace {

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// What is left of the exchange's time until `until`, in whole milliseconds
// rounded up; zero once it has passed.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Bounds the next connect or send (SO_SNDTIMEO times each call on its own,
// so it is set to what is left before every one): 0, or the errno.
int limit_next_call(int fd, std::chrono::milliseconds left) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(left.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000 * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 ? 0 : errno;
}

}  // namespace

Result<std::string> exchange(const std::string& socket_path, const std::string& line,
                             std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path) return fail("socket path too long");
  UniqueFd fd(platform::cloexec_socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return fail(last_os_error());
  platform::set_no_sigpipe(fd.get());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // The connect (Linux makes it wait while the helper's queue of
  // connections is full; macOS refuses at once) and each send are bounded
  // by what is left of the deadline.
  const auto not_connected = [&] {
    return fail("the helper did not take the connection within " + duration_text(deadline));
  };
  for (;;) {
    const auto left = time_left(until);
    if (left.count() == 0) return not_connected();
    if (const int e = limit_next_call(fd.get(), left)) return fail(os_error_text(e));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return not_connected();
    return fail(os_error_text(err));
  }
  const std::string out = line + "\n";
  const auto not_taken = [&] {
    return fail("the helper did not take the request within " + duration_text(deadline));
  };
  for (std::size_t done = 0; done < out.size();) {
    const auto left = time_left(until);
    if (left.count() == 0) return not_taken();
    if (const int e = limit_next_call(fd.get(), left)) return fail(os_error_text(e));
    const ssize_t n = ::send(fd.get(), out.data() + done, out.size() - done, platform::send_flags());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_taken();
    if (n <= 0) break;  // the helper may answer without reading (refused peer)
    done += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    const auto left = time_left(until);
    if (left.count() == 0) return fail("no reply within " + duration_text(deadline));
    pollfd ready{fd.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return fail(last_os_error());
    if (polled <= 0) continue;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

}  // namespace brox::ctl
