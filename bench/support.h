// What the 0.10 benchmark programs share beyond scratch_directory.h: the library's spool
// directory.
#pragma once

#include "scratch_directory.h"

#include <gst/spoolchunk/gstspoolchunk.h>

namespace spoolbench {

// A fresh directory under $TMPDIR (or /tmp), made the library's spool directory and removed
// with everything left in it when the holder goes.
class SpoolDirectory : public ScratchDirectory {
public:
  explicit SpoolDirectory(const char *tag) : ScratchDirectory(tag, "gstspoolchunk.") {
    gst_spool_chunk_set_directory(path().c_str());
  }
};

} // namespace spoolbench
