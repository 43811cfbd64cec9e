// Common result type: an operation returns its value or a message text.
#pragma once

#include <expected>
#include <string>

namespace brox {

template <class T>
using Result = std::expected<T, std::string>;

// Success-or-message for operations without a value.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace brox
