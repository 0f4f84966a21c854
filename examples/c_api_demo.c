/* Opens a flash image through the C interface, prints its partition listing and one
 * file read by partition path ("ROOT//etc/passwd" unless another is given).
 *
 *   c_api_demo <flash image> [partition path]
 *
 * Exit status: 0 when the file was read (an empty file too), 1 when the image cannot be
 * loaded, 2 when the path names no file. */
#include <stdio.h>

#include "romsmith/romsmith.h"

int main(int argc, char** argv) {
  const char* path = argc > 2 ? argv[2] : "ROOT//etc/passwd";
  flash* image;
  flash_entry_info info;
  char buf[4096];
  int offset = 0;
  int n;

  if (argc < 2) {
    fprintf(stderr, "usage: %s <flash image> [partition path]\n", argv[0]);
    return 1;
  }
  image = flash_load_bin(argv[1]);
  if (!image) {
    fprintf(stderr, "%s: not a flash image\n", argv[1]);
    return 1;
  }
  flash_printf(image);

  /* flash_read gives 0 both past the end and for a missing file: ask first. */
  if (flash_stat(image, path, &info) != 0 || info.type != FLASH_ENTRY_FILE) {
    fprintf(stderr, "%s: no such file\n", path);
    flash_free(image);
    return 2;
  }
  /* A read gives at most the buffer's size from an offset; 0 once past the end. */
  printf("== %s\n", path);
  while ((n = flash_read(image, path, buf, (int)sizeof buf, offset)) > 0) {
    fwrite(buf, 1, (size_t)n, stdout);
    offset += n;
  }
  flash_free(image);
  if (n < 0 || (unsigned long long)offset != info.size) {
    fprintf(stderr, "%s: read %d of %llu bytes\n", path, offset, (unsigned long long)info.size);
    return 2;
  }
  printf("== %d bytes\n", offset);
  return 0;
}
