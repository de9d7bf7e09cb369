// The precondition report that both faces make, in the log domain of the face that includes it
// (G_LOG_DOMAIN: the 0.10 face defines none, so its criticals have no domain).
#pragma once

#include <glib.h>

#include <cerrno>

namespace spoolchunk {

// Reports a refused precondition the way g_return_val_if_fail does, with the function's bare
// name: G_STRFUNC would give the full C++ signature here. Returns whether the check passed.
inline bool check(bool passed, const char *function, const char *expression) noexcept {
  if (G_LIKELY(passed))
    return true;
  // A refused call leaves errno as the caller had it; the log handler that prints the critical
  // may not (GLib's default handler's stdio calls change it).
  const int saved = errno;
  g_return_if_fail_warning(G_LOG_DOMAIN, function, expression);
  errno = saved;
  return false;
}

} // namespace spoolchunk
