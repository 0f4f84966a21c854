// Facts of the default channel data file and of the store records it is made from.
// All integers little-endian; bit positions count from the least significant bit.
#pragma once

#include <cstdint>

namespace romsmith::stb {

constexpr std::uint32_t kDefaultMagic = 0x4B386753;     // "Sg8K"
constexpr std::uint32_t kDefaultEndMagic = 0x4B386745;  // "Eg8K"
constexpr std::uint32_t kDefaultHeaderSize = 16;        // magic, S, T, P

// Input record sizes; shorter records are read as if zero-padded.
constexpr std::uint32_t kSatRecordSize = 68;
constexpr std::uint32_t kTpRecordSize = 20;
constexpr std::uint32_t kProgRecordSize = 136;

// Output record sizes.
constexpr std::uint32_t kSatOutSize = 28;
constexpr std::uint32_t kTpOutSize = 4;
constexpr std::uint32_t kProgOutSize = 44;

// sat_record (satellite variant) offsets.
namespace sat_off {
constexpr int id = 0, tuner = 16, lnb1 = 20, lnb2 = 22, diseqc12_pos = 25, diseqc10 = 27,
              switches = 28, longitude = 30, sat_name = 32;
constexpr int sat_name_len = 16;
}  // namespace sat_off

// tp_record (satellite variant) offsets.
namespace tp_off {
constexpr int id = 0, sat_id = 4, frequency = 8, symbol_rate = 12, polar = 16;
}

// prog_record offsets.
namespace prog_off {
constexpr int id = 0, tp_id = 2, type_mode = 4, level_video = 5, sat_id = 8, tuner = 10,
              service_id = 12, flags = 15, favorite_flag = 16, pcr_pid = 20, pmt_pid = 22,
              video_pid = 26, ac3_pid = 32, cur_audio_pid = 34, cur_audio_type = 38,
              cas_id = 44, prog_name = 48, pos = 132;
constexpr int prog_name_len = 32;
}  // namespace prog_off

// Bits of prog_record byte 15.
constexpr std::uint8_t kProgScramble = 1 << 0, kProgSkip = 1 << 1, kProgLock = 1 << 2,
                       kProgAc3 = 1 << 6;

// Output prog record: the name field holds the first 21 bytes, then 3 bytes of padding.
constexpr int kProgOutNameAt = 20;
constexpr int kProgOutNameLen = 21;

}  // namespace romsmith::stb
