// Runs the YAML reader over the public YAML test suite data: every case
// that must be refused is refused, every single-document case is read, and
// where the case gives its data as JSON, the tree matches it. Cases where
// the reader departs from the suite are listed below with the reason; each
// listed departure is checked to still happen, so the table stays true.
//
// Streams of several documents (and streams with none) are refused by
// design: a configuration is exactly one document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "policy/yaml.hpp"

namespace brox::yaml {
namespace {

namespace fs = std::filesystem;

// --- A small JSON value reader for the expected data -----------------------

struct Json {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> arr;
  std::vector<std::pair<std::string, Json>> obj;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view t) : t_(t) {}

  // All JSON texts in a row; nullopt on a syntax error.
  std::optional<std::vector<Json>> all() {
    std::vector<Json> out;
    for (;;) {
      ws();
      if (i_ == t_.size()) return out;
      Json v;
      if (!value(v, 0)) return std::nullopt;
      out.push_back(std::move(v));
    }
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }
  bool lit(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  static void utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(unsigned& v) {
    if (i_ + 4 > t_.size()) return false;
    v = static_cast<unsigned>(std::stoul(std::string(t_.substr(i_, 4)), nullptr, 16));
    i_ += 4;
    return true;
  }
  bool string(std::string& s) {
    if (!lit("\"")) return false;
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_++];
      if (c != '\\') {
        s += c;
        continue;
      }
      if (i_ == t_.size()) return false;
      char e = t_[i_++];
      switch (e) {
        case 'n': s += '\n'; break;
        case 't': s += '\t'; break;
        case 'r': s += '\r'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && lit("\\u")) {
            unsigned lo = 0;
            if (!hex4(lo)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8(s, cp);
          break;
        }
        default: s += e; break;
      }
    }
    return lit("\"");
  }
  bool value(Json& v, int depth) {
    if (depth > 200) return false;
    ws();
    if (i_ == t_.size()) return false;
    char c = t_[i_];
    if (lit("null")) return true;
    if (lit("true")) {
      v.type = Json::Bool;
      v.b = true;
      return true;
    }
    if (lit("false")) {
      v.type = Json::Bool;
      return true;
    }
    if (c == '"') {
      v.type = Json::String;
      return string(v.str);
    }
    if (c == '[') {
      ++i_;
      v.type = Json::Array;
      ws();
      if (lit("]")) return true;
      for (;;) {
        Json e;
        if (!value(e, depth + 1)) return false;
        v.arr.push_back(std::move(e));
        ws();
        if (lit("]")) return true;
        if (!lit(",")) return false;
      }
    }
    if (c == '{') {
      ++i_;
      v.type = Json::Object;
      ws();
      if (lit("}")) return true;
      for (;;) {
        std::string k;
        ws();
        if (!string(k)) return false;
        ws();
        if (!lit(":")) return false;
        Json e;
        if (!value(e, depth + 1)) return false;
        v.obj.emplace_back(std::move(k), std::move(e));
        ws();
        if (lit("}")) return true;
        if (!lit(",")) return false;
      }
    }
    std::size_t start = i_;
    while (i_ < t_.size() && std::string_view("+-0123456789.eE").find(t_[i_]) != std::string_view::npos) ++i_;
    if (start == i_) return false;
    v.type = Json::Number;
    v.num = std::stod(std::string(t_.substr(start, i_ - start)));
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// --- Comparison of a tree with the expected data ----------------------------

std::optional<double> number_of(const Node& n) {
  switch (n.kind()) {
    case Kind::UInt: return static_cast<double>(n.uint());
    case Kind::NegInt: return static_cast<double>(n.negint());
    case Kind::Float: return n.real();
    default: return std::nullopt;
  }
}

// JSON object keys are texts; scalar YAML keys are compared by their text.
std::optional<std::string> key_text(const Node& k) {
  const Node& n = k.untagged();
  switch (n.kind()) {
    case Kind::String: return std::string(n.str());
    case Kind::Null: return std::string("");
    case Kind::Bool: return std::string(n.boolean() ? "true" : "false");
    case Kind::UInt: return std::to_string(n.uint());
    case Kind::NegInt: return std::to_string(n.negint());
    default: return std::nullopt;
  }
}

// Empty string when equal, else a description of the first difference.
std::string differ(const Node& node, const Json& j, const std::string& path) {
  const Node& n = node.untagged();
  auto bad = [&](std::string_view what) { return path + ": " + std::string(what); };
  switch (j.type) {
    case Json::Null: return n.is(Kind::Null) ? "" : bad("expected null");
    case Json::Bool: return n.is(Kind::Bool) && n.boolean() == j.b ? "" : bad("expected boolean");
    case Json::Number: {
      auto v = number_of(n);
      if (!v) return bad("expected number");
      return *v == j.num || (std::isnan(*v) && std::isnan(j.num)) ? "" : bad("number differs");
    }
    case Json::String:
      return n.is(Kind::String) && n.str() == j.str ? "" : bad("expected string \"" + j.str + "\"");
    case Json::Array: {
      if (!n.is(Kind::Sequence) || n.size() != j.arr.size()) return bad("expected sequence of " + std::to_string(j.arr.size()));
      for (std::size_t i = 0; i < j.arr.size(); ++i) {
        if (auto d = differ(*n.items()[i], j.arr[i], path + "[" + std::to_string(i) + "]"); !d.empty()) return d;
      }
      return "";
    }
    case Json::Object: {
      // JSON members are unordered; each must match one entry by key text.
      if (!n.is(Kind::Mapping) || n.size() != j.obj.size()) return bad("expected mapping of " + std::to_string(j.obj.size()));
      for (const auto& [name, value] : j.obj) {
        const Entry* match = nullptr;
        for (const Entry& e : n.entries()) {
          if (key_text(*e.key) == name) match = &e;
        }
        if (match == nullptr) return bad("no key \"" + name + "\"");
        if (auto d = differ(*match->value, value, path + "." + name); !d.empty()) return d;
      }
      return "";
    }
  }
  return "";
}

// --- The cases ---------------------------------------------------------------

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Case {
  std::string id;
  fs::path dir;
};

std::vector<Case> all_cases() {
  std::vector<Case> out;
  fs::path root = fs::path(BROX_CONFORMANCE_DIR "/yaml");
  for (const auto& d : fs::directory_iterator(root)) {
    std::string name = d.path().filename().string();
    if (!d.is_directory() || name.size() != 4 || name == "name" || name == "tags") continue;
    if (fs::exists(d.path() / "in.yaml")) {
      out.push_back({name, d.path()});
      continue;
    }
    for (const auto& s : fs::directory_iterator(d.path())) {
      if (fs::exists(s.path() / "in.yaml")) out.push_back({name + "/" + s.path().filename().string(), s.path()});
    }
  }
  std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.id < b.id; });
  return out;
}

// Cases where the reader knowingly departs from the suite.
const std::map<std::string, std::string>& known_disagreements() {
  // Reasons shared by several cases.
  const std::string empty_key = "libyaml cannot read an empty implicit key (': x' with no key before it)";
  const std::string tabs = "libyaml refuses a tab that YAML 1.2 allows as separation or in a block scalar";
  const std::string flow = "libyaml refuses a YAML 1.2 flow form (key and ':' on different lines, or ':' adjacent to a value)";
  const std::string lenient = "libyaml accepts a text the suite holds invalid";
  const std::string directive = "libyaml refuses an unknown directive or YAML version that should only warn";
  const std::string anchor = "libyaml allows only letters, digits, '-' and '_' in anchor names";
  const std::string question = "libyaml reads a '?' directly before text in a flow collection as an explicit key";
  static const std::map<std::string, std::string> table = {
      {"2JQS", empty_key},
      {"2LFX", directive},
      {"2SXE", anchor},
      {"4ABK", flow},
      {"4MUZ/00", flow},
      {"4MUZ/01", flow},
      {"4MUZ/02", flow},
      {"58MP", flow},
      {"5MUD", flow},
      {"5T43", flow},
      {"652Z", question},
      {"6BCT", tabs},
      {"6CA3", tabs},
      {"6LVF", directive},
      {"6M2F", empty_key},
      {"8XYN", anchor},
      {"96NN/00", tabs},
      {"96NN/01", tabs},
      {"9C9N", lenient + " (flow sequence less indented than its key)"},
      {"9JBA", lenient + " (comment without space after ']')"},
      {"9SA2", flow},
      {"A2M4", tabs},
      {"BEC7", directive},
      {"CFD4", empty_key},
      {"CVW2", lenient + " (comment without space after ',')"},
      {"DBG4", flow},
      {"DK3J", "libyaml refuses a zero-indented block scalar whose lines start in column 1"},
      {"DK95/00", tabs},
      {"DK95/01", lenient + " (tab-indented continuation of a quoted scalar)"},
      {"DK95/03", tabs},
      {"DK95/04", tabs},
      {"FP8R", "libyaml refuses a zero-indented block scalar whose lines start in column 1"},
      {"FRK4", empty_key},
      {"G5U8", lenient + " ('-' as a plain scalar in a flow sequence)"},
      {"HM87/00", flow},
      {"HM87/01", question},
      {"JEF9/02", "libyaml drops a kept trailing line made only of spaces in a block scalar"},
      {"K3WX", flow},
      {"L24T/01", "libyaml drops a kept trailing line made only of spaces in a block scalar"},
      {"M2N8/00", empty_key},
      {"MUS6/00", lenient + " (comment without space in a %YAML directive)"},
      {"MUS6/05", directive},
      {"MUS6/06", directive},
      {"NHX8", empty_key},
      {"NJ66", flow},
      {"Q5MG", tabs},
      {"QB6E", lenient + " (under-indented continuation of a quoted scalar)"},
      {"R4YG", tabs},
      {"S3PD", empty_key},
      {"S98Z", lenient + " (leading blank line longer than the block scalar's indentation)"},
      {"SM9W/01", empty_key},
      {"SU5Z", lenient + " (comment without space after a quoted scalar)"},
      {"UKK6/00", empty_key},
      {"VJP3/01", flow},
      {"W5VH", anchor},
      {"X38W", "by design: the alias *a repeats the key [a, b] of the same mapping, a duplicate key"},
      {"X4QW", lenient + " (comment without space after a block scalar indicator)"},
      {"Y2GN", anchor},
      {"Y79Y/001", tabs},
      {"Y79Y/003", lenient + " (tab as indentation inside a flow sequence)"},
      {"Y79Y/010", tabs},
      {"YJV2", lenient + " ('-' as a plain scalar in a flow sequence)"},
  };
  return table;
}

// What happened with one case; empty when it agrees with the suite.
std::string run_case(const Case& c) {
  std::string text = slurp(c.dir / "in.yaml");
  bool must_fail = fs::exists(c.dir / "error");
  std::string events = slurp(c.dir / "test.event");
  std::size_t docs = 0;
  for (std::size_t p = events.find("+DOC"); p != std::string::npos; p = events.find("+DOC", p + 1)) ++docs;

  auto doc = parse(text);
  if (must_fail || docs != 1) {
    if (doc) return must_fail ? "accepted a text the suite refuses" : "accepted a stream of " + std::to_string(docs) + " documents";
    return "";
  }
  if (!doc) return "refused: " + doc.error();
  if (!fs::exists(c.dir / "in.json")) return "";
  auto expected = JsonReader(slurp(c.dir / "in.json")).all();
  if (!expected || expected->size() != 1) return "unreadable in.json";
  return differ(doc->root(), expected->front(), "$");
}

TEST(YamlConformance, AgreesWithTheSuiteExceptKnownDisagreements) {
  // The build looks for the suites at configure time and warns when they
  // are absent.
  if (std::string_view(BROX_CONFORMANCE_DIR).empty() || !fs::is_directory(BROX_CONFORMANCE_DIR "/yaml")) {
    GTEST_SKIP() << "YAML conformance suite not available";
  }
  auto cases = all_cases();
  ASSERT_GT(cases.size(), 300u) << "conformance data not found under " BROX_CONFORMANCE_DIR;
  const auto& known = known_disagreements();
  for (const Case& c : cases) {
    std::string outcome = run_case(c);
    auto it = known.find(c.id);
    if (it == known.end()) {
      EXPECT_EQ(outcome, "") << c.id << " (" << slurp(c.dir / "===").substr(0, 80) << ")";
    } else {
      EXPECT_NE(outcome, "") << c.id << " is listed as a disagreement (" << it->second << ") but now agrees";
    }
  }
  for (const auto& [id, reason] : known) {
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.id == id; }))
        << "listed case " << id << " is not in the data";
  }
}

}  // namespace
}  // namespace brox::yaml
