#include "policy/core_policy.hpp"

#include <array>
#include <cstdio>
#include <unordered_set>
#include <vector>

namespace brox {
namespace {

using yaml::Kind;
using yaml::Node;

constexpr std::array<std::string_view, 23> kAllowedKeys = {
    "mixed-port",       "allow-lan",       "log-level",         "external-controller",
    "secret",           "unified-delay",   "tcp-concurrent",    "tun",
    "dns",              "proxy-groups",    "rules",             "sub-rules",
    "hosts",            "sniffer",         "find-process-mode", "global-client-fingerprint",
    "keep-alive-interval", "geodata-mode", "mode",              "ipv6",
    "geo-auto-update",  "experimental",    "proxies",
};

constexpr std::array<std::string_view, 4> kForbiddenExperimental = {
    "external-ui", "external-ui-name", "external-ui-url", "clash-api"};

bool one_of(std::string_view s, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options) {
    if (s == o) return true;
  }
  return false;
}

// A switch that is on: the boolean true, or one of the older YAML words for
// true, which the core still reads as true when its setting is a boolean
// (quoted or not).
bool switched_on(const Node& v) {
  if (v.is(Kind::Bool)) return v.boolean();
  return v.is(Kind::String) && one_of(v.str(), {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"});
}

// The value of an integer written with a leading zero as the proxy core
// reads it: its decimal digits taken as octal digits (01777 is 1023).
std::uint64_t octal_reading(std::uint64_t decimal) {
  std::uint64_t value = 0, scale = 1;
  for (; decimal != 0; decimal /= 10, scale *= 8) value += (decimal % 10) * scale;
  return value;
}

// A value that the core takes into a text setting: a string, a boolean or
// a number. A null leaves the setting as an absent key does; a collection
// cannot be taken.
bool read_as_text(const Node& v) {
  switch (v.kind()) {
    case Kind::String:
    case Kind::Bool:
    case Kind::UInt:
    case Kind::NegInt:
    case Kind::Float:
      return true;
    default:
      return false;
  }
}

// Longest text of a key or a value that a refusal shows. A key written
// explicitly, or a value, may be as long as the whole configuration, and the
// reply carrying the refusal (up to six bytes of it for each byte of the
// text, once escaped) waits up to 30 seconds for its client after the state
// lock is released, while further starts are checked: a longer text is cut
// at a character boundary and marked with "…".
constexpr std::size_t kMaxShownText = 4096;

std::string shown(std::string_view text) {
  if (text.size() <= kMaxShownText) return std::string(text);
  std::size_t end = kMaxShownText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// The value of a scalar as text, for messages.
std::string text_of(const Node& v) {
  switch (v.kind()) {
    case Kind::String: return shown(v.str());
    case Kind::Bool: return v.boolean() ? "true" : "false";
    case Kind::UInt: return std::to_string(v.uint());
    case Kind::NegInt: return std::to_string(v.negint());
    case Kind::Float: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", v.real());
      return buf;
    }
    default: return {};
  }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr const char* kMerge = "配置包含 YAML 合并键 <<，已拒绝";
constexpr const char* kTag = "配置包含 YAML 自定义标签，已拒绝";

// Depth-first walk in document order looking for a merge key or a tagged
// node. Iterative, with one frame per open collection; scalars are passed
// over in place. A node reached again through an alias has already been
// walked in full (its anchor comes first in the text), so it is skipped.
Status walk(const Node& root) {
  struct Frame {
    const Node* node;
    std::size_t next;  // next element, or next key/value slot (2 per entry)
  };
  std::vector<Frame> stack;
  std::unordered_set<const Node*> seen;
  // Visits one node: false when it is a finding; a collection not seen
  // before is opened.
  auto enter = [&](const Node* n) {
    switch (n->kind()) {
      case Kind::Tagged:
        return false;
      case Kind::Sequence:
      case Kind::Mapping:
        if (n->size() != 0 && (!n->anchored() || seen.insert(n).second)) stack.push_back({n, 0});
        return true;
      default:
        return true;
    }
  };
  if (!enter(&root)) return fail(kTag);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node* n = f.node;
    if (n->is(Kind::Sequence)) {
      if (f.next == n->size()) {
        stack.pop_back();
        continue;
      }
      if (!enter(n->items()[f.next++])) return fail(kTag);
      continue;
    }
    if (f.next == 2 * n->size()) {
      stack.pop_back();
      continue;
    }
    const yaml::Entry& e = n->entries()[f.next / 2];
    bool key_slot = f.next % 2 == 0;
    ++f.next;
    if (key_slot && e.key->untagged().is_string("<<")) return fail(kMerge);
    if (!enter(key_slot ? e.key : e.value)) return fail(kTag);
  }
  return {};
}

Status check_proxies(const Node& proxies) {
  for (const Node* p : proxies.items()) {
    if (!p->is(Kind::Mapping)) continue;
    if (p->find("listeners") != nullptr || p->find("mapped-listeners") != nullptr) {
      return fail("配置包含监听字段（listeners / mapped-listeners），已拒绝");
    }
    const Node* type = p->find("type");
    if (type != nullptr && type->is(Kind::String) && ascii_iequal(type->str(), "easytier")) {
      return fail("不支持 easytier 节点（会开监听端口）");
    }
  }
  return {};
}

// What the checks below look at, for a selective reading.
constexpr yaml::Keep kKeysOnly{yaml::Keep::Rule::Fields};
constexpr yaml::Keep kProxyList{yaml::Keep::Rule::Items, {}, &kKeysOnly};
constexpr std::array<yaml::Field, 2> kTopFields = {{{"experimental", &kKeysOnly}, {"proxies", &kProxyList}}};

}  // namespace

// A top-level mapping with more entries than there are allowed keys is
// refused among its first entries (its keys differ), so later entries
// need not be kept.
static_assert(kCoreTopEntries == kAllowedKeys.size() + 1);
const yaml::Keep kCoreKeep{yaml::Keep::Rule::Fields, kTopFields, nullptr, kCoreTopEntries};

std::string yaml_error_message(std::string_view reader_error) {
  return "配置不是合法 YAML: " + std::string(reader_error);
}

Status check_core_document(const yaml::Document& doc) {
  const Node& root = doc.root();
  if (doc.selective()) {
    // The reader saw the whole text, also what it left out of the tree.
    switch (doc.first_sighting()) {
      case yaml::Sighting::MergeKey: return fail(kMerge);
      case yaml::Sighting::Tagged: return fail(kTag);
      case yaml::Sighting::None: break;
    }
  } else if (Status found = walk(root); !found) {
    return found;
  }
  if (!root.is(Kind::Mapping)) return fail("配置顶层必须是映射");

  for (const yaml::Entry& e : root.entries()) {
    if (!e.key->is(Kind::String)) return fail("配置包含非字符串键");
    std::string_view key = e.key->str();
    bool allowed = false;
    for (std::string_view k : kAllowedKeys) {
      if (k == key) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return fail("配置包含不允许的键: " + shown(key));
  }

  if (const Node* v = root.find("allow-lan")) {
    if (!v->is(Kind::Bool) || v->boolean()) return fail("allow-lan 必须为 false");
  }
  if (const Node* v = root.find("mixed-port")) {
    // An integer too large for 64 bits is read as a float; it is an integer
    // above the range all the same.
    if (v->is(Kind::Float) && v->large_integer()) return fail("mixed-port 必须是 1024-65535");
    if (!v->is(Kind::UInt)) return fail("mixed-port 不是数字");
    std::uint64_t port = v->octal_form() ? octal_reading(v->uint()) : v->uint();
    if (port < 1024 || port > 65535) return fail("mixed-port 必须是 1024-65535");
  }
  // The core reads these three as text, a boolean or a number too (as the
  // text it is written in, which is never an admitted value).
  if (const Node* v = root.find("external-controller"); v != nullptr && read_as_text(*v)) {
    if (!v->is(Kind::String) || !v->str().starts_with("127.0.0.1:")) return fail("external-controller 必须绑定 127.0.0.1");
  }
  if (const Node* v = root.find("mode"); v != nullptr && read_as_text(*v)) {
    if (!v->is(Kind::String) || !one_of(v->str(), {"rule", "global", "direct"})) return fail("不支持的 mode: " + text_of(*v));
  }
  if (const Node* v = root.find("log-level"); v != nullptr && read_as_text(*v)) {
    if (!v->is(Kind::String) || !one_of(v->str(), {"info", "error", "debug", "silent", "warning"})) {
      return fail("不支持的 log-level: " + text_of(*v));
    }
  }
  if (const Node* v = root.find("tun"); v != nullptr && !v->is(Kind::Mapping)) return fail("tun 必须是映射");
  if (const Node* v = root.find("geo-auto-update"); v != nullptr && switched_on(*v)) {
    return fail("配置开启了 geo-auto-update，已拒绝");
  }
  if (const Node* v = root.find("experimental"); v != nullptr && v->is(Kind::Mapping)) {
    for (std::string_view name : kForbiddenExperimental) {
      if (v->find(name) != nullptr) return fail("配置包含不允许的键: experimental." + std::string(name));
    }
  }
  if (const Node* v = root.find("proxies"); v != nullptr && v->is(Kind::Sequence)) {
    if (Status found = check_proxies(*v); !found) return found;
  }
  return {};
}

Status check_core_config(std::string_view text) {
  auto doc = yaml::parse(text, kCoreKeep);
  if (!doc) return fail(yaml_error_message(doc.error()));
  return check_core_document(*doc);
}

}  // namespace brox
