// What the proxy core reads in a configuration, for tests of the policies:
// a client of the core-reading program (main.go beside this file, which
// reads texts with the core's own YAML library) and the policies' rules
// applied to its reading, written apart from the policies themselves.
//
// The rules look at what the core would run with: the typed fields (a key
// that is null or that could not be decoded into its type leaves the field
// unset, as an absent key does), and the generic tree for the root, the
// top-level keys, the keys of "experimental" and of the proxy entries, and
// the text items of the front's lists. The syntactic rules (no merge key,
// no tag) are the helper's own caution and have no counterpart here: the
// core applies merges and resolves tags, and its reading shows the result.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/front_policy.hpp"
#include "policy/yaml.hpp"
#include "sys/result.hpp"

namespace brox::core_reading {

// The path of the core-reading program: $BROX_CORE_READING, else the one
// the build made (when it could), else empty.
inline std::string program_path() {
  if (const char* env = std::getenv("BROX_CORE_READING"); env != nullptr && *env != '\0') return env;
#ifdef BROX_CORE_READING
  if (::access(BROX_CORE_READING, X_OK) == 0) return BROX_CORE_READING;
#endif
  return {};
}

// One running core-reading program, asked one text at a time.
class Reader {
 public:
  // Nothing when the program cannot be started.
  static std::unique_ptr<Reader> start(const std::string& path) {
    if (path.empty()) return nullptr;
    ::signal(SIGPIPE, SIG_IGN);  // a program that died is reported, not fatal
    int to[2], from[2];
    if (::pipe(to) != 0) return nullptr;
    if (::pipe(from) != 0) {
      ::close(to[0]);
      ::close(to[1]);
      return nullptr;
    }
    for (int fd : {to[1], from[0]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[0]);
      ::close(from[1]);
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execv(path.c_str(), argv);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    if (pid < 0) {
      ::close(to[1]);
      ::close(from[0]);
      return nullptr;
    }
    return std::unique_ptr<Reader>(new Reader(pid, to[1], from[0]));
  }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    ::close(in_);  // the program ends at the end of its input
    ::close(out_);
    if (pid_ > 0) {
      for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(10'000);
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }

  // The reading of `text` (one line), or an error when the program failed
  // or took more than 30 seconds.
  Result<std::string> read(std::string_view text) {
    std::string frame = std::to_string(text.size()) + "\n";
    frame.append(text);
    for (std::size_t done = 0; done < frame.size();) {
      ssize_t n = ::write(in_, frame.data() + done, frame.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected("core-reading does not take input");
      done += static_cast<std::size_t>(n);
    }
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      int ready = ::poll(&p, 1, 30'000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return std::unexpected("core-reading gave no answer within 30 s");
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected("core-reading ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  Reader(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
  std::string buffer_;
};

// A policy's result as a refusal message or nothing, whatever form the
// policy returns it in.
inline std::optional<std::string> refusal(const std::optional<std::string>& r) { return r; }
inline std::optional<std::string> refusal(const Status& s) {
  return s ? std::nullopt : std::optional<std::string>(s.error());
}

// What the rules make of a reading.
enum class Outcome { Unreadable, Refused, Admitted };

struct Verdict {
  Outcome outcome;
  std::string reason;  // the rule that refuses, or why the core cannot read
};

namespace detail {

using yaml::Kind;
using yaml::Node;

inline bool is_true(const Node* n) { return n != nullptr && n->is(Kind::Bool) && n->boolean(); }

inline bool texts_are(const Node* list, std::initializer_list<std::string_view> expected) {
  if (list == nullptr || !list->is(Kind::Sequence) || list->size() != expected.size()) return false;
  return std::equal(expected.begin(), expected.end(), list->items().begin(),
                    [](std::string_view want, const Node* got) { return got->is_string(want); });
}

inline bool has_text(const Node* list, std::string_view text) {
  if (list == nullptr) return false;
  for (const Node* item : list->items()) {
    if (item->is_string(text)) return true;
  }
  return false;
}

inline bool lower_equal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

inline Verdict refused(std::string reason) { return {Outcome::Refused, std::move(reason)}; }

inline std::optional<Verdict> core_rules(const Node& r) {
  const Node* read = r.find("read");
  if (read == nullptr || !read->is(Kind::Bool)) return refused("core-reading gave no reading");
  if (!read->boolean()) {
    const Node* error = r.find("error");
    return Verdict{Outcome::Unreadable, error != nullptr && error->is(Kind::String) ? std::string(error->str()) : ""};
  }
  if (!r.find("root")->is_string("mapping")) return refused("the root is not a mapping");
  if (r.find("other-keys")->uint() != 0) return refused("a top-level key that is not a string");
  static constexpr std::array<std::string_view, 23> kAllowed = {
      "mixed-port", "allow-lan", "log-level", "external-controller", "secret", "unified-delay", "tcp-concurrent",
      "tun", "dns", "proxy-groups", "rules", "sub-rules", "hosts", "sniffer", "find-process-mode",
      "global-client-fingerprint", "keep-alive-interval", "geodata-mode", "mode", "ipv6", "geo-auto-update",
      "experimental", "proxies"};
  for (const Node* key : r.find("keys")->items()) {
    if (std::find(kAllowed.begin(), kAllowed.end(), key->str()) == kAllowed.end()) {
      return refused("top-level key " + std::string(key->str()));
    }
  }
  const Node& typed = *r.find("typed");
  const Node& generic = *r.find("generic");
  if (is_true(typed.find("allow-lan"))) return refused("allow-lan on");
  if (const Node* port = typed.find("mixed-port")) {
    if (!port->is(Kind::UInt) || port->uint() < 1024 || port->uint() > 65535) return refused("mixed-port out of range");
  }
  if (const Node* v = typed.find("external-controller"); v != nullptr && !v->str().starts_with("127.0.0.1:")) {
    return refused("external-controller not on 127.0.0.1");
  }
  if (const Node* v = typed.find("mode"); v != nullptr && !(v->str() == "rule" || v->str() == "global" || v->str() == "direct")) {
    return refused("mode " + std::string(v->str()));
  }
  if (const Node* v = typed.find("log-level")) {
    std::string_view s = v->str();
    if (!(s == "info" || s == "error" || s == "debug" || s == "silent" || s == "warning")) {
      return refused("log-level " + std::string(s));
    }
  }
  if (const Node* v = generic.find("tun"); v != nullptr && !v->is_string("mapping")) return refused("tun not a mapping");
  if (is_true(typed.find("geo-auto-update"))) return refused("geo-auto-update on");
  for (std::string_view name : {"external-ui", "external-ui-name", "external-ui-url", "clash-api"}) {
    if (has_text(generic.find("experimental"), name)) return refused("experimental." + std::string(name));
  }
  if (const Node* proxies = generic.find("proxies")) {
    for (const Node* p : proxies->items()) {
      if (!p->is(Kind::Mapping)) continue;
      if (has_text(p->find("keys"), "listeners") || has_text(p->find("keys"), "mapped-listeners")) {
        return refused("a proxy that listens");
      }
      if (const Node* type = p->find("type"); type != nullptr && lower_equal(type->str(), "easytier")) {
        return refused("an easytier proxy");
      }
    }
  }
  return std::nullopt;
}

inline bool is_backend(const Node* p, std::string_view name) {
  return p->is(Kind::Mapping) && p->find("type") != nullptr && p->find("type")->is_string("socks5") &&
         p->find("server") != nullptr && p->find("server")->is_string("127.0.0.1") && p->find("name") != nullptr &&
         p->find("name")->is_string(name);
}

inline std::optional<Verdict> front_rules(const Node& r) {
  const Node& typed = *r.find("typed");
  const Node& generic = *r.find("generic");
  const Node* tun = typed.find("tun");
  const Node* dns = typed.find("dns");
  if (tun == nullptr || !is_true(tun->find("enable"))) return refused("TUN not on");
  if (dns == nullptr || !is_true(dns->find("enable"))) return refused("DNS not on");
  if (const Node* m = dns->find("enhanced-mode"); m == nullptr || !m->is_string("fake-ip")) {
    return refused("DNS not fake-ip");
  }
  const Node* excludes = tun->find("route-exclude-address");
  if (excludes == nullptr || excludes->size() == 0) return refused("no route-exclude-address");
  if (const Node* m = typed.find("mode"); m == nullptr || !m->is_string("rule")) return refused("mode not rule");
  if (!texts_are(generic.find("rules"), {"MATCH,SEL"})) return refused("rules not MATCH,SEL");
  const Node* groups = generic.find("proxy-groups");
  if (groups == nullptr || groups->size() != 1) return refused("not one proxy group");
  const Node* group = groups->items()[0];
  if (!group->is(Kind::Mapping) || group->find("name") == nullptr || !group->find("name")->is_string("SEL") ||
      group->find("type") == nullptr || !group->find("type")->is_string("select")) {
    return refused("the group is not SEL/select");
  }
  if (!texts_are(group->find("proxies"), {"PRIMARY", "STANDBY"})) return refused("members not PRIMARY/STANDBY");
  const Node* proxies = generic.find("proxies");
  if (proxies == nullptr || proxies->size() != 2) return refused("not two back ends");
  if (!is_backend(proxies->items()[0], "PRIMARY") || !is_backend(proxies->items()[1], "STANDBY")) {
    return refused("back ends not local socks5 PRIMARY/STANDBY");
  }
  for (const Node* entry : excludes->items()) {
    if (refusal(check_route_exclude_text(entry->str()))) return refused("route-exclude entry " + std::string(entry->str()));
  }
  return std::nullopt;
}

inline Result<yaml::Document> parse_reading(const std::string& line) {
  auto doc = yaml::parse(line);
  if (!doc) return std::unexpected("core-reading printed what cannot be read: " + doc.error() + ": " + line);
  return doc;
}

}  // namespace detail

// The core policy's rules on a reading line of core-reading.
inline Verdict core_verdict(const std::string& line) {
  auto doc = detail::parse_reading(line);
  if (!doc) return detail::refused(doc.error());
  if (auto v = detail::core_rules(doc->root())) return *v;
  return {Outcome::Admitted, ""};
}

// The front policy's rules (the core policy's first) on a reading line.
inline Verdict front_verdict(const std::string& line) {
  auto doc = detail::parse_reading(line);
  if (!doc) return detail::refused(doc.error());
  if (auto v = detail::core_rules(doc->root())) return *v;
  if (auto v = detail::front_rules(doc->root())) return *v;
  return {Outcome::Admitted, ""};
}

}  // namespace brox::core_reading
