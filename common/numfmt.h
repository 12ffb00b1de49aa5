#pragma once
// The two decimal forms of numbers in messages and files.
#include <string>

namespace vl {

// Shortest text that reads back as the same value, never with an exponent, whole numbers
// without a fraction point: 1 -> "1", 0.95 -> "0.95", 1e-7 -> "0.0000001", NaN -> "NaN",
// infinities "inf" / "-inf". Used in messages.
std::string plain_number(double v);
std::string plain_number(float v);

// The JSON files' form: shortest round trip, whole numbers with ".0", exponents outside
// 1e-5 .. 1e16 (doubles; 1e-6 .. 1e13 for floats): 1 -> "1.0", 1e-7 -> "1e-7", 1e16 -> "1e16".
// Values that are not finite are written as "null".
std::string json_number(double v);
std::string json_number(float v);

}  // namespace vl
