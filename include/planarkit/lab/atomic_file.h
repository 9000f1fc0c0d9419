// Output files written all or nothing.
//
// Each file is first written to a temporary file made with mkstemp in the target's own directory (so the
// final rename stays within one file system); Commit() renames them all into place. Until then, and if
// anything fails, no target is touched, and the temporaries are removed when the set is destroyed.
#pragma once

#include <string>
#include <vector>

#include "planarkit/lab/expected.h"

namespace planarkit::lab {

class AtomicFileSet {
 public:
  AtomicFileSet() = default;
  ~AtomicFileSet();
  AtomicFileSet(const AtomicFileSet&) = delete;
  AtomicFileSet& operator=(const AtomicFileSet&) = delete;

  // Writes `contents` to a temporary next to `path`. Error: the temporary could not be made or written.
  Expected<bool> Stage(const std::string& path, const std::string& contents);
  // Renames every staged file onto its target, in staging order. Error: a rename failed (the files
  // renamed before it stay in place).
  Expected<bool> Commit();

 private:
  struct Staged {
    std::string temporary;
    std::string target;
  };
  std::vector<Staged> staged_;
};

// Whether a file could be created at `path`: its directory exists and is writable, and `path` is not a
// directory. Checked before a run, so that a bad output path fails early.
Expected<bool> CheckWritableTarget(const std::string& path);

}  // namespace planarkit::lab
