// Internals shared by the library's sources: the class-wide state, the page round-up, the
// precondition report and the move-only holders that release what a failing call acquired.
#pragma once

#include <gst/spoolchunk/gstspoolchunk.h>

#include <cerrno>
#include <utility>

#include "system.h"

static_assert(offsetof(GstSpoolChunk, buffer) == 0,
              "a GstSpoolChunk must be usable wherever a GstBuffer is expected");

namespace spoolchunk {

// The page size that the class initialiser read; valid once the first buffer exists.
guint page_size() noexcept;

// ((n - 1) / page + 1) * page in 32-bit unsigned arithmetic: the smallest multiple of the page
// size that is not less than n, or 0 where that wraps (n == 0, n > 2^32 - page).
inline guint round_up_to_page(guint n) noexcept {
  const guint page = page_size();
  return ((n - 1) / page + 1) * page;
}

// Reports a refused precondition the way g_return_val_if_fail does, with the function's bare
// name: G_STRFUNC would give the full C++ signature here. Returns whether the check passed.
inline bool check(bool passed, const char *function, const char *expression) noexcept {
  if (G_LIKELY(passed))
    return true;
  g_return_if_fail_warning(nullptr, function, expression);
  return false;
}

// The spool directory and its name template.
bool spool_defaults_exist() noexcept;
void create_spool_defaults() noexcept;

// The unmap shared by gst_spool_chunk_unmap and gst_spool_chunk_resize_and_unmap; it reports its
// refusals under "gst_spool_chunk_unmap" whoever calls it. Once the mapping is released,
// mapped_size becomes next_mapped_size, whether or not the close that follows succeeds.
bool unmap_chunk(GstSpoolChunk *buf, guint next_mapped_size) noexcept;

// Runs a callable on scope exit unless dismissed.
template <typename Fn> class ScopeGuard {
public:
  explicit ScopeGuard(Fn fn) noexcept : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;
  ~ScopeGuard() {
    if (armed_) {
      const int saved = errno;
      fn_();
      errno = saved;
    }
  }
  void dismiss() noexcept { armed_ = false; }

private:
  Fn fn_;
  bool armed_ = true;
};

// An open descriptor, closed on scope exit unless released.
class UniqueFd {
public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) {
      const int saved = errno;
      sys::close_file(fd_);
      errno = saved;
    }
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

private:
  int fd_;
};

// A file that this call created: on scope exit, unless released, its descriptor is closed and
// the file removed, in that order.
class CreatedFile {
public:
  CreatedFile(int fd, const char *path) noexcept : fd_(fd), path_(fd >= 0 ? path : nullptr) {}
  CreatedFile(const CreatedFile &) = delete;
  CreatedFile &operator=(const CreatedFile &) = delete;
  ~CreatedFile() {
    if (path_ != nullptr) {
      const int saved = errno;
      sys::close_file(fd_);
      sys::remove_file(path_);
      errno = saved;
    }
  }
  explicit operator bool() const noexcept { return path_ != nullptr; }
  int fd() const noexcept { return fd_; }
  // Keeps the file and hands over the descriptor.
  int release() noexcept {
    path_ = nullptr;
    return std::exchange(fd_, -1);
  }

private:
  int fd_;
  const char *path_;
};

// A block from the GLib slice allocator, freed with its size on scope exit unless released.
class SliceBlock {
public:
  SliceBlock(gpointer block, gsize size) noexcept : block_(block), size_(size) {}
  SliceBlock(SliceBlock &&other) noexcept
      : block_(std::exchange(other.block_, nullptr)), size_(other.size_) {}
  SliceBlock(const SliceBlock &) = delete;
  SliceBlock &operator=(const SliceBlock &) = delete;
  ~SliceBlock() {
    if (block_ != nullptr) {
      const int saved = errno;
      g_slice_free1(size_, block_);
      errno = saved;
    }
  }
  gchar *chars() const noexcept { return static_cast<gchar *>(block_); }
  gpointer release() noexcept { return std::exchange(block_, nullptr); }

private:
  gpointer block_;
  gsize size_;
};

// A copy of the current name template, for mkstemp to fill in.
SliceBlock copy_name_template() noexcept;

} // namespace spoolchunk
