// The spool directory: the element's subdirectory, made going to PAUSED and removed after.
#include "gstspoolqueue-private.h"

#include <gst/spoolchunk/gstspoolmemory.h>

#include <errno.h>
#include <glib/gstdio.h>

namespace spoolqueue {

// ---------------------------------------------------------------------------------------------
// The spool directory

bool open_spool(GstSpoolQueue *self) {
  GST_OBJECT_LOCK(self);
  gchar *path = g_build_filename(self->directory ? self->directory : g_get_tmp_dir(),
                                 "spoolqueue-XXXXXX", nullptr);
  GST_OBJECT_UNLOCK(self);
  // mkdtemp scribbles on the template even when it fails: the message names the template.
  gchar *name_template = g_strdup(path);
  if (g_mkdtemp_full(path, 0700) == nullptr) {
    int error = errno;
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE,
                      ("Could not create spool directory \"%s\".", name_template),
                      ("mkdtemp: %s", g_strerror(error)));
    g_free(name_template);
    g_free(path);
    return false;
  }
  g_free(name_template);
  GstAllocator *allocator = gst_spool_allocator_new(path);
  GST_INFO_OBJECT(self, "spooling in %s", path);
  g_mutex_lock(&self->lock);
  self->spool_path = path;
  self->allocator = allocator;
  self->copied_buffers = 0;
  self->pushing = self->mode == GST_SPOOL_QUEUE_MODE_DELAY || self->recording;
  self->stop_at_keyframe = FALSE;
  self->want_keyframe = self->mode == GST_SPOOL_QUEUE_MODE_PRE_RECORD;
  g_mutex_unlock(&self->lock);
  return true;
}

namespace {

// Removes the spool subdirectory with whatever is left in it: the files of buffers that
// elements beside this one still held when it went to READY, for instance in a pool that
// upstream had not stopped yet.
void remove_spool_directory(GstSpoolQueue *self, const gchar *path) {
  if (GDir *dir = g_dir_open(path, 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir)) {
      gchar *file = g_build_filename(path, name, nullptr);
      GST_DEBUG_OBJECT(self, "removing %s, left behind", file);
      if (g_remove(file) != 0)
        GST_WARNING_OBJECT(self, "could not remove %s: %s", file, g_strerror(errno));
      g_free(file);
    }
    g_dir_close(dir);
  }
  if (g_rmdir(path) != 0)
    GST_WARNING_OBJECT(self, "could not remove spool directory %s: %s", path, g_strerror(errno));
}

} // namespace

// Empties the window, which removes its files, and then the subdirectory. Going to READY, files
// that others still hold are left to them: upstream's pool lets its buffers go when upstream
// stops, right after this element, and the subdirectory then goes at the latest on the way to
// NULL, with everything in it.
void close_spool(GstSpoolQueue *self, bool whatever_is_left) {
  g_mutex_lock(&self->lock);
  flush_window(self, false);
  GstAllocator *allocator = self->allocator;
  gchar *path = self->spool_path;
  self->allocator = nullptr;
  self->spool_path = nullptr;
  g_mutex_unlock(&self->lock);
  if (allocator != nullptr)
    gst_object_unref(allocator);
  if (path == nullptr)
    return;
  if (whatever_is_left) {
    remove_spool_directory(self, path);
  } else if (g_rmdir(path) != 0) {
    GST_DEBUG_OBJECT(self, "spool directory %s still in use (%s), removed later", path,
                     g_strerror(errno));
    g_mutex_lock(&self->lock);
    self->spool_path = g_steal_pointer(&path);
    g_mutex_unlock(&self->lock);
  }
  g_free(path);
}

} // namespace spoolqueue
