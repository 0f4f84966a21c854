// The number syntax of the configuration file and the shell, and white-space trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace romsmith {

// Decimal with K/M/G/T multipliers (digits after a multiplier extend the multiplied
// value; T keeps the low 32 bits shifted left by 40), or "0x"/"0X" hexadecimal held in
// 32 bits. Stops at the first other character; null or empty gives 0.
std::uint64_t str2int(const char* str);
std::uint64_t str2int(std::string_view str);

// True for the white-space characters trim removes: space, \t, \n, \v, \f, \r.
bool is_trim_space(char c);

// Removes leading and trailing white space in place; returns `str`.
char* trim(char* str);
std::string trim(std::string_view str);

}  // namespace romsmith
