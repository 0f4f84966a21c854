// The record store's checksum: CRC-16, polynomial 0x1021, not reflected, register
// started from ~crc and complemented at the end (with crc 0: CRC-16/GENIBUS).
#pragma once

#include <cstdint>

namespace romsmith::stb {

std::uint16_t update_crc16(const std::uint8_t* buf, std::uint16_t len, std::uint16_t crc);

}  // namespace romsmith::stb
