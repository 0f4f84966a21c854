// The data tools: copy the live channel stores out of an image, install default
// channel data, a key map or a language list into it. They reach the image only
// through the partition path operations, at fixed paths in ROOT and DATA.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/status.h"
#include "flash/access.h"

struct flash;

namespace romsmith::stb {

// Fixed places inside an image.
inline constexpr const char* kDefaultDataPath = "ROOT//default_data.db";
inline constexpr const char* kKeymapPath = "ROOT//dvb/theme/keymap.xml";
inline constexpr const char* kLanguagePath = "ROOT//dvb/theme/language/language";
inline constexpr int kStoreBufferSize = 2 * 1024 * 1024;  // stores are cut at 2 MiB
inline constexpr int kLanguageBufferSize = 1024 * 1024;
inline constexpr std::size_t kLanguageListMax = 1023;

// The partition path of the live store `db`: "DATA/<db>" when the last minifs
// partition whose name begins with "DATA" holds "sat.db" at its top level, else
// "DATA//home/qm/<db>"; "" when the image has no such partition. The buffer belongs
// to the function and is overwritten by the next call.
const char* db_name_get(::flash* entry, const char* db);

// Copies sat.db, tp.db and prog.db into `dir`; the total bytes, or -1 when a store
// cannot be read (an empty sat.db is skipped, an empty tp.db or prog.db is not).
int tools_dbcopy(::flash* entry, const char* dir);
// The writing tools below replace files that exist. When `outcome` is given it
// receives the outcome of the write that decides the result (for tools_dbtodef, of the
// first write that stored nothing), so a caller can say why nothing was stored.

// Replaces the default data file by copies of the live stores in ROOT; 0.
int tools_dbtodef(::flash* entry, flash::WriteOutcome* outcome = nullptr);
// Stores `language` as the language list; flash_write's result.
int tools_language(::flash* entry, const char* language, flash::WriteOutcome* outcome = nullptr);
// Installs the local key map file; flash_add's result. A key map that cannot be
// installed leaves the old one in place.
int tools_keymap(::flash* entry, const char* filename, flash::WriteOutcome* outcome = nullptr);
// Installs the local default data file, dropping the default store copies once it is
// stored; flash_add's result. Nothing is removed when it cannot be stored.
int tools_default_db(::flash* entry, const char* filename, flash::WriteOutcome* outcome = nullptr);
// Empties the partition named DATA: flash_update's status.
Status tools_datareset(::flash* entry);

// The language list of setlang's argument: the pieces between ";", empty ones
// dropped, each ended by "\n". nullopt when the list would exceed 1023 bytes.
std::optional<std::string> build_language_list(const char* arg);

}  // namespace romsmith::stb
