// Folders in the data directory, all made private to the user the same way.
#pragma once

#include <string>

#include "lib/result.h"

namespace quarlo {

// The data directory or a folder in it: the data directory through
// ensure_data_dir, then the folder and any missing folder between them with
// mode 0700, and the folder set to 0700 again (an older version made some
// with wider modes); either step's error.
Status ensure_data_subdir(const std::string& path);

}  // namespace quarlo
