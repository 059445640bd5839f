#pragma once
// Checks a text against a fixed-width shape, for values whose digits change
// from run to run (timestamps, generated ids, file names). The tests used to
// build a std::regex for each such check, and <regex> alone made those files
// among the slowest of the suite to compile.

#include <string_view>

namespace kiv::testing {

// True when `text` has exactly the length of `shape` and each of its
// characters fits the one at the same place in the shape:
//   '#'  any decimal digit
//   '%'  any lowercase hexadecimal digit
//   '~'  a sign, '+' or '-'
// Every other character of the shape stands for itself.
bool matches_shape(std::string_view text, std::string_view shape);

// True when `text` is one or more decimal digits.
bool all_digits(std::string_view text);

}  // namespace kiv::testing
