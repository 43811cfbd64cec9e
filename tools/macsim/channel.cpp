/*
 * Carries records of text fields, with optional descriptors, over a socket that keeps message
 * boundaries. send_message encodes the fields into one datagram and attaches the descriptors as
 * ancillary data. recv_message waits if asked, measures the pending datagram, then takes text and
 * descriptors together. A record that encodes to nothing travels as a lone tab, which the receiver
 * turns back into no fields.
 */
#include "channel.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "record.hpp"

namespace macsim {

namespace {
constexpr std::size_t kMaxFds = 8;
constexpr std::size_t kMaxMessage = 1 << 20;
}  // namespace

bool send_message(int sock, const std::vector<std::string>& fields, const std::vector<int>& fds) {
  std::string text = encode_record(fields);
  if (text.empty()) text = "\t";  // a datagram of zero bytes would read as end of stream
  iovec iov{text.data(), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (!fds.empty()) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer an ordinary error, reported as false, instead of a SIGPIPE.
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool recv_message(int sock, Message& out, int timeout_ms, bool* timed_out) {
  if (timed_out) *timed_out = false;
  if (timeout_ms >= 0) {
    pollfd p{sock, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      if (timed_out) *timed_out = true;
      return false;
    }
    if (r < 0) return false;
  }
  ssize_t size;
  // Peeking with MSG_TRUNC yields the datagram's full length without consuming it, so the buffer
  // can be sized first.
  do size = ::recv(sock, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  while (size < 0 && errno == EINTR);
  if (size <= 0) return false;
  std::string buf(std::min(static_cast<std::size_t>(size), kMaxMessage), '\0');
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  // The descriptors arrive already close-on-exec, so a program started meanwhile by another thread
  // cannot inherit them.
  do n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  out.fds.clear();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header; with two 4-byte descriptors, 8 bytes remain after subtracting
    // it, giving 2.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      out.fds.emplace_back(fd);
    }
  }
  buf.resize(static_cast<std::size_t>(n));
  out.fields = buf == "\t" ? std::vector<std::string>{} : decode_record(buf);
  return true;
}

}  // namespace macsim
