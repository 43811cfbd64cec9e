// YAML reader on libyaml's event API: an iterative tree builder over the
// event stream, with core-schema typing, tag resolution, alias sharing and
// the limits described in yaml.hpp.
#include "policy/yaml.hpp"

#include "sys/decimal.hpp"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brox::yaml {

// ---------------------------------------------------------------------------
// Working memory straight from the system: zeroed whole pages, given back
// when destroyed. The reader's large buffers (arena blocks, the pending
// stack, key indexes) come from here rather than from malloc: placed among
// libyaml's many small blocks they would keep libyaml's growing scalar
// buffers from growing in place, and freeing them would make malloc merge
// its free lists again and again. Pages are touched only when used.

class Pages {
 public:
  Pages() = default;
  explicit Pages(std::size_t bytes) {
    if (bytes == 0) return;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::byte*>(p);
    size_ = bytes;
  }
  Pages(Pages&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Pages& operator=(Pages&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() { release(); }

  std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  void release() noexcept {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// An array of `n` zero-initialised trivial values in Pages.
template <class T>
class PageArray {
 public:
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  PageArray() = default;
  explicit PageArray(std::size_t n) : pages_(n * sizeof(T)), n_(n) {}
  T* data() const noexcept { return reinterpret_cast<T*>(pages_.data()); }
  T& operator[](std::size_t i) const noexcept { return data()[i]; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  T* begin() const noexcept { return data(); }
  T* end() const noexcept { return data() + n_; }

 private:
  Pages pages_;
  std::size_t n_ = 0;
};

// ---------------------------------------------------------------------------
// Arena: bump allocation in growing blocks, freed all at once. Nodes are
// trivially destructible, so dropping the blocks is the whole clean-up and
// no tree is ever destroyed node by node. Allocation can also be rolled
// back to a mark: the blocks stay and are used again, so a reading that
// builds and drops many short-lived nodes keeps touching the same memory.

class Arena {
 public:
  struct Mark {
    std::size_t block;
    std::byte* cur;
    std::size_t left;
  };

  // `align` is a power of two (callers pass an alignof).
  void* allocate(std::size_t bytes, std::size_t align) {
    std::size_t pad = padding(align);
    if (cur_ == nullptr || pad + bytes > left_) {
      grow(bytes + align);
      pad = padding(align);
    }
    std::byte* p = cur_ + pad;
    cur_ = p + bytes;
    left_ -= pad + bytes;
    return p;
  }

  const char* copy(std::string_view text) {
    if (text.empty()) return "";
    auto* p = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return p;
  }

  Mark mark() const { return {active_, cur_, left_}; }
  // Bytes of all blocks, used or not.
  std::size_t reserved() const { return reserved_; }
  // Frees everything allocated since `m`.
  void release(const Mark& m) {
    active_ = m.block;
    cur_ = m.cur;
    left_ = m.left;
  }

 private:
  struct Block {
    Pages pages;
    std::size_t size;
  };

  // Bytes from cur_ to the next multiple of `align`.
  std::size_t padding(std::size_t align) const {
    return (0 - reinterpret_cast<std::uintptr_t>(cur_)) & (align - 1);
  }

  // Moves on to the next block, reusing one left by a rollback when it is
  // large enough.
  void grow(std::size_t at_least) {
    std::size_t next = cur_ == nullptr ? 0 : active_ + 1;
    if (next >= blocks_.size() || blocks_[next].size < at_least) {
      std::size_t size = std::max(next_, at_least);
      blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(next),
                     Block{Pages(size), size});
      reserved_ += size;
      next_ = std::min<std::size_t>(next_ * 2, std::size_t{4} << 20);
    }
    active_ = next;
    cur_ = blocks_[next].pages.data();
    left_ = blocks_[next].size;
  }

  std::vector<Block> blocks_;
  std::size_t active_ = 0;
  std::byte* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_ = std::size_t{64} << 10;
  std::size_t reserved_ = 0;
};

struct Node::TagData {
  const char* tag;
  std::uint32_t length;
  const Node* inner;
};

static_assert(std::is_trivially_destructible_v<Node>);

std::string_view Node::tag() const noexcept {
  if (kind_ != Kind::Tagged) return {};
  return {v_.tagged->tag, v_.tagged->length};
}

const Node& Node::inner() const noexcept {
  if (kind_ != Kind::Tagged) return *this;
  return *v_.tagged->inner;
}

const Node& Node::untagged() const noexcept {
  const Node* n = this;
  while (n->kind_ == Kind::Tagged) n = n->v_.tagged->inner;
  return *n;
}

const Node* Node::find(std::string_view key) const noexcept {
  for (const Entry& e : entries()) {
    if (e.key->is_string(key)) return e.value;
  }
  return nullptr;
}

namespace {

bool scalar_kind(Kind k) {
  return k != Kind::Sequence && k != Kind::Mapping && k != Kind::Tagged;
}

bool float_equal(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

}  // namespace

bool operator==(const Node& a, const Node& b) noexcept {
  if (&a == &b) return true;
  if (a.kind_ != b.kind_) return false;
  auto same_scalar = [](const Node& x, const Node& y) {
    switch (x.kind_) {
      case Kind::Null: return true;
      case Kind::Bool: return x.v_.b == y.v_.b;
      case Kind::UInt: return x.v_.u == y.v_.u;
      case Kind::NegInt: return x.v_.i == y.v_.i;
      case Kind::Float: return float_equal(x.v_.f, y.v_.f);
      case Kind::String: return x.str() == y.str();
      default: return false;
    }
  };
  if (scalar_kind(a.kind_)) return same_scalar(a, b);

  std::vector<std::pair<const Node*, const Node*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x == y) continue;
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Kind::Sequence:
        if (x->size_ != y->size_) return false;
        for (std::size_t i = 0; i < x->size_; ++i) {
          work.emplace_back(x->v_.items[i], y->v_.items[i]);
        }
        break;
      case Kind::Mapping:
        if (x->size_ != y->size_) return false;
        for (std::size_t i = 0; i < x->size_; ++i) {
          work.emplace_back(x->v_.entries[i].key, y->v_.entries[i].key);
          work.emplace_back(x->v_.entries[i].value, y->v_.entries[i].value);
        }
        break;
      case Kind::Tagged:
        if (x->tag() != y->tag()) return false;
        work.emplace_back(x->v_.tagged->inner, y->v_.tagged->inner);
        break;
      default:
        if (!same_scalar(*x, *y)) return false;
        break;
    }
  }
  return true;
}

Document::Document(std::unique_ptr<Arena> arena, const Node* root, Sighting sighting, bool selective)
    : arena_(std::move(arena)), root_(root), sighting_(sighting), selective_(selective) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// ---------------------------------------------------------------------------
// Core-schema scalar typing.

namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The key of the hashes below, drawn once per process. Where the keys of a
// mapping and the names of anchors land in their tables then cannot be
// worked out from the program: a text whose keys were chosen to land in
// one run of slots would make every look-up walk that run, and a check
// of a large mapping take time quadratic in its keys.
std::uint64_t draw_hash_key() {
  std::uint64_t key = 0;
  if (::getentropy(&key, sizeof key) == 0) return key;
  // Not expected; the clock and the process's addresses differ per run.
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return mix(now ^ reinterpret_cast<std::uintptr_t>(&key) ^ reinterpret_cast<std::uintptr_t>(&draw_hash_key));
}

const std::uint64_t kHashKey = draw_hash_key();

// A quick keyed hash of a text, eight bytes at a time.
std::uint64_t hash_text(std::string_view s, std::uint64_t key = kHashKey) {
  std::uint64_t h = key ^ s.size();
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  if (n != 0) {
    std::uint64_t w = 0;
    if (s.size() >= 8) {
      // The last eight bytes of the text, overlapping the words above.
      std::memcpy(&w, s.data() + s.size() - 8, 8);
    } else {
      for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    h = (h ^ w) * 0x94d049bb133111ebULL;
  }
  return mix(h);
}

// The part of a node's hash that its kind gives.
std::uint64_t kind_hash(Kind kind, std::uint64_t key = kHashKey) { return mix(key ^ static_cast<std::uint64_t>(kind)); }

// Hash of one node without its children, consistent with operator==.
std::uint64_t head_hash(const Node& n) {
  auto k = kind_hash(n.kind());
  switch (n.kind()) {
    case Kind::Null: return k;
    case Kind::Bool: return mix(k ^ (n.boolean() ? 1 : 2));
    case Kind::UInt: return mix(k ^ n.uint());
    case Kind::NegInt: return mix(k ^ static_cast<std::uint64_t>(n.negint()));
    case Kind::Float: {
      double f = n.real();
      if (f == 0) f = 0;  // -0.0 and 0.0 are one key
      return mix(k ^ (std::isnan(f) ? 0x7ff8000000000000ULL : std::bit_cast<std::uint64_t>(f)));
    }
    case Kind::String: return k ^ hash_text(n.str());
    case Kind::Sequence:
    case Kind::Mapping: return mix(k ^ n.size());
    case Kind::Tagged: return k ^ hash_text(n.tag());
  }
  return k;
}

// Structural hash of a key: the heads of its nodes in pre-order (sizes
// make the sequence of heads unambiguous). Iterative.
std::uint64_t key_hash(const Node& root) {
  std::uint64_t h = head_hash(root);
  if (root.kind() != Kind::Sequence && root.kind() != Kind::Mapping && root.kind() != Kind::Tagged) return h;
  std::vector<const Node*> stack{&root};
  h = 0;
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    h = mix(h ^ head_hash(*n));
    if (n->kind() == Kind::Tagged) {
      stack.push_back(&n->inner());
    } else if (n->kind() == Kind::Sequence) {
      auto items = n->items();
      for (auto i = items.size(); i-- > 0;) stack.push_back(items[i]);
    } else if (n->kind() == Kind::Mapping) {
      auto entries = n->entries();
      for (auto i = entries.size(); i-- > 0;) {
        stack.push_back(entries[i].value);
        stack.push_back(entries[i].key);
      }
    }
  }
  return h;
}

struct Scalar {
  Kind kind = Kind::String;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  bool octal_form = false;  // see Node::octal_form
  bool large_integer = false;  // see Node::large_integer
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Parses a decimal floating-point text already known to match the core
// pattern (sign handled by the caller). Values beyond the double range
// become infinity or zero.
double decimal_to_double(std::string_view digits) {
  const DecimalReading r = read_decimal(digits);
  if (r.status != DecimalStatus::out_of_range) return r.value;
  // Out of range: decide between overflow and underflow from the decimal
  // exponent of the leading significant digit.
  std::size_t pos = 0;
  long lead = 0;
  bool seen_point = false, seen_digit = false;
  long int_digits = 0, frac_zeros = 0;
  for (; pos < digits.size(); ++pos) {
    char c = digits[pos];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (!seen_point) {
      if (seen_digit || c != '0') {
        seen_digit = true;
        ++int_digits;
      }
    } else if (!seen_digit) {
      if (c == '0') {
        ++frac_zeros;
      } else {
        seen_digit = true;
      }
    }
  }
  lead = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
  long exponent = 0;
  if (pos < digits.size() && (digits[pos] == 'e' || digits[pos] == 'E')) {
    ++pos;
    bool neg = false;
    if (pos < digits.size() && (digits[pos] == '+' || digits[pos] == '-')) {
      neg = digits[pos] == '-';
      ++pos;
    }
    for (; pos < digits.size(); ++pos) {
      if (exponent < 1'000'000'000L) exponent = exponent * 10 + (digits[pos] - '0');
    }
    if (neg) exponent = -exponent;
  }
  return lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Integer forms of the core schema; nullopt when `s` is not one. Values
// beyond the 64-bit range of their kind are returned as floats.
std::optional<Scalar> core_int(std::string_view s) {
  Scalar out;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    bool hex = s[1] == 'x';
    std::uint64_t v = 0;
    double approx = 0;
    bool overflow = false;
    for (char c : s.substr(2)) {
      int d = hex ? hex_value(c) : (is_octal(c) ? c - '0' : -1);
      if (d < 0) return std::nullopt;
      unsigned shift = hex ? 4 : 3;
      if (!overflow && (v >> (64 - shift)) != 0) overflow = true;
      v = (v << shift) | static_cast<std::uint64_t>(d);
      approx = approx * (hex ? 16.0 : 8.0) + d;
    }
    if (overflow) {
      out.kind = Kind::Float;
      out.f = approx;
      out.large_integer = true;
    } else {
      out.kind = Kind::UInt;
      out.u = v;
    }
    return out;
  }
  std::size_t pos = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    pos = 1;
  }
  if (pos == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  bool overflow = false;
  for (std::size_t i = pos; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    auto d = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  constexpr std::uint64_t kNegLimit = std::uint64_t{1} << 63;
  if (overflow || (negative && v > kNegLimit)) {
    out.kind = Kind::Float;
    double mag = decimal_to_double(s.substr(pos));
    out.f = negative ? -mag : mag;
    out.large_integer = !negative;
  } else if (negative && v != 0) {
    out.kind = Kind::NegInt;
    out.i = v == kNegLimit ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(v);
  } else {
    out.kind = Kind::UInt;
    out.u = v;
    std::string_view digits = s.substr(pos);
    out.octal_form = digits.size() > 1 && digits[0] == '0' &&
                     std::all_of(digits.begin(), digits.end(), is_octal);
  }
  return out;
}

// Float forms of the core schema.
std::optional<double> core_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0, n = body.size();
  if (i < n && body[i] == '.') {
    ++i;
    if (i == n || !is_digit(body[i])) return std::nullopt;
    while (i < n && is_digit(body[i])) ++i;
  } else {
    if (i == n || !is_digit(body[i])) return std::nullopt;
    while (i < n && is_digit(body[i])) ++i;
    if (i < n && body[i] == '.') {
      ++i;
      while (i < n && is_digit(body[i])) ++i;
    }
  }
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    if (i == n || !is_digit(body[i])) return std::nullopt;
    while (i < n && is_digit(body[i])) ++i;
  }
  if (i != n) return std::nullopt;
  double mag = decimal_to_double(body);
  return negative ? -mag : mag;
}

Scalar resolve_plain(std::string_view s) {
  Scalar out;
  // Cheap first-byte filter: most plain scalars are words.
  char c = s.empty() ? '\0' : s[0];
  bool maybe_typed = s.empty() || is_digit(c) || c == '-' || c == '+' ||
                     c == '.' || c == '~' || c == 'n' || c == 'N' || c == 't' ||
                     c == 'T' || c == 'f' || c == 'F';
  if (!maybe_typed) return out;
  // Null and boolean words start with none of the characters that start
  // a number.
  if (!(is_digit(c) || c == '-' || c == '+' || c == '.')) {
    if (is_null_text(s)) {
      out.kind = Kind::Null;
      return out;
    }
    if (auto b = bool_text(s)) {
      out.kind = Kind::Bool;
      out.b = *b;
      return out;
    }
  }
  // Every number form is spelled with these characters alone; most other
  // scalars that start like a number (addresses, versions, dates) are not.
  static constexpr auto kNumberChars = [] {
    std::array<bool, 256> t{};
    for (unsigned char d : std::string_view("0123456789+-.eExoabcdefABCDEFinIN")) t[d] = true;
    return t;
  }();
  for (char ch : s) {
    if (!kNumberChars[static_cast<unsigned char>(ch)]) return out;
  }
  if (auto i = core_int(s)) return *i;
  if (auto f = core_float(s)) {
    out.kind = Kind::Float;
    out.f = *f;
  }
  return out;
}

enum class TagClass { None, Str, Int, Float, Bool, Null, Seq, Map, Other };

TagClass classify_tag(const yaml_char_t* raw) {
  if (raw == nullptr) return TagClass::None;
  std::string_view t(reinterpret_cast<const char*>(raw));
  if (!t.starts_with(kCorePrefix)) return TagClass::Other;
  std::string_view name = t.substr(kCorePrefix.size());
  if (name == "str") return TagClass::Str;
  if (name == "int") return TagClass::Int;
  if (name == "float") return TagClass::Float;
  if (name == "bool") return TagClass::Bool;
  if (name == "null") return TagClass::Null;
  if (name == "seq") return TagClass::Seq;
  if (name == "map") return TagClass::Map;
  return TagClass::Other;
}

std::string short_tag(std::string_view tag) {
  if (tag.starts_with(kCorePrefix)) return "!!" + std::string(tag.substr(kCorePrefix.size()));
  return std::string(tag);
}

// One-line rendering of a libyaml mark (0-based) as 1-based line/column.
std::string at(const yaml_mark_t& m) {
  return " at line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

// Line and column of a byte offset in UTF-8 text.
std::string at_offset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string one_line(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

std::string clip(std::string_view s) {
  constexpr std::size_t kMax = 64;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r < a ? std::numeric_limits<std::uint64_t>::max() : r;
}

struct ParserHandle {
  yaml_parser_t p;
  bool ok;
  ParserHandle() { ok = yaml_parser_initialize(&p) != 0; }
  ~ParserHandle() {
    if (ok) yaml_parser_delete(&p);
  }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t e;
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
};

}  // namespace

// A stack of trivial values in fixed chunks, so that it never grows by
// copying and touches only the memory it uses.
template <class T>
class ChunkStack {
 public:
  std::size_t size() const { return size_; }
  T operator[](std::size_t i) const { return chunks_[i >> kShift][i & kMask]; }
  void push(T value) {
    if ((size_ >> kShift) == chunks_.size()) chunks_.emplace_back(kChunk);
    chunks_[size_ >> kShift][size_ & kMask] = value;
    ++size_;
  }
  void truncate(std::size_t n) { size_ = n; }
  // Bytes of all chunks (they stay until the stack is destroyed).
  std::size_t bytes() const { return chunks_.size() * kChunk * sizeof(T); }
  // Copies the entries from `from` to the top into `out`.
  void copy_out(std::size_t from, T* out) const {
    for (std::size_t i = from; i < size_;) {
      std::size_t offset = i & kMask;
      std::size_t n = std::min(kChunk - offset, size_ - i);
      std::memcpy(static_cast<void*>(out), chunks_[i >> kShift].data() + offset, n * sizeof(T));
      out += n;
      i += n;
    }
  }

 private:
  static constexpr std::size_t kShift = 16;  // 65536 entries
  static constexpr std::size_t kChunk = std::size_t{1} << kShift;
  static constexpr std::size_t kMask = kChunk - 1;
  std::vector<PageArray<T>> chunks_;
  std::size_t size_ = 0;
};

// Finished children waiting for their collection to close.
using PendingStack = ChunkStack<const Node*>;

// ---------------------------------------------------------------------------
// Builder: consumes the event stream with an explicit stack of open
// collections. Finished children of open collections wait on one shared
// `pending_` stack; a collection takes its slice when it closes.
//
// In a selective reading (see Keep) a collection is either built, with its
// children on `pending_`, or only read: then only its keys wait there (for
// the duplicate check), its other children are checked and dropped, and
// whatever it allocated is rolled back when it closes unless an anchored
// node was made meanwhile.

namespace {
constexpr Keep kWhole{Keep::Rule::Whole};
constexpr Keep kShell{Keep::Rule::Shell};
}  // namespace

class Builder {
 public:
  Builder(std::string_view text, const Limits& limits, const Keep* keep)
      : text_(text),
        limits_(limits),
        arena_(std::make_unique<Arena>()),
        root_keep_(keep != nullptr ? keep : &kWhole),
        selective_(keep != nullptr) {
    const std::size_t per_byte = limits.memory_per_byte;
    budget_ = per_byte != 0 && text.size() > (std::numeric_limits<std::size_t>::max() - limits.memory_base) / per_byte
                  ? std::numeric_limits<std::size_t>::max()
                  : text.size() * per_byte + limits.memory_base;
  }

  Result<Document> run();

 private:
  // An anchor names the node of its latest definition in the text. A
  // collection's anchor is defined where it opens: one of the same name
  // inside it comes later, and an alias after the collection names that
  // inner node.
  struct AnchorInfo {
    const Node* node;  // nullptr while the anchored collection is open
    std::uint32_t height;
    std::uint64_t expanded;
    std::uint64_t definition;  // which definition of the name this is
  };

  // A key of a mapping being checked for repeats: a node, or a string
  // whose bytes stand in the text (`node` null).
  struct Key {
    const Node* node = nullptr;
    std::string_view text;
  };

  // A slot of the key index of a large mapping: 0 when free, else
  //  - a key in the text: its byte offset (bits 0-31) and length (bits
  //    32-47, 1 to kMaxTextKey);
  //  - a node key: its place on pending_ (bits 0-31), and kNodeKey in bits
  //    32-47;
  // and the top 16 bits of the key's hash in bits 48-63. The low bits of
  // the hash are the slot's home.
  using KeySlot = std::uint64_t;
  static constexpr std::uint64_t kNodeKey = 0xFFFF;
  static constexpr std::size_t kMaxTextKey = kNodeKey - 1;

  // Where the next child of the innermost open collection goes.
  struct Place {
    bool produce;      // the child becomes a node of the tree (or a key)
    bool key;          // the child is a mapping key
    const Keep* keep;  // the rule for a produced child
  };

  struct Frame {
    bool mapping;
    bool build;  // children are kept and the collection is built from them
    bool produce;  // the collection becomes a node (else it is only read)
    const Keep* keep = &kWhole;  // rule of a built collection
    const Keep* value_keep = &kShell;  // rule of the value of the last key
    bool value_kept = false;  // the value of the last key is kept
    std::size_t start;  // first slot in pending_
    std::uint64_t children = 0;  // children read so far
    // A built mapping keeps its first `pairs` entries as key and value on
    // pending_, then keys alone.
    std::size_t pairs = 0;
    const Node* stand_in = nullptr;  // the first element that passed (see Keep::passes)
    std::uint32_t kept = 0;  // elements a built sequence has kept
    bool full = false;       // it keeps no further element (see Keep)
    std::uint32_t height = 0;    // highest child
    std::uint64_t expanded = 1;  // nodes of the expanded subtree
    std::string anchor;
    std::string tag;
    bool has_anchor = false;
    bool has_tag = false;
    yaml_mark_t mark;
    Arena::Mark arena_mark;  // a collection only read rolls back to here
    std::uint64_t anchors_before = 0;
    std::uint64_t anchor_definition = 0;  // see AnchorInfo
    // Index of the keys of a large mapping, and the key waiting to be
    // looked up in it (see check_duplicate).
    PageArray<KeySlot> index;
    std::uint64_t indexed = 0;  // keys in the index
    bool waiting = false;
    KeySlot waiting_slot = 0;
    std::uint64_t waiting_hash = 0;
    yaml_mark_t waiting_mark{};
  };

  // For a `collection` child, or else a scalar.
  Place place(bool collection = false) const {
    if (frames_.empty()) return {true, false, root_keep_};
    const Frame& f = frames_.back();
    if (f.mapping && f.children % 2 == 0) return {true, true, &kWhole};
    if (!f.build || (f.mapping && !f.value_kept)) return {false, false, nullptr};
    switch (f.keep->rule) {
      case Keep::Rule::Fields: return {true, false, f.value_keep};
      case Keep::Rule::Items:
        // A collection is no string.
        if (f.full || (collection && f.keep->texts != 0)) return {false, false, nullptr};
        return {true, false, f.keep->items != nullptr ? f.keep->items : &kShell};
      default: return {true, false, &kWhole};
    }
  }

  // The working memory the reading holds: the arena's blocks, the stacks'
  // chunks, the key indexes and the anchors (about what the map takes for
  // a name).
  std::size_t held() const {
    return arena_->reserved() + pending_.bytes() + index_bytes_ + anchor_bytes_;
  }

  void set_anchor(const std::string& name, AnchorInfo info) {
    if (anchors_.insert_or_assign(name, info).second) anchor_bytes_ += 96 + name.size();
  }

  void note(Sighting s) {
    if (sighting_ == Sighting::None) sighting_ = s;
  }

  Node* new_node(Kind kind) {
    Node* n = new (arena_->allocate(sizeof(Node), alignof(Node))) Node();
    n->kind_ = kind;
    return n;
  }

  Result<Node*> make_scalar(const yaml_event_t& ev);
  Node* make_string(std::string_view value);
  Result<const Node*> finish_collection(Frame& f, const yaml_mark_t& end);
  Node* wrap_tag(Node* node, const std::string& tag);
  // With `kept` false, the child is counted but not kept (see
  // Keep::passes).
  Status add_child(const Node* node, std::uint32_t height, std::uint64_t expanded,
                   const yaml_mark_t& mark, bool kept = true);
  Status add_text_key(std::string_view key, const yaml_mark_t& mark);
  Status check_duplicate(Frame& f, Key key, const yaml_mark_t& mark);
  Status settle(Frame& f);
  std::size_t key_place(const Frame& f, std::size_t ordinal) const;
  Key slot_key(KeySlot slot) const;
  static bool same_key(const Key& a, const Key& b);
  Result<Document> run_events();
  std::string parser_error(const yaml_parser_t& p) const;

  std::optional<std::string_view> in_text(std::string_view value, const yaml_event_t& ev);
  std::string_view keep_string(std::string_view value, const yaml_event_t& ev);

  std::string_view text_;
  Limits limits_;
  std::unique_ptr<Arena> arena_;
  std::vector<Frame> frames_;
  PendingStack pending_;
  struct NameHash {
    std::size_t operator()(const std::string& name) const { return static_cast<std::size_t>(hash_text(name)); }
  };
  std::unordered_map<std::string, AnchorInfo, NameHash> anchors_;
  std::size_t anchor_bytes_ = 0;
  std::size_t index_bytes_ = 0;  // of the open mappings' key indexes
  std::size_t budget_;           // most bytes held (see Limits)
  std::size_t mark_chars_ = 0;  // a character index of the text ...
  std::size_t mark_bytes_ = 0;  // ... and its byte offset
  std::size_t ascii_end_ = 0;   // the bytes from mark_bytes_ to here are ASCII
  std::uint64_t alias_nodes_ = 0;
  const Node* root_ = nullptr;
  const Keep* root_keep_;
  bool selective_;
  Sighting sighting_ = Sighting::None;
  std::uint64_t anchors_made_ = 0;
  std::uint64_t anchor_definitions_ = 0;
};

Node* Builder::make_string(std::string_view value) {
  Node* n = new_node(Kind::String);
  n->v_.s = value.data();
  n->size_ = static_cast<std::uint32_t>(value.size());
  return n;
}

// Where the scalar's value is spelled out unchanged in the text (a plain
// scalar on one line, a quoted one without escapes), the node points into
// the text; otherwise the value is copied into the arena. libyaml's marks
// count characters, so the byte offset is found by walking the UTF-8 text
// forward from the previous mark (marks only move forward): within a run
// of ASCII bytes characters are bytes, and such runs are measured a word
// at a time, a little ahead of the mark.
std::optional<std::string_view> Builder::in_text(std::string_view value, const yaml_event_t& ev) {
  auto byte_at = [this](std::size_t chars) -> std::size_t {
    const std::size_t size = text_.size();
    if (chars < mark_chars_) return size + 1;  // behind the cursor: copy instead
    for (;;) {
      std::size_t want = mark_bytes_ + (chars - mark_chars_);  // if ASCII all the way
      if (want <= ascii_end_) {
        mark_bytes_ = want;
        mark_chars_ = chars;
        return want;
      }
      std::size_t goal = std::min(size, want + 256);
      while (ascii_end_ + 8 <= goal) {
        std::uint64_t word;
        std::memcpy(&word, text_.data() + ascii_end_, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
        ascii_end_ += 8;
      }
      while (ascii_end_ < goal && static_cast<unsigned char>(text_[ascii_end_]) < 0x80) ++ascii_end_;
      if (want <= ascii_end_) continue;
      // The run ends: at the end of the text, or at a multi-byte character,
      // which the mark steps over.
      mark_chars_ += ascii_end_ - mark_bytes_;
      mark_bytes_ = ascii_end_;
      if (mark_bytes_ >= size) return size;
      ++mark_bytes_;
      while (mark_bytes_ < size && (static_cast<unsigned char>(text_[mark_bytes_]) & 0xC0) == 0x80) ++mark_bytes_;
      ++mark_chars_;
      ascii_end_ = mark_bytes_;
    }
  };
  if (!value.empty()) {
    std::size_t begin = byte_at(ev.start_mark.index);
    std::size_t end = byte_at(ev.end_mark.index);
    if (begin < end && end <= text_.size()) {
      std::string_view source = text_.substr(begin, end - begin);
      if (source == value) return source;
      if (source.size() == value.size() + 2 && source.substr(1, value.size()) == value) {
        return source.substr(1, value.size());
      }
    }
  }
  return std::nullopt;
}

std::string_view Builder::keep_string(std::string_view value, const yaml_event_t& ev) {
  if (std::optional<std::string_view> source = in_text(value, ev)) return *source;
  return {arena_->copy(value), value.size()};
}

// The caller has checked that the scalar's length fits 32 bits.
Result<Node*> Builder::make_scalar(const yaml_event_t& ev) {
  const auto& sc = ev.data.scalar;
  std::string_view value(reinterpret_cast<const char*>(sc.value), sc.length);
  TagClass tc = classify_tag(sc.tag);

  auto typed = [&](const Scalar& s) {
    Node* n = new_node(s.kind);
    switch (s.kind) {
      case Kind::Bool: n->v_.b = s.b; break;
      case Kind::UInt:
        n->v_.u = s.u;
        n->octal_form_ = s.octal_form;
        break;
      case Kind::NegInt: n->v_.i = s.i; break;
      case Kind::Float:
        n->v_.f = s.f;
        n->large_integer_ = s.large_integer;
        break;
      default: break;
    }
    return n;
  };
  auto mismatch = [&](std::string_view what) {
    return fail("tag " + short_tag(reinterpret_cast<const char*>(sc.tag)) + " on a value that is not " +
                std::string(what) + at(ev.start_mark));
  };

  switch (tc) {
    case TagClass::None:
      if (sc.style == YAML_PLAIN_SCALAR_STYLE) {
        Scalar s = resolve_plain(value);
        if (s.kind != Kind::String) return typed(s);
      }
      return make_string(keep_string(value, ev));
    case TagClass::Str:
      return make_string(keep_string(value, ev));
    case TagClass::Null:
      if (!is_null_text(value)) return mismatch("null");
      return typed(Scalar{Kind::Null});
    case TagClass::Bool: {
      auto b = bool_text(value);
      if (!b) return mismatch("a boolean");
      Scalar s{Kind::Bool};
      s.b = *b;
      return typed(s);
    }
    case TagClass::Int: {
      auto i = core_int(value);
      if (!i) return mismatch("an integer");
      return typed(*i);
    }
    case TagClass::Float: {
      Scalar s{Kind::Float};
      if (auto f = core_float(value)) {
        s.f = *f;
      } else if (auto i = core_int(value)) {
        s.f = i->kind == Kind::UInt     ? static_cast<double>(i->u)
              : i->kind == Kind::NegInt ? static_cast<double>(i->i)
                                        : i->f;
      } else {
        return mismatch("a number");
      }
      return typed(s);
    }
    case TagClass::Seq: return mismatch("a sequence");
    case TagClass::Map: return mismatch("a mapping");
    case TagClass::Other: {
      return wrap_tag(make_string(keep_string(value, ev)), reinterpret_cast<const char*>(sc.tag));
    }
  }
  return make_string(keep_string(value, ev));
}

// Wraps `node` in a Tagged node carrying `tag` (libyaml bounds tag length
// by the input size, far below 4 GiB for any text we accept).
Node* Builder::wrap_tag(Node* node, const std::string& tag) {
  auto* data = static_cast<Node::TagData*>(arena_->allocate(sizeof(Node::TagData), alignof(Node::TagData)));
  data->tag = arena_->copy(tag);
  data->length = static_cast<std::uint32_t>(tag.size());
  data->inner = node;
  Node* t = new_node(Kind::Tagged);
  t->v_.tagged = data;
  return t;
}

Result<const Node*> Builder::finish_collection(Frame& f, const yaml_mark_t& end) {
  std::uint64_t count = f.children;
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return fail("collection too large" + at(f.mark));
  }
  if (f.mapping && count % 2 != 0) return fail("mapping entry without a value" + at(end));
  Node* n = nullptr;
  if (!f.build) {
    // Only read: a shell of the right kind when the tree needs a node.
    if (f.produce) n = new_node(f.mapping ? Kind::Mapping : Kind::Sequence);
  } else if (f.mapping) {
    n = new_node(Kind::Mapping);
    std::size_t entries = f.pairs;
    auto* arr = static_cast<Entry*>(arena_->allocate(sizeof(Entry) * std::max<std::size_t>(entries, 1), alignof(Entry)));
    for (std::size_t i = 0; i < entries; ++i) {
      arr[i] = Entry{pending_[f.start + 2 * i], pending_[f.start + 2 * i + 1]};
    }
    n->v_.entries = arr;
    n->size_ = static_cast<std::uint32_t>(entries);
  } else {
    // Elements that another stands in for are not kept (Keep::passes).
    const std::size_t kept = pending_.size() - f.start;
    n = new_node(Kind::Sequence);
    auto* arr = static_cast<const Node**>(
        arena_->allocate(sizeof(const Node*) * std::max<std::size_t>(kept, 1), alignof(const Node*)));
    pending_.copy_out(f.start, arr);
    n->v_.items = arr;
    n->size_ = static_cast<std::uint32_t>(kept);
  }
  pending_.truncate(f.start);

  if (!f.has_tag) return n;
  TagClass tc = classify_tag(reinterpret_cast<const yaml_char_t*>(f.tag.c_str()));
  switch (tc) {
    case TagClass::None:
      return n;
    case TagClass::Seq:
      if (!f.mapping) return n;
      break;
    case TagClass::Map:
      if (f.mapping) return n;
      break;
    case TagClass::Other:
      return n == nullptr ? nullptr : wrap_tag(n, f.tag);
    default:
      break;
  }
  return fail("tag " + short_tag(f.tag) + " on a " + (f.mapping ? "mapping" : "sequence") + at(f.mark));
}

std::size_t Builder::key_place(const Frame& f, std::size_t ordinal) const {
  // A built mapping keeps keys and values on pending_ (up to its limit),
  // one only read keeps its keys alone. Only the first keys of a mapping
  // are found by their ordinal (see check_duplicate).
  return ordinal < f.pairs ? f.start + 2 * ordinal : f.start + f.pairs + ordinal;
}

Builder::Key Builder::slot_key(KeySlot slot) const {
  const std::uint64_t low = slot & 0xFFFFFFFFu;
  const std::uint64_t length = (slot >> 32) & kNodeKey;
  if (length == kNodeKey) return {pending_[low], {}};
  return {nullptr, text_.substr(low, length)};
}

namespace {

// The home slot of a key of hash `hash` in an index of `size` slots: the
// hash's low 32 bits scaled to the size (its top 16 bits are the slot's
// tag).
std::size_t home_slot(std::uint64_t hash, std::size_t size) {
  return static_cast<std::size_t>(((hash & 0xFFFFFFFFu) * size) >> 32);
}

// The hash of a string key, the same for a node and for bytes in the text.
std::uint64_t string_key_hash(std::string_view text, std::uint64_t key = kHashKey) {
  return kind_hash(Kind::String, key) ^ hash_text(text, key);
}

}  // namespace

// Equal keys by the rules of operator==: bytes in the text are a string.
bool Builder::same_key(const Key& a, const Key& b) {
  if (a.node != nullptr && b.node != nullptr) return *a.node == *b.node;
  if (a.node == nullptr && b.node == nullptr) return a.text == b.text;
  const Key& node = a.node != nullptr ? a : b;
  const Key& text = a.node != nullptr ? b : a;
  return node.node->is(Kind::String) && node.node->str() == text.text;
}

// A small mapping compares a new key with each earlier one. A large one
// keeps an index, an open-addressing table of its keys (see KeySlot); keys
// whose hashes agree in the slot's bits are compared in full. A key of a
// large mapping is looked up when the next key (or the end of the mapping)
// comes, with its slot fetched into the cache meanwhile; a reading that
// stops earlier settles waiting keys first (see run), so faults are still
// reported in text order. From the index on, a key that the tree does not
// keep and that is a string standing in the text is kept as its place in
// the text alone (see add_text_key); other keys wait on pending_ as nodes.
Status Builder::check_duplicate(Frame& f, Key key, const yaml_mark_t& mark) {
  const std::size_t keys = f.children / 2;
  constexpr std::size_t kLinear = 16;
  if (keys < kLinear) {
    for (std::size_t i = 0; i < keys; ++i) {
      if (same_key(Key{pending_[key_place(f, i)], {}}, key)) return fail("duplicate mapping key" + at(mark));
    }
    return {};
  }
  if (auto st = settle(f); !st) return st;
  const auto node_slot = [](std::size_t place, std::uint64_t hash) -> KeySlot {
    return (hash >> 48 << 48) | (kNodeKey << 32) | place;
  };
  if (keys == kLinear) {
    // The first keys go into the index (fresh: no two of them are equal).
    f.waiting_mark = mark;
    for (std::size_t i = 0; i < keys; ++i) {
      const std::size_t place = key_place(f, i);
      f.waiting = true;
      f.waiting_hash = key_hash(*pending_[place]);
      f.waiting_slot = node_slot(place, f.waiting_hash);
      if (auto st = settle(f); !st) return st;
    }
  }
  std::size_t place = 0;
  std::uint64_t h = 0;
  if (key.node != nullptr) {
    place = pending_.size();  // the caller puts the key there next
    if (place > 0xFFFFFFFFu) return fail("collection too large" + at(mark));
    h = key_hash(*key.node);
    f.waiting_slot = node_slot(place, h);
  } else {
    h = string_key_hash(key.text);
    const auto offset = static_cast<std::uint64_t>(key.text.data() - text_.data());
    f.waiting_slot = (h >> 48 << 48) | (static_cast<std::uint64_t>(key.text.size()) << 32) | offset;
  }
  f.waiting = true;
  f.waiting_hash = h;
  f.waiting_mark = mark;
  if (!f.index.empty()) __builtin_prefetch(&f.index[home_slot(h, f.index.size())]);
  return {};
}

Status Builder::settle(Frame& f) {
  if (!f.waiting) return {};
  f.waiting = false;
  // At most three quarters full; a full index gets room for twice its
  // keys. When a mapping that keeps growing at its pace so far to the end
  // of the text needs at most 64 times what it needs now, it is given
  // room for that at once (two thirds full), so that a large mapping is
  // rehashed a few times while small rather than at every doubling: every
  // rehash writes each key again into fresh pages. A mapping whose pace
  // asks for more only doubles: room for 64 times its need would be
  // outgrown all the same, and rehashed once more near its end. Sizes are
  // whole pages of slots, and at most 2^31 slots (more than a text below
  // 4 GiB can fill).
  constexpr std::size_t kMaxSlots = std::size_t{1} << 31;
  constexpr std::size_t kPageSlots = 4096 / sizeof(KeySlot);
  const std::uint64_t keys = f.indexed;
  if ((keys + 1) * 4 > f.index.size() * 3) {
    const std::size_t need = (keys + 1) * 4 / 3 + 1;
    std::size_t size = 2 * need;
    std::size_t here = f.waiting_mark.index, start = f.mark.index;
    if (here > start && here < text_.size()) {
      std::size_t expected = keys + keys * ((text_.size() - here) / (here - start) + 1);
      if (expected / 2 * 3 <= need * 64) size = std::max(size, expected / 2 * 3);
    }
    size = std::min((size + kPageSlots - 1) / kPageSlots * kPageSlots, kMaxSlots);
    PageArray<KeySlot> table(size);
    for (const KeySlot slot : f.index) {
      if (slot == 0) continue;
      const Key k = slot_key(slot);
      const std::uint64_t h = k.node != nullptr ? key_hash(*k.node) : string_key_hash(k.text);
      std::size_t i = home_slot(h, size);
      while (table[i] != 0) i = i + 1 == size ? 0 : i + 1;
      table[i] = slot;
    }
    index_bytes_ += table.size() * sizeof(KeySlot);
    index_bytes_ -= f.index.size() * sizeof(KeySlot);
    f.index = std::move(table);
  }
  const std::size_t size = f.index.size();
  const KeySlot tag = f.waiting_hash >> 48 << 48;
  const Key key = slot_key(f.waiting_slot);
  std::size_t i = home_slot(f.waiting_hash, size);
  for (; f.index[i] != 0; i = i + 1 == size ? 0 : i + 1) {
    const KeySlot slot = f.index[i];
    if ((slot >> 48 << 48) != tag) continue;
    if (same_key(slot_key(slot), key)) return fail("duplicate mapping key" + at(f.waiting_mark));
  }
  f.index[i] = f.waiting_slot;
  ++f.indexed;
  return {};
}

// A key that the tree does not keep, from its mapping's index on (see
// check_duplicate): a string whose bytes stand in the text.
Status Builder::add_text_key(std::string_view key, const yaml_mark_t& mark) {
  Frame& f = frames_.back();
  f.expanded = sat_add(f.expanded, 1);
  if (auto st = check_duplicate(f, Key{nullptr, key}, mark); !st) return st;
  f.value_kept = false;
  ++f.children;
  return {};
}

Status Builder::add_child(const Node* node, std::uint32_t height, std::uint64_t expanded,
                          const yaml_mark_t& mark, bool kept) {
  if (frames_.empty()) {
    root_ = node;
    return {};
  }
  Frame& f = frames_.back();
  f.height = std::max(f.height, height);
  f.expanded = sat_add(f.expanded, expanded);
  if (f.mapping && f.children % 2 == 0) {
    if (auto st = check_duplicate(f, Key{node, {}}, mark); !st) return st;
    pending_.push(node);
    f.value_kept = f.build && (f.keep->limit == 0 || f.pairs < f.keep->limit);
    if (f.value_kept) ++f.pairs;
    if (f.value_kept && f.keep->rule == Keep::Rule::Fields) {
      f.value_keep = &kShell;
      if (node->is(Kind::String)) {
        for (const Field& field : f.keep->fields) {
          if (node->str() == field.key) {
            f.value_keep = field.keep != nullptr ? field.keep : &kShell;
            break;
          }
        }
      }
    }
  } else if (f.mapping) {
    if (f.value_kept) pending_.push(node);
  } else if (f.build && kept && node != nullptr && !f.full && (f.keep->texts == 0 || node->is(Kind::String))) {
    // A sequence read by a rule of its own (see Keep::Rule::Items) is full
    // once it holds what the rule keeps, or an element that fails `passes`.
    pending_.push(node);
    ++f.kept;
    const Keep& k = *f.keep;
    f.full = (k.texts != 0 && f.kept >= k.texts) || (k.limit != 0 && f.kept >= k.limit) ||
             (k.passes != nullptr && node != f.stand_in && !(node->is(Kind::String) && k.passes(node->str())));
  }
  ++f.children;
  return {};
}

std::string Builder::parser_error(const yaml_parser_t& p) const {
  std::string problem = p.problem != nullptr ? p.problem : "unknown problem";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return "out of memory";
    case YAML_READER_ERROR: {
      std::string msg = problem;
      if (p.problem_value != -1) {
        char buf[16];
        std::snprintf(buf, sizeof buf, " (#%X)", static_cast<unsigned>(p.problem_value));
        msg += buf;
      }
      return one_line(msg + at_offset(text_, p.problem_offset));
    }
    default: {
      std::string msg = problem + at(p.problem_mark);
      if (p.context != nullptr) msg += std::string(", ") + p.context + at(p.context_mark);
      return one_line(msg);
    }
  }
}

Result<Document> Builder::run() {
  auto doc = run_events();
  if (!doc) {
    // A key waiting for its duplicate check comes before any fault found
    // after it; outer collections' keys come first.
    for (Frame& f : frames_) {
      if (auto st = settle(f); !st) return fail(st.error());
    }
  }
  return doc;
}

Result<Document> Builder::run_events() {
  ParserHandle parser;
  if (!parser.ok) return fail("out of memory");
  frames_.reserve(32);
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());

  bool document_seen = false;
  EventHandle ev;
  for (;;) {
    ev.reset();
    if (yaml_parser_parse(&parser.p, &ev.e) == 0) return fail(parser_error(parser.p));
    ev.live = true;
    const yaml_event_t& e = ev.e;
    if (held() > budget_) {
      return fail("reading needs more than " + std::to_string(budget_ >> 20) + " MiB of working memory" +
                  at(e.start_mark));
    }
    switch (e.type) {
      case YAML_NO_EVENT:
        return fail("unexpected end of the event stream" + at(e.start_mark));
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        if (!document_seen || root_ == nullptr) return fail("the text holds no YAML document");
        return Document(std::move(arena_), root_, sighting_, selective_);
      case YAML_DOCUMENT_START_EVENT:
        if (document_seen) return fail("a second document starts" + at(e.start_mark) + "; only one document is allowed");
        document_seen = true;
        break;
      case YAML_ALIAS_EVENT: {
        std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          return fail("alias *" + clip(name) + " names an undefined anchor" + at(e.start_mark));
        }
        const AnchorInfo& info = it->second;
        if (info.node == nullptr) {
          return fail("alias *" + clip(name) + " refers to a node that contains it" + at(e.start_mark));
        }
        alias_nodes_ = sat_add(alias_nodes_, info.expanded);
        if (alias_nodes_ > limits_.max_alias_nodes) {
          return fail("aliases expand to more than " + std::to_string(limits_.max_alias_nodes) + " nodes" +
                      at(e.start_mark));
        }
        if (frames_.size() + info.height > limits_.max_depth) {
          return fail("nesting deeper than " + std::to_string(limits_.max_depth) + " levels through alias *" +
                      clip(name) + at(e.start_mark));
        }
        if (place().key && info.node->untagged().is_string("<<")) note(Sighting::MergeKey);
        if (info.node->is(Kind::Tagged)) note(Sighting::Tagged);
        if (auto st = add_child(info.node, info.height, info.expanded, e.start_mark); !st) return fail(st.error());
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& sc = e.data.scalar;
        if (sc.length > std::numeric_limits<std::uint32_t>::max()) {
          return fail("scalar longer than 4 GiB" + at(e.start_mark));
        }
        // An element without a tag or an anchor of a sequence whose
        // elements may stand for one another (Keep::passes): one whose
        // text passes is a string, kept only when it is the first.
        if (!frames_.empty()) {
          Frame& f = frames_.back();
          std::string_view value(reinterpret_cast<const char*>(sc.value), sc.length);
          // A key of a large mapping that the tree does not keep (one only
          // read, or a built one past its limit), without a tag or an
          // anchor, that is a string spelled out in the text: no node is
          // made (see check_duplicate).
          if (f.mapping && f.children % 2 == 0 && f.indexed != 0 &&
              (!f.build || (f.keep->limit != 0 && f.pairs >= f.keep->limit)) && sc.anchor == nullptr &&
              sc.tag == nullptr && !value.empty() && value.size() <= kMaxTextKey &&
              (sc.style != YAML_PLAIN_SCALAR_STYLE || resolve_plain(value).kind == Kind::String)) {
            if (std::optional<std::string_view> key = in_text(value, e)) {
              if (*key == "<<") note(Sighting::MergeKey);
              if (auto st = add_text_key(*key, e.start_mark); !st) return fail(st.error());
              break;
            }
          }
          if (f.build && !f.mapping && sc.anchor == nullptr && sc.tag == nullptr &&
              (f.full || (f.keep->texts != 0 && sc.style == YAML_PLAIN_SCALAR_STYLE &&
                          resolve_plain(value).kind != Kind::String))) {
            // An element the sequence does not keep (see Keep::Rule::Items):
            // without a tag it cannot be wrong.
            if (auto st = add_child(nullptr, 0, 1, e.start_mark, false); !st) return fail(st.error());
            break;
          }
          if (f.build && !f.mapping && f.keep->passes != nullptr && sc.anchor == nullptr && sc.tag == nullptr) {
            if (f.keep->passes(value)) {
              const bool first = f.stand_in == nullptr;
              if (first) f.stand_in = make_string(keep_string(value, e));
              if (auto st = add_child(f.stand_in, 0, 1, e.start_mark, first); !st) return fail(st.error());
              break;
            }
          }
        }
        Place where = place();
        // A scalar that the tree does not keep is only checked: one with a
        // tag is made for its tag check and dropped, a plain or quoted one
        // without a tag cannot be wrong.
        Node* node = nullptr;
        if (where.produce || sc.anchor != nullptr || sc.tag != nullptr) {
          auto made = make_scalar(e);
          if (!made) return fail(made.error());
          node = *made;
          if (where.key && node->untagged().is_string("<<")) note(Sighting::MergeKey);
          if (node->is(Kind::Tagged)) note(Sighting::Tagged);
        }
        if (sc.anchor != nullptr) {
          node->anchored_ = true;
          set_anchor(reinterpret_cast<const char*>(sc.anchor), AnchorInfo{node, 0, 1, ++anchor_definitions_});
          ++anchors_made_;
        }
        if (auto st = add_child(node, 0, 1, e.start_mark); !st) return fail(st.error());
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (frames_.size() >= limits_.max_depth) {
          return fail("nesting deeper than " + std::to_string(limits_.max_depth) + " levels" + at(e.start_mark));
        }
        bool mapping = e.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* anchor = mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        const yaml_char_t* tag = mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
        if (classify_tag(tag) == TagClass::Other) note(Sighting::Tagged);
        Place where = place(true);
        // An anchored collection is always built whole: an alias may use it
        // anywhere.
        const Keep* keep = anchor != nullptr ? &kWhole : where.keep;
        bool produce = where.produce || anchor != nullptr;
        Frame& f = frames_.emplace_back();
        f.mapping = mapping;
        f.produce = produce;
        f.build = produce && (keep->rule == Keep::Rule::Whole || (keep->rule == Keep::Rule::Fields && mapping) ||
                              (keep->rule == Keep::Rule::Items && !mapping));
        if (f.build) {
          f.keep = keep;
        } else {
          f.arena_mark = arena_->mark();
          f.anchors_before = anchors_made_;
        }
        f.start = pending_.size();
        f.mark = e.start_mark;
        if (anchor != nullptr) {
          f.has_anchor = true;
          f.anchor = reinterpret_cast<const char*>(anchor);
          f.anchor_definition = ++anchor_definitions_;
          set_anchor(f.anchor, AnchorInfo{nullptr, 0, 0, f.anchor_definition});
        }
        if (tag != nullptr) {
          f.has_tag = true;
          f.tag = reinterpret_cast<const char*>(tag);
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (frames_.empty()) return fail("unbalanced end of a collection" + at(e.start_mark));
        if (auto st = settle(frames_.back()); !st) return fail(st.error());
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        index_bytes_ -= f.index.size() * sizeof(KeySlot);
        // What a collection only read allocated (its keys) is dead now,
        // unless an anchored node was made among it.
        if (!f.build && anchors_made_ == f.anchors_before) arena_->release(f.arena_mark);
        auto node = finish_collection(f, e.start_mark);
        if (!node) return fail(node.error());
        std::uint32_t height = f.height + 1;
        if (f.has_anchor) {
          const_cast<Node*>(*node)->anchored_ = true;
          // Unless the name was defined again inside the collection.
          if (auto it = anchors_.find(f.anchor); it != anchors_.end() && it->second.definition == f.anchor_definition) {
            it->second = AnchorInfo{*node, height, f.expanded, f.anchor_definition};
          }
          ++anchors_made_;
        }
        if (auto st = add_child(*node, height, f.expanded, f.mark); !st) return fail(st.error());
        break;
      }
    }
  }
}

namespace {

Result<Document> read(std::string_view text, const Keep* keep, const Limits& limits) {
  // Lengths and counts inside the tree are 32-bit.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail("text larger than 4 GiB");
  Builder b(text, limits, keep);
  try {
    return b.run();
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

}  // namespace

Result<Document> parse(std::string_view text, const Limits& limits) { return read(text, nullptr, limits); }

Result<Document> parse(std::string_view text, const Keep& keep, const Limits& limits) {
  return read(text, &keep, limits);
}

std::uint32_t detail::index_place(std::string_view text, std::uint64_t hash_key) {
  return static_cast<std::uint32_t>(string_key_hash(text, hash_key));
}

}  // namespace brox::yaml
