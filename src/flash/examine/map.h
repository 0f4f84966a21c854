// map: an SVG picture of an image's flash layout.
#pragma once

#include <string>

namespace romsmith::flash {

struct InspectImage;

// The picture: one rect of class "partition" per partition (data-name, data-type,
// data-start, data-total, data-used, data-reserved), its used and reserved parts,
// gaps between partitions, and a marker per table copy. With `log_scale` every
// partition and gap gets a width growing with the logarithm of its size (in address
// order), so tiny partitions stay visible; otherwise widths are to scale.
std::string map_svg(const InspectImage& img, const char* title, bool log_scale);

}  // namespace romsmith::flash
