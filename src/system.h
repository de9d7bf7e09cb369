// The system calls the library makes, one thin function each, so that the operations read as
// policy. Each keeps the system's own error in errno.
#pragma once

#include <glib.h>

namespace spoolchunk::sys {

// Creates a file with a unique name from a template ending in "XXXXXX", filled in in place, and
// returns its read-write, close-on-exec descriptor, or -1.
int create_unique_file(gchar *name_template) noexcept;

// Opens an existing file read-write and close-on-exec; returns the descriptor or -1.
int open_file(const gchar *path) noexcept;

// Sets a file's length. Lengths reach the system as signed 32-bit offsets on every ABI, so one
// of 2^31 bytes or more is refused (EINVAL), as it is on the 32-bit target.
bool set_file_length(int fd, guint length) noexcept;

// Maps length bytes of a file shared, from offset 0, at an address the system chooses; returns
// nullptr on failure (a length of 0 included).
guint8 *map_file(int fd, guint length, bool writable) noexcept;

// Resizes a mapping where it stands, never moving it; returns false with the mapping unchanged
// when the range behind it is in use or the new length is 0.
bool resize_mapping(guint8 *address, guint old_length, guint new_length) noexcept;

bool unmap(guint8 *address, guint length) noexcept;

// Linux releases the descriptor even when close reports an error: never close it again.
bool close_file(int fd) noexcept;

bool remove_file(const gchar *path) noexcept;

guint read_page_size() noexcept;

} // namespace spoolchunk::sys
