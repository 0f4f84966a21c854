// JSON string literals for the machine-readable listings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace romsmith {

// `s` as a JSON string literal with its quotes. Bytes that are not valid UTF-8 come out
// as \u00XX, so the document stays valid whatever the image holds.
std::string json_string(std::string_view s);

// The length of the whole, shortest-form UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when the bytes there are no such sequence.
std::size_t utf8_sequence(std::string_view s, std::size_t i);

// True when `s` is valid UTF-8 without control characters (tab and newline aside): text a
// reader can show as it is.
bool printable_utf8(std::string_view s);

// `s` in base64 (RFC 4648, with padding).
std::string base64(std::string_view s);

}  // namespace romsmith
