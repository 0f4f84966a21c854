/* Opens a flash image through the C interface, prints its partition listing and one
 * file read by partition path ("ROOT//etc/passwd" unless another is given).
 *
 *   c_api_demo <flash image> [partition path]
 *
 * Exit status: 0 when the file was read, 1 when the image cannot be loaded, 2 when the
 * path names nothing that could be read. */
#include <stdio.h>

#include "romsmith/romsmith.h"

int main(int argc, char** argv) {
  const char* path = argc > 2 ? argv[2] : "ROOT//etc/passwd";
  flash* image;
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

  /* A read gives at most the buffer's size from an offset; 0 once past the end. */
  printf("== %s\n", path);
  while ((n = flash_read(image, path, buf, (int)sizeof buf, offset)) > 0) {
    fwrite(buf, 1, (size_t)n, stdout);
    offset += n;
  }
  flash_free(image);
  if (n < 0 || offset == 0) {
    fprintf(stderr, "%s: nothing to read\n", path);
    return 2;
  }
  printf("== %d bytes\n", offset);
  return 0;
}
