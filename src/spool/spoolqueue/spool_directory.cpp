// The spool directory of spoolqueue: its subdirectory, made and locked going to PAUSED with the
// log and allocator in it, and removed after.
#include "gstspoolqueue-private.h"
#include "window/subdirectory.h"

#include <gst/spoolchunk/gstspoolmemory.h>

#include <holders.h>
#include <spool_directory.h>
#include <system.h>

#include <errno.h>
#include <glib/gstdio.h>

#include <utility>

namespace sys = spoolchunk::sys;

namespace spool {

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
  if (!make_spool(GST_ELEMENT_CAST(self), GST_CAT_DEFAULT, parent.get(), &spool))
    return false;
  sweep(GST_ELEMENT_CAST(self), GST_CAT_DEFAULT, parent.get(), spool.path);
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
  gst_clear_event(&self->start_mark);
  gst_clear_event(&self->eos_stop_mark);
  for (guint i = 0; i < self->streams->len; i++) {
    auto *stream = static_cast<Stream *>(g_ptr_array_index(self->streams, i));
    stream->marked = FALSE;
    clear_marks(stream);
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

} // namespace spool
