// Why writing a file into a file system's tree stored nothing: shared by the trees
// that report it and the layers that turn it into a message.
#pragma once

namespace romsmith {

enum class AddFault {
  none,            // stored
  relative_path,   // the tree keys its files by paths that begin with "/"
  no_parent,       // the directory the file goes into does not exist
  parent_not_dir,  // what should be that directory is a file (or a link, a device...)
  is_directory,    // a directory has the path; it is not replaced by a file
  bad_name,        // the last component cannot name a file ("", ".", "..", too long)
  too_large,       // more bytes than a file of the file system can hold
  not_stored,      // the file system could not take the file (full, no memory)
};

}  // namespace romsmith
