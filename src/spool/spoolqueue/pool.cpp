// Spool memory for the window on a full disk: the rule that makes room for an allocation, and
// the buffer pool that the element offers upstream, which applies it before an allocation fails.
#include "pool.h"
#include "window/group_limits.h"

#include <gst/spoolchunk/gstspoolmemory.h>

#include <errno.h>
#include <unistd.h>

namespace spool {

// ---------------------------------------------------------------------------------------------
// The full-disk rule

Room make_room_for_allocation(GstSpoolQueue *self, int error) {
  if (error != ENOSPC)
    return Room::fail;
  const bool collecting = is_collecting(self);
  if (self->level_buffers > 0 && (collecting || self->leaky == GST_SPOOL_QUEUE_LEAK_DOWNSTREAM)) {
    GST_DEBUG_OBJECT(self, "spool directory full, dropping the oldest %s",
                     collecting ? "group" : "buffer");
    // The drops go on, without a retry each, until together they made room (group_limits.h), as
    // the time-shift window's do: enough bytes went to free whole pages, or the oldest segment
    // has left the window.
    const guint entries = self->entries;
    const guint64 bytes = self->level_bytes;
    const GstClockTimeDiff start = window_start(self);
    Stream *oldest = oldest_stream(self);
    GstSpoolLogSegment *segment = head_segment(oldest);
    guint drops = 0;
    for (;;) {
      if (collecting)
        drop_oldest_group(self);
      else
        drop_head(oldest_stream(self));
      drops++;
      if (segment == nullptr || self->level_buffers == 0 ||
          drops_made_room(bytes - self->level_bytes, head_segment(oldest) != segment))
        break;
    }
    const GstClockTimeDiff kept = window_start(self);
    note_disk_cut(self, drops, bytes - self->level_bytes,
                  GST_CLOCK_STIME_IS_VALID(start) && GST_CLOCK_STIME_IS_VALID(kept) && kept > start
                      ? static_cast<GstClockTime>(kept - start)
                      : 0);
    // The log's punch thread gives back the disk of the copies dropped: the allocation, unlike a
    // write to the log, does not wait for it on its own.
    if (self->log != nullptr)
      gst_spool_log_punch_pending(self->log);
    // Each retry follows a drop, so that the allocation's loop ends.
    if (self->entries < entries)
      return Room::retry;
  }
  if (self->leaky == GST_SPOOL_QUEUE_LEAK_UPSTREAM)
    return Room::drop_new;
  return Room::fail;
}

void post_allocation_error(GstSpoolQueue *self, int error, gsize size) {
  g_mutex_lock(&self->lock);
  gchar *path = g_strdup(self->spool_path);
  g_mutex_unlock(&self->lock);
  if (error == ENOSPC)
    GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT,
                      ("Not enough free space in spool directory \"%s\": %" G_GSIZE_FORMAT
                       " bytes needed.",
                       GST_STR_NULL(path), size),
                      ("%s", g_strerror(error)));
  else
    GST_ELEMENT_ERROR(self, RESOURCE, WRITE,
                      ("Could not write %" G_GSIZE_FORMAT " bytes to spool directory \"%s\".", size,
                       GST_STR_NULL(path)),
                      ("%s", g_strerror(error)));
  g_free(path);
}

} // namespace spool

// ---------------------------------------------------------------------------------------------
// The pool

using namespace spool;

namespace {

struct GstSpoolQueuePool {
  GstBufferPool parent;
  GstSpoolQueue *element; // a reference: upstream may keep the pool past the element's stream
  // The element's spool allocator, or the spool allocator that the configuration names.
  GstAllocator *allocator;
  GstAllocationParams params;
  guint size;
  // The thread that drops data from the window to make room, and the memory of a buffer of
  // this pool that the drop released: the new buffer takes it over instead of a new file.
  GThread *making_room;
  GstMemory *reclaimed;
};

struct GstSpoolQueuePoolClass {
  GstBufferPoolClass parent_class;
};

} // namespace

G_DEFINE_TYPE(GstSpoolQueuePool, gst_spool_queue_pool, GST_TYPE_BUFFER_POOL)

namespace {

GstSpoolQueuePool *to_pool(GstBufferPool *pool) {
  return G_TYPE_CHECK_INSTANCE_CAST(pool, gst_spool_queue_pool_get_type(), GstSpoolQueuePool);
}

gboolean set_config(GstBufferPool *pool, GstStructure *config) {
  if (!GST_BUFFER_POOL_CLASS(gst_spool_queue_pool_parent_class)->set_config(pool, config))
    return FALSE;
  GstSpoolQueuePool *self = to_pool(pool);
  GstAllocator *allocator = nullptr;
  if (!gst_buffer_pool_config_get_params(config, nullptr, &self->size, nullptr, nullptr) ||
      !gst_buffer_pool_config_get_allocator(config, &allocator, &self->params))
    return FALSE;
  // Upstream sets the allocator of the query's first allocation parameter, of which the element
  // offers none (an encoder would put every packet in a file of its own): the pool's buffers are
  // in spool memory all the same.
  if (allocator != nullptr && GST_IS_SPOOL_ALLOCATOR(allocator))
    gst_object_replace(reinterpret_cast<GstObject **>(&self->allocator),
                       GST_OBJECT_CAST(allocator));
  return TRUE;
}

// Drops data from the window for an allocation that failed with `error`, by the element's
// rule, under its lock. A buffer of this pool that the drop releases leaves its memory in
// *reclaimed.
Room make_room(GstSpoolQueuePool *self, int error, GstMemory **reclaimed) {
  GstSpoolQueue *element = self->element;
  g_mutex_lock(&element->lock);
  g_atomic_pointer_set(&self->making_room, g_thread_self());
  Room room = make_room_for_allocation(element, error);
  g_atomic_pointer_set(&self->making_room, nullptr);
  g_mutex_unlock(&element->lock);
  post_disk_warning(element);
  *reclaimed = static_cast<GstMemory *>(g_steal_pointer(&self->reclaimed));
  return room;
}

// Allocates the memory of a new buffer. On a full disk the window makes room first: the
// memory of a buffer that it dropped, or a new allocation in the room made. With leaky
// upstream the buffer is in system memory: the chain function drops it as it drops every
// buffer that it cannot copy into spool memory, unless the disk has room again by then.
GstFlowReturn alloc_buffer(GstBufferPool *pool, GstBuffer **buffer, GstBufferPoolAcquireParams *) {
  GstSpoolQueuePool *self = to_pool(pool);
  GstMemory *memory = nullptr;
  Room room = Room::retry;
  while (memory == nullptr && room == Room::retry) {
    memory = gst_allocator_alloc(self->allocator, self->size, &self->params);
    const int error = errno; // before anything can change it
    if (memory == nullptr)
      room = make_room(self, error, &memory);
    if (room == Room::fail) {
      post_allocation_error(self->element, error, self->size);
      return GST_FLOW_ERROR;
    }
  }
  if (room == Room::drop_new) {
    GST_DEBUG_OBJECT(self->element, "spool directory full, a buffer in system memory upstream");
    memory = gst_allocator_alloc(nullptr, self->size, &self->params);
    if (memory == nullptr)
      return GST_FLOW_ERROR;
  }
  *buffer = gst_buffer_new();
  gst_buffer_append_memory(*buffer, memory);
  return GST_FLOW_OK;
}

// Buffers go back to the pool as in GstBufferPool, but for two: one in memory of another
// allocator (leaky upstream on a full disk) goes at once, so that the next buffer tries spool
// memory again; one that the window dropped to make room hands its memory to the new buffer.
void release_buffer(GstBufferPool *pool, GstBuffer *buffer) {
  GstSpoolQueuePool *self = to_pool(pool);
  GstMemory *memory =
      gst_buffer_n_memory(buffer) == 1 ? gst_buffer_peek_memory(buffer, 0) : nullptr;
  if (memory != nullptr && memory->allocator != self->allocator && self->allocator != nullptr)
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_TAG_MEMORY);
  else if (memory != nullptr && g_atomic_pointer_get(&self->making_room) == g_thread_self() &&
           self->reclaimed == nullptr &&
           !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_TAG_MEMORY) &&
           gst_buffer_get_size(buffer) == self->size && gst_buffer_is_all_memory_writable(buffer)) {
    // Removing the memory tags the buffer: GstBufferPool frees what is left of it.
    self->reclaimed = gst_buffer_get_memory(buffer, 0);
    gst_buffer_remove_all_memory(buffer);
  }
  GST_BUFFER_POOL_CLASS(gst_spool_queue_pool_parent_class)->release_buffer(pool, buffer);
}

void finalize(GObject *object) {
  GstSpoolQueuePool *self = to_pool(GST_BUFFER_POOL_CAST(object));
  if (self->reclaimed != nullptr)
    gst_memory_unref(self->reclaimed);
  if (self->allocator != nullptr)
    gst_object_unref(self->allocator);
  gst_object_unref(self->element);
  G_OBJECT_CLASS(gst_spool_queue_pool_parent_class)->finalize(object);
}

} // namespace

static void gst_spool_queue_pool_class_init(GstSpoolQueuePoolClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GstBufferPoolClass *pool_class = GST_BUFFER_POOL_CLASS(klass);
  pool_class->set_config = set_config;
  pool_class->alloc_buffer = alloc_buffer;
  pool_class->release_buffer = release_buffer;
}

static void gst_spool_queue_pool_init(GstSpoolQueuePool *) {}

namespace spool {

GstBufferPool *pool_new(GstSpoolQueue *element, GstAllocator *allocator) {
  auto *pool =
      static_cast<GstSpoolQueuePool *>(g_object_new(gst_spool_queue_pool_get_type(), nullptr));
  gst_object_ref_sink(pool);
  pool->element = GST_SPOOL_QUEUE(gst_object_ref(element));
  pool->allocator = GST_ALLOCATOR_CAST(gst_object_ref(allocator));
  return GST_BUFFER_POOL_CAST(pool);
}

} // namespace spool
