// Fuzzes the front config policy (and through it the YAML reader and the
// core policy) on raw bytes. Besides crashes, sanitizer reports and hangs,
// it stops on a broken promise of the policies: a result that differs
// between two calls, a front result that differs from the core result when
// the core refuses, a reading error that spans more than one line (other
// messages quote the configuration's own texts, which may hold line breaks),
// or a verdict on the selectively read tree that differs from the verdict of
// the same checks on the full tree. When $BROX_CORE_READING names the
// core-reading program (tests/policy/core_reading), it also stops on a text
// that the policies admit although the core's own reading of it is refused
// by their rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "../policy/core_reading/core_reading.hpp"
#include "policy/front_policy.hpp"
#include "policy/core_policy.hpp"
#include "policy/yaml.hpp"

namespace {

[[noreturn]] void fault(const char* what, const std::optional<std::string>& detail) {
  std::fprintf(stderr, "front_config_fuzz: %s: %s\n", what, detail ? detail->c_str() : "(accepted)");
  std::abort();
}

// The core-reading program, when $BROX_CORE_READING names one.
brox::core_reading::Reader* core_reader() {
  static const std::unique_ptr<brox::core_reading::Reader> reader = [] {
    const char* path = std::getenv("BROX_CORE_READING");
    if (path == nullptr || *path == '\0') return std::unique_ptr<brox::core_reading::Reader>();
    auto started = brox::core_reading::Reader::start(path);
    if (!started) fault("cannot start core-reading", path);
    return started;
  }();
  return reader.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  using brox::core_reading::refusal;
  const std::optional<std::string> front = refusal(brox::check_front_config(text));
  if (front && front->starts_with("配置不是合法 YAML: ") && front->find_first_of("\r\n") != std::string::npos) {
    fault("reading error on several lines", front);
  }
  if (refusal(brox::check_front_config(text)) != front) fault("second call differs", front);

  const std::optional<std::string> core = refusal(brox::check_core_config(text));
  if (core && core != front) fault("front result differs from the refusing core result", front);

  // The selective reading the policy uses gives the verdict of the checks
  // on the full tree.
  auto whole = brox::yaml::parse(text);
  const std::optional<std::string> full =
      whole ? refusal(brox::check_front_document(*whole)) : brox::yaml_error_message(whole.error());
  if (full != front) fault("the full tree gives another verdict", full);

  if (brox::core_reading::Reader* reader = core_reader()) {
    auto line = reader->read(text);
    if (!line) fault("core-reading failed", line.error());
    using brox::core_reading::Outcome;
    if (brox::core_reading::core_verdict(*line).outcome == Outcome::Refused && !core) {
      fault("the core policy admits a text the core reads as refused", *line);
    }
    if (brox::core_reading::front_verdict(*line).outcome == Outcome::Refused && !front) {
      fault("the front policy admits a text the core reads as refused", *line);
    }
  }

  // The entry check alone, on short single-line inputs.
  if (size <= 64 && text.find('\n') == std::string_view::npos) brox::ignore_failure(brox::check_route_exclude_text(text));
  return 0;
}
