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

#ifdef __cplusplus
}
#endif

#endif /* ROMSMITH_ROMSMITH_H */
