// Conversions between R values and native values, in both directions, with
// the fixed rules and messages every routine shares.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pairsieve_core/error.hpp"
#include "r_api.hpp"

namespace pairsieve::rlib {

// A failure that ends a routine call with `message` as the R error.
struct Failure {
  std::string message;
  Failure(std::string m) : message(std::move(m)) {}
  Failure(const char* m) : message(m) {}
  Failure(const CoreError& e) : message(e.display()) {}
};

template <class T>
using Converted = Result<T, Failure>;

// A double matrix in R's memory: column-major values and the extents of its
// dim attribute. Valid while the R object stays held.
struct DoubleMatrix {
  const double* data = nullptr;
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;

  std::span<const double> values() const { return {data, static_cast<std::size_t>(n_rows * n_cols)}; }
};

// A named R list (a run's plan, say) whose elements are read by name. Valid
// while the R object stays held.
struct NamedList {
  SEXP list = nullptr;
};

// The fixed name of an R type code, as conversion messages show it.
const char* r_type_name(int type);

Converted<std::int32_t> int_scalar_from_r(SEXP x);
Converted<DoubleMatrix> double_matrix_from_r(SEXP x);
Converted<std::vector<std::int32_t>> int_list_from_r(SEXP x);
Converted<std::vector<double>> double_list_from_r(SEXP x);
Converted<bool> logical_scalar_from_r(SEXP x);
Converted<std::string> string_from_r(SEXP x);
// A list with names, or "Expected a named list, got <type>".
Converted<NamedList> named_list_from_r(SEXP x);
// The element `name` of the list, or R_NilValue when it has none.
SEXP list_element(const NamedList& list, std::string_view name);

// The value as an unsigned size, or "`name` must be non-negative, got value".
Converted<std::uint64_t> check_non_negative(std::int32_t value, std::string_view name);

// Shortest decimal that reads back as x, with at least one digit after the
// point, in exponent form below 1e-4 or from 1e16 on; NaN, inf, -inf.
std::string format_double(double x);

// Results. Each vector is allocated at its final length (large ones hinted
// for huge pages before they are filled); `data` points into
// R's memory and stays valid while the returned object is held.
RObject new_integer_vector(std::uint64_t length, int*& data);
RObject new_double_vector(std::uint64_t length, double*& data);
RObject new_string(std::string_view text);
RObject new_logical(int value);  // TRUE, FALSE or NA_LOGICAL
RObject new_list(std::span<const RObject> elements);
RObject new_named_list(std::span<const RObject> elements, std::span<const char* const> names);

// Sets dim = c(n_rows, n_cols); the extents must multiply to the length.
void set_dim(const RObject& x, std::uint64_t n_rows, std::uint64_t n_cols);

}  // namespace pairsieve::rlib
