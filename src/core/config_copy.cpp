#include "core/config_copy.hpp"

namespace brox {

bool ConfigCopy::holds(const std::string& path, std::string_view text) const {
  return sealed_ && sealed_->path == path && file_holds(path, sealed_->stamp, text);
}

std::expected<void, PutFailure> ConfigCopy::write(const std::string& path, std::string_view text) {
  sealed_.reset();
  if (auto written = write_file_durably_at_step(path, text, 0600); !written) return written;
  // A copy that cannot be sealed is still good; it is only never spared.
  if (std::optional<FileStamp> stamp = seal_file(path)) sealed_ = Sealed{path, *stamp};
  return {};
}

}  // namespace brox
