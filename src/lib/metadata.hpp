// Self-description of the library: the routine metadata handed to R and the
// R source of the package's wrapper functions.
#pragma once

#include <string>

#include "frame.hpp"

namespace pairsieve::rlib {

// Marker for the metadata result; its R form is built from the routine table.
struct Metadata {};

template <>
struct ResultKind<Metadata> {
  static constexpr const char* label = "Metadata";
  static BodyResult to_r(const Metadata&);
};

Metadata get_pairsieve_metadata();
Text make_pairsieve_wrappers(bool use_symbols, const std::string& package_name);

// R string literal holding `text`: backslashes and double quotes escaped, so
// that any text yields source that parses to that same string.
std::string r_string_literal(const std::string& text);

}  // namespace pairsieve::rlib
