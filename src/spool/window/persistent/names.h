// The names that a persistent window gives its files: its subdirectory, named for the window,
// and the check of a file name that the journal gives, before anything opens it.
#pragma once

#include <glib.h>

namespace spool {

// The name of a persistent window's subdirectory in the spool directory: "spoolwindow-" and the
// window's name, where every byte but ASCII letters, digits, '-', '_' and a '.' after the first
// byte is written as '%' and two upper-case hex digits ('/' as "%2F", a leading '.' as "%2E",
// '%' itself as "%25"), so that no two names meet and none leaves the spool directory. The
// sweep of the temporary windows ("spoolqueue-XXXXXX") never takes it. Returns the name (free
// it with g_free), or nullptr with errno EINVAL for an empty name and ENAMETOOLONG where the
// directory's name would pass the most that a file name may be (255 bytes).
gchar *window_directory_name(const gchar *window);

// The prefix of every persistent window's subdirectory.
constexpr char window_directory_prefix[] = "spoolwindow-";

// Whether `length` bytes at `name` name a file in the directory itself: not empty, neither "."
// nor "..", no '/' and no NUL, at most 255 bytes.
bool is_plain_file_name(const gchar *name, gsize length);

} // namespace spool
