// Text of a float64 as Python's repr writes it: the shortest digits that read
// back as the same value, positional from 1e-4 up to 1e16, else with an exponent.
#pragma once

#include <string>

namespace ssim {

std::string python_repr(double value);

}  // namespace ssim
