// Fuzzes the front config policy (and through it the YAML reader and the
// core policy) on raw bytes. Besides crashes, sanitizer reports and hangs,
// it stops on a broken promise of the policies: a result that differs
// between two calls, a front result that differs from the core result when
// the core refuses, a reading error that spans more than one line (other
// messages quote the configuration's own texts, which may hold line breaks),
// or a reading in pieces (with every element line a cut) that differs from
// the reading in one pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "policy/front_policy.hpp"
#include "policy/core_policy.hpp"
#include "policy/yaml.hpp"

namespace {

[[noreturn]] void fault(const char* what, const std::optional<std::string>& detail) {
  std::fprintf(stderr, "front_config_fuzz: %s: %s\n", what, detail ? detail->c_str() : "(accepted)");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto front = brox::check_front_config(text);
  if (front && front->starts_with("配置不是合法 YAML: ") && front->find_first_of("\r\n") != std::string::npos) {
    fault("reading error on several lines", front);
  }
  if (brox::check_front_config(text) != front) fault("second call differs", front);

  auto core = brox::check_core_config(text);
  if (core && core != front) fault("front result differs from the refusing core result", front);

  brox::yaml::Limits one_pass, pieces;
  one_pass.split_threads = 0;
  pieces.split_from = 0;
  pieces.split_piece = 1;
  pieces.split_threads = 2;
  auto one = brox::yaml::parse(text, brox::kFrontKeep, one_pass);
  auto split = brox::yaml::parse(text, brox::kFrontKeep, pieces);
  if (one.has_value() != split.has_value()) fault("a reading in pieces differs in outcome", front);
  if (!one && one.error() != split.error()) fault("a reading in pieces gives another error", split.error());
  if (one && (one->first_sighting() != split->first_sighting() || !(one->root() == split->root()))) {
    fault("a reading in pieces gives another tree", front);
  }

  // The entry check alone, on short single-line inputs.
  if (size <= 64 && text.find('\n') == std::string_view::npos) (void)brox::check_route_exclude_text(text);
  return 0;
}
