/*
 * Describes the routine table to R in two forms: a nested list of every routine, and the source
 * text of R functions that call them. Both walk the same table on each call, so they agree with
 * what was registered. The list includes hidden routines and marks them, while the text leaves
 * them out.
 */
#include "metadata.hpp"

#include "routine_table.hpp"

namespace pairsieve::rlib {

namespace {

RObject argument_list(const ArgSpec& arg) {
  static constexpr const char* names[] = {"name", "arg_type"};
  const RObject parts[] = {new_string(arg.name), new_string(arg.type_label)};
  return new_named_list(parts, names);
}

RObject routine_list(const RoutineSpec& r) {
  std::vector<RObject> args;
  for (const ArgSpec& a : r.args) args.push_back(argument_list(a));
  static constexpr const char* names[] = {"doc",  "native_name", "mod_name", "r_name",   "c_name",
                                          "args", "return_type", "hidden",   "invisible"};
  // Values and names pair by position, so a field added to one array needs its counterpart at the
  // same place in the other.
  const RObject parts[] = {new_string(r.doc),
                           new_string(r.name),
                           new_string(r.name),
                           new_string(r.name),
                           new_string(r.registered_name()),
                           new_list(args),
                           new_string(r.result_label),
                           new_logical(r.hidden ? TRUE : FALSE),
                           new_logical(NA_LOGICAL)};
  return new_named_list(parts, names);
}

}  // namespace

BodyResult ResultKind<Metadata>::to_r(const Metadata&) {
  std::vector<RObject> functions;
  for (const RoutineSpec& r : routine_table()) functions.push_back(routine_list(r));
  static constexpr const char* names[] = {"name", "functions", "impls"};
  const RObject parts[] = {new_string(package_name), new_list(functions), new_list({})};
  return new_named_list(parts, names);
}

Metadata get_pairsieve_metadata() { return {}; }

std::string r_string_literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Text make_pairsieve_wrappers(bool use_symbols, const std::string& package) {
  std::string out;
  for (const RoutineSpec& r : routine_table()) {
    if (r.hidden) continue;
    if (!r.doc.empty()) {
      out += "#'";
      // The mark is repeated after each newline, so a text of two lines, " Sums.\n @noRd", gives
      // "#' Sums." and "#' @noRd".
      for (char c : r.doc) {
        out.push_back(c);
        if (c == '\n') out += "#'";
      }
      out += "\n";
    }
    std::string params;
    for (const ArgSpec& a : r.args) params += (params.empty() ? "" : ", ") + a.name;
    out += r.name + " <- function(" + params + ") .Call(";
    // A bare name makes R look up a symbol object; a quoted one is searched for by text, so
    // PACKAGE is added below to limit the search to one library.
    out += use_symbols ? r.registered_name() : "\"" + r.registered_name() + "\"";
    if (!r.args.empty()) out += ", " + params;
    if (!use_symbols) out += ", PACKAGE = " + r_string_literal(package);
    out += ")\n\n";
  }
  return Text{out};
}

}  // namespace pairsieve::rlib
