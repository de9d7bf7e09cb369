// The names of request pads, as multiqueue gives them: "PREFIX%u" or no name takes the next
// number, "PREFIXN" the number N.
#pragma once

#include <glib.h>

#include <cstring>

namespace spool {

// The number that a request for `name` asks for, `next` where it asks for none; false for a
// name not of the template. Whether the number is taken is the element's to check.
inline bool request_pad_number(const gchar *name, const gchar *prefix, guint next, guint *number) {
  *number = next;
  if (name == nullptr ||
      (g_str_has_prefix(name, prefix) && g_strcmp0(name + strlen(prefix), "%u") == 0))
    return true;
  guint64 value = 0;
  if (!g_str_has_prefix(name, prefix) ||
      !g_ascii_string_to_unsigned(name + strlen(prefix), 10, 0, G_MAXUINT - 1, &value, nullptr))
    return false;
  *number = static_cast<guint>(value);
  return true;
}

} // namespace spool
