// The one table of registered routines. Registration with R, the routine
// metadata and the generated R wrappers are all built from it.
#pragma once

#include <R_ext/Rdynload.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "frame.hpp"

namespace pairsieve::rlib {

struct ArgSpec {
  std::string name;
  std::string type_label;
};

struct RoutineSpec {
  std::string name;        // the routine name; R name and native name alike
  std::string doc;         // documentation lines joined by line feeds
  std::vector<ArgSpec> args;
  std::string result_label;
  bool hidden;
  DL_FUNC entry;

  std::string registered_name() const { return "wrap__" + name; }
};

const std::vector<RoutineSpec>& routine_table();

inline constexpr const char* package_name = "pairsieve";

namespace detail {

template <class Fn>
struct Signature;
template <class Ret, class... Params>
struct Signature<Ret (*)(Params...)> {
  using result = Ret;
  static std::vector<std::string> labels() { return {ArgKind<std::decay_t<Params>>::label...}; }
  static constexpr std::size_t arity = sizeof...(Params);
};

}  // namespace detail

// A table row for `Body` registered under "wrap__" + Name, with its argument
// names in order; their number must match the body's parameters.
template <const char* Name, auto Body, class... ArgNames>
RoutineSpec routine(const char* doc, bool hidden, ArgNames... arg_names) {
  using Sig = detail::Signature<decltype(Body)>;
  static_assert(sizeof...(ArgNames) == Sig::arity, "one name per parameter");
  const std::vector<std::string> labels = Sig::labels();
  const std::vector<std::string> names{arg_names...};
  std::vector<ArgSpec> args;
  for (std::size_t i = 0; i < names.size(); ++i) args.push_back({names[i], labels[i]});
  return RoutineSpec{Name, doc, std::move(args), ResultKind<typename Sig::result>::label, hidden,
                     reinterpret_cast<DL_FUNC>(&Entry<Name, Body>::call)};
}

}  // namespace pairsieve::rlib
