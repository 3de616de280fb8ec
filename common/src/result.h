// Errors as values. An Error carries the text a user sees; platform failures append the
// system's code in the form "message (os error N)".
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace talvora {

struct Error {
  std::string message;
  // The platform's own code when the failure came from the system (errno, HRESULT, pa error).
  long code = 0;
  // Set by audio backends when the endpoint behind a stream has gone away.
  bool device_invalidated = false;

  static Error os(std::string system_message, long code) {
    return Error{std::move(system_message) + " (os error " + std::to_string(code) + ")", code};
  }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : content_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : content_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return content_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(content_); }
  const T& value() const& { return std::get<0>(content_); }
  T&& value() && { return std::get<0>(std::move(content_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(content_); }

 private:
  std::variant<T, Error> content_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace talvora
