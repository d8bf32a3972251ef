// Error values of the core library and the small result type every operation
// returns. Expected failures are values; exceptions are reserved for faults.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace pairsieve {

class CoreError {
 public:
  enum class Kind { io, parse, invalid_argument };

  CoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static CoreError invalid_argument(std::string detail) {
    return CoreError(Kind::invalid_argument, std::move(detail));
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // The kind's fixed prefix followed directly by the detail.
  std::string display() const {
    switch (kind_) {
      case Kind::io: return "I/O error: " + detail_;
      case Kind::parse: return "parse error: " + detail_;
      case Kind::invalid_argument: break;
    }
    return "invalid argument: " + detail_;
  }

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// Thrown when a precondition that callers guarantee is violated: an internal
// fault, never an expected failure.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Either a value or an error. Access to the wrong alternative is an internal
// fault rather than undefined behaviour.
template <class T, class E = CoreError>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }

  const E& error() const {
    if (ok()) throw InternalFault("result holds a value, not an error");
    return std::get<1>(state_);
  }

 private:
  T& checked_value() {
    if (!ok()) throw InternalFault("result holds an error, not a value");
    return std::get<0>(state_);
  }

  std::variant<T, E> state_;
};

// Plain unsigned decimal, the number format of every core message.
inline std::string decimal(std::uint64_t n) { return std::to_string(n); }

}  // namespace pairsieve
