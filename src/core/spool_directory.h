// Where a spool window belongs when the caller names no directory.
#pragma once

#include <glib.h>

namespace spoolchunk {

// $TMPDIR when it is set, otherwise /var/tmp: a window can hold far more than memory, and /tmp
// is often a tmpfs, where every spooled byte would cost RAM after all. g_get_tmp_dir () is not
// used for that reason: without TMPDIR it gives /tmp.
inline const gchar *default_spool_directory() noexcept {
  const gchar *tmpdir = g_getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/var/tmp";
}

} // namespace spoolchunk
