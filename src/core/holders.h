// The move-only holders that release what a failing call acquired, on every early return.
// Each keeps errno as the failing call left it.
#pragma once

#include <glib.h>

#include <cerrno>
#include <utility>

#include "system.h"

namespace spoolchunk {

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

// A string from g_malloc (g_strdup, g_strconcat...), freed on scope exit unless released.
class GlibString {
public:
  explicit GlibString(gchar *text) noexcept : text_(text) {}
  GlibString(const GlibString &) = delete;
  GlibString &operator=(const GlibString &) = delete;
  ~GlibString() {
    if (text_ != nullptr) {
      const int saved = errno;
      g_free(text_);
      errno = saved;
    }
  }
  gchar *get() const noexcept { return text_; }
  gchar *release() noexcept { return std::exchange(text_, nullptr); }

private:
  gchar *text_;
};

} // namespace spoolchunk
