// The system calls that both faces make, one thin function each, so that the operations read
// as policy and the tests have one place to interpose. Each keeps the system's own error in
// errno. The core is built with 64-bit file offsets on every ABI; a face that keeps a narrower
// rule for lengths applies it before it calls in.
#pragma once

#include <glib.h>

struct iovec;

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

// The bytes free for an unprivileged user (fstatvfs's f_bavail, in whole blocks) on the file
// system that holds an open file or directory; false where it cannot tell.
bool free_space(int fd, guint64 *bytes) noexcept;

// Reserves the blocks of length bytes from offset on (posix_fallocate), growing the file to
// offset + length if it is shorter: a full file system is an error here, never a SIGBUS at the
// first write through a mapping. posix_fallocate returns its error rather than setting errno;
// this puts it in errno.
bool allocate_file_space(int fd, gint64 offset, gint64 length) noexcept;

// Reserves the blocks of length bytes from offset on with one fallocate (mode 0), growing the
// file to offset + length if it is shorter. Unlike allocate_file_space, never emulated: a file
// system that cannot reserve says so (EOPNOTSUPP), and the caller decides what to do instead.
bool reserve_file_space(int fd, guint64 offset, guint64 length) noexcept;

// Maps length bytes of a file shared, from offset 0, at an address the system chooses; returns
// nullptr on failure (a length of 0 included).
guint8 *map_file(int fd, gsize length, bool writable) noexcept;

// Maps length bytes of a file shared from offset, a multiple of the page size.
guint8 *map_file_range(int fd, guint64 offset, gsize length, bool writable) noexcept;

// Writes the bytes of count buffers to a file at offset (pwritev), going on after a short
// write until all are written. False, with errno, when a write fails (ENOSPC on a full disk):
// some of the bytes may then be in the file. The vector is used up.
bool write_all_at(int fd, struct iovec *vector, int count, guint64 offset) noexcept;

// Reads up to `length` bytes of a file from offset (pread), going on after a short read until
// all are read or the file ends; *read says how many came. False, with errno, when a read fails.
bool read_all_at(int fd, void *buffer, gsize length, guint64 offset, gsize *read) noexcept;

// The length of an open file (fstat).
bool file_length(int fd, guint64 *length) noexcept;

// The bytes of disk that an open file's blocks take (fstat's st_blocks, in 512-byte units: what
// du counts), holes and reserved blocks as the file system has them.
bool allocated_length(int fd, guint64 *bytes) noexcept;

// Opens the file `name` of the directory open on `directory_fd`, never following a symbolic link
// (ELOOP), close-on-exec: read-write, or read-only for a file that is only read or synced, or
// made here, mode 0600, failing with EEXIST when the name is taken. Returns the descriptor or -1.
enum class OpenMode { read_only, read_write, create_new };
int open_file_at(int directory_fd, const gchar *name, OpenMode mode) noexcept;

// Removes the file `name` of the directory open on `directory_fd` (unlinkat).
bool remove_file_at(int directory_fd, const gchar *name) noexcept;

// Makes a file's bytes durable, with the metadata needed to read them back (fdatasync): once it
// returns true, a power cut keeps them. After a failure the kernel may have dropped the dirty
// pages and marked them clean, so a second call can succeed without the bytes being on disk: a
// caller must not take a later success for the bytes of a failed one.
bool sync_data(int fd) noexcept;

// Makes a file durable with all its metadata (fsync): for a directory, the names made and
// removed in it.
bool sync_file(int fd) noexcept;

// Resizes a mapping where it stands, never moving it; returns false with the mapping unchanged
// when the range behind it is in use or the new length is 0.
bool resize_mapping(guint8 *address, gsize old_length, gsize new_length) noexcept;

bool unmap(guint8 *address, gsize length) noexcept;

// Gives back the blocks of length bytes of a file from offset, keeping its length: the range
// reads as zero afterwards (fallocate's FALLOC_FL_PUNCH_HOLE).
bool punch_hole(int fd, guint64 offset, guint64 length) noexcept;

// Linux releases the descriptor even when close reports an error: never close it again.
bool close_file(int fd) noexcept;

bool remove_file(const gchar *path) noexcept;

guint read_page_size() noexcept;

// Opens a directory for reading, close-on-exec, refusing a symbolic link (ELOOP) or anything
// but a directory (ENOTDIR); returns the descriptor or -1.
int open_directory(const gchar *path) noexcept;

// Takes an exclusive flock on an open file without waiting: false with EWOULDBLOCK when another
// open file description holds one, in this process or another. The kernel releases the lock
// when the last descriptor of this open file description is closed, the process's death
// included.
bool lock_now(int fd) noexcept;

// Whether `path`, not followed if it is a symbolic link, names the file open on `fd`: false
// once the name is gone or names another file.
bool names_file(const gchar *path, int fd) noexcept;

// Whether the file open on `fd` belongs to this process's effective user.
bool owned_by_user(int fd) noexcept;

// Whether the file open on `fd` lies on a tmpfs, whose blocks are memory.
bool on_tmpfs(int fd) noexcept;

// Removes every entry of the directory open on `directory_fd`, then the directory at `path`,
// and closes the descriptor last, so that a lock on it holds until the directory is gone. The
// listing reads the descriptor itself: no other descriptor is needed. Counts the files removed
// in *files and, when `bytes` is not null, their lengths in *bytes. False, with errno, when the
// directory itself is left; an entry that cannot be removed leaves it.
bool remove_directory(int directory_fd, const gchar *path, guint *files, guint64 *bytes) noexcept;

} // namespace spoolchunk::sys
