// YAML reader for the configuration policies.
//
// Reads one YAML document into an immutable tree of nodes typed by the
// YAML 1.2 core schema. The reader is built on libyaml's event parser and
// adds what the policies depend on:
//
//  - plain scalars are typed by the core schema: null (empty, ~, null, Null,
//    NULL), booleans (true/True/TRUE/false/False/FALSE), integers (decimal
//    [-+]?[0-9]+, octal 0o[0-7]+, hexadecimal 0x[0-9a-fA-F]+) and floats
//    (decimal with optional exponent, .inf and .nan forms); everything else,
//    every quoted scalar and every block scalar is a string. yes/no/on/off
//    stay strings.
//  - a decimal integer written with a leading zero before further octal
//    digits (0777, +0777) keeps its decimal value here, but is marked: the
//    older YAML rules, which the proxy core's reader still applies, read
//    it as an octal number (see `octal_form`).
//  - an integer whose value does not fit the 64-bit range of its kind
//    (above 2^64-1, or below -2^63) is read as a floating-point number;
//    one above 2^64-1 is marked (see `large_integer`).
//  - core-schema tags ("!!str", "!!int", "!!float", "!!bool", "!!null",
//    "!!seq", "!!map", in any spelling that expands to tag:yaml.org,2002:...)
//    are resolved into plain nodes; such a tag on a node it cannot describe
//    (e.g. "!!int abc", "!!map [1]") is a reading error. Every other tag
//    yields a Tagged node: local tags ("!x"), global tags outside the core
//    schema (!!binary, !!set, !!omap), and the non-specific tag "!" (also
//    spelled "!<!>" or "!<%21>"), which readers disagree on: YAML makes
//    "! true" a string, the proxy core's reader the boolean true. The inner
//    node of a tagged scalar is a string.
//  - merge keys "<<" are ordinary keys; no merge is ever applied.
//  - anchors and aliases are resolved by sharing: an alias stands for the
//    very node it names, the latest definition of its anchor in the text
//    (a collection's anchor is defined where the collection opens, so one
//    of the same name inside it is a later definition). The nodes that
//    aliases add to the fully expanded tree are counted, and a text whose
//    aliases expand to more than `Limits::max_alias_nodes` nodes is refused
//    (a "billion laughs" text is refused after reading a handful of
//    events). An alias to an anchor that was never defined, or to a
//    collection that is still open (a recursive structure), is a reading
//    error.
//  - a repeated key in one mapping is a reading error. Keys are compared by
//    value: 1 and 0x1 are the same key, 1 and "1" are not, 1 and 1.0 are
//    not (an integer and a float differ); true and True are the same;
//    NaN equals NaN; sequence and mapping keys are compared structurally,
//    entry by entry in document order; tagged keys compare tag and inner.
//  - a text holding no document, or more than one, is a reading error.
//  - collections nested deeper than `Limits::max_depth` (counting the depth
//    that an alias brings along) are a reading error.
//  - a reading that would hold more working memory than its text allows
//    (see `Limits::memory_per_byte`) is a reading error, whatever the shape
//    of the text: a check's memory is bounded by a multiple of its text.
//
// Building, walking and destroying the tree never recurse: the builder uses
// an explicit stack, and all nodes live in arenas freed in one piece. The
// text is read in one pass on the calling thread.
// A selective reading (see `Keep`) builds only the parts of the tree a
// caller looks at, and still reads and checks the whole text.
// Scalars whose value is spelled out unchanged in the text are not copied:
// their strings point into the text.
// Errors are one line, with the line and column of the fault (a text with
// no document has no such place).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "sys/result.hpp"

namespace brox::yaml {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  UInt,      // non-negative integer
  NegInt,    // negative integer
  Float,
  String,
  Sequence,
  Mapping,
  Tagged,
};

class Node;

struct Entry {
  const Node* key;
  const Node* value;
};

class Node {
 public:
  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }

  // Value accessors; each is valid only for its kind.
  bool boolean() const noexcept { return v_.b; }
  std::uint64_t uint() const noexcept { return v_.u; }
  std::int64_t negint() const noexcept { return v_.i; }
  double real() const noexcept { return v_.f; }
  std::string_view str() const noexcept { return {v_.s, size_}; }

  // Sequence elements, in document order (empty for other kinds).
  std::span<const Node* const> items() const noexcept {
    if (kind_ != Kind::Sequence) return {};
    return {v_.items, size_};
  }
  // Mapping entries, in document order (empty for other kinds).
  std::span<const Entry> entries() const noexcept {
    if (kind_ != Kind::Mapping) return {};
    return {v_.entries, size_};
  }
  // Number of sequence elements or mapping entries; 0 for other kinds.
  std::size_t size() const noexcept {
    return (kind_ == Kind::Sequence || kind_ == Kind::Mapping) ? size_ : 0;
  }

  // Tagged node: the tag as written after resolution of handles (a local
  // tag keeps its "!"; "!!x" reads "tag:yaml.org,2002:x"), and the node.
  std::string_view tag() const noexcept;
  const Node& inner() const noexcept;

  // True for a string node equal byte for byte to `text`.
  bool is_string(std::string_view text) const noexcept {
    return kind_ == Kind::String && str() == text;
  }
  // In a mapping, the value of the entry whose key is the string `key`;
  // nullptr when there is none or this node is not a mapping.
  const Node* find(std::string_view key) const noexcept;

  // The node with every Tagged wrapper around it removed.
  const Node& untagged() const noexcept;

  // True when the node carries an anchor, and so may be reached more than
  // once through aliases.
  bool anchored() const noexcept { return anchored_; }

  // True for a non-negative integer written in decimal with a leading zero
  // and only octal digits (0777), which older YAML reads as octal.
  bool octal_form() const noexcept { return octal_form_; }

  // True for a floating-point node that the text writes as a non-negative
  // integer too large for 64 bits (99999999999999999999, 0x1 followed by
  // 16 zeros).
  bool large_integer() const noexcept { return large_integer_; }

  // Structural equality, as used for duplicate keys.
  friend bool operator==(const Node& a, const Node& b) noexcept;

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

 private:
  friend class Builder;
  Node() = default;

  struct TagData;
  Kind kind_ = Kind::Null;
  bool anchored_ = false;
  bool octal_form_ = false;
  bool large_integer_ = false;
  std::uint32_t size_ = 0;  // string length, element or entry count
  union Value {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    const char* s;
    const Node* const* items;
    const Entry* entries;
    const TagData* tagged;
  } v_{};
};

class Arena;

// The first of two shapes that readers of configurations look for, in
// document order: a mapping key that is the string "<<" once any tags
// around it are removed, or a tagged node (a key is looked at as a
// possible "<<" before it is looked at as a tagged node).
enum class Sighting : std::uint8_t { None, MergeKey, Tagged };

// One parsed document. Owns every node; move-only.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const Node& root() const noexcept { return *root_; }

  // The first merge key or tagged node anywhere in the text, including the
  // parts that a selective reading (see `Keep`) left out of the tree.
  Sighting first_sighting() const noexcept { return sighting_; }

  // True when the tree was read selectively and may leave parts out.
  bool selective() const noexcept { return selective_; }

 private:
  friend class Builder;
  Document(std::unique_ptr<Arena> arena, const Node* root, Sighting sighting, bool selective);
  std::unique_ptr<Arena> arena_;
  const Node* root_;
  Sighting sighting_;
  bool selective_;
};

// Selective reading: which parts of the tree a caller looks at. Rules form
// a small tree that follows the document from its root:
//  - Shell: a scalar in full; a collection as its kind alone, with no
//    elements or entries.
//  - Whole: the node and everything under it.
//  - Fields: a mapping with every entry (or, when `limit` is not 0, its
//    first `limit` entries); each key in full, the value of a key listed in
//    `fields` (a string key equal to the field's name) by the field's rule,
//    every other value as a Shell. Any other node as a Shell.
//  - Items: a sequence whose every element follows `*items` (a Shell when
//    `items` is null). Any other node as a Shell. When `passes` is set,
//    it is asked about the text of each scalar element without a tag or an
//    anchor: the first element whose text passes is kept as a string, and
//    later ones that pass are left out, and so is every element after the
//    first one kept that does not pass. `passes` must hold only for texts
//    that read as a string in any style (never for a null, boolean or
//    number form): the elements it passes are not typed. When `texts` is
//    not 0, only elements that are strings are kept, at most `texts` of
//    them. When `limit` is not 0, at most `limit` elements are kept. The
//    elements left out are still read; the sequence's size counts the
//    elements kept.
// Whatever the rules leave out is still read: every reading error of
// `parse` is found, duplicate keys and limits included, and so is the
// first merge key or tagged node. A node carrying an anchor is always read
// whole, so an alias stands for its full node wherever it is used.
struct Keep;

struct Field {
  std::string_view key;
  const Keep* keep;
};

struct Keep {
  enum class Rule : std::uint8_t { Shell, Whole, Fields, Items };
  Rule rule = Rule::Shell;
  std::span<const Field> fields{};
  const Keep* items = nullptr;
  std::uint32_t limit = 0;
  bool (*passes)(std::string_view text) = nullptr;
  std::uint32_t texts = 0;
};

struct Limits {
  // Deepest nesting of sequences and mappings.
  std::size_t max_depth = 256;
  // Most nodes that aliases may add to the expanded tree.
  std::uint64_t max_alias_nodes = 1'000'000;
  // Most working memory a reading may hold: `memory_per_byte` bytes for
  // each byte of the text, and `memory_base` bytes. The tree, the children
  // waiting for their collection, the key indexes and the anchors count;
  // libyaml's own buffers (a few, the largest as long as the longest
  // scalar) do not. A text whose reading would hold more is refused.
  std::size_t memory_per_byte = 4;
  std::size_t memory_base = std::size_t{16} << 20;
};

// Reads `text` as exactly one YAML document. Strings of the document may
// point into `text`: the text must stay alive and unchanged while the
// document is used.
Result<Document> parse(std::string_view text, const Limits& limits = {});
// A temporary string would die before its document.
template <class S>
  requires std::same_as<std::remove_cvref_t<S>, std::string> && (!std::is_lvalue_reference_v<S>)
Result<Document> parse(S&& text, const Limits& limits = {}) = delete;

// Reads `text` like `parse`, but builds only the parts of the tree that
// `keep` names (see `Keep`); the result is `selective()`. Outcome and
// error texts are those of `parse` on the same text.
Result<Document> parse(std::string_view text, const Keep& keep, const Limits& limits = {});
template <class S>
  requires std::same_as<std::remove_cvref_t<S>, std::string> && (!std::is_lvalue_reference_v<S>)
Result<Document> parse(S&& text, const Keep& keep, const Limits& limits = {}) = delete;

namespace detail {
// Where a large mapping's key index places the string key `text` if the
// reader's hash key were `hash_key`: the slot is this value scaled to the
// index's size (the reader draws its own hash key once per process). For
// the benchmark that makes keys which would all crowd one end of the index
// under a key one might guess.
std::uint32_t index_place(std::string_view text, std::uint64_t hash_key);
}  // namespace detail

}  // namespace brox::yaml
