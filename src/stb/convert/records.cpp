// Encoders of the channel records.
#include "stb/convert/records.h"

#include <cstring>

#include "common/bytes.h"
#include "stb/convert/layout.h"

namespace romsmith::stb {

// Each encoder lays one plain struct out as the fixed-size little-endian record that the default
// data conversion reads back. The buffer starts zeroed, so bytes without a field stay 0, and the
// offsets shared with the reader come from layout.h; a layout change has to be made there for both
// sides. Offsets given as bare numbers belong to fields the conversion does not read.
std::vector<std::uint8_t> encode(const sat_record& r) {
  std::vector<std::uint8_t> b(kSatRecordSize, 0);
  store_le32(&b[sat_off::id], r.id);
  store_le32(&b[12], r.type);
  store_le32(&b[sat_off::tuner], r.tuner);
  store_le16(&b[sat_off::lnb1], r.lnb1);
  store_le16(&b[sat_off::lnb2], r.lnb2);
  b[24] = r.diseqc11;
  b[sat_off::diseqc12_pos] = r.diseqc12_pos;
  b[26] = r.diseqc_version;
  b[sat_off::diseqc10] = r.diseqc10;
  // Each value is masked to its width so that an oversized one cannot disturb its neighbours.
  // Power 1, 22K 2, 12V 0 and direct 1 give 0x01 | 0x20 | 0x80 = 0xA1.
  b[sat_off::switches] = static_cast<std::uint8_t>((r.lnb_power & 0xF) | ((r.switch_22K & 3) << 4) |
                                                   ((r.switch_12V & 1) << 6) |
                                                   ((r.longitude_direct & 1) << 7));
  store_le16(&b[sat_off::longitude], r.longitude);
  std::memcpy(&b[sat_off::sat_name], r.sat_name, sizeof r.sat_name);
  return b;
}

std::vector<std::uint8_t> encode(const tp_record& r) {
  std::vector<std::uint8_t> b(kTpRecordSize, 0);
  store_le32(&b[tp_off::id], r.id);
  store_le32(&b[tp_off::sat_id], r.sat_id);
  store_le32(&b[tp_off::frequency], r.frequency);
  store_le32(&b[tp_off::symbol_rate], r.symbol_rate);
  store_le32(&b[tp_off::polar], r.polar);
  return b;
}

std::vector<std::uint8_t> encode(const prog_record& r) {
  std::vector<std::uint8_t> b(kProgRecordSize, 0);
  store_le16(&b[prog_off::id], r.id);
  store_le16(&b[prog_off::tp_id], r.tp_id);
  // The audio mode needs no mask, because the cast to 8 bits drops what is shifted past bit 7.
  b[prog_off::type_mode] = static_cast<std::uint8_t>((r.service_type & 0xF) | (r.audio_mode << 4));
  b[prog_off::level_video] = static_cast<std::uint8_t>(r.video_type << 4);
  store_le16(&b[prog_off::sat_id], r.sat_id);
  store_le16(&b[prog_off::tuner], r.tuner);
  store_le16(&b[prog_off::service_id], r.service_id);
  b[prog_off::flags] = r.flags;
  store_le32(&b[prog_off::favorite_flag], r.favorite_flag);
  store_le16(&b[prog_off::pcr_pid], r.pcr_pid);
  store_le16(&b[prog_off::pmt_pid], r.pmt_pid);
  store_le16(&b[prog_off::video_pid], r.video_pid);
  store_le16(&b[prog_off::ac3_pid], r.ac3_pid);
  store_le16(&b[prog_off::cur_audio_pid], r.cur_audio_pid);
  b[prog_off::cur_audio_type] = r.cur_audio_type;
  store_le32(&b[prog_off::cas_id], r.cas_id);
  // Copies the full array, so a 32-character name is stored without a terminator.
  std::memcpy(&b[prog_off::prog_name], r.prog_name, sizeof r.prog_name);
  store_le32(&b[prog_off::pos], r.pos);
  return b;
}

}  // namespace romsmith::stb
