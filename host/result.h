#pragma once

// A small value-or-error type for calls that can fail, so failures travel as
// values up to the one place that reports them.

#include <string>
#include <utility>
#include <variant>

namespace brightloom {

/// A failure with a message for the person reading standard error.
struct Error {
  std::string message;
};

/// Either a value of type T or an Error.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace brightloom
