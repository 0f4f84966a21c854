// `ls --json` and `ls -l`: every fixture image made by the standard tools is listed
// and compared, node by node, with the manifest written when it was made; the table
// document and the string escaping are checked on their own.
#include "shell/listing.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "flash/image.h"
#include "romsmith/romsmith.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith::test {
namespace {

// A small JSON reader: enough to check that a document is well formed and to compare
// its values.
struct Json {
  // The null alternative comes first, so a default-built Json holds null. Numbers are held as
  // double, which is exact for whole numbers up to 2^53, so sizes and ids can be compared with
  // EXPECT_EQ.
  std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>,
               std::map<std::string, Json>>
      v;
  // Gives null both for a missing key and for a value that is not an object. The pointer aims into
  // this value's own map, so it is good only while the Json lives.
  const Json* get(const std::string& key) const {
    const auto* m = std::get_if<std::map<std::string, Json>>(&v);
    if (!m) return nullptr;
    auto it = m->find(key);
    return it == m->end() ? nullptr : &it->second;
  }
  // These accessors throw std::bad_variant_access when the value is of another kind, so a number
  // written as a string does not pass for a number.
  std::string str() const { return std::get<std::string>(v); }
  double num() const { return std::get<double>(v); }
  const std::vector<Json>& list() const { return std::get<std::vector<Json>>(v); }
};

// Recursive descent over the text with one cursor, at_, that only moves forward. A false return
// from any step makes parse() return null, so the cursor need not be put back after a failure.
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}
  // Null when the text is not exactly one JSON value.
  std::unique_ptr<Json> parse() {
    Json j;
    if (!value(&j)) return nullptr;
    // Blanks may follow the value, but any other leftover text makes the document malformed: "{}
    // x" gives null.
    blank();
    return at_ == s_.size() ? std::make_unique<Json>(std::move(j)) : nullptr;
  }

 private:
  void blank() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r')) ++at_;
  }
  bool eat(char c) {
    blank();
    if (at_ < s_.size() && s_[at_] == c) return ++at_, true;
    return false;
  }
  // A word is matched by prefix alone. With "truex" the match succeeds and the leftover x is
  // refused later, by the caller that expects a comma, a closing bracket or the end. Both the
  // cursor and the target stay untouched when the word does not match.
  bool word(const char* w, Json* j, Json value) {
    const std::size_t n = std::strlen(w);
    if (s_.compare(at_, n, w) != 0) return false;
    at_ += n;
    *j = std::move(value);
    return true;
  }
  // Appends the decoded text to out. The loop stops on a closing quote or at the end of the text,
  // so the last eat() fails exactly when the string is unterminated.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (at_ < s_.size() && s_[at_] != '"') {
      const auto c = static_cast<unsigned char>(s_[at_++]);
      // JSON forbids raw control characters inside a string, so a writer that forgets to escape a
      // newline is caught here.
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      if (e == 'u') {
        if (at_ + 4 > s_.size()) return false;
        const unsigned long u = std::strtoul(s_.substr(at_, 4).c_str(), nullptr, 16);
        at_ += 4;
        if (u >= 0x80) return false;  // our documents escape only single bytes
        out->push_back(static_cast<char>(u));
      } else if (e == 'n') {
        out->push_back('\n');
      } else if (e == 't') {
        out->push_back('\t');
      } else if (e == '"' || e == '\\' || e == '/') {
        out->push_back(e);
      } else {
        // An escape outside the few handled above, \r included, makes the whole document
        // unreadable to this reader.
        return false;
      }
    }
    return eat('"');
  }
  // Chooses by the first character after blanks and recurses for members and elements. The target
  // is assigned only once the whole value has been read.
  bool value(Json* j) {
    blank();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') {
      ++at_;
      std::map<std::string, Json> m;
      // The empty object is taken apart first because the loop demands at least one member. For
      // the same reason a trailing comma fails: after it string() must find a quote.
      if (!eat('}')) {
        do {
          std::string k;
          Json v;
          if (!string(&k) || !eat(':') || !value(&v)) return false;
          // With a repeated key the first value stays, since emplace does not replace.
          m.emplace(k, std::move(v));
        } while (eat(','));
        if (!eat('}')) return false;
      }
      j->v = std::move(m);
      return true;
    }
    if (c == '[') {
      ++at_;
      std::vector<Json> l;
      if (!eat(']')) {
        do {
          Json v;
          if (!value(&v)) return false;
          l.push_back(std::move(v));
        } while (eat(','));
        if (!eat(']')) return false;
      }
      j->v = std::move(l);
      return true;
    }
    if (c == '"') {
      std::string s;
      if (!string(&s)) return false;
      j->v = std::move(s);
      return true;
    }
    if (word("true", j, Json{true}) || word("false", j, Json{false}) || word("null", j, Json{nullptr}))
      return true;
    char* end = nullptr;
    const double d = std::strtod(s_.c_str() + at_, &end);
    // An end pointer that has not moved means there was no number. This is also where an
    // unexpected character is refused, such as the ] after a trailing comma in a list.
    if (end == s_.c_str() + at_) return false;
    at_ = static_cast<std::size_t>(end - s_.c_str());
    j->v = d;
    return true;
  }

  // Held by reference, so the text must outlive the reader. The resulting Json copies its strings
  // and does not depend on the text.
  const std::string& s_;
  std::size_t at_ = 0;
};

std::unique_ptr<Json> parse(const std::string& text) { return JsonReader(text).parse(); }

std::string slurp(const std::string& path) {
  std::vector<std::uint8_t> b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

// An image file whose ROOT partition holds `fs` as file system `type`.
void write_image(const std::string& path, const std::vector<std::uint8_t>& fs, int type) {
  ImagePlan s;
  s.table_version = 2;
  s.table_offset = 0x10000;
  // Rounds the size up to a whole 64 KiB: 5000 + 0xFFFF is 70535, and clearing the low 16 bits
  // leaves 65536.
  const std::uint32_t total = static_cast<std::uint32_t>((fs.size() + 0xFFFF) & ~std::size_t{0xFFFF});
  // The TABLE partition has to start at table_offset. The three bytes in BOOT are the "3 of 65536
  // bytes used" that the long listing test expects.
  s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = {1, 2, 3}, .id = 0},
             {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
             {.name = "ROOT", .start = 0x20000, .total = total, .data = fs, .fs_type = type, .id = 2}};
  write_bytes(path, build_image(s));
}

std::string captured_json(partition_data& p) {
  CapturedConsole console;
  shell::print_partition_json(p);
  return console.out();
}

// Names come back relative to the fixture root, in whatever order readdir gives. A directory that
// cannot be opened yields an empty list, which the count at the end of the fixture test turns into
// a failure.
std::vector<std::string> manifests(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(fixture(dir).c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  return names;
}

std::string hex_of(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string from_base64(const std::string& text) {
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<std::uint32_t>(digits.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// An entry's xattrs as the manifests write them: name -> hex of the value.
std::map<std::string, std::string> xattrs_listed(const Json* list) {
  std::map<std::string, std::string> out;
  if (!list) return out;
  for (const Json& x : list->list()) {
    EXPECT_TRUE((x.get("text") != nullptr) != (x.get("base64") != nullptr)) << x.get("name")->str();
    out[x.get("name")->str()] = hex_of(x.get("text") ? x.get("text")->str() : from_base64(x.get("base64")->str()));
  }
  return out;
}

std::map<std::string, std::string> xattrs_in_manifest(const Json* dict) {
  std::map<std::string, std::string> out;
  if (dict)
    for (const auto& [name, value] : std::get<std::map<std::string, Json>>(dict->v)) out[name] = value.str();
  return out;
}

TEST(ListingJson, EveryFixtureMatchesItsManifest) {
  InScratchDir here;
  int compared = 0;
  for (const char* dir : {"cramfs", "squashfs3", "squashfs4"}) {
    const int type = dir[0] == 'c' ? flash::kFsCramfs : flash::kFsSquashfs;
    for (const std::string& name : manifests(dir)) {
      SCOPED_TRACE(name);
      std::unique_ptr<Json> m = parse(slurp(fixture(name)));
      ASSERT_TRUE(m) << "manifest is not JSON";
      if (m->get("expect")->str() != "accept") continue;
      write_image("img.bin", read_bytes(fixture(std::string(dir) + "/" + m->get("image")->str())), type);
      ::flash* img = nullptr;
      {
        CapturedConsole quiet;  // the readers' notes on device nodes
        img = ::flash_load_bin("img.bin");
      }
      ASSERT_NE(img, nullptr);
      partition_data* p = flash::flash_get_partition(img, "root");
      const std::string text = captured_json(*p);
      ::flash_free(img);
      std::unique_ptr<Json> got = parse(text);
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(got->get("partition")->str(), "ROOT");
      ASSERT_TRUE(std::get<bool>(got->get("loaded")->v));
      std::map<std::string, const Json*> ours;
      for (const Json& e : got->get("entries")->list()) ours[e.get("path")->str()] = &e;
      const std::vector<Json>& want = m->get("entries")->list();
      EXPECT_EQ(ours.size(), want.size());
      for (const Json& w : want) {
        const std::string path = w.get("path")->str() == "." ? "/" : "/" + w.get("path")->str();
        SCOPED_TRACE(path);
        ASSERT_TRUE(ours.count(path));
        const Json& o = *ours[path];
        for (const char* key : {"type", "mode", "target"}) {
          if (w.get(key)) {
            EXPECT_EQ(o.get(key) ? o.get(key)->str() : "(none)", w.get(key)->str()) << key;
          }
        }
        for (const char* key : {"uid", "gid", "mtime", "major", "minor"}) {
          if (w.get(key)) {
            EXPECT_EQ(o.get(key) ? o.get(key)->num() : -1, w.get(key)->num()) << key;
          }
        }
        const std::string type_name = w.get("type")->str();
        if (type_name == "file" || type_name == "symlink") {
          EXPECT_EQ(o.get("size") ? o.get("size")->num() : -1, w.get("size")->num());
        }
        EXPECT_EQ(xattrs_listed(o.get("xattrs")), xattrs_in_manifest(w.get("xattrs")));
        // A format without times gives none rather than a made-up one.
        if (!w.get("mtime")) {
          EXPECT_FALSE(o.get("mtime"));
        }
      }
      ++compared;
    }
  }
  EXPECT_GE(compared, 20);  // the fixtures are there: an empty loop is a broken set-up
}

TEST(ListingJson, TableDocumentHoldsEveryDescriptorAndTheRelease) {
  InScratchDir here;
  ImagePlan s;
  s.table_version = 2;
  s.table_offset = 0x10000;
  s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = std::vector<std::uint8_t>(777, 5), .id = 0},
             {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
             {.name = "LOGO", .start = 0x20000, .total = 0x8000, .data = std::vector<std::uint8_t>(2048, 9),
              .mode = 1, .id = 2, .reserved = 0x1000, .crc_enable = true}};
  write_bytes("img.bin", build_image(s));
  ::flash* img = ::flash_load_bin("img.bin");
  ASSERT_NE(img, nullptr);
  // The quotes and the tab make the release pass through the escaping and back through the reader.
  char release[] = "V2.0 \"quoted\"\ttab";
  ASSERT_EQ(::flash_add_release(img, 1, release), 0);
  std::string text;
  {
    CapturedConsole console;
    shell::print_table_json(*img);
    text = console.out();
  }
  ::flash_free(img);
  std::unique_ptr<Json> got = parse(text);
  ASSERT_TRUE(got) << text;
  EXPECT_EQ(got->get("release")->str(), "V2.0 \"quoted\"\ttab");
  EXPECT_EQ(got->get("table_format")->num(), 2);
  const std::vector<Json>& parts = got->get("partitions")->list();
  // Fatal, because the checks below index the list by position and rely on it following the order
  // of the plan.
  ASSERT_EQ(parts.size(), 3u);
  const Json& logo = parts[2];
  EXPECT_EQ(logo.get("name")->str(), "LOGO");
  EXPECT_EQ(logo.get("mode")->str(), "rw");
  EXPECT_EQ(logo.get("fs")->str(), "RAW");
  EXPECT_EQ(logo.get("start")->num(), 0x20000);
  EXPECT_EQ(logo.get("total_size")->num(), 0x8000);
  // The usable size is the total less the reserved tail: 0x8000 - 0x1000 = 0x7000.
  EXPECT_EQ(logo.get("partition_size")->num(), 0x7000);
  EXPECT_EQ(logo.get("reserved_size")->num(), 0x1000);
  EXPECT_EQ(logo.get("used_size")->num(), 2048);
  EXPECT_TRUE(std::get<bool>(logo.get("crc32_ok")->v));
  EXPECT_TRUE(std::get<bool>(logo.get("crc32_enable")->v));
  EXPECT_EQ(parts[0].get("used_size")->num(), 777);
}

TEST(ListingJson, StringsStayValidWhateverTheBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Valid UTF-8 passes through, while each byte of a broken sequence is escaped on its own. F4 90
  // 80 80 would decode to 0x110000, one past the last code point, so it becomes four escapes. When
  // adding cases, note that a \x escape swallows all hex digits after it; the z and the spaces
  // here end it.
  const Case cases[] = {
      {"plain", "etc/passwd", "\"etc/passwd\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls", std::string("a\nb\tc\x01\x7f", 7), "\"a\\nb\\tc\\u0001\\u007f\""},
      {"valid UTF-8 passes", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\xba", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\xba\""},
      {"stray continuation", "a\x80z", "\"a\\u0080z\""},
      {"cut sequence", "a\xe2\x82", "\"a\\u00e2\\u0082\""},
      {"overlong", "\xc0\xaf", "\"\\u00c0\\u00af\""},
      {"surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::json_string(c.in), c.out);
  }
}

TEST(ListingLong, OneLinePerNodeWithDevicesLinksAndNoTimeForCramfs) {
  InScratchDir here;
  write_image("img.bin", read_bytes(fixture("cramfs/cramfs_nodes.cramfs")), flash::kFsCramfs);
  ::flash* img = nullptr;
  {
    CapturedConsole quiet;
    img = ::flash_load_bin("img.bin");
  }
  ASSERT_NE(img, nullptr);
  std::string out;
  {
    CapturedConsole console;
    shell::print_long_listing(*flash::flash_get_partition(img, "ROOT"));
    shell::print_long_listing(*flash::flash_get_partition(img, "BOOT"));
    out = console.out();
  }
  ::flash_free(img);
  // Columns are mode, uid, gid, size and path, with major and minor in place of the size for
  // device nodes. A symlink's size is the length of its target: "/var/run/log" is 12. One exact
  // string pins order and padding too.
  EXPECT_EQ(out,
            "drwxr-xr-x     0     0          0 /\n"
            "-rwxr-xr-x     0     0      30000 /bin_busybox\n"
            "drwxr-xr-x     0     0          0 /dev\n"
            "crw-------     0     0    5,    1 /dev/console\n"
            "prw-------     0     0          0 /dev/initctl\n"
            "lrwxrwxrwx     0     0         12 /dev/log -> /var/run/log\n"
            "brw-r-----     0     6   31,    0 /dev/mtdblock0\n"
            "drwxr-xr-x     0     0          0 /lib\n"
            "-rwxr-xr-x     0     0       9000 /lib/libc-2.31.so\n"
            "lrwxrwxrwx     0     0         12 /lib/libc.so.6 -> libc-2.31.so\n"
            "lrwxrwxrwx     0     0         11 /sh -> bin_busybox\n"
            "BOOT: RAW partition, no file system listing; 3 of 65536 bytes used\n");

  // A cramfs partition holding no cramfs: said so, and valid JSON without entries.
  write_image("bad.bin", std::vector<std::uint8_t>(5000, 0x00), flash::kFsCramfs);
  {
    CapturedConsole quiet;
    img = ::flash_load_bin("bad.bin");
  }
  // An unreadable file system does not make the image fail to load; the failure shows up in the
  // listings instead.
  ASSERT_NE(img, nullptr);
  {
    CapturedConsole console;
    shell::print_long_listing(*flash::flash_get_partition(img, "ROOT"));
    shell::print_partition_json(*flash::flash_get_partition(img, "ROOT"));
    out = console.out();
  }
  ::flash_free(img);
  // Both outputs share one capture: the first line is the long listing, the rest is the JSON.
  // Without any newline, npos + 1 wraps to 0, the first part is empty and the comparison fails.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "ROOT: CRAMFS file system that could not be read; 5000 of 65536 bytes used\n");
  std::unique_ptr<Json> doc = parse(out.substr(out.find('\n') + 1));
  ASSERT_TRUE(doc) << out;
  EXPECT_FALSE(std::get<bool>(doc->get("loaded")->v));
  EXPECT_TRUE(doc->get("entries")->list().empty());
}

}  // namespace
}  // namespace romsmith::test
