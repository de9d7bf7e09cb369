#include "system.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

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
    errno = saved;
    return true;
  }
  // Compared in blocks: a file's blocks are reserved whole.
  const guint64 block = file_system.f_frsize != 0 ? file_system.f_frsize : file_system.f_bsize;
  if (block == 0)
    return true;
  const guint64 blocks_needed = length / block + (length % block != 0 ? 1 : 0);
  if (blocks_needed <= file_system.f_bavail)
    return true;
  errno = ENOSPC;
  return false;
}

bool allocate_file_space(int fd, gint64 offset, gint64 length) noexcept {
  const int error = posix_fallocate(fd, offset, length);
  if (error != 0)
    errno = error;
  return error == 0;
}

guint8 *map_file(int fd, gsize length, bool writable) noexcept {
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void *address = mmap(nullptr, length, protection, MAP_SHARED, fd, 0);
  return address == MAP_FAILED ? nullptr : static_cast<guint8 *>(address);
}

bool resize_mapping(guint8 *address, gsize old_length, gsize new_length) noexcept {
  // Without MREMAP_MAYMOVE the result is either the same address or MAP_FAILED.
  return mremap(address, old_length, new_length, 0) != MAP_FAILED;
}

bool unmap(guint8 *address, gsize length) noexcept {
  return munmap(address, length) == 0;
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

} // namespace spoolchunk::sys
