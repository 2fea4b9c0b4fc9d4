// A time limit in a failure text: seconds in plain decimal notation with the
// fewest digits that read back as the same 64-bit float, never an exponent,
// and no fractional part for a whole number ("5", "2.5").
#pragma once

#include <charconv>
#include <chrono>
#include <string>

namespace tavox::py {

inline std::string seconds(double value) {
    char text[400];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return ec == std::errc{} ? std::string(text, end) : std::string("an unknown number of");
}

inline std::string seconds(std::chrono::nanoseconds d) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    return seconds(double(whole.count()) + double((d - whole).count()) / 1e9);
}

}  // namespace tavox::py
