// The system calls that both faces make, one thin function each, so that the operations read
// as policy and the tests have one place to interpose. Each keeps the system's own error in
// errno. The core is built with 64-bit file offsets on every ABI; a face that keeps a narrower
// rule for lengths applies it before it calls in.
#pragma once

#include <glib.h>

namespace spoolchunk::sys {

// Creates a file with a unique name from a template ending in "XXXXXX", filled in in place, and
// returns its read-write, close-on-exec descriptor, or -1. The file's mode is 0600.
int create_unique_file(gchar *name_template) noexcept;

// Opens an existing file read-write and close-on-exec; returns the descriptor or -1.
int open_file(const gchar *path) noexcept;

// Sets a file's length; a negative length is refused by the system (EINVAL).
bool set_file_length(int fd, gint64 length) noexcept;

// Sets the length of a file named by its path, without a descriptor (truncate).
bool set_file_length_by_name(const gchar *path, gint64 length) noexcept;

// Whether the file system that holds an open file may have room for `length` more bytes: false,
// with ENOSPC, only when it plainly has not (fewer blocks free for an unprivileged user,
// fstatvfs's f_bavail); true where it has, or where it cannot tell (fstatvfs fails).
bool has_room_for(int fd, guint64 length) noexcept;

// Reserves the blocks of length bytes from offset on (posix_fallocate), growing the file to
// offset + length if it is shorter: a full file system is an error here, never a SIGBUS at the
// first write through a mapping. posix_fallocate returns its error rather than setting errno;
// this puts it in errno.
bool allocate_file_space(int fd, gint64 offset, gint64 length) noexcept;

// Maps length bytes of a file shared, from offset 0, at an address the system chooses; returns
// nullptr on failure (a length of 0 included).
guint8 *map_file(int fd, gsize length, bool writable) noexcept;

// Resizes a mapping where it stands, never moving it; returns false with the mapping unchanged
// when the range behind it is in use or the new length is 0.
bool resize_mapping(guint8 *address, gsize old_length, gsize new_length) noexcept;

bool unmap(guint8 *address, gsize length) noexcept;

// Linux releases the descriptor even when close reports an error: never close it again.
bool close_file(int fd) noexcept;

bool remove_file(const gchar *path) noexcept;

guint read_page_size() noexcept;

} // namespace spoolchunk::sys
