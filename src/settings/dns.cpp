#include "settings/dns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "paths/paths.hpp"
#include "settings/journal.hpp"
#include "macos/primary.hpp"
#include "macos/networksetup.hpp"
#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "sys/text.hpp"

namespace brox {

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

constexpr CodeRange kEscapedRanges[] = {
#include "settings/escape_table.inc"
};

bool escaped_above_ascii(char32_t c) {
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


}  // namespace


namespace dns_detail {

std::optional<std::string> read_dns_servers_checked(const std::string& service) {
  std::optional<std::string> out = networksetup_output({"-getdnsservers", service});
  if (!out) return std::nullopt;
  return std::string(trim(*out));
}

std::vector<std::string> restore_servers(const std::optional<std::string>& saved) {
  if (!saved || saved->empty() || saved->find("aren't any DNS Servers") != std::string::npos) {
    return {"Empty"};
  }
  std::vector<std::string> servers;
  std::size_t pos = 0;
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

std::string read_dns_servers(const std::string& service) {
  return dns_detail::read_dns_servers_checked(service).value_or(std::string());
}

bool set_dns_servers(const std::string& service, const std::vector<std::string>& servers) {
  std::vector<std::string> args{"-setdnsservers", service};
  args.insert(args.end(), servers.begin(), servers.end());
  return networksetup_succeeds(args);
}

Status take_over_dns() {
  std::optional<std::string> service = find_primary_service();
  if (!service) {
    front_log("no primary service");
    return fail("没有找到可接管的物理网络服务");
  }
  const std::string journal_path = dns_journal_path();
  std::string recorded = journal::read_text(journal_path).value_or(std::string());
  if (!journal::has_service(recorded, *service)) {
    // Without a reading there is nothing true to record: an empty record
    // would later "restore" the service to no servers at all.
    std::optional<std::string> read = dns_detail::read_dns_servers_checked(*service);
    if (!read) {
      front_log("journal write failed");
      return fail("写入 DNS 恢复记录失败");
    }
    std::string previous = replace_newlines(*read, ',');
    switch (journal::append_line(journal_path, *service + "\t" + previous + "\n")) {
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
  if (!set_dns_servers(*service, {std::string(FRONT_DNS_SERVER)})) {
    front_log("apply failed");
    return fail("设置系统 DNS 失败");
  }
  std::string applied = read_dns_servers(*service);
  front_log("take service=" + *service + " applied=" + applied);
  if (applied.find(FRONT_DNS_SERVER) == std::string::npos) return fail("系统 DNS 未生效");
  return {};
}

bool restore_dns() {
  const std::string journal_path = dns_journal_path();
  std::optional<std::string> text = journal::read_text(journal_path);
  if (!text) return true;
  bool all_settled = true;
  for (std::string_view raw : split_lines(*text)) {
    journal::Line line = journal::parse_line(raw);
    std::optional<std::string> current = dns_detail::read_dns_servers_checked(line.service);
    if (!current) {
      // Without a reading the service cannot be judged; its line must stay.
      front_log("restore failed service=" + line.service);
      all_settled = false;
      continue;
    }
    if (current->find(FRONT_DNS_SERVER) == std::string::npos) {
      front_log("restore skipped service=" + line.service +
                " current=" + read_dns_servers(line.service));
      continue;
    }
    if (!set_dns_servers(line.service, dns_detail::restore_servers(line.value))) {
      front_log("restore failed service=" + line.service);
      all_settled = false;
    }
  }
  if (!all_settled) return false;
  (void)::unlink(journal_path.c_str());
  front_log("restored");
  return true;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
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

std::string probe_text(const std::optional<std::string>& service, std::string_view servers) {
  std::string rendered = service ? "Some(" + debug_quoted(*service) + ")" : "None";
  return "service=" + rendered + " dns=" + std::string(servers);
}

}  // namespace brox
