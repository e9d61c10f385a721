#include "foundation/data_folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/home.h"
#include "lib/files.h"
#include "lib/fd.h"

namespace quarlo {

Status ensure_data_subdir(const std::string& path) {
  if (auto made = ensure_data_dir(); !made || path == data_dir()) return made;
  if (auto made = make_dirs(path, 0700); !made) return made;
  if (::chmod(path.c_str(), 0700) != 0) return fail(path + ": " + errno_text(errno));
  return {};
}

}  // namespace quarlo
