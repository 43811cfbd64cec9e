// Common result type: an operation returns its value or a message text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace brox {

// std::expected<T, std::string> with the whole of its interface, as a type
// whose value may not be dropped: a caller that calls an operation for its
// effect still has to look at whether it failed. A step whose failure
// truly changes nothing says so with ignore_failure().
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  Result() = default;
  // From the plain type, as the monadic operations return it.
  Result(Base base) : Base(std::move(base)) {}  // NOLINT(google-explicit-constructor)
};

// Success-or-message for operations without a value.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// Drops the outcome of a best-effort step whose failure leaves nothing to
// do (the caller is already on its way out, or a later step reports the
// same fault). Every such place is named by this call, so they can be
// found and judged.
template <class T>
void ignore_failure(const Result<T>&) {}

}  // namespace brox
