// The call frame shared by every registered routine.
//
// A routine is a plain C++ function over native values. The frame holds its
// R arguments, converts them in order by the parameter types of the function,
// runs it, turns its result into an R value and turns every failure, a crash
// on any thread included, into an R error. The R error is raised only after
// every C++ object of the call has been destroyed, so nothing leaks.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "convert.hpp"
#include "r_api.hpp"

namespace pairsieve::rlib {

// What a routine body that can fail returns.
using BodyResult = Result<RObject, Failure>;

// ---------------------------------------------------------------------------
// Argument kinds: how a parameter type is read from R, and its label in the
// routine metadata.

template <class T>
struct ArgKind;

template <>
struct ArgKind<SEXP> {
  static constexpr const char* label = "SEXP";
  static Converted<SEXP> convert(SEXP x) { return x; }
};
template <>
struct ArgKind<std::int32_t> {
  static constexpr const char* label = "int32_t";
  static Converted<std::int32_t> convert(SEXP x) { return int_scalar_from_r(x); }
};
template <>
struct ArgKind<std::vector<std::int32_t>> {
  static constexpr const char* label = "std::vector<int32_t>";
  static Converted<std::vector<std::int32_t>> convert(SEXP x) { return int_list_from_r(x); }
};
template <>
struct ArgKind<std::vector<double>> {
  static constexpr const char* label = "std::vector<double>";
  static Converted<std::vector<double>> convert(SEXP x) { return double_list_from_r(x); }
};
template <>
struct ArgKind<DoubleMatrix> {
  static constexpr const char* label = "DoubleMatrix";
  static Converted<DoubleMatrix> convert(SEXP x) { return double_matrix_from_r(x); }
};
template <>
struct ArgKind<bool> {
  static constexpr const char* label = "bool";
  static Converted<bool> convert(SEXP x) { return logical_scalar_from_r(x); }
};
template <>
struct ArgKind<std::string> {
  static constexpr const char* label = "std::string";
  static Converted<std::string> convert(SEXP x) { return string_from_r(x); }
};

template <>
struct ArgKind<NamedList> {
  static constexpr const char* label = "NamedList";
  static Converted<NamedList> convert(SEXP x) { return named_list_from_r(x); }
};

// The element `name` of a named list converted as an argument of type T
// would be; a failure names the element: "`plan$threads` is missing",
// "`plan$threads`: Expected Scalar, got Doubles".
template <class T>
Converted<T> element_of(const NamedList& list, std::string_view list_name, std::string_view name) {
  const SEXP element = list_element(list, name);
  if (element == R_NilValue) {
    return Failure("`" + std::string(list_name) + "$" + std::string(name) + "` is missing");
  }
  auto converted = ArgKind<T>::convert(element);
  if (!converted) {
    return Failure("`" + std::string(list_name) + "$" + std::string(name) + "`: " + converted.error().message);
  }
  return converted;
}

// Result kinds: how a body's return value becomes an R value, and its label.
template <class T>
struct ResultKind;

template <>
struct ResultKind<BodyResult> {
  static constexpr const char* label = "Result<SEXP>";
  static BodyResult to_r(BodyResult r) { return r; }
};
// Text results come back to R as one string.
struct Text {
  std::string text;
};
template <>
struct ResultKind<Text> {
  static constexpr const char* label = "Text";
  static BodyResult to_r(const Text& t) { return new_string(t.text); }
};

// ---------------------------------------------------------------------------
// Raising errors and reporting crashes.

// Stores a copy of `message` as the last error and raises it as an R error.
// Callers hold no C++ object with a destructor when they call it.
[[noreturn]] void raise_r_error(const char* message);

// Text of the last error raised, or an empty string.
const char* last_error();

// Installs the crash-report hook over whatever hook was in force.
void install_crash_report_hook();
void report_crash(const char* routine, const char* message);

namespace detail {

// Everything the frame hands from its C++ part to the part that talks to R's
// error machinery: plain data only, so that long jumps skip no destructor.
struct Outcome {
  SEXP value = R_NilValue;
  char* error = nullptr;  // malloc'd message
  bool report = false;    // a failure of the body or a crash: report it
  SEXP unwind = nullptr;  // R's own error, to be continued
  bool interrupted = false;  // the user interrupted: raise R's interrupt
};

Outcome failure(std::string_view prefix, std::string_view text, bool report) noexcept;
Outcome out_of_memory(const char* routine) noexcept;
SEXP finish(const char* routine, Outcome outcome);

template <class... Params, std::size_t... I>
Converted<std::tuple<Params...>> convert_all(const std::array<SEXP, sizeof...(Params)>& args,
                                             std::index_sequence<I...>) {
  std::tuple<std::optional<Params>...> slots;
  std::optional<Failure> first_failure;
  // Left to right; stop at the first failure.
  (
      [&] {
        if (first_failure) return;
        auto converted = ArgKind<Params>::convert(args[I]);
        if (converted) {
          std::get<I>(slots).emplace(std::move(converted).value());
        } else {
          first_failure = converted.error();
        }
      }(),
      ...);
  if (first_failure) return *first_failure;
  return std::tuple<Params...>(std::move(*std::get<I>(slots))...);
}

template <class Ret, class... Params>
Outcome run(const char* routine, Ret (*body)(Params...),
            const std::array<SEXP, sizeof...(Params)>& args) noexcept {
  try {
    std::array<RObject, sizeof...(Params)> held;
    for (std::size_t i = 0; i < args.size(); ++i) held[i] = RObject(args[i]);
    auto converted = convert_all<std::decay_t<Params>...>(args, std::index_sequence_for<Params...>{});
    if (!converted) return failure(converted.error().message, {}, false);
    BodyResult result = ResultKind<Ret>::to_r(std::apply(body, std::move(converted).value()));
    if (!result) return failure(result.error().message, {}, true);
    // The value leaves the registry with `result`; nothing allocates between
    // here and the return to R.
    return Outcome{result.value().get()};
  } catch (const RUnwind& unwind) {
    return Outcome{R_NilValue, nullptr, false, unwind.token};
  } catch (const Interrupted&) {
    return Outcome{R_NilValue, nullptr, false, nullptr, true};
  } catch (const std::bad_alloc&) {
    return out_of_memory(routine);
  } catch (const std::exception& e) {
    return failure(e.what(), {}, true);
  } catch (...) {
    return failure("User function panicked: ", routine, true);
  }
}

template <class>
using sexp_t = SEXP;

}  // namespace detail

// The registered entry point of a routine: `Body` over the frame.
template <const char* Name, auto Body>
struct Entry;

template <const char* Name, class Ret, class... Params, Ret (*Body)(Params...)>
struct Entry<Name, Body> {
  static SEXP call(detail::sexp_t<Params>... args) {
    return detail::finish(Name, detail::run(Name, Body, {args...}));
  }
};

}  // namespace pairsieve::rlib
