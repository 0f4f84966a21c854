// JSON for the machine-readable outputs: string literals, and a writer of objects and
// arrays in the two layouts the outputs use.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Writes one document into a string. A container is `flat` (members joined by ", " on
// one line) or `lines` (each member on a line of its own, indented one space per depth,
// the closing bracket on a line of its own unless the container is empty). `take` hands
// over what is written so far, so a long listing can be printed as it grows.
class JsonWriter {
 public:
  enum class Layout { flat, lines };

  JsonWriter& begin_object(Layout layout = Layout::flat) { return open('{', layout); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array(Layout layout = Layout::flat) { return open('[', layout); }
  JsonWriter& end_array() { return close(']'); }

  // The name of the object member whose value comes next.
  JsonWriter& key(std::string_view name);
  JsonWriter& str(std::string_view s);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  template <std::integral T>
  JsonWriter& num(T n) {
    separate();
    out_ += std::to_string(n);
    return *this;
  }

  std::string take() { return std::exchange(out_, {}); }

 private:
  struct Level {
    Layout layout;
    std::size_t members = 0;
  };
  JsonWriter& open(char bracket, Layout layout);
  JsonWriter& close(char bracket);
  void separate();  // before a value: the separator its container puts between members

  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace romsmith
