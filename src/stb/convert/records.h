// The three channel record types as plain structs, with their encoders: for the
// tools that write stores (the box does; tests and the example generator here).
#pragma once

#include <cstdint>
#include <vector>

namespace romsmith::stb {

struct sat_record {  // 68 bytes, satellite variant
  std::uint32_t id = 0;
  std::uint32_t type = 0;
  std::uint32_t tuner = 0;
  std::uint16_t lnb1 = 0;
  std::uint16_t lnb2 = 0;
  std::uint8_t diseqc11 = 0;
  std::uint8_t diseqc12_pos = 0xFF;
  std::uint8_t diseqc_version = 1;
  std::uint8_t diseqc10 = 0;
  std::uint8_t lnb_power = 1;         // 4 bits
  std::uint8_t switch_22K = 0;        // 2 bits
  std::uint8_t switch_12V = 0;        // 1 bit
  std::uint8_t longitude_direct = 0;  // 1 bit
  std::uint16_t longitude = 0;
  char sat_name[16] = {};
};

struct tp_record {  // 20 bytes, satellite variant
  std::uint32_t id = 0;
  std::uint32_t sat_id = 0;
  std::uint32_t frequency = 0;
  std::uint32_t symbol_rate = 0;
  std::uint32_t polar = 0;
};

struct prog_record {  // 136 bytes; fields the conversion ignores are left 0
  std::uint16_t id = 0;
  std::uint16_t tp_id = 0;
  std::uint8_t service_type = 0;  // 4 bits
  std::uint8_t audio_mode = 0;    // 4 bits
  std::uint8_t video_type = 0;    // 4 bits
  std::uint16_t sat_id = 0;
  std::uint16_t tuner = 0;
  std::uint16_t service_id = 0;
  std::uint8_t flags = 0;  // scramble, skip, lock, ttx, subt, cc, ac3, definition
  std::uint32_t favorite_flag = 0;
  std::uint16_t pcr_pid = 0;
  std::uint16_t pmt_pid = 0;
  std::uint16_t video_pid = 0;
  std::uint16_t ac3_pid = 0;
  std::uint16_t cur_audio_pid = 0;
  std::uint8_t cur_audio_type = 0;
  std::uint32_t cas_id = 0;
  char prog_name[32] = {};
  std::uint32_t pos = 0;
};

std::vector<std::uint8_t> encode(const sat_record& r);
std::vector<std::uint8_t> encode(const tp_record& r);
std::vector<std::uint8_t> encode(const prog_record& r);

}  // namespace romsmith::stb
