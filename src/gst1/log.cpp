// The GstSpoolLog type: segment files, appends, and the memories that lie in the segments.
#include <gst/spoolchunk/gstspoollog.h>

#include "gstspoolmemory-private.h"
#include "spool_directory.h"

#include <sys/uio.h>

struct _GstSpoolLog {
  GstObject parent;

  // Set at construction, constant afterwards.
  gchar *directory;
  gchar *name_template;
  guint64 segment_size;
  GstAllocator *allocator; // the allocator that the memories name, and that makes their copies

  // Guarded by lock: the segment being appended to, its descriptor and the end of its bytes.
  GMutex lock;
  spoolchunk::Segment *current;
  int fd;
  guint64 end;
};

struct _GstSpoolLogClass {
  GstObjectClass parent_class;
};

namespace spoolchunk {

namespace {

constinit gsize log_type = 0;
constinit GObjectClass *parent_class = nullptr;

enum { PROP_0, PROP_DIRECTORY, PROP_SEGMENT_SIZE };

// Each memory starts on this boundary of its segment, so that the samples and words of a
// buffer are as aligned in the log as in the heap.
constexpr guint64 alignment = 8;

} // namespace

// A freed memory punches a hole in its segment only where its own whole pages come to this
// much: the three calls of the punch cost more than the write of a smaller buffer, whose disk
// its segment gives back with the last of its memories.
constexpr guint64 smallest_hole = 64 * 1024;

namespace {

// Maps every memory of a buffer for reading, each on its own, and unmaps them on scope exit.
class MappedBuffer {
public:
  explicit MappedBuffer(GstBuffer *buffer) noexcept : buffer_(buffer) {
    const guint n = gst_buffer_n_memory(buffer);
    for (count_ = 0; count_ < n; ++count_) {
      if (!gst_memory_map(gst_buffer_peek_memory(buffer, count_), &infos_[count_], GST_MAP_READ)) {
        failed_ = true;
        break;
      }
      vector_[count_] = {infos_[count_].data, infos_[count_].size};
    }
  }
  MappedBuffer(const MappedBuffer &) = delete;
  MappedBuffer &operator=(const MappedBuffer &) = delete;
  ~MappedBuffer() {
    const int saved = errno;
    for (guint i = 0; i < count_; ++i)
      gst_memory_unmap(gst_buffer_peek_memory(buffer_, i), &infos_[i]);
    errno = saved;
  }
  explicit operator bool() const noexcept { return !failed_; }
  iovec *vector() noexcept { return vector_; }
  int count() const noexcept { return static_cast<int>(count_); }

private:
  // A buffer holds at most this many memories (gst_buffer_get_max_memory()).
  static constexpr guint max_memories = 16;
  GstBuffer *buffer_;
  GstMapInfo infos_[max_memories];
  iovec vector_[max_memories];
  guint count_ = 0;
  bool failed_ = false;
};

// Drops one reference on a segment, removing its file with the last.
void segment_unref(Segment *segment) noexcept {
  if (!g_atomic_int_dec_and_test(&segment->refs))
    return;
  if (!sys::remove_file(segment->path))
    GST_WARNING("could not remove %s: %s", segment->path, g_strerror(errno));
  GST_DEBUG("removed %s", segment->path);
  gst_object_unref(segment->allocator);
  g_free(segment->path);
  g_free(segment);
}

// Makes a new segment file, with its descriptor, the one appended to; the old one is left to
// its memories, and its file goes with the last of them. The caller holds the log's lock.
void switch_segment(GstSpoolLog *log, gchar *path, int fd) noexcept {
  auto *segment = g_new(Segment, 1);
  segment->path = path;
  segment->allocator = GST_ALLOCATOR_CAST(gst_object_ref(log->allocator));
  segment->refs = 1;
  if (log->current != nullptr) {
    sys::close_file(log->fd);
    segment_unref(log->current);
  }
  log->current = segment;
  log->fd = fd;
  GST_DEBUG_OBJECT(log, "appending to %s", segment->path);
}

// A cold memory over `size` bytes of a segment from `start`, taking over a reference on the
// segment.
GstMemory *memory_in_segment(Segment *segment, guint64 start, gsize size) noexcept {
  auto *mem = g_slice_new0(SpoolMemory);
  gst_memory_init(&mem->memory, static_cast<GstMemoryFlags>(0), segment->allocator, nullptr, size,
                  static_cast<gsize>(alignment - 1), 0, size);
  g_mutex_init(&mem->lock);
  mem->segment = segment;
  mem->in_log = TRUE;
  mem->file_offset = start;
  mem->file_length = size;
  mem->parked = TRUE;
  return &mem->memory;
}

// Logs a failed append of `size` bytes, naming the segment written to, or the name template
// where no segment could be made.
void warn_failed_append(GstSpoolLog *log, gsize size, const gchar *path) noexcept {
  const int error = errno;
  GST_WARNING_OBJECT(log, "cannot append %" G_GSIZE_FORMAT " bytes to %s: %s", size, path,
                     g_strerror(error));
  errno = error;
}

// Writes a buffer's `size` bytes at the end of the log and gives their place, with a reference
// on its segment; on a failure, the log is as it was and false is returned with errno set.
bool append_bytes(GstSpoolLog *log, GstBuffer *buffer, gsize size, Segment **segment,
                  guint64 *offset) noexcept {
  MutexLock locked{&log->lock};
  // 1. The buffer's bytes, mapped where they are.
  MappedBuffer mapped{buffer};
  if (!mapped) {
    warn_failed_append(log, size,
                       log->current != nullptr ? log->current->path : log->name_template);
    return false;
  }

  // 2. A segment in which no memory or place is alive is written again from its start: its
  //    blocks are reused rather than more taken.
  if (log->current != nullptr && g_atomic_int_get(&log->current->refs) == 1)
    log->end = 0;
  guint64 start = (log->end + alignment - 1) / alignment * alignment;

  // 3. A new segment where this one would grow past the segment size. It becomes the one
  //    appended to only once the bytes are in it: a failed append removes it again and leaves
  //    the log appending where it was.
  const bool starts_segment =
      log->current == nullptr || (start > 0 && start + size > log->segment_size);
  GlibString path{starts_segment ? g_strdup(log->name_template) : nullptr};
  CreatedFile created{starts_segment ? sys::create_unique_file(path.get()) : -1, path.get()};
  if (starts_segment) {
    if (!created) {
      warn_failed_append(log, size, log->name_template);
      return false;
    }
    start = 0;
  }

  // 4. The bytes at the end. A failed write may have left some of them in the file: they are
  //    given back, so that a full disk has its room again for what the caller frees.
  if (!sys::write_all_at(starts_segment ? created.fd() : log->fd, mapped.vector(), mapped.count(),
                         start)) {
    warn_failed_append(log, size, starts_segment ? path.get() : log->current->path);
    if (!starts_segment) {
      const int error = errno;
      sys::set_file_length(log->fd, static_cast<gint64>(log->end));
      errno = error;
    }
    return false;
  }

  // 5. Their place.
  if (starts_segment) {
    const int fd = created.release();
    switch_segment(log, path.release(), fd);
  }
  g_atomic_int_inc(&log->current->refs);
  *segment = log->current;
  *offset = start;
  log->end = start + size;
  return true;
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstSpoolLog *self = GST_SPOOL_LOG_CAST(object);
  switch (id) {
  case PROP_DIRECTORY: {
    const gchar *directory = g_value_get_string(value);
    g_free(self->directory);
    g_free(self->name_template);
    self->directory = g_strdup(directory != nullptr ? directory : default_spool_directory());
    self->name_template = g_build_filename(self->directory, "gstspool-segment.XXXXXX", nullptr);
    break;
  }
  case PROP_SEGMENT_SIZE: {
    const guint64 size = g_value_get_uint64(value);
    self->segment_size = size != 0 ? size : GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE;
    break;
  }
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstSpoolLog *self = GST_SPOOL_LOG_CAST(object);
  switch (id) {
  case PROP_DIRECTORY:
    g_value_set_string(value, self->directory);
    break;
  case PROP_SEGMENT_SIZE:
    g_value_set_uint64(value, self->segment_size);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
}

void constructed(GObject *object) {
  GstSpoolLog *self = GST_SPOOL_LOG_CAST(object);
  self->allocator = gst_spool_allocator_new(self->directory);
  G_OBJECT_CLASS(parent_class)->constructed(object);
}

void finalize(GObject *object) {
  GstSpoolLog *self = GST_SPOOL_LOG_CAST(object);
  if (self->current != nullptr) {
    sys::close_file(self->fd);
    segment_unref(self->current);
  }
  gst_object_unref(self->allocator);
  g_mutex_clear(&self->lock);
  g_free(self->directory);
  g_free(self->name_template);
  parent_class->finalize(object);
}

void class_init(gpointer klass, gpointer) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  parent_class = static_cast<GObjectClass *>(g_type_class_peek_parent(klass));
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->constructed = constructed;
  object_class->finalize = finalize;

  const auto flags =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      object_class, PROP_DIRECTORY,
      g_param_spec_string("directory", "Directory",
                          "The directory in which the segment files are made (NULL: $TMPDIR "
                          "when set, otherwise /var/tmp)",
                          nullptr, flags));
  g_object_class_install_property(
      object_class, PROP_SEGMENT_SIZE,
      g_param_spec_uint64("segment-size", "Segment size",
                          "The size in bytes at which a segment is closed and the next started "
                          "(0: 64 MiB)",
                          0, G_MAXUINT64, 0, flags));
}

void instance_init(GTypeInstance *instance, gpointer) {
  GstSpoolLog *self = GST_SPOOL_LOG_CAST(instance);
  g_mutex_init(&self->lock);
  self->fd = -1;
}

} // namespace

void release_segment_part(const SpoolMemory *root) noexcept {
  Segment *segment = root->segment;
  // The pages that hold the memory's bytes alone: a hole punched in them frees their blocks and
  // leaves every byte of the neighbours as it was. While the memory holds its reference the
  // segment stays, and nobody else writes these pages: the log writes only past the bytes of
  // its live memories, and rewinds only a segment in which none is alive.
  const guint64 page = memory_page_size();
  const guint64 first = (root->file_offset + page - 1) / page * page;
  const guint64 last = (root->file_offset + root->file_length) / page * page;
  if (last >= first + smallest_hole && g_atomic_int_get(&segment->refs) > 1) {
    const UniqueFd opened{sys::open_file(segment->path)};
    if (opened)
      sys::punch_hole(opened.get(), first, last - first);
  }
  segment_unref(segment);
}

} // namespace spoolchunk

using namespace spoolchunk;

GType gst_spool_log_get_type(void) {
  if (g_once_init_enter(&log_type)) {
    const GType type = g_type_register_static_simple(
        GST_TYPE_OBJECT, g_intern_static_string("GstSpoolLog"), sizeof(GstSpoolLogClass),
        class_init, sizeof(GstSpoolLog), instance_init, G_TYPE_FLAG_FINAL);
    g_once_init_leave(&log_type, type);
  }
  return log_type;
}

GstSpoolLog *gst_spool_log_new(const gchar *directory, guint64 segment_size) {
  auto *log = static_cast<GstSpoolLog *>(g_object_new(GST_TYPE_SPOOL_LOG, "directory", directory,
                                                      "segment-size", segment_size, nullptr));
  return GST_SPOOL_LOG_CAST(gst_object_ref_sink(log));
}

GstBuffer *gst_spool_log_append(GstSpoolLog *log, GstBuffer *buffer) {
  constexpr const char *self = "gst_spool_log_append";
  if (!check(GST_IS_SPOOL_LOG(log), self, "GST_IS_SPOOL_LOG (log)") ||
      !check(GST_IS_BUFFER(buffer), self, "GST_IS_BUFFER (buffer)"))
    return nullptr;

  GstBuffer *copy = gst_buffer_new();
  ScopeGuard drop_copy{[copy] { gst_buffer_unref(copy); }};
  // 1. The metadata first: a meta that refuses its copy leaves the log untouched.
  if (!gst_buffer_copy_into(copy, buffer, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1))) {
    GST_WARNING_OBJECT(log, "cannot append %" GST_PTR_FORMAT ": a meta refused its copy", buffer);
    errno = EINVAL;
    return nullptr;
  }
  // 2. The bytes, where there are any, and the memory over them.
  const gsize size = gst_buffer_get_size(buffer);
  if (size > 0) {
    Segment *segment = nullptr;
    guint64 offset = 0;
    if (!append_bytes(log, buffer, size, &segment, &offset))
      return nullptr;
    gst_buffer_append_memory(copy, memory_in_segment(segment, offset, size));
  }
  drop_copy.dismiss();
  return copy;
}

gboolean gst_spool_log_write(GstSpoolLog *log, GstBuffer *buffer, GstSpoolLogSegment **segment,
                             guint64 *offset) {
  constexpr const char *self = "gst_spool_log_write";
  if (!check(GST_IS_SPOOL_LOG(log), self, "GST_IS_SPOOL_LOG (log)") ||
      !check(GST_IS_BUFFER(buffer), self, "GST_IS_BUFFER (buffer)") ||
      !check(gst_buffer_get_size(buffer) > 0, self, "gst_buffer_get_size (buffer) > 0") ||
      !check(segment != nullptr, self, "segment != NULL") ||
      !check(offset != nullptr, self, "offset != NULL"))
    return FALSE;
  return append_bytes(log, buffer, gst_buffer_get_size(buffer), segment, offset);
}

GstMemory *gst_spool_log_segment_take_memory(GstSpoolLogSegment *segment, guint64 offset,
                                             gsize size) {
  constexpr const char *self = "gst_spool_log_segment_take_memory";
  if (!check(segment != nullptr, self, "segment != NULL") || !check(size > 0, self, "size > 0"))
    return nullptr;
  return memory_in_segment(segment, offset, size);
}

GstSpoolLogSegment *gst_spool_log_segment_ref(GstSpoolLogSegment *segment) {
  if (!check(segment != nullptr, "gst_spool_log_segment_ref", "segment != NULL"))
    return nullptr;
  g_atomic_int_inc(&segment->refs);
  return segment;
}
