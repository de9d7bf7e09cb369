/*
 * Turns Linux file, mapping and directory calls into functions that answer with a bool, a
 * descriptor or a pointer, and leave the reason for a failure in errno. They share no state: what
 * one call passes to the next is the descriptor, path or address that the caller holds.
 * Descriptors stay the caller's, except that close_file and remove_directory consume theirs. The
 * vectored write, the positioned read, the two syncs and reserve_file_space repeat a call that a
 * signal interrupted, so EINTR does not reach their callers.
 */
#include "system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

// The casts to off_t below rely on this: with a 32-bit off_t, an offset past 2 GiB would be cut
// short and address the wrong part of the file.
static_assert(sizeof(off_t) == 8, "the core is built with 64-bit file offsets on every ABI");

namespace spoolchunk::sys {

int create_unique_file(gchar *name_template) noexcept {
  // Close-on-exec from the start: set afterwards, a fork and exec in another thread could
  // inherit the descriptor in between and keep the spool file alive.
  return mkostemp(name_template, O_CLOEXEC);
}

int open_file(const gchar *path) noexcept {
  return open(path, O_RDWR | O_CLOEXEC);
}

bool set_file_length(int fd, gint64 length) noexcept {
  return ftruncate(fd, length) == 0;
}

bool set_file_length_by_name(const gchar *path, gint64 length) noexcept {
  return truncate(path, length) == 0;
}

bool has_room_for(int fd, guint64 length) noexcept {
  struct statvfs file_system;
  // Where the file system cannot tell, the reservation itself decides.
  const int saved = errno;
  if (fstatvfs(fd, &file_system) != 0) {
    // The answer here is true, so the errno of the failed query must not show through to the
    // caller.
    errno = saved;
    return true;
  }
  // Compared in blocks: a file's blocks are reserved whole.
  const guint64 block = file_system.f_frsize != 0 ? file_system.f_frsize : file_system.f_bsize;
  // Without a block size the divisions below would divide by zero.
  if (block == 0)
    return true;
  // Rounds up without adding to length first, which could overflow near the top of the range. With
  // 4096-byte blocks, a length of 4097 gives 1 + 1 = 2 blocks, and 8192 gives exactly 2.
  const guint64 blocks_needed = length / block + (length % block != 0 ? 1 : 0);
  if (blocks_needed <= file_system.f_bavail)
    return true;
  // No system call has failed at this point, so the error is set by hand.
  errno = ENOSPC;
  return false;
}

bool free_space(int fd, guint64 *bytes) noexcept {
  struct statvfs file_system;
  if (fstatvfs(fd, &file_system) != 0)
    return false;
  const guint64 block = file_system.f_frsize != 0 ? file_system.f_frsize : file_system.f_bsize;
  *bytes = static_cast<guint64>(file_system.f_bavail) * block;
  return true;
}

bool allocate_file_space(int fd, gint64 offset, gint64 length) noexcept {
  const int error = posix_fallocate(fd, offset, length);
  if (error != 0)
    errno = error;
  return error == 0;
}

bool reserve_file_space(int fd, guint64 offset, guint64 length) noexcept {
  int result;
  do
    result = fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
  while (result != 0 && errno == EINTR);
  return result == 0;
}

guint8 *map_file(int fd, gsize length, bool writable) noexcept {
  return map_file_range(fd, 0, length, writable);
}

guint8 *map_file_range(int fd, guint64 offset, gsize length, bool writable) noexcept {
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void *address = mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
  // mmap reports failure as MAP_FAILED, which is not a null pointer; it is translated so that
  // callers can test for nullptr.
  return address == MAP_FAILED ? nullptr : static_cast<guint8 *>(address);
}

bool write_all_at(int fd, struct iovec *vector, int count, guint64 offset) noexcept {
  while (count > 0) {
    const ssize_t written = pwritev(fd, vector, count, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // A short write (the disk filling up as it goes) is taken up where it stopped; the next
    // call reports the reason when nothing more fits.
    offset += static_cast<guint64>(written);
    // Moves the vector past what was written. With buffers of 100 and 50 bytes and 120 written,
    // the first is used up and dropped, the second advances by 20 and keeps 30, and the next
    // pwritev starts 120 bytes further on.
    for (auto left = static_cast<size_t>(written); left > 0;) {
      const size_t taken = MIN(left, vector->iov_len);
      vector->iov_base = static_cast<char *>(vector->iov_base) + taken;
      vector->iov_len -= taken;
      left -= taken;
      if (vector->iov_len == 0) {
        ++vector;
        --count;
      }
    }
    // Drops empty buffers, which the loop above does not reach once left is 0. If only empty ones
    // remained, pwritev would keep returning 0 and the outer loop would never end.
    while (count > 0 && vector->iov_len == 0) {
      ++vector;
      --count;
    }
  }
  return true;
}

bool read_all_at(int fd, void *buffer, gsize length, guint64 offset, gsize *read) noexcept {
  *read = 0;
  while (*read < length) {
    const ssize_t got = pread(fd, static_cast<char *>(buffer) + *read, length - *read,
                              static_cast<off_t>(offset + *read));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // The end of the file is a success, not an error: asking for 100 bytes where 60 remain returns
    // true with *read at 60, so a caller that needs them all must compare the count.
    if (got == 0)
      break;
    *read += static_cast<gsize>(got);
  }
  return true;
}

bool file_length(int fd, guint64 *length) noexcept {
  struct stat status;
  if (fstat(fd, &status) != 0)
    return false;
  *length = static_cast<guint64>(status.st_size);
  return true;
}

bool allocated_length(int fd, guint64 *bytes) noexcept {
  struct stat status;
  if (fstat(fd, &status) != 0)
    return false;
  *bytes = static_cast<guint64>(status.st_blocks) * 512;
  return true;
}

int open_file_at(int directory_fd, const gchar *name, OpenMode mode) noexcept {
  int flags = O_CLOEXEC | O_NOFOLLOW;
  switch (mode) {
  case OpenMode::read_only:
    flags |= O_RDONLY;
    break;
  case OpenMode::read_write:
    flags |= O_RDWR;
    break;
  case OpenMode::create_new:
    flags |= O_RDWR | O_CREAT | O_EXCL;
    break;
  }
  // The mode 0600 matters only with O_CREAT, thus for create_new; the other modes ignore it.
  return openat(directory_fd, name, flags, 0600);
}

bool remove_file_at(int directory_fd, const gchar *name) noexcept {
  return unlinkat(directory_fd, name, 0) == 0;
}

bool sync_data(int fd) noexcept {
  int result;
  // Only an interrupted call is repeated. Any other error goes straight back, since a repeated
  // sync could succeed without the lost bytes.
  do
    result = fdatasync(fd);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

bool sync_file(int fd) noexcept {
  int result;
  do
    result = fsync(fd);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

bool resize_mapping(guint8 *address, gsize old_length, gsize new_length) noexcept {
  // Without MREMAP_MAYMOVE the result is either the same address or MAP_FAILED.
  return mremap(address, old_length, new_length, 0) != MAP_FAILED;
}

bool unmap(guint8 *address, gsize length) noexcept {
  return munmap(address, length) == 0;
}

bool punch_hole(int fd, guint64 offset, guint64 length) noexcept {
  return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                   static_cast<off_t>(length)) == 0;
}

bool close_file(int fd) noexcept {
  return close(fd) == 0;
}

bool remove_file(const gchar *path) noexcept {
  return unlink(path) == 0;
}

guint read_page_size() noexcept {
  return static_cast<guint>(sysconf(_SC_PAGESIZE));
}

int open_directory(const gchar *path) noexcept {
  return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool lock_now(int fd) noexcept {
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool names_file(const gchar *path, int fd) noexcept {
  struct stat named, open;
  // An inode number is unique only within its file system, hence the device comparison too. While
  // fd is open its inode cannot be reused, so a match means the same file.
  return fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool owned_by_user(int fd) noexcept {
  struct stat status;
  return fstat(fd, &status) == 0 && status.st_uid == geteuid();
}

bool on_tmpfs(int fd) noexcept {
  struct statfs file_system;
  return fstatfs(fd, &file_system) == 0 && file_system.f_type == TMPFS_MAGIC;
}

bool remove_directory(int directory_fd, const gchar *path, guint *files, guint64 *bytes) noexcept {
  *files = 0;
  if (bytes != nullptr)
    *bytes = 0;
  // The stream takes the descriptor over: closedir closes it, after rmdir.
  DIR *directory = fdopendir(directory_fd);
  if (directory == nullptr) {
    // The failed fdopendir left the descriptor with this function, which must close it itself.
    // Nothing was listed, so rmdir succeeds only if the directory is already empty.
    const bool removed = rmdir(path) == 0;
    const int error = errno;
    close(directory_fd);
    errno = error;
    return removed;
  }
  while (const dirent *entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    struct stat status;
    // Asked before the unlink, after which the name no longer leads to the file. A symbolic link
    // counts with its own length, not its target's.
    if (bytes != nullptr && fstatat(directory_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
      *bytes += static_cast<guint64>(status.st_size);
    // Without AT_REMOVEDIR this refuses a subdirectory, which then stays and makes the rmdir below
    // fail.
    if (unlinkat(directory_fd, entry->d_name, 0) == 0)
      ++*files;
  }
  const bool removed = rmdir(path) == 0;
  // closedir may change errno, and the caller needs the reason that rmdir gave.
  const int error = errno;
  closedir(directory);
  errno = error;
  return removed;
}

} // namespace spoolchunk::sys
