/*
 * Writes doubles as decimal text with the fewest digits that read back as the same value.
 * Scientific notation is first split into sign, digits and exponent, from which the plain form is
 * then laid out without an exponent.
 */
#include "pairsieve_core/format.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "pairsieve_core/error.hpp"

namespace pairsieve {

ShortestDecimal shortest_decimal(double x) {
  if (!std::isfinite(x)) throw InternalFault("no decimal digits for NaN or infinity");
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  if (ec != std::errc()) throw InternalFault("could not format a double");
  const std::string text(buffer, end);  // [-]d[.ddd]e(+|-)dd
  const std::size_t e_pos = text.find('e');
  // For 1234.5 the text is "1.2345e+03", giving digits "12345" and exponent 3; std::stoi accepts
  // the plus sign.
  ShortestDecimal out{text[0] == '-', "", std::stoi(text.substr(e_pos + 1))};
  for (std::size_t i = out.negative ? 1 : 0; i < e_pos; ++i) {
    if (text[i] != '.') out.digits += text[i];
  }
  return out;
}

std::string plain_decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  const ShortestDecimal d = shortest_decimal(x);
  // With exponent -3, 0.00123 has point -2, so two zeros go before "123"; 1200 has digits "12" and
  // point 4, so two zeros go after. Negative zero comes out as "-0".
  const long point = static_cast<long>(d.exponent) + 1;  // digits before the point
  std::string out = d.negative ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + d.digits;
  } else if (static_cast<std::size_t>(point) >= d.digits.size()) {
    out += d.digits + std::string(static_cast<std::size_t>(point) - d.digits.size(), '0');
  } else {
    const auto split = static_cast<std::size_t>(point);
    out += d.digits.substr(0, split) + "." + d.digits.substr(split);
  }
  return out;
}

}  // namespace pairsieve
