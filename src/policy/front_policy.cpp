#include "policy/front_policy.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>

#include "policy/core_policy.hpp"
#include "policy/yaml.hpp"

namespace brox {
namespace {

using yaml::Kind;
using yaml::Node;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A text is a sequence of text items exactly equal to `expected`.
bool text_items_are(const Node* n, std::initializer_list<std::string_view> expected) {
  if (n == nullptr || !n->is(Kind::Sequence)) return false;
  auto want = expected.begin();
  for (const Node* item : n->items()) {
    if (!item->is(Kind::String)) continue;
    if (want == expected.end() || item->str() != *want) return false;
    ++want;
  }
  return want == expected.end();
}

bool is_text(const Node* n, std::string_view text) { return n != nullptr && n->is_string(text); }

bool is_true(const Node* n) { return n != nullptr && n->is(Kind::Bool) && n->boolean(); }

// Lookup that finds nothing in a missing node or a non-mapping.
const Node* lookup(const Node* n, std::string_view key) { return n == nullptr ? nullptr : n->find(key); }

bool is_backend(const Node* n, std::string_view name) {
  return is_text(lookup(n, "type"), "socks5") && is_text(lookup(n, "server"), "127.0.0.1") &&
         is_text(lookup(n, "name"), name);
}

// A route-exclude entry that the entry checks below accept.
bool exclude_entry_passes(const Node& entry) {
  return entry.is(Kind::String) && !check_route_exclude_text(entry.str());
}

// What the front checks and the core checks look at, for a selective
// reading (kFrontKeep): the top-level entries (as many as the core keeps);
// the keys of "experimental" and "dns"; the keys of each element of
// "proxies"; the keys of "tun" with the elements of its
// "route-exclude-address", where entries that pass the entry check share
// one node; the elements of "rules"; the keys of each element of
// "proxy-groups" with the elements of its "proxies". Scalar values come in
// full. This covers everything `kCoreKeep` keeps.
using Rule = yaml::Keep::Rule;
constexpr yaml::Keep kKeys{Rule::Fields};
constexpr yaml::Keep kList{Rule::Items};
constexpr yaml::Keep kExcludes{Rule::Items, {}, nullptr, 0, exclude_entry_passes};
constexpr yaml::Keep kKeyedList{Rule::Items, {}, &kKeys};
constexpr std::array<yaml::Field, 1> kGroupFields = {{{"proxies", &kList}}};
constexpr yaml::Keep kGroup{Rule::Fields, kGroupFields};
constexpr yaml::Keep kGroups{Rule::Items, {}, &kGroup};
constexpr std::array<yaml::Field, 1> kTunFields = {{{"route-exclude-address", &kExcludes}}};
constexpr yaml::Keep kTun{Rule::Fields, kTunFields};
constexpr std::array<yaml::Field, 6> kTopFields = {{{"experimental", &kKeys},
                                                    {"proxies", &kKeyedList},
                                                    {"tun", &kTun},
                                                    {"dns", &kKeys},
                                                    {"rules", &kList},
                                                    {"proxy-groups", &kGroups}}};

}  // namespace

const yaml::Keep kFrontKeep{Rule::Fields, kTopFields, nullptr, kCoreTopEntries};

namespace {

std::optional<std::string> check_front_rules(const yaml::Document& doc) {
  const Node* root = &doc.root();
  const Node* tun = lookup(root, "tun");
  if (tun == nullptr) return "front 配置必须包含 tun";
  if (!is_true(lookup(tun, "enable"))) return "front 必须开启 TUN";
  const Node* dns = lookup(root, "dns");
  if (dns == nullptr) return "front 配置必须包含 dns";
  if (!is_true(lookup(dns, "enable"))) return "front 必须开启 DNS";
  if (!is_text(lookup(dns, "enhanced-mode"), "fake-ip")) return "front DNS 必须是 fake-ip";
  const Node* exclude = lookup(tun, "route-exclude-address");
  if (exclude == nullptr || !exclude->is(Kind::Sequence) || exclude->size() == 0) {
    return "front 必须提供 route-exclude-address";
  }
  if (!is_text(lookup(root, "mode"), "rule")) return "front 必须使用 rule 模式";
  if (!text_items_are(lookup(root, "rules"), {"MATCH,SEL"})) return "front 规则必须是 MATCH,SEL";

  const Node* groups = lookup(root, "proxy-groups");
  if (groups == nullptr || !groups->is(Kind::Sequence)) return "front 缺少 proxy-groups";
  if (groups->size() != 1) return "front 只允许一个 SEL 组";
  const Node* group = groups->items()[0];
  if (!is_text(lookup(group, "name"), "SEL") || !is_text(lookup(group, "type"), "select")) {
    return "front 组必须是 SEL/select";
  }
  if (!text_items_are(lookup(group, "proxies"), {"PRIMARY", "STANDBY"})) {
    return "front SEL 成员必须是 PRIMARY/STANDBY";
  }

  const Node* proxies = lookup(root, "proxies");
  if (proxies == nullptr || !proxies->is(Kind::Sequence)) return "front 缺少 proxies";
  if (proxies->size() != 2) return "front 只允许两个 socks5 后端";
  if (!is_backend(proxies->items()[0], "PRIMARY") || !is_backend(proxies->items()[1], "STANDBY")) {
    return "front 只允许 PRIMARY/STANDBY 两个本机 socks5 后端";
  }

  // The earlier check already requires a non-empty sequence here; looked up
  // again so that the entry checks never depend on that ordering.
  exclude = lookup(tun, "route-exclude-address");
  if (exclude == nullptr || !exclude->is(Kind::Sequence)) return "缺少旁路列表";
  // Entries that passed share one node in a selective reading; a node just
  // checked passes again.
  const Node* passed = nullptr;
  for (const Node* entry : exclude->items()) {
    if (entry == passed) continue;
    if (!entry->is(Kind::String)) return "旁路必须是字符串";
    if (auto bad = check_route_exclude_text(entry->str())) return bad;
    passed = entry;
  }
  return std::nullopt;
}

}  // namespace

bool parse_ipv4_text(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (int part = 1;; ++part) {
    // One to three digits, no leading zero, at most 255.
    if (p == end || !is_digit(*p)) return false;
    const char* start = p;
    unsigned value = static_cast<unsigned>(*p++ - '0');
    while (p != end && is_digit(*p)) {
      if (p - start == 3) return false;
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
    }
    if (value > 255 || (p - start > 1 && *start == '0')) return false;
    if (part == 4) return p == end;
    if (p == end || *p != '.') return false;
    ++p;
  }
}

bool parse_ipv6_text(std::string_view text) {
  std::size_t i = 0, n = text.size();
  int groups = 0;  // 16-bit groups written out
  bool gap = false;  // "::" seen
  if (n >= 2 && text[0] == ':' && text[1] == ':') {
    gap = true;
    i = 2;
    if (i == n) return true;
  }
  for (;;) {
    std::size_t start = i;
    while (i < n && i - start < 5 && is_hex(text[i])) ++i;
    if (i < n && text[i] == '.') {
      // A dotted-decimal tail stands for the last two groups.
      if (!parse_ipv4_text(text.substr(start))) return false;
      groups += 2;
      break;
    }
    std::size_t digits = i - start;
    if (digits == 0 || digits > 4 || ++groups > 8) return false;
    if (i == n) break;
    if (text[i] != ':') return false;
    if (++i == n) return false;  // a single trailing ':'
    if (text[i] == ':') {
      if (gap) return false;  // a second "::"
      gap = true;
      if (++i == n) break;
    }
  }
  // "::" stands for at least one group of zeros.
  return gap ? groups <= 7 : groups == 8;
}

std::optional<std::string> check_route_exclude_text(std::string_view entry) {
  std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return "旁路必须是 CIDR";
  std::string_view address = entry.substr(0, slash);
  std::string_view prefix = entry.substr(slash + 1);

  std::uint32_t max_prefix = 0;
  if (parse_ipv4_text(address)) {
    max_prefix = 32;
  } else if (parse_ipv6_text(address)) {
    max_prefix = 128;
  } else {
    return "旁路 IP 无效";
  }

  if (!prefix.empty() && prefix[0] == '+') prefix.remove_prefix(1);
  if (prefix.empty()) return "旁路前缀无效";
  std::uint64_t value = 0;
  for (char c : prefix) {
    if (!is_digit(c)) return "旁路前缀无效";
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return "旁路前缀无效";
  }
  if (value < 1 || value > max_prefix) return "旁路前缀非法";
  return std::nullopt;
}

std::optional<std::string> check_front_document(const yaml::Document& doc) {
  if (auto core = check_core_document(doc)) return core;
  return check_front_rules(doc);
}

std::optional<std::string> check_front_config(std::string_view text) {
  auto doc = yaml::parse(text, kFrontKeep);
  if (!doc) return yaml_error_message(doc.error());
  return check_front_document(*doc);
}

}  // namespace brox
