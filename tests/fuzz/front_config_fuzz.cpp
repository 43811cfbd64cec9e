// Fuzzes the front config policy (and through it the YAML reader and the
// core policy) on raw bytes. Besides crashes, sanitizer reports and hangs,
// it stops on a broken promise of the policies: a result that differs
// between two calls, a front result that differs from the core result when
// the core refuses, a reading error that spans more than one line (other
// messages quote the configuration's own texts, which may hold line breaks),
// or a verdict on the selectively read tree that differs from the verdict of
// the same checks on the full tree.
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

  // The selective reading the policy uses gives the verdict of the checks
  // on the full tree.
  auto whole = brox::yaml::parse(text);
  auto full = whole ? brox::check_front_document(*whole) : brox::yaml_error_message(whole.error());
  if (full != front) fault("the full tree gives another verdict", full);

  // The entry check alone, on short single-line inputs.
  if (size <= 64 && text.find('\n') == std::string_view::npos) (void)brox::check_route_exclude_text(text);
  return 0;
}
