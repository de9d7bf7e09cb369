/*
 * Turns a window's name into one path component byte by byte, and separately checks a counted name
 * that need not end in NUL; both hold to the same length limit.
 */
#include "window/persistent/names.h"

#include <errno.h>
#include <string.h>

namespace spool {

namespace {

// The most bytes that Linux file systems take in one name (NAME_MAX).
constexpr gsize longest_file_name = 255;

bool is_kept(gchar byte, bool first) {
  return g_ascii_isalnum(byte) || byte == '-' || byte == '_' || (byte == '.' && !first);
}

} // namespace

gchar *window_directory_name(const gchar *window) {
  if (window == nullptr || *window == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  GString *name = g_string_new(window_directory_prefix);
  for (const gchar *at = window; *at != '\0'; at++) {
    // ".a/b" becomes "spoolwindow-%2Ea%2Fb": the position matters only for '.', which is escaped
    // as the first byte and kept later.
    if (is_kept(*at, at == window))
      g_string_append_c(name, *at);
    else
      g_string_append_printf(name, "%%%02X", static_cast<guint>(static_cast<guchar>(*at)));
    // Tested after each byte with the prefix counted, so an overlong name stops early.
    if (name->len > longest_file_name) {
      g_string_free(name, TRUE);
      errno = ENAMETOOLONG;
      return nullptr;
    }
  }
  return g_string_free(name, FALSE);
}

bool is_plain_file_name(const gchar *name, gsize length) {
  if (length == 0 || length > longest_file_name)
    return false;
  if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
    return false;
  return memchr(name, '/', length) == nullptr && memchr(name, '\0', length) == nullptr;
}

} // namespace spool
