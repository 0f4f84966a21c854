// The flash map picture.
#include "flash/examine/map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/json.h"
#include "flash/image.h"
#include "flash/examine/image_file.h"

namespace romsmith::flash {
namespace {

// Renders an opened image as one SVG string: a bar of partitions and gaps, a marker per table
// copy, and a text legend. The bar's end address is worked out first, then address-ordered
// segments covering everything up to it, then each segment's x and width; drawing comes last
// because markers are placed from those finished widths. Only the table's descriptors and offsets
// are used, not partition contents, and the image is left unchanged.
constexpr double kWidth = 1200;
constexpr double kLeft = 20;
// SVG y grows downwards, so the bar spans 60 to 140. The title's baseline at 24 and the markers'
// tops at 48 fit in the space above it.
constexpr double kBarTop = 60;
constexpr double kBarHeight = 80;
constexpr double kRowHeight = 18;

// XML text: markup characters escaped, bytes that are not UTF-8 (names from a table can
// hold any byte) and control bytes (not allowed in XML 1.0) shown as '?'.
std::string esc(const std::string& s) {
  // Quotes are escaped too because the result also goes inside double-quoted attributes. Text
  // already passed through here must not be passed again, or its ampersands would be escaped
  // twice.
  std::string o;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        o += '?';
      } else {
        o.append(s, i, n);
        // The loop's own increment steps over the last byte of the sequence.
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) o += '?';
        else o += c;
    }
  }
  return o;
}

// The formatter takes 32 bits, so a larger size, such as a gap in a huge file, is shown as the
// 32-bit maximum instead of wrapping to a small number. Leading padding is stripped so the text
// can sit inside a sentence.
std::string size_text(std::uint64_t n) {
  char sz[32];
  get_size_str(sz, static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)));
  std::string s = sz;
  s.erase(0, s.find_first_not_of(' '));
  return s;
}

// Shared by the bar and the legend swatches, so the two always match; any type not listed gets
// grey.
const char* fill_for(int type) {
  switch (type) {
    case kFsCramfs: return "#7fb3d5";
    case kFsSquashfs: return "#76d7c4";
    case kFsMinifs: return "#f7dc6f";
    case kFsHide: return "#d7bde2";
    default: return "#d5d8dc";
  }
}

// Start and size are in bytes of flash; x and w are in SVG units and stay 0 until lay_out fills
// them.
struct Segment {
  std::uint64_t start, size;
  int part;  // index into parts, -1 for a gap
  double x = 0, w = 0;
};

// The picture's byte range: the file, or the partitions' reach past it.
std::uint64_t picture_end(const InspectImage& img) {
  // In zlib mode the file's length says nothing about flash addresses, so only the partitions
  // count.
  std::uint64_t end = img.zlib_mode ? 0 : img.file_size();
  // Added in 64 bits, so a partition near the top of the 32-bit range cannot wrap to a low end.
  for (const InspectPart& p : img.parts) end = std::max<std::uint64_t>(end, std::uint64_t{p.info.start_addr} + p.info.total_size);
  // Never 0, because to_x divides by it; an image without partitions still yields one gap to draw.
  return end == 0 ? 1 : end;
}

// Address order: partitions, and a gap wherever no partition covers the bytes.
std::vector<Segment> segments(const InspectImage& img, std::uint64_t end) {
  // Relies on the parts being sorted by start address. With partitions at 0x0 and 0x200, each
  // 0x100 long, and an end of 0x400, the result is partition, gap at 0x100, partition, gap at
  // 0x300.
  std::vector<Segment> segs;
  std::uint64_t covered = 0;
  for (std::size_t i = 0; i < img.parts.size(); ++i) {
    const partition_info& in = img.parts[i].info;
    if (in.start_addr > covered) segs.push_back({covered, in.start_addr - covered, -1});
    segs.push_back({in.start_addr, in.total_size, static_cast<int>(i)});
    // Keeps the furthest reach so far, not the last partition's end: a small partition lying
    // inside a larger one must not open a false gap after it.
    covered = std::max<std::uint64_t>(covered, std::uint64_t{in.start_addr} + in.total_size);
  }
  if (covered < end) segs.push_back({covered, end - covered, -1});
  return segs;
}

// Address 0 maps to 20 and the end address to 1180, leaving equal margins.
double to_x(std::uint64_t addr, std::uint64_t end) {
  return kLeft + (kWidth - 2 * kLeft) * static_cast<double>(addr) / static_cast<double>(end);
}

// Each segment's place on the bar: to scale, or by the logarithm of its size.
void lay_out(std::vector<Segment>& segs, std::uint64_t end, bool log_scale) {
  const double bar = kWidth - 2 * kLeft;
  // Segments are put side by side here, so overlapping partitions appear next to each other; to
  // scale they are drawn over one another. Adding 2 gives even an empty segment a weight of 1,
  // hence a visible width. Sizes 2 and 14 weigh 2 and 4, so they take a third and two thirds of
  // the bar, against an eighth and seven eighths to scale.
  if (log_scale) {
    double total = 0;
    for (Segment& s : segs) total += std::log2(2.0 + static_cast<double>(s.size));
    double x = kLeft;
    for (Segment& s : segs) {
      s.x = x;
      s.w = bar * std::log2(2.0 + static_cast<double>(s.size)) / total;
      x += s.w;
    }
    return;
  }
  for (Segment& s : segs) {
    s.x = to_x(s.start, end);
    s.w = std::max(0.0, to_x(s.start + s.size, end) - s.x);
  }
}

// Where an address lies in the picture (for the table markers).
double place(const std::vector<Segment>& segs, std::uint64_t addr, std::uint64_t end) {
  // Interpolating inside the segment keeps a marker on its partition in log scale too. The first
  // match wins where partitions overlap, and an empty segment counts as one byte long, which
  // avoids dividing by zero.
  for (const Segment& s : segs)
    if (addr >= s.start && addr - s.start < std::max<std::uint64_t>(s.size, 1))
      return s.x + s.w * static_cast<double>(addr - s.start) / static_cast<double>(std::max<std::uint64_t>(s.size, 1));
  // The segments leave no hole below the end address, so only an address at or past it gets here.
  return to_x(addr, end);
}

void svg_head(std::string& o, const InspectImage& img, const char* title, bool log_scale, std::uint64_t end) {
  // Must grow with legend_svg: 10 partitions give 190 + 18 * 12 = 406, while the last legend row's
  // baseline is at 360.
  const double height = kBarTop + kBarHeight + 50 + kRowHeight * static_cast<double>(img.parts.size() + 2);
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                "viewBox=\"0 0 %.0f %.0f\" font-family=\"monospace\" font-size=\"12\" "
                "data-flash-size=\"%llu\" data-scale=\"%s\">\n",
                kWidth, height, kWidth, height, static_cast<unsigned long long>(end), log_scale ? "log" : "linear");
  o += buf;
  o += "<title>" + esc(title) + "</title>\n";
  // The title can be any length: it never goes through the fixed buffer.
  std::snprintf(buf, sizeof buf, ": table v%d at 0x%zx%s, %zu partitions, %s</text>\n", img.version,
                img.table_at, img.zlib_mode ? " (zlib mode)" : "", img.parts.size(),
                log_scale ? "log scale" : "to scale");
  o += "<text x=\"20\" y=\"24\" font-size=\"16\">" + esc(title) + buf;
}

void gap_svg(std::string& o, const Segment& s) {
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "<rect class=\"gap\" data-start=\"%llu\" data-size=\"%llu\" x=\"%.3f\" y=\"%.0f\" "
                "width=\"%.3f\" height=\"%.0f\" fill=\"white\" stroke=\"#aaa\" stroke-dasharray=\"4 2\">"
                "<title>gap 0x%llx, %s</title></rect>\n",
                static_cast<unsigned long long>(s.start), static_cast<unsigned long long>(s.size), s.x,
                kBarTop, s.w, kBarHeight, static_cast<unsigned long long>(s.start), size_text(s.size).c_str());
  o += buf;
}

// A partition's shape: its rectangle, the used bar, the reserved area and its name.
void partition_svg(std::string& o, const Segment& s, const InspectPart& p) {
  const partition_info& in = p.info;
  // The table name has at most 7 bytes, so escaping makes it 42 at most, which bounds what it adds
  // to the fixed buffer below.
  const std::string name = esc(p.name);
  const std::string tip = name + " " + get_fstype(in.file_system_type) + " start 0x" +
                          [&] { char h[32]; std::snprintf(h, sizeof h, "%x", in.start_addr); return std::string(h); }() +
                          " total " + size_text(in.total_size) + " used " + size_text(in.used_size);
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "<g class=\"part\"><rect class=\"partition\" data-name=\"%s\" data-type=\"%s\" "
                "data-start=\"%u\" data-total=\"%u\" data-used=\"%u\" data-reserved=\"%u\" "
                "x=\"%.3f\" y=\"%.0f\" width=\"%.3f\" height=\"%.0f\" fill=\"%s\" stroke=\"black\">"
                "<title>%s</title></rect>\n",
                name.c_str(), get_fstype(in.file_system_type), in.start_addr, in.total_size, in.used_size,
                in.reserved_size, s.x, kBarTop, s.w, kBarHeight, fill_for(in.file_system_type), tip.c_str());
  o += buf;
  // A table may claim more used bytes than the total; the bar then stops at the full width. An
  // empty partition gets 0 rather than a division by zero.
  const double frac = in.total_size ? std::min(1.0, static_cast<double>(in.used_size) / in.total_size) : 0.0;
  std::snprintf(buf, sizeof buf,
                "<rect class=\"used\" x=\"%.3f\" y=\"%.0f\" width=\"%.3f\" height=\"10\" fill=\"#2e4053\"/>\n",
                s.x, kBarTop + kBarHeight - 10, s.w * frac);
  o += buf;
  // A reserved size above the total is not drawn, as it would stick out to the left of the
  // partition; the check also rules out a zero total before the division.
  if (in.reserved_size && in.reserved_size <= in.total_size) {
    // The reserved area lies at the partition's end, so it is aligned right: width 200, total 1000
    // and reserved 250 give a 50-wide box starting 150 in.
    const double rw = s.w * static_cast<double>(in.reserved_size) / in.total_size;
    std::snprintf(buf, sizeof buf,
                  "<rect class=\"reserved\" data-size=\"%u\" x=\"%.3f\" y=\"%.0f\" width=\"%.3f\" height=\"%.0f\" "
                  "fill=\"#e59866\" fill-opacity=\"0.7\"><title>reserved %s</title></rect>\n",
                  in.reserved_size, s.x + s.w - rw, kBarTop, rw, kBarHeight, size_text(in.reserved_size).c_str());
    o += buf;
  }
  // Narrower shapes carry no label, but their name remains in the tooltip and the legend.
  if (s.w >= 40) {
    std::snprintf(buf, sizeof buf, "<text x=\"%.3f\" y=\"%.0f\">%s</text>\n", s.x + 3, kBarTop + 16, name.c_str());
    o += buf;
  }
  o += "</g>\n";
}

// A red line at every table copy, the one in use marked so.
void table_markers_svg(std::string& o, const InspectImage& img, const std::vector<Segment>& segs, std::uint64_t end) {
  char buf[1024];
  // Reaches 12 units above and below the bar so that a marker stands out from the partition
  // borders.
  for (std::size_t c : img.copies) {
    const double x = place(segs, c, end);
    std::snprintf(buf, sizeof buf,
                  "<line class=\"table-copy\" data-offset=\"%zu\" data-used=\"%s\" x1=\"%.3f\" y1=\"%.0f\" "
                  "x2=\"%.3f\" y2=\"%.0f\" stroke=\"red\" stroke-width=\"2\"><title>table copy at 0x%zx%s</title></line>\n",
                  c, c == img.table_at ? "true" : "false", x, kBarTop - 12, x, kBarTop + kBarHeight + 12, c,
                  c == img.table_at ? " (in use)" : "");
    o += buf;
  }
}

// The legend: one row per partition in address order.
void legend_svg(std::string& o, const InspectImage& img) {
  double y = kBarTop + kBarHeight + 40;
  char buf[1024];
  // Column widths here must match those of the rows below, and xml:space keeps the padding blanks
  // that align them.
  std::snprintf(buf, sizeof buf, "<text class=\"row\" x=\"%.0f\" y=\"%.0f\" font-weight=\"bold\" xml:space=\"preserve\">%-8s %-9s %-10s %-10s %-10s %-10s</text>\n",
                kLeft, y, "NAME", "TYPE", "START", "TOTAL", "USED", "RESERVED");
  o += buf;
  for (const InspectPart& p : img.parts) {
    y += kRowHeight;
    const partition_info& in = p.info;
    std::snprintf(buf, sizeof buf,
                  "<rect x=\"%.0f\" y=\"%.0f\" width=\"10\" height=\"10\" fill=\"%s\"/>"
                  "<text class=\"row\" x=\"%.0f\" y=\"%.0f\" xml:space=\"preserve\">%-8s %-9s 0x%08x %-10s %-10s %-10s</text>\n",
                  kLeft - 14, y - 10, fill_for(in.file_system_type), kLeft, y, esc(p.name).c_str(),
                  get_fstype(in.file_system_type), in.start_addr, size_text(in.total_size).c_str(),
                  size_text(in.used_size).c_str(), size_text(in.reserved_size).c_str());
    o += buf;
  }
}

}  // namespace

std::string map_svg(const InspectImage& img, const char* title, bool log_scale) {
  const std::uint64_t end = picture_end(img);
  std::vector<Segment> segs = segments(img, end);
  lay_out(segs, end, log_scale);
  std::string o;
  svg_head(o, img, title, log_scale, end);
  for (const Segment& s : segs) {
    if (s.part < 0) gap_svg(o, s);
    else partition_svg(o, s, img.parts[static_cast<std::size_t>(s.part)]);
  }
  // Drawn after the segments, since SVG paints later shapes on top and the partitions would
  // otherwise hide the lines.
  table_markers_svg(o, img, segs, end);
  legend_svg(o, img);
  o += "</svg>\n";
  return o;
}

}  // namespace romsmith::flash
