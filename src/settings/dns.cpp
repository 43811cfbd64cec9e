/*
 * Points the primary network service's DNS at the front's resolver and later puts the old servers
 * back. take_over_dns records the current servers in the journal before it changes anything, and
 * restore_dns works from those lines alone, changing a service only while the resolver is still
 * among its servers. Both hold one mutex from start to finish, so a journal line and its change
 * stay paired. The parsing helpers separate a true reading from a failed run, and the quoting
 * helpers render service names for log and probe text.
 */
#include "settings/dns.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "paths/paths.hpp"
#include "settings/journal.hpp"
#include "macos/primary.hpp"
#include "macos/networksetup.hpp"
#include "sys/tool.hpp"
#include "sys/text.hpp"

namespace brox {

namespace {

// Both ends belong to the range.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// The lookup below is a binary search, so the ranges must be sorted by `first` and must not
// overlap.
constexpr CodeRange kEscapedRanges[] = {
#include "settings/escape_table.inc"
};

bool escaped_above_ascii(char32_t c) {
  // Finds the first range that starts after c; only the one before it can hold c. With ranges
  // 10-20 and 30-40, the value 25 finds 30-40, steps back to 10-20 and fails 25 <= 20.
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), c,
                             [](char32_t value, const CodeRange& r) { return value < r.first; });
  if (it == std::begin(kEscapedRanges)) return false;
  --it;
  return c <= it->last;
}

std::string replace_newlines(std::string_view text, char with) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', with);
  return out;
}


// One takeover or restore at a time in this process, whoever calls it: a
// restore between a takeover's journal line and its change would delete the
// line and leave the change without a record.
std::mutex& dns_journal_mutex() {
  static std::mutex mutex;
  return mutex;
}

constexpr std::string_view kNoServersSentence = "aren't any DNS Servers";

}  // namespace

namespace dns_detail {

// The copy gives inet_pton the terminating NUL that a string_view may lack. The 16 bytes of buf
// fit the larger result, an IPv6 address.
bool is_server_address(std::string_view text) {
  std::string address(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, address.c_str(), buf) == 1) return true;
  // An IPv6 address may carry its zone ("fe80::1%en0").
  std::size_t zone = address.find('%');
  if (zone != std::string::npos) {
    if (zone + 1 == address.size()) return false;
    // Only the part before '%' is parsed; the zone itself just has to be non-empty.
    address.resize(zone);
  }
  return ::inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

bool is_dns_reading(std::string_view servers) {
  if (servers.find(kNoServersSentence) != std::string_view::npos) return true;
  std::vector<std::string_view> lines = split_lines(servers);
  // all_of over no lines would be true, so empty output has to be refused here.
  if (lines.empty()) return false;
  return std::all_of(lines.begin(), lines.end(),
                     [](std::string_view line) { return is_server_address(trim(line)); });
}

// Keeps "no servers" (networksetup's sentence) apart from "could not be read" (nullopt). Both the
// takeover and the restore decide on that difference.
std::optional<std::string> read_dns_servers_checked(const std::string& service) {
  Result<ToolRun> run = run_networksetup_raw({"-getdnsservers", service});
  if (!run || !run->succeeded()) return std::nullopt;
  std::string servers(trim(lossy_utf8(run->out)));
  if (!is_dns_reading(servers)) return std::nullopt;
  return servers;
}

std::vector<std::string> restore_servers(const std::optional<std::string>& saved) {
  if (!saved || saved->empty() || saved->find(kNoServersSentence) != std::string::npos) {
    return {"Empty"};
  }
  std::vector<std::string> servers;
  std::size_t pos = 0;
  // The last piece has no comma after it and is pushed before the break, so "a,b" gives "a" and
  // "b", and a value without a comma gives one server.
  for (;;) {
    std::size_t comma = saved->find(',', pos);
    servers.push_back(
        saved->substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return servers;
}

}  // namespace dns_detail

void front_log(std::string_view message) { journal::log_to(front_log_path(), message); }

// Does not check that the text is a reading, so it serves for log lines and for confirming a
// change, not for what goes into the journal.
std::string read_dns_servers(const std::string& service) {
  std::optional<std::string> out = networksetup_output({"-getdnsservers", service});
  return out ? std::string(trim(*out)) : std::string();
}

bool set_dns_servers(const std::string& service, const std::vector<std::string>& servers) {
  std::vector<std::string> args{"-setdnsservers", service};
  args.insert(args.end(), servers.begin(), servers.end());
  return networksetup_succeeds(args);
}

Status take_over_dns() {
  std::lock_guard lock(dns_journal_mutex());
  std::optional<std::string> service = find_primary_service();
  if (!service) {
    front_log("no primary service");
    return fail("没有找到可接管的物理网络服务");
  }
  if (!journal::recordable_service(*service)) {
    front_log("service name not recordable service=" + debug_quoted(*service));
    return fail("网络服务名含有制表符或换行，无法写入 DNS 恢复记录");
  }
  const std::string journal_path = dns_journal_path();
  std::optional<journal::Contents> recorded = journal::read(journal_path);
  // An existing record is kept and the servers are not read again: the service may already use
  // FRONT_DNS_SERVER, and recording that would lose the way back.
  if (recorded && journal::has_service(*recorded, *service)) {
    // The line may be one whose writer died before flushing it: the change
    // below relies on it, so it must be on disk first.
    if (!journal::make_durable(journal_path)) {
      front_log("journal write failed");
      return fail("写入 DNS 恢复记录失败");
    }
  } else {
    // Without a reading there is nothing true to record: an empty record
    // would later "restore" the service to no servers at all.
    std::optional<std::string> read = dns_detail::read_dns_servers_checked(*service);
    if (!read) {
      front_log("journal write failed");
      return fail("写入 DNS 恢复记录失败");
    }
    // A journal record is a single line, so servers "a\nb" are stored as "a,b"; restore_servers
    // splits them again.
    std::string previous = replace_newlines(*read, ',');
    switch (journal::append_line(journal_path, journal::format_line({*service, previous}))) {
      case journal::Append::OpenFailed:
        front_log("journal open failed");
        return fail("无法写入 DNS 恢复记录");
      case journal::Append::WriteFailed:
        front_log("journal write failed");
        return fail("写入 DNS 恢复记录失败");
      case journal::Append::Written:
        break;
    }
  }
  // From here on a failure leaves the journal line in place, so restore_dns can still undo a
  // change that took effect.
  if (!set_dns_servers(*service, {std::string(FRONT_DNS_SERVER)})) {
    front_log("apply failed");
    return fail("设置系统 DNS 失败");
  }
  std::string applied = read_dns_servers(*service);
  front_log("take service=" + *service + " applied=" + applied);
  if (applied.find(FRONT_DNS_SERVER) == std::string::npos) return fail("系统 DNS 未生效");
  return {};
}

Status restore_dns() {
  std::lock_guard lock(dns_journal_mutex());
  // The list of services, read at most once and only when a reading fails.
  std::optional<std::optional<std::vector<std::string>>> services;
  auto gone = [&services](const std::string& service) {
    // The outer optional tells whether the list was asked for, the inner one whether it was
    // obtained. A failed listing is remembered too and not tried again.
    if (!services) services = network_service_names();
    const std::optional<std::vector<std::string>>& names = *services;
    // Without a list no service counts as gone, so its journal line stays.
    return names && std::find(names->begin(), names->end(), trim(service)) == names->end();
  };
  // Returning true lets the journal drop the line; false keeps it for a later restore.
  auto settle = [&gone](const journal::Line& line) {
    std::optional<std::string> current = dns_detail::read_dns_servers_checked(line.service);
    if (!current) {
      // A service that no longer exists can never be read or set again.
      if (gone(line.service)) {
        front_log("restore skipped service=" + line.service + " (no such network service)");
        return true;
      }
      // Without a reading the service cannot be judged; its line must stay.
      front_log("restore failed service=" + line.service);
      return false;
    }
    // Without the marker the takeover never took effect or the servers were changed since, so the
    // saved ones must not overwrite them.
    if (current->find(FRONT_DNS_SERVER) == std::string::npos) {
      front_log("restore skipped service=" + line.service +
                " current=" + read_dns_servers(line.service));
      return true;
    }
    if (!set_dns_servers(line.service, dns_detail::restore_servers(line.value))) {
      front_log("restore failed service=" + line.service);
      return false;
    }
    return true;
  };
  auto unreadable = [](std::string_view line) {
    front_log("restore skipped line that is not UTF-8: " + std::string(line));
  };
  // The callbacks run inside this call, while the mutex is still held.
  switch (journal::settle(dns_journal_path(), settle, unreadable)) {
    case journal::Settled::NoJournal:
      return {};
    case journal::Settled::Deleted:
      front_log("restored");
      return {};
    case journal::Settled::Kept:
      break;
    case journal::Settled::NotDeleted:
      front_log("journal removal failed");
      return fail("删除 DNS 恢复记录失败");
  }
  return fail("系统 DNS 恢复失败，已保留恢复记录");
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next_code_point moves pos past the character; start keeps its beginning so that an unescaped
    // one is copied with its original bytes.
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    bool escape = c < 0x80 ? (c < 0x20 || c == 0x7F) : escaped_above_ascii(c);
    if (escape) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string digits;
      for (std::uint32_t v = c; v != 0 || digits.empty(); v >>= 4)
        digits.insert(digits.begin(), kHex[v & 0xF]);
      out += "\\u{" + digits + "}";
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

// A service actually named None shows as Some("None"), distinct from the bare None of a missing
// one.
std::string probe_text(const std::optional<std::string>& service, std::string_view servers) {
  std::string rendered = service ? "Some(" + debug_quoted(*service) + ")" : "None";
  return "service=" + rendered + " dns=" + std::string(servers);
}

}  // namespace brox
