// Decimal text of doubles for messages.
#pragma once

#include <string>

namespace pairsieve {

// The shortest decimal digits that read back as a finite x, as
// 0.d1d2... x 10^(exponent + 1): digits "15" with exponent -5 is 1.5e-5.
struct ShortestDecimal {
  bool negative;
  std::string digits;
  int exponent;
};
ShortestDecimal shortest_decimal(double x);

// x in plain positional notation with the shortest round-trip digits, no
// exponent and no trailing ".0": 1, 0.25, 100000000000000000000000; "NaN",
// "inf" and "-inf" for those values.
std::string plain_decimal(double x);

}  // namespace pairsieve
