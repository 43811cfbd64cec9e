/*
 * The floor of the request benchmark: the least a server of the control
 * protocol must do per connection, in plain C on one thread. It accepts a
 * connection (close-on-exec), reads the peer's credentials, reads the status
 * of /dev/console, reads one line, writes one fixed reply line and closes.
 * A peer other than root or the console's owner gets the same line; the
 * benchmark connects as root.
 *
 *   floor_server SOCKET_PATH      (prints "listening" on stdout when ready)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static const char kReply[] = "{\"ok\":true,\"state\":\"front-dns-12\"}\n";

static int peer_uid(int fd, uid_t* uid) {
#ifdef SO_PEERCRED
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  *uid = cred.uid;
  return 0;
#else
  gid_t gid;
  return getpeereid(fd, uid, &gid);
#endif
}

static void serve_one(int fd) {
  uid_t uid;
  struct stat console;
  if (peer_uid(fd, &uid) != 0 || stat("/dev/console", &console) != 0) return;
  if (uid != 0 && uid != console.st_uid) return;
  char line[8192];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, line + have, sizeof line - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (memchr(line + have, '\n', (size_t)n)) break;
    have += (size_t)n;
    if (have == sizeof line) have = 0; /* keeps only the tail: the floor does not parse */
  }
  size_t done = 0;
  while (done < sizeof kReply - 1) {
    ssize_t n = send(fd, kReply + done, sizeof kReply - 1 - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += (size_t)n;
  }
}

int main(int argc, char** argv) {
  if (argc != 2 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) {
    fprintf(stderr, "usage: floor_server SOCKET_PATH\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  unlink(argv[1]);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, argv[1]);
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(listener, -1) != 0) {
    perror("floor_server");
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    close(fd);
  }
}
