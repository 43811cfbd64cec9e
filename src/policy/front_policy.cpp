#include "policy/front_policy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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

// What the front checks and the core checks look at, for a selective
// reading (kFrontKeep): the top-level entries (as many as the core keeps);
// the keys of "experimental" and "dns"; the keys of each element of
// "proxies"; the keys of "tun" with the elements of its
// "route-exclude-address" up to the first that fails the entry check, where
// of the entries that pass only the first is kept (a text that passes holds
// a "/", so it reads as a string in any style, as Keep::passes asks); the
// first two text items of "rules" (one more than the check admits); the
// keys of the first two elements of "proxy-groups" (one more than the
// check admits) with the first three text items of their "proxies". Scalar
// values come in full. This covers everything `kCoreKeep` keeps. What is
// left out of a long list is only read, so a list of many tiny items costs
// no memory for its items.
using Rule = yaml::Keep::Rule;
constexpr yaml::Keep kKeys{Rule::Fields};
constexpr yaml::Keep kRules{Rule::Items, {}, nullptr, 0, nullptr, 2};
constexpr yaml::Keep kMembers{Rule::Items, {}, nullptr, 0, nullptr, 3};
constexpr yaml::Keep kExcludes{Rule::Items, {}, nullptr, 0, route_exclude_passes};
constexpr yaml::Keep kKeyedList{Rule::Items, {}, &kKeys};
constexpr std::array<yaml::Field, 1> kGroupFields = {{{"proxies", &kMembers}}};
constexpr yaml::Keep kGroup{Rule::Fields, kGroupFields};
constexpr yaml::Keep kGroups{Rule::Items, {}, &kGroup, 2};
constexpr std::array<yaml::Field, 1> kTunFields = {{{"route-exclude-address", &kExcludes}}};
constexpr yaml::Keep kTun{Rule::Fields, kTunFields};
constexpr std::array<yaml::Field, 6> kTopFields = {{{"experimental", &kKeys},
                                                    {"proxies", &kKeyedList},
                                                    {"tun", &kTun},
                                                    {"dns", &kKeys},
                                                    {"rules", &kRules},
                                                    {"proxy-groups", &kGroups}}};

}  // namespace

const yaml::Keep kFrontKeep{Rule::Fields, kTopFields, nullptr, kCoreTopEntries};

namespace {

Status check_front_rules(const yaml::Document& doc) {
  const Node* root = &doc.root();
  const Node* tun = lookup(root, "tun");
  if (tun == nullptr) return fail("front 配置必须包含 tun");
  if (!is_true(lookup(tun, "enable"))) return fail("front 必须开启 TUN");
  const Node* dns = lookup(root, "dns");
  if (dns == nullptr) return fail("front 配置必须包含 dns");
  if (!is_true(lookup(dns, "enable"))) return fail("front 必须开启 DNS");
  if (!is_text(lookup(dns, "enhanced-mode"), "fake-ip")) return fail("front DNS 必须是 fake-ip");
  const Node* exclude = lookup(tun, "route-exclude-address");
  if (exclude == nullptr || !exclude->is(Kind::Sequence) || exclude->size() == 0) {
    return fail("front 必须提供 route-exclude-address");
  }
  if (!is_text(lookup(root, "mode"), "rule")) return fail("front 必须使用 rule 模式");
  if (!text_items_are(lookup(root, "rules"), {"MATCH,SEL"})) return fail("front 规则必须是 MATCH,SEL");

  const Node* groups = lookup(root, "proxy-groups");
  if (groups == nullptr || !groups->is(Kind::Sequence)) return fail("front 缺少 proxy-groups");
  if (groups->size() != 1) return fail("front 只允许一个 SEL 组");
  const Node* group = groups->items()[0];
  if (!is_text(lookup(group, "name"), "SEL") || !is_text(lookup(group, "type"), "select")) {
    return fail("front 组必须是 SEL/select");
  }
  if (!text_items_are(lookup(group, "proxies"), {"PRIMARY", "STANDBY"})) {
    return fail("front SEL 成员必须是 PRIMARY/STANDBY");
  }

  const Node* proxies = lookup(root, "proxies");
  if (proxies == nullptr || !proxies->is(Kind::Sequence)) return fail("front 缺少 proxies");
  if (proxies->size() != 2) return fail("front 只允许两个 socks5 后端");
  if (!is_backend(proxies->items()[0], "PRIMARY") || !is_backend(proxies->items()[1], "STANDBY")) {
    return fail("front 只允许 PRIMARY/STANDBY 两个本机 socks5 后端");
  }

  // The earlier check already requires a non-empty sequence here; looked up
  // again so that the entry checks never depend on that ordering.
  exclude = lookup(tun, "route-exclude-address");
  if (exclude == nullptr || !exclude->is(Kind::Sequence)) return fail("缺少旁路列表");
  // A selective reading keeps only the first of the entries that pass; an
  // alias repeats a node, and a node just checked passes again.
  const Node* passed = nullptr;
  for (const Node* entry : exclude->items()) {
    if (entry == passed) continue;
    if (!entry->is(Kind::String)) return fail("旁路必须是字符串");
    if (!route_exclude_passes(entry->str())) return check_route_exclude_text(entry->str());
    passed = entry;
  }
  return {};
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

Status check_route_exclude_text(std::string_view entry) {
  std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return fail("旁路必须是 CIDR");
  std::string_view address = entry.substr(0, slash);
  std::string_view prefix = entry.substr(slash + 1);

  std::uint32_t max_prefix = 0;
  if (parse_ipv4_text(address)) {
    max_prefix = 32;
  } else if (parse_ipv6_text(address)) {
    max_prefix = 128;
  } else {
    return fail("旁路 IP 无效");
  }

  if (!prefix.empty() && prefix[0] == '+') prefix.remove_prefix(1);
  if (prefix.empty()) return fail("旁路前缀无效");
  std::uint64_t value = 0;
  for (char c : prefix) {
    if (!is_digit(c)) return fail("旁路前缀无效");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return fail("旁路前缀无效");
  }
  if (value < 1 || value > max_prefix) return fail("旁路前缀非法");
  return {};
}

namespace {

// The quick forms of the entry check, for the usual spellings: a dotted
// IPv4 address, or an IPv6 address of hexadecimal groups and colons alone,
// then "/" and a prefix of digits. They classify the bytes of the entry
// eight at a time into bit masks (bit i for byte i) and test the masks,
// with few branches that depend on the characters. Each is true only where
// check_route_exclude_text passes the entry, and false where it is unsure
// (other spellings, and every entry that fails).

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Eight bytes at `p`, lowest address in the lowest byte.
std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// The bytes of `entry` (8 or more) from `start` (inside it) on: eight, or
// where fewer remain, those with zero bytes above them. Never reads
// outside the entry.
std::uint64_t word_at(std::string_view entry, std::size_t start) {
  const std::size_t from = std::min(start, entry.size() - 8);
  return load8(entry.data() + from) >> (8 * (start - from));
}

// The high bit of each byte of `w` set where the byte lies in [lo, hi]
// (both ASCII). Each byte is handled apart: no carry crosses a byte.
std::uint64_t bytes_in(std::uint64_t w, unsigned char lo, unsigned char hi) {
  const std::uint64_t low7 = w & ~kHighs;
  const std::uint64_t at_least = low7 + kOnes * (0x80u - lo);  // high bit: byte >= lo
  const std::uint64_t above = low7 + kOnes * (0x7fu - hi);     // high bit: byte > hi
  return at_least & ~above & ~w & kHighs;
}

// The high bits of the bytes of `flags` gathered into eight bits.
std::uint64_t gather(std::uint64_t flags) { return ((flags >> 7) * 0x0102040810204080ULL) >> 56; }

std::uint64_t digit_bits(std::uint64_t w) { return gather(bytes_in(w, '0', '9')); }

bool is_digit_byte(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// "d.d.d.d/p": octets of one to three digits, without a leading zero and
// at most 255, and a prefix of one or two digits, 1 to 32.
bool quick_ipv4_passes(std::string_view entry) {
  const std::size_t n = entry.size();
  if (n < 9 || n > 18) return false;
  const char* p = entry.data();
  std::uint64_t digits = digit_bits(word_at(entry, 0)) | digit_bits(word_at(entry, 8)) << 8;
  if (n > 16) digits |= digit_bits(word_at(entry, 16)) << 16;
  // The four separators, and the runs of digits between them.
  std::uint64_t rest = ~digits & ((std::uint64_t{1} << n) - 1);
  std::size_t at[4];
  for (std::size_t& position : at) {
    position = static_cast<std::size_t>(std::countr_zero(rest));  // 64 once none is left
    rest &= rest - 1;
  }
  const std::size_t last = n - at[3] - 1;  // prefix digits
  // (Bitwise operators here and below: no branch for each test.)
  if ((rest != 0) | (at[3] >= n) | (at[0] - 1 > 2) | (at[1] - at[0] - 2 > 2) | (at[2] - at[1] - 2 > 2) |
      (at[3] - at[2] - 2 > 2) | (last - 1 > 1)) {
    return false;
  }
  // Every octet is followed by a separator and the prefix by a digit, so
  // the three bytes from an octet's start lie inside the entry.
  bool ok = (p[at[0]] == '.') & (p[at[1]] == '.') & (p[at[2]] == '.') & (p[at[3]] == '/');
  std::size_t start = 0;
  for (std::size_t position : at) {
    const auto c0 = static_cast<unsigned char>(p[start]);
    const auto c1 = static_cast<unsigned char>(p[start + 1]);
    const auto c2 = static_cast<unsigned char>(p[start + 2]);
    const std::size_t len = position - start;
    // Three digits compare as numbers when compared as texts.
    ok &= ((len != 3) | ((unsigned{c0} << 16 | unsigned{c1} << 8 | c2) <= 0x323535)) & ((len == 1) | (c0 != '0'));
    start = position + 1;
  }
  const unsigned ones = static_cast<unsigned>(p[n - 1] - '0');
  const unsigned prefix = last == 1 ? ones : static_cast<unsigned>(p[n - 2] - '0') * 10 + ones;
  return ok & (prefix - 1 < 32);
}

// Hexadecimal groups and colons, then "/" and a prefix of one to three
// digits, 1 to 128.
bool quick_ipv6_passes(std::string_view entry) {
  const std::size_t n = entry.size();
  if (n < 8 || n > 48) return false;
  std::uint64_t hex = 0, colon = 0;
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t w = word_at(entry, i);
    const std::uint64_t letter = bytes_in(w | (kOnes * 0x20), 'a', 'f');  // a-f or A-F
    hex |= gather(bytes_in(w, '0', '9') | letter) << i;
    colon |= gather(bytes_in(w, ':', ':')) << i;
  }
  const std::size_t slash = static_cast<std::size_t>(std::countr_zero(~(hex | colon)));
  const std::size_t len = n - slash - 1;  // prefix digits
  if (slash < 2 || slash >= n || entry[slash] != '/' || len - 1 > 2) return false;
  unsigned prefix = 0;
  bool ok = true;
  for (std::size_t i = slash + 1; i < n; ++i) {
    ok &= is_digit_byte(entry[i]);
    prefix = prefix * 10 + static_cast<unsigned>(entry[i] - '0');
  }
  const std::uint64_t address = (std::uint64_t{1} << slash) - 1;
  hex &= address;
  colon &= address;
  const std::uint64_t pairs = colon & (colon >> 1);  // "::" starting here
  const std::uint64_t groups = hex & ~(hex << 1);    // first digits of groups
  // Seven groups at most when "::" stands for one or more, else eight.
  std::uint64_t beyond = groups;
  for (int i = 0; i < 7; ++i) beyond &= beyond - 1;
  ok &= prefix - 1 < 128;
  ok &= (pairs & (pairs - 1)) == 0;                         // one "::" at most (so no ":::")
  ok &= ((colon & 1) == 0) | ((colon & 2) != 0);            // no single ':' first
  ok &= ((colon >> (slash - 1) & 1) == 0) | ((colon >> (slash - 2) & 1) != 0);  // nor last
  ok &= (hex & (hex >> 1) & (hex >> 2) & (hex >> 3) & (hex >> 4)) == 0;   // groups of 1 to 4 digits
  ok &= pairs != 0 ? beyond == 0 : (beyond != 0) & ((beyond & (beyond - 1)) == 0);
  return ok;
}

}  // namespace

bool route_exclude_passes(std::string_view entry) {
  return quick_ipv4_passes(entry) || quick_ipv6_passes(entry) || check_route_exclude_text(entry).has_value();
}

Status check_front_document(const yaml::Document& doc) {
  if (Status core = check_core_document(doc); !core) return core;
  return check_front_rules(doc);
}

Status check_front_config(std::string_view text) {
  auto doc = yaml::parse(text, kFrontKeep);
  if (!doc) return fail(yaml_error_message(doc.error()));
  return check_front_document(*doc);
}

}  // namespace brox
