// The location pattern, as splitmuxsink's: a file name for printf with the file's index. The
// pattern comes from the user and goes to printf, so it is checked first: "%%", and at most one
// conversion of an unsigned integer (flags, a width and a precision allowed), nothing else.
#include "gstspoolrecordsink-private.h"

namespace spool::record {

namespace {

bool is_flag(gchar c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

bool is_integer_conversion(gchar c) {
  return c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o';
}

// Skips the conversion that starts after a '%' at `at`: the position after it, or nullptr where
// it is not an integer conversion.
const gchar *skip_conversion(const gchar *at) {
  while (is_flag(*at))
    at++;
  while (g_ascii_isdigit(*at))
    at++;
  if (*at == '.') {
    at++;
    while (g_ascii_isdigit(*at))
      at++;
  }
  return is_integer_conversion(*at) ? at + 1 : nullptr;
}

} // namespace

bool location_pattern_valid(const gchar *pattern) {
  if (pattern == nullptr || *pattern == '\0')
    return false;
  guint conversions = 0;
  for (const gchar *at = pattern; *at != '\0';) {
    if (*at++ != '%')
      continue;
    if (*at == '%') {
      at++;
      continue;
    }
    at = skip_conversion(at);
    if (at == nullptr || ++conversions > 1)
      return false;
  }
  return true;
}

gchar *location_format(const gchar *pattern, guint index) {
  // location_pattern_valid has made sure that the pattern takes one integer at most; an index
  // goes up from start-index and stays below G_MAXINT, so %d prints it as %u does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return g_strdup_printf(pattern, index);
#pragma GCC diagnostic pop
}

} // namespace spool::record
