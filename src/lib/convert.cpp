/*
 * Checks and converts the arguments R passes to a routine, and builds the R objects it returns. On
 * the way in, a converter reads type, length and data pointer inside r_call and decides outside
 * it, so bad input comes back as a Failure value and not as an R error. The scalar converters
 * share shape_of and scalar_failure, which keeps their messages alike. On the way out, each new
 * vector is put in an RObject before the next R call, since a later allocation may run R's
 * collector.
 */
#include "convert.hpp"

#include "pairsieve_core/format.hpp"
#include "pairsieve_core/memory.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

namespace pairsieve::rlib {

const char* r_type_name(int type) {
  // Indexed by R's type code, so position matters: 13 (INTSXP) gives Integers and 25 gives S4.
  // Codes 11 and 12 are unused by R and fill their slots with Unknown.
  static constexpr const char* names[] = {
      "Null",     "Symbol",  "Pairlist",   "Function", "Environment", "Promise", "Language",
      "Special",  "Builtin", "Rstr",       "Logicals", "Unknown",     "Unknown", "Integers",
      "Doubles",  "Complexes", "Strings",  "Dot",      "Any",         "List",    "Expressions",
      "Bytecode", "ExternalPtr", "WeakRef", "Raw",     "S4"};
  if (type < 0 || type >= static_cast<int>(std::size(names))) return "Unknown";
  return names[type];
}

namespace {

// What conversions need to know of a value, read in one protected R call.
struct Shape {
  int type;
  R_xlen_t length;
  bool first_is_na;  // the first element is R's missing value of its type
};

Shape shape_of(SEXP x) {
  return r_call([&] {
    Shape s{TYPEOF(x), Rf_xlength(x), false};
    // An empty vector has no element 0 to read, so its NA flag stays false and scalar_failure
    // reports the length instead.
    if (s.length < 1) return s;
    switch (s.type) {
      case INTSXP: s.first_is_na = INTEGER_ELT(x, 0) == NA_INTEGER; break;
      case LGLSXP: s.first_is_na = LOGICAL_ELT(x, 0) == NA_LOGICAL; break;
      // R_IsNA is true for NA_real_ but not for an ordinary NaN, so NaN passes here and is turned
      // down later by whole_number.
      case REALSXP: s.first_is_na = R_IsNA(REAL_ELT(x, 0)) != 0; break;
      case CPLXSXP: s.first_is_na = R_IsNA(COMPLEX(x)[0].r) != 0; break;
      case STRSXP: s.first_is_na = STRING_ELT(x, 0) == NA_STRING; break;
      default: break;
    }
    return s;
  });
}

// Length and NA rules shared by every scalar conversion.
std::optional<Failure> scalar_failure(const Shape& s) {
  // Length is judged before NA, because the flag describes just the first element. NULL has length
  // 0 and ends here too.
  if (s.length == 0) return Failure("Expected non zero length");
  if (s.length != 1) return Failure(std::string("Expected Scalar, got ") + r_type_name(s.type));
  if (s.first_is_na) return Failure("Must not be NA.");
  return std::nullopt;
}

Converted<std::int32_t> whole_number(double x) {
  const char* reason = nullptr;
  constexpr std::uint64_t exponent_mask = 0x7ff0000000000000ULL;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  if (std::isinf(x)) {
    reason = x > 0 ? "overflow" : "underflow";
  } else if (std::isnan(x)) {
    reason = "not a whole number";
  } else if (x == 0.0) {
    // Negative zero compares equal to 0.0 and also gives 0. Zero must leave before the exponent
    // test below, which its all-zero exponent bits would match.
    return 0;
  } else if ((bits & exponent_mask) == 0) {
    reason = "not a whole number";  // subnormal
  } else {
    // The range is tested on the truncated value, so that a fraction just past a limit is named as
    // a fraction: 2147483647.5 truncates to 2147483647, passes both limits and fails as not whole,
    // while 2147483648 is an overflow. What passes fits the cast to 32 bits.
    const double t = std::trunc(x);
    if (t < -2147483648.0) {
      reason = "underflow";
    } else if (t > 2147483647.0) {
      reason = "overflow";
    } else if (x != t) {
      reason = "not a whole number";
    } else {
      return static_cast<std::int32_t>(t);
    }
  }
  return Failure(std::string("Failed to convert a float to a whole number: ") + reason +
                 ". Actual value received: " + format_double(x));
}

}  // namespace

Converted<std::int32_t> int_scalar_from_r(SEXP x) {
  const Shape s = shape_of(x);
  // Length and NA are judged before type, so two strings give "Expected Scalar, got Strings" and a
  // logical NA gives "Must not be NA."
  if (auto failure = scalar_failure(s)) return *failure;
  if (s.type == INTSXP) return r_call([&] { return INTEGER_ELT(x, 0); });
  if (s.type == REALSXP) return whole_number(r_call([&] { return REAL_ELT(x, 0); }));
  return Failure(std::string("Expected Numeric, got ") + r_type_name(s.type));
}

Converted<DoubleMatrix> double_matrix_from_r(SEXP x) {
  struct Read {
    bool is_matrix;
    int type;
    int n_rows, n_cols;
    const double* data;
  };
  const Read read = r_call([&] {
    Read r{Rf_isMatrix(x) != 0, TYPEOF(x), 0, 0, nullptr};
    // The extents and data are read for a double matrix alone; REAL() on another type would raise
    // an R error in place of the "Type mismatch" below. Rf_isMatrix has already established that
    // dim holds two integers.
    if (r.is_matrix && r.type == REALSXP) {
      SEXP dim = Rf_getAttrib(x, R_DimSymbol);
      r.n_rows = INTEGER(dim)[0];
      r.n_cols = INTEGER(dim)[1];
      r.data = REAL(x);
    }
    return r;
  });
  if (!read.is_matrix) return Failure(std::string("Expected Matrix, got ") + r_type_name(read.type));
  if (read.type != REALSXP) return Failure("Type mismatch");
  return DoubleMatrix{read.data, static_cast<std::uint64_t>(read.n_rows),
                      static_cast<std::uint64_t>(read.n_cols)};
}

namespace {

// The values of an R vector of `type` (INTSXP or REALSXP), copied; any other
// type fails with "Expected <what> got <type>".
template <class T>
Converted<std::vector<T>> vector_from_r(SEXP x, int type, const char* what) {
  struct Read {
    int type;
    R_xlen_t length;
    const T* data;
  };
  const Read read = r_call([&] {
    Read r{TYPEOF(x), Rf_xlength(x), nullptr};
    // For a wrong type or an empty vector the pointer stays null. With length 0 the copy below
    // then runs over an empty range and gives an empty vector.
    if (r.type == type && r.length > 0) {
      if constexpr (std::is_same_v<T, double>) {
        r.data = REAL(x);
      } else {
        r.data = INTEGER(x);
      }
    }
    return r;
  });
  if (read.type != type) return Failure(std::string("Expected ") + what + " got " + r_type_name(read.type));
  // NA elements are copied, not rejected: NA_integer_ arrives as the lowest 32-bit integer and
  // NA_real_ as a NaN, so callers that mind must check.
  return std::vector<T>(read.data, read.data + read.length);
}

}  // namespace

Converted<std::vector<std::int32_t>> int_list_from_r(SEXP x) {
  return vector_from_r<std::int32_t>(x, INTSXP, "Integers");
}

Converted<std::vector<double>> double_list_from_r(SEXP x) {
  return vector_from_r<double>(x, REALSXP, "Doubles");
}

Converted<bool> logical_scalar_from_r(SEXP x) {
  const Shape s = shape_of(x);
  // Unlike int_scalar_from_r, type comes first, so a string vector of any length is reported as
  // the wrong type.
  if (s.type != LGLSXP) return Failure(std::string("Expected Logicals, got ") + r_type_name(s.type));
  if (auto failure = scalar_failure(s)) return *failure;
  return r_call([&] { return LOGICAL_ELT(x, 0); }) != FALSE;
}

Converted<std::string> string_from_r(SEXP x) {
  const Shape s = shape_of(x);
  if (s.type != STRSXP && s.type != SYMSXP) {
    return Failure(std::string("Expected Strings, got ") + r_type_name(s.type));
  }
  // A symbol is a single name, so the length and NA rules apply to string vectors alone.
  if (s.type == STRSXP) {
    if (auto failure = scalar_failure(s)) return *failure;
  }
  const char* text = r_call([&] {
    return s.type == SYMSXP ? CHAR(PRINTNAME(x)) : Rf_translateCharUTF8(STRING_ELT(x, 0));
  });
  // The characters belong to R, possibly in memory it reclaims later, so they are copied before
  // returning.
  return std::string(text);
}

Converted<std::uint64_t> check_non_negative(std::int32_t value, std::string_view name) {
  if (value < 0) {
    return Failure("`" + std::string(name) + "` must be non-negative, got " + std::to_string(value));
  }
  return static_cast<std::uint64_t>(value);
}

std::string format_double(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  const ShortestDecimal d = shortest_decimal(x);
  const double magnitude = std::fabs(x);
  std::string out;
  // Zero is below 1e-4 but must print as 0.0, hence the separate test. In this branch digits 15
  // with exponent -7 become 1.5e-7, and a single digit gets no point, as in 1e16.
  if (magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    out = d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    out += "e" + std::to_string(d.exponent);
  } else {
    // The sign is left out here and put back once at the end, for both forms. A whole value such
    // as 3 gains ".0" so that it still reads as a double.
    out = plain_decimal(std::fabs(x));
    if (out.find('.') == std::string::npos) out += ".0";
  }
  return d.negative ? "-" + out : out;
}

RObject new_integer_vector(std::uint64_t length, int*& data) {
  // R leaves the new elements unset, so the caller has to write every one before R sees the
  // vector.
  RObject v(r_call([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(length)); }));
  data = r_call([&] { return INTEGER(v.get()); });
  prefer_huge_pages(data, length * sizeof(int));
  return v;
}

RObject new_double_vector(std::uint64_t length, double*& data) {
  RObject v(r_call([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(length)); }));
  data = r_call([&] { return REAL(v.get()); });
  prefer_huge_pages(data, length * sizeof(double));
  return v;
}

RObject new_string(std::string_view text) {
  return RObject(r_call([&] {
    // The length is passed explicitly because a string_view need not end in a null character.
    return Rf_ScalarString(Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_UTF8));
  }));
}

RObject new_logical(int value) {
  return RObject(r_call([&] { return Rf_ScalarLogical(value); }));
}

RObject new_list(std::span<const RObject> elements) {
  RObject list(r_call([&] { return Rf_allocVector(VECSXP, static_cast<R_xlen_t>(elements.size())); }));
  r_call([&] {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // The list refers to the elements themselves, without copying them. The caller's RObjects
      // keep them alive until they are stored.
      SET_VECTOR_ELT(list.get(), static_cast<R_xlen_t>(i), elements[i].get());
    }
  });
  return list;
}

RObject new_named_list(std::span<const RObject> elements, std::span<const char* const> names) {
  // Checked before anything is allocated; the loop below relies on it to give each element a name.
  if (names.size() != elements.size()) throw InternalFault("one name per list element");
  RObject list = new_list(elements);
  RObject name_vector(r_call([&] { return Rf_allocVector(STRSXP, static_cast<R_xlen_t>(names.size())); }));
  r_call([&] {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Rf_mkCharCE may allocate and so trigger a collection, which is why both the list and its
      // name vector are already held.
      SET_STRING_ELT(name_vector.get(), static_cast<R_xlen_t>(i), Rf_mkCharCE(names[i], CE_UTF8));
    }
    Rf_setAttrib(list.get(), R_NamesSymbol, name_vector.get());
  });
  return list;
}

void set_dim(const RObject& x, std::uint64_t n_rows, std::uint64_t n_cols) {
  RObject dim(r_call([&] { return Rf_allocVector(INTSXP, 2); }));
  r_call([&] {
    // R stores extents as 32-bit integers, so both must fit an int. Rf_setAttrib raises an R error
    // if their product differs from the length of x.
    INTEGER(dim.get())[0] = static_cast<int>(n_rows);
    INTEGER(dim.get())[1] = static_cast<int>(n_cols);
    Rf_setAttrib(x.get(), R_DimSymbol, dim.get());
  });
}

Converted<NamedList> named_list_from_r(SEXP x) {
  const auto [type, named] = r_call([&] {
    return std::pair<int, bool>(TYPEOF(x), TYPEOF(x) == VECSXP && !Rf_isNull(Rf_getAttrib(x, R_NamesSymbol)));
  });
  // A list without names also ends here, with the message "Expected a named list, got List".
  if (!named) return Failure(std::string("Expected a named list, got ") + r_type_name(type));
  return NamedList{x};
}

SEXP list_element(const NamedList& list, std::string_view name) {
  return r_call([&] {
    SEXP names = Rf_getAttrib(list.list, R_NamesSymbol);
    const R_xlen_t n = Rf_xlength(list.list);
    for (R_xlen_t j = 0; j < n && j < Rf_xlength(names); ++j) {
      // Names must match in full, unlike the partial matching of R's $ operator, and the first of
      // duplicate names wins. An element that is itself NULL looks the same to the caller as a
      // missing one.
      if (std::string_view(CHAR(STRING_ELT(names, j))) == name) return VECTOR_ELT(list.list, j);
    }
    return R_NilValue;
  });
}

}  // namespace pairsieve::rlib
