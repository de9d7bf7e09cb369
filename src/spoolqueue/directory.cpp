// The spool directory: the element's subdirectory, made and locked going to PAUSED and removed
// after; and the sweep that removes the subdirectories of elements whose process died.
#include "gstspoolqueue-private.h"
#include "subdirectory.h"

#include <gst/spoolchunk/gstspoolmemory.h>

#include <holders.h>
#include <spool_directory.h>
#include <system.h>

#include <errno.h>
#include <glib/gstdio.h>
#include <string.h>

#include <utility>

namespace sys = spoolchunk::sys;

namespace spoolqueue {

namespace {

constexpr char spool_prefix[] = "spoolqueue-";
// A sweep may remove a subdirectory between its mkdtemp and its lock (it is empty then): the
// element makes another. Each sweep removes only what it listed, so a few tries are plenty.
constexpr int spool_attempts = 8;

// Whether a name is one that mkdtemp makes from "spoolqueue-XXXXXX".
bool is_spool_name(const gchar *name) {
  if (strncmp(name, spool_prefix, sizeof spool_prefix - 1) != 0)
    return false;
  const gchar *suffix = name + sizeof spool_prefix - 1;
  for (int i = 0; i < 6; i++) {
    if (!g_ascii_isalnum(suffix[i]))
      return false;
  }
  return suffix[6] == '\0';
}

// Locks a subdirectory just made. A sweep in another element removes a subdirectory whose lock
// is free, holding the lock until it is gone; so once this element holds the lock and the name
// still names the subdirectory it opened, no sweep can have it or take it. Returns the
// descriptor, or -1 with errno ENOENT when a sweep got there first (the name is gone, or goes
// now). On a file system without flock the subdirectory is used unlocked, which every sweep
// leaves alone too, since it cannot lock it either.
int lock_spool(GstElement *self, const gchar *path) {
  spoolchunk::UniqueFd fd{sys::open_directory(path)};
  if (!fd)
    return -1;
  if (!sys::lock_now(fd.get())) {
    if (errno == EWOULDBLOCK) {
      errno = ENOENT;
      return -1;
    }
    GST_WARNING_OBJECT(self, "could not lock %s (%s): a crash would leave it behind", path,
                       g_strerror(errno));
  }
  if (!sys::names_file(path, fd.get())) {
    errno = ENOENT;
    return -1;
  }
  return fd.release();
}

} // namespace

// Makes the element's subdirectory in `parent` and locks it; posts the error when it cannot.
bool make_spool(GstElement *self, const gchar *parent, Spool *spool) {
  spoolchunk::GlibString name_template{g_build_filename(parent, "spoolqueue-XXXXXX", nullptr)};
  int error = 0;
  for (int attempt = 0; attempt < spool_attempts; attempt++) {
    // mkdtemp scribbles on the template even when it fails: the message names the template.
    spoolchunk::GlibString path{g_strdup(name_template.get())};
    if (g_mkdtemp_full(path.get(), 0700) == nullptr) {
      error = errno;
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE,
                        ("Could not create spool directory \"%s\".", name_template.get()),
                        ("mkdtemp: %s", g_strerror(error)));
      return false;
    }
    const int fd = lock_spool(self, path.get());
    if (fd >= 0) {
      *spool = {path.release(), fd};
      return true;
    }
    error = errno;
    if (error != ENOENT) {
      g_rmdir(path.get());
      break;
    }
    GST_DEBUG_OBJECT(self, "%s was swept before it was locked, making another", path.get());
  }
  GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE,
                    ("Could not create spool directory \"%s\".", name_template.get()),
                    ("open and lock: %s", g_strerror(error)));
  return false;
}

namespace {

// Removes the subdirectory at `path` if no element holds its lock: the kernel released the lock
// of an element whose process died. Only the user's own subdirectories are looked at.
void sweep_one(GstElement *self, const gchar *path) {
  spoolchunk::UniqueFd fd{sys::open_directory(path)};
  if (!fd || !sys::owned_by_user(fd.get()) || !sys::lock_now(fd.get()) ||
      !sys::names_file(path, fd.get()))
    return;
  guint files = 0;
  guint64 bytes = 0;
  if (sys::remove_directory(fd.release(), path, &files, &bytes))
    GST_WARNING_OBJECT(
        self,
        "removed %s, left by an element whose process died: %u files, %" G_GUINT64_FORMAT " bytes",
        path, files, bytes);
  else
    GST_WARNING_OBJECT(self, "could not remove %s, left by an element whose process died: %s", path,
                       g_strerror(errno));
}

} // namespace

// Removes every spoolqueue-XXXXXX subdirectory of `parent` whose lock is free. The element's own
// is locked already, and so is every live element's, in this process or another: flock locks
// conflict between open file descriptions, not between processes.
void sweep(GstElement *self, const gchar *parent, const gchar *own_path) {
  GError *error = nullptr;
  GDir *dir = g_dir_open(parent, 0, &error);
  if (dir == nullptr) {
    GST_WARNING_OBJECT(self, "could not look for spool directories left in %s: %s", parent,
                       error->message);
    g_error_free(error);
    return;
  }
  while (const gchar *name = g_dir_read_name(dir)) {
    if (!is_spool_name(name))
      continue;
    spoolchunk::GlibString path{g_build_filename(parent, name, nullptr)};
    if (strcmp(path.get(), own_path) != 0)
      sweep_one(self, path.get());
  }
  g_dir_close(dir);
}

namespace {

// On a tmpfs every spooled byte is memory: worth one warning for each directory set.
void check_file_system(GstSpoolQueue *self, const Spool &spool, const gchar *parent) {
  if (!sys::on_tmpfs(spool.fd))
    return;
  GST_OBJECT_LOCK(self);
  const bool warn = !self->warned_tmpfs;
  self->warned_tmpfs = TRUE;
  GST_OBJECT_UNLOCK(self);
  if (warn)
    GST_WARNING_OBJECT(self,
                       "spool directory %s is on a tmpfs: the window takes memory, not disk "
                       "space; set directory to a disk-backed file system",
                       parent);
}

} // namespace

const gchar *spool_parent(const GstSpoolQueue *self) {
  return self->directory != nullptr ? self->directory : spoolchunk::default_spool_directory();
}

bool open_spool(GstSpoolQueue *self) {
  GST_OBJECT_LOCK(self);
  spoolchunk::GlibString parent{g_strdup(spool_parent(self))};
  GST_OBJECT_UNLOCK(self);
  Spool spool;
  if (!make_spool(GST_ELEMENT_CAST(self), parent.get(), &spool))
    return false;
  sweep(GST_ELEMENT_CAST(self), parent.get(), spool.path);
  check_file_system(self, spool, parent.get());
  GstAllocator *allocator = gst_spool_allocator_new(spool.path);
  GST_INFO_OBJECT(self, "spooling in %s", spool.path);
  g_mutex_lock(&self->lock);
  self->spool_path = spool.path;
  self->spool_fd = spool.fd;
  self->allocator = allocator;
  self->log = gst_spool_log_new(spool.path, self->segment_size);
  self->copied_buffers = 0;
  self->pushing = self->mode == GST_SPOOL_QUEUE_MODE_DELAY || self->recording;
  self->stop_at_keyframe = FALSE;
  self->stop_landed = FALSE;
  self->stop_time = GST_CLOCK_STIME_NONE;
  self->start_cut = GST_CLOCK_STIME_NONE;
  self->announce_start = self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD && self->recording;
  self->announce_stop = FALSE;
  for (guint i = 0; i < self->streams->len; i++) {
    auto *stream = static_cast<Stream *>(g_ptr_array_index(self->streams, i));
    stream->stop_after_items = 0;
    stream->stopped = stream->started = FALSE;
    stream->cuts = FALSE;
    stream->want_keyframe = self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD;
  }
  g_mutex_unlock(&self->lock);
  return true;
}

// Empties the window, which removes its files and segments, and then the subdirectory. Going to
// READY, files that others still hold are left to them: upstream's pool lets its buffers go when
// upstream stops, right after this element, and the subdirectory then goes at the latest on the way
// to NULL, with everything in it. Neither removal needs a descriptor of its own: rmdir takes the
// path, and the listing reads the subdirectory's descriptor, held from the start, so a process
// out of descriptors removes it all the same.
void close_spool(GstSpoolQueue *self, bool whatever_is_left) {
  g_mutex_lock(&self->lock);
  GstSpoolLog *log = std::exchange(self->log, nullptr);
  flush_window(self, false);
  GstAllocator *allocator = self->allocator;
  spoolchunk::GlibString path{self->spool_path};
  const int fd = self->spool_fd;
  self->allocator = nullptr;
  self->spool_path = nullptr;
  self->spool_fd = -1;
  g_mutex_unlock(&self->lock);
  if (allocator != nullptr)
    gst_object_unref(allocator);
  if (log != nullptr)
    gst_object_unref(log);
  if (path.get() == nullptr)
    return;
  if (whatever_is_left) {
    guint files = 0;
    if (!sys::remove_directory(fd, path.get(), &files, nullptr))
      GST_WARNING_OBJECT(self, "could not remove spool directory %s: %s", path.get(),
                         g_strerror(errno));
    else if (files != 0)
      GST_DEBUG_OBJECT(self, "removed %s with %u files left behind", path.get(), files);
  } else if (g_rmdir(path.get()) == 0) {
    sys::close_file(fd); // after rmdir: the lock holds until the subdirectory is gone
  } else {
    GST_DEBUG_OBJECT(self, "spool directory %s still in use (%s), removed later", path.get(),
                     g_strerror(errno));
    g_mutex_lock(&self->lock);
    self->spool_path = path.release();
    self->spool_fd = fd;
    g_mutex_unlock(&self->lock);
  }
}

} // namespace spoolqueue
