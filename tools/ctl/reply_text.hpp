// How brox-helperctl shows the helper's replies to an administrator: the
// helper's messages unchanged, each followed by an English gloss when the
// client knows it, and the DNS probe's text as two readable lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brox::ctl {

// The English gloss of one message of the helper, or nothing when the
// client does not know it.
std::optional<std::string> gloss_of(std::string_view message);

// `message` (which may join several messages with "; ") with " (gloss)"
// after each message whose gloss is known; unknown ones stay bare.
std::string with_glosses(std::string_view message);

// The probe text "service={} dns={}" as
//   "service: Wi-Fi\ndns: 8.8.8.8, 1.1.1.1\n"
// ("none" for no service or no servers); nothing when the text does not
// have that form.
std::optional<std::string> probe_lines(std::string_view state);

}  // namespace brox::ctl
