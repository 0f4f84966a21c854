/* romsmith: build, inspect and edit set-top box flash images.
 * The exported C interface. Every function returns 0 (or a count or a pointer) on
 * success and -1, another negative number or NULL on failure; the caller owns what a
 * function returns and releases it with the matching function (flash_free). */
#ifndef ROMSMITH_ROMSMITH_H
#define ROMSMITH_ROMSMITH_H

#if defined(__GNUC__)
#define ROMSMITH_API __attribute__((visibility("default")))
#else
#define ROMSMITH_API
#endif

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An image in memory: its partition table and every partition's bytes and editable
 * file system. Opaque; made by flash_load_bin, flash_simple_load_bin or
 * flash_load_conf, released by flash_free. */
typedef struct flash flash;
/* One partition of an image; belongs to its image. */
typedef struct partition_data partition_data;

/* Image model: loading and listing. */
ROMSMITH_API flash* flash_load_bin(const char* filename);
ROMSMITH_API flash* flash_simple_load_bin(const char* filename);
ROMSMITH_API int flash_free(flash* entry);
ROMSMITH_API partition_data* flash_get_partition(flash* entry, const char* partition_name);
ROMSMITH_API int flash_partition_dump(flash* entry, const char* partition_name,
                                      const char* filename);
ROMSMITH_API void flash_printf(flash* entry);
ROMSMITH_API void flash_table_printf2file(flash* entry, const char* filename);

/* Configuration, assembly and saving. */
ROMSMITH_API flash* flash_load_conf(const char* conf);
ROMSMITH_API int flash_save(flash* entry, const char* filename, int unchanged_fs);
ROMSMITH_API int flash_simple_save(flash* entry, const char* filename);

/* Files inside partitions, named "PARTITION/path" ("ROOT//etc/passwd" for cramfs and
 * SquashFS trees). Writing a path that exists replaces the file; a directory in the way
 * is left alone (cramfs and SquashFS: 0, nothing added; minifs: -1). */
ROMSMITH_API int flash_read(flash* entry, const char* full_file, char* buf, int size, int offset);
ROMSMITH_API int flash_write(flash* entry, const char* full_file, const char* buf, int size);
ROMSMITH_API int flash_add(flash* entry, const char* full_file, const char* local_file);
ROMSMITH_API int flash_rm(flash* entry, const char* full_file);
ROMSMITH_API int flash_update(flash* entry, const char* partition_name, const char* buf,
                              int size);
ROMSMITH_API int flash_update_f(flash* entry, const char* partition_name, const char* filename);
ROMSMITH_API int flash_dump(flash* entry, const char* path);

/* Release block. */
ROMSMITH_API int flash_add_release(flash* entry, unsigned release_flag, char* str);

/* The box's data. */
ROMSMITH_API int tools_dbcopy(flash* entry, const char* dir);
ROMSMITH_API int tools_dbtodef(flash* entry);
ROMSMITH_API int tools_language(flash* entry, const char* language);
ROMSMITH_API int tools_keymap(flash* entry, const char* filename);
ROMSMITH_API int tools_default_db(flash* entry, const char* filename);
ROMSMITH_API int tools_datareset(flash* entry);
ROMSMITH_API void berkeley_2_default(const char* path, const char* file);

/* Enumerating an image.
 *
 * One partition's descriptor as the partition table holds it, with what loading found.
 * Sizes and addresses are in bytes. */
typedef struct flash_partition_desc {
  char name[9];            /* zero-terminated */
  unsigned id;
  int fs_type;             /* 0 raw, 1 romfs, 2 cramfs, 3 jffs2, 4 yaffs2, 5 ramfs,
                              6 SquashFS, 7 ubifs, 126 hidden, 127 minifs */
  const char* fs_name;     /* "RAW", "CRAMFS", "SQUASHFS", "MINIFS", ...; static */
  int mode;                /* 0 read-only, 1 read-write */
  uint32_t start_addr;
  uint32_t total_size;
  uint32_t partition_size; /* total_size - reserved_size */
  uint32_t used_size;
  uint32_t reserved_size;
  uint32_t crc32;          /* as the table records it */
  int crc32_ok;            /* 1 when the used bytes matched crc32 at loading */
  int crc32_enable;
  int write_protect;
  unsigned update_tags;
  unsigned version;
  int fs_loaded;           /* 1 when its file system was read: it can be listed */
} flash_partition_desc;

/* The number of partitions of the image (in address order), or -1 for NULL. */
ROMSMITH_API int flash_partition_count(flash* entry);
/* Fills *out with partition `index` (0 .. count-1). 0, or -1 for a bad index or NULL. */
ROMSMITH_API int flash_partition_get(flash* entry, int index, flash_partition_desc* out);

/* Node types of flash_entry_info.type. */
enum {
  FLASH_ENTRY_DIR = 1,
  FLASH_ENTRY_FILE = 2,
  FLASH_ENTRY_SYMLINK = 3,
  FLASH_ENTRY_HARDLINK = 4, /* minifs: target names the linked object */
  FLASH_ENTRY_CHARDEV = 5,
  FLASH_ENTRY_BLOCKDEV = 6,
  FLASH_ENTRY_FIFO = 7,
  FLASH_ENTRY_SOCKET = 8,
  FLASH_ENTRY_UNKNOWN = 9
};

/* One node of a partition's file system. The strings belong to the library: in a
 * flash_list callback they are valid during the call; from flash_stat until the next
 * flash_stat call in the same thread. */
typedef struct flash_entry_info {
  const char* path;        /* "/" for the root, "/etc/passwd" below it */
  int type;                /* FLASH_ENTRY_* */
  unsigned mode;           /* permission, set-id and sticky bits (07777) */
  unsigned uid;
  unsigned gid;
  uint64_t size;           /* file: content bytes; symlink: target length; else 0 */
  int has_mtime;           /* 1 when the format keeps a time (SquashFS, minifs) */
  int64_t mtime;           /* seconds since 1970 (UTC) when has_mtime */
  unsigned major;          /* device nodes */
  unsigned minor;
  const char* target;      /* symlink or hard link target; "" otherwise */
} flash_entry_info;

/* Called once per node; a non-zero return stops the listing. */
typedef int (*flash_entry_fn)(const flash_entry_info* info, void* ctx);

/* Calls fn for every node of the file system of the partition named partition_name
 * (any case), parents before children. Returns the number of calls made, or -1 when
 * the partition does not exist or has no loaded file system (raw data, or a file
 * system that could not be read). */
ROMSMITH_API int flash_list(flash* entry, const char* partition_name, flash_entry_fn fn,
                            void* ctx);

/* Describes the node a partition path names ("ROOT//etc/passwd", "DATA/sat.db",
 * "ROOT/" for a tree's root). 0 with *out filled when it exists (an empty file has
 * size 0); -1 when the file system holds no such path; -2 when it cannot be told:
 * NULL arguments, a path without a partition part, no such partition, or a partition
 * without a loaded file system. */
ROMSMITH_API int flash_stat(flash* entry, const char* full_file, flash_entry_info* out);

/* Sends the library's messages (those it prints to standard output, and those to
 * standard error) to the given streams instead; NULL restores standard output or
 * standard error. The streams must stay open while the library uses them. Process-wide. */
ROMSMITH_API void flash_set_streams(FILE* out, FILE* err);

#ifdef __cplusplus
}
#endif

#endif /* ROMSMITH_ROMSMITH_H */
