// The GstSpoolLog type: segment files, appends, and the memories that lie in the segments.
#include <gst/spoolchunk/gstspoollog.h>

#include "gstspoolmemory-private.h"
#include "spool_directory.h"

#include <sys/uio.h>

#include <cstring>

struct _GstSpoolLog {
  GstObject parent;

  // Set at construction, constant afterwards.
  gchar *directory;
  gchar *name_template;
  guint64 segment_size;
  guint64 mapping_budget;
  GstAllocator *allocator; // the allocator that the memories name, and that makes their copies
  spoolchunk::SegmentMappings *mappings; // the read mappings of its segments
  spoolchunk::PunchQueue *punches;       // the holes that the frees in its segments leave to punch

  // Guarded by lock: the segment being appended to (whose descriptor and staged bytes its own
  // lock guards, taken after this one), the end of its bytes, how far its blocks are reserved,
  // whether the file system reserves blocks at all, and the staging block lent to it.
  GMutex lock;
  spoolchunk::Segment *current;
  guint64 end;
  guint64 reserved;
  gboolean reserves;
  guint8 *stage;
};

struct _GstSpoolLogClass {
  GstObjectClass parent_class;
};

namespace spoolchunk {

namespace {

constinit gsize log_type = 0;
constinit GObjectClass *parent_class = nullptr;

enum { PROP_0, PROP_DIRECTORY, PROP_SEGMENT_SIZE, PROP_MAPPING_BUDGET, PROP_DISK_USED };

// Each memory starts on this boundary of its segment, so that the samples and words of a
// buffer are as aligned in the log as in the heap.
constexpr guint64 alignment = 8;

// Small buffers written as places are gathered in a block of this size and go to the file with
// one pwritev when it is full: a system call costs as much as copying some kilobytes, and the
// caller (a chain function) then moves its bytes at the cost of a copy. A buffer of this size
// or more is written at once, behind what is staged.
constexpr gsize stage_size = 64 * 1024;

// The blocks of the current segment are reserved this far ahead (within the segment size), so
// that a staged write, made after its append has returned, cannot find the disk full: the
// append that cannot be reserved fails instead, at its own call.
constexpr guint64 reservation_step = 1024 * 1024;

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

  // A buffer holds at most this many memories (gst_buffer_get_max_memory()).
  static constexpr guint max_memories = 16;

private:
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
  // Its file takes its blocks with it: the holes still queued would cost a punch each for nothing.
  forget_punches(segment->punches, segment);
  // Unmapped first: a mapping keeps the file's blocks after its name is gone. The file itself is
  // let go by the punch thread.
  drop_segment_mapping(segment->mappings, segment);
  segment_mappings_unref(segment->mappings);
  if (remove_later(segment->punches, segment->path))
    uncount_blocks(segment->punches, segment);
  else
    GST_WARNING("could not remove %s: %s", segment->path, g_strerror(errno));
  GST_DEBUG("removed %s", segment->path);
  punch_queue_unref(segment->punches);
  gst_object_unref(segment->allocator);
  g_mutex_clear(&segment->lock);
  g_mutex_clear(&segment->freed_lock);
  segment->held.release();
  g_free(segment->path);
  g_free(segment);
}

// Writes the bytes staged for a segment, in one pwritev. The caller holds the segment's lock.
// On a failure they stay staged, to be written with the next flush.
bool flush_staged(Segment *segment) noexcept {
  if (segment->staged == 0)
    return true;
  iovec vector = {segment->stage, segment->staged};
  if (!sys::write_all_at(segment->fd, &vector, 1, segment->written)) {
    const int error = errno;
    GST_WARNING("cannot write %" G_GSIZE_FORMAT " staged bytes to %s: %s", segment->staged,
                segment->path, g_strerror(error));
    errno = error;
    return false;
  }
  segment->written += segment->staged;
  segment->staged = 0;
  return true;
}

// Reserves the blocks of a segment up to `needed` at least, from *reserved on: to the next
// reservation step (within the segment size), or where that much cannot be had, to `needed`
// alone. A file system that reserves nothing (EOPNOTSUPP) turns reservation off for the log,
// which then writes every buffer at its own call. A failure gives back what it reserved in part
// and returns false with errno set.
bool reserve_once(GstSpoolLog *log, int fd, guint64 *reserved, guint64 needed) noexcept {
  const guint64 ahead = MIN((needed + reservation_step - 1) / reservation_step * reservation_step,
                            MAX(log->segment_size, needed));
  for (const guint64 target : {ahead, needed}) {
    if (sys::reserve_file_space(fd, *reserved, target - *reserved)) {
      *reserved = target;
      return true;
    }
    const int error = errno;
    if (error == EOPNOTSUPP) {
      GST_INFO_OBJECT(log, "the file system reserves no blocks: every append is written at once");
      log->reserves = FALSE;
      return true;
    }
    sys::set_file_length(fd, static_cast<gint64>(*reserved));
    errno = error;
    if (error != ENOSPC || target == needed)
      return false;
  }
  return false;
}

// On a full disk: punches the whole pages of the current segment's freed ranges that are not
// punched yet, whatever their size, with the log's descriptor; whether any were. The caller
// holds the log's lock, so that the segment is neither closed nor written again meanwhile.
// Its frees leave these pages for now: a punch first writes back the dirty pages of its range
// on ext4, which a short window's freed bytes still are, and which a file removed with its
// last memory never writes.
bool punch_freed(GstSpoolLog *log) noexcept {
  Segment *segment = log->current;
  if (segment == nullptr || g_atomic_int_get(&segment->shared))
    return false;
  Hole holes[FreedRanges::capacity];
  guint count = 0;
  {
    MutexLock locked{&segment->freed_lock};
    count = segment->freed.take_holes(holes, memory_page_size());
  }
  bool punched = false;
  for (guint i = 0; i < count; ++i)
    punched = sys::punch_hole(segment->fd, holes[i].offset, holes[i].length) || punched;
  if (punched) {
    g_atomic_int_set(&segment->punched, 1);
    count_blocks(log->punches, segment, segment->fd);
  }
  GST_DEBUG_OBJECT(log, "the disk is full: punched %u freed ranges of %s", count, segment->path);
  return punched;
}

// On a full disk: punches the holes that the frees of closed segments left to the punch thread,
// and the current segment's freed pages; whether any were.
bool give_back_freed(GstSpoolLog *log) noexcept {
  const bool queued = punch_pending(log->punches);
  return punch_freed(log) || queued;
}

// Reserves as reserve_once() does; where the disk is full, the holes that the frees of closed
// segments left to the punch thread are punched, and so are the current segment's freed pages, and
// the reservation is asked for once more: a window that drops its oldest buffers to make room
// then finds the room that their frees gave back.
bool reserve(GstSpoolLog *log, int fd, guint64 *reserved, guint64 needed) noexcept {
  if (!log->reserves || needed <= *reserved)
    return true;
  if (reserve_once(log, fd, reserved, needed))
    return true;
  const int error = errno;
  if (error != ENOSPC || !give_back_freed(log)) {
    errno = error;
    return false;
  }
  return reserve_once(log, fd, reserved, needed);
}

// Copies a buffer's bytes into a segment's staging block at `head`, zeroing the padding before
// them. The caller holds the segment's lock and has checked that they fit.
void stage_bytes(Segment *segment, MappedBuffer &mapped, gsize head) noexcept {
  guint8 *at = segment->stage + segment->staged;
  std::memset(at, 0, head - segment->staged);
  at = segment->stage + head;
  for (int i = 0; i < mapped.count(); ++i) {
    std::memcpy(at, mapped.vector()[i].iov_base, mapped.vector()[i].iov_len);
    at += mapped.vector()[i].iov_len;
  }
  segment->staged = static_cast<gsize>(at - segment->stage);
}

// Writes a buffer's bytes at `start` of the current segment at once, with the staged bytes and
// the padding before them in the same pwritev. The caller holds the segment's lock. On a failure
// the staged bytes stay staged.
bool write_through(GstSpoolLog *log, Segment *segment, MappedBuffer &mapped, guint64 start,
                   gsize size) noexcept {
  iovec vector[1 + MappedBuffer::max_memories];
  int count = 0;
  guint64 from = start;
  if (segment->staged > 0) {
    const auto head = static_cast<gsize>(start - segment->written);
    std::memset(segment->stage + segment->staged, 0, head - segment->staged);
    vector[count++] = {segment->stage, head};
    from = segment->written;
  }
  for (int i = 0; i < mapped.count(); ++i)
    vector[count++] = mapped.vector()[i];
  if (!sys::write_all_at(segment->fd, vector, count, from)) {
    // Without a reservation the file may have grown: what was written in part is given back,
    // so that a full disk has its room again for what the caller frees.
    if (!log->reserves) {
      const int error = errno;
      sys::set_file_length(segment->fd, static_cast<gint64>(log->end));
      errno = error;
    }
    return false;
  }
  segment->written = start + size;
  segment->staged = 0;
  return true;
}

// Whether a buffer's bytes wait in the staging block rather than go to the file at once.
bool stages(const GstSpoolLog *log, gsize size, bool at_once) noexcept {
  return !at_once && log->reserves && size < stage_size;
}

// Makes a segment of a new file, with its descriptor and the room reserved in it, the one
// appended to, and lends it the staging block. The caller holds the log's lock; the segment
// before it has been closed.
void start_segment(GstSpoolLog *log, gchar *path, int fd, guint64 reserved) noexcept {
  auto *segment = g_new0(Segment, 1);
  segment->path = path;
  segment->allocator = GST_ALLOCATOR_CAST(gst_object_ref(log->allocator));
  segment->refs = 1;
  g_mutex_init(&segment->lock);
  g_mutex_init(&segment->freed_lock);
  segment->current = 1;
  segment->fd = fd;
  segment->mappings = segment_mappings_ref(log->mappings);
  segment->mapping.span = log->segment_size;
  segment->punches = punch_queue_ref(log->punches);
  if (log->stage == nullptr)
    log->stage = static_cast<guint8 *>(g_malloc(stage_size + alignment));
  segment->stage = log->stage;
  log->current = segment;
  log->reserved = reserved;
  log->end = 0;
  GST_DEBUG_OBJECT(log, "appending to %s", segment->path);
}

// Writes what is staged for the current segment; false, with errno set, where that fails.
bool flush_current(GstSpoolLog *log) noexcept {
  Segment *segment = log->current;
  MutexLock locked{&segment->lock};
  return flush_staged(segment);
}

// Closes the current segment, its bytes written: the blocks reserved past its end are given
// back, and its descriptor is closed; its file is left to its memories. The caller holds the
// log's lock, or is the log's finalisation.
void close_current(GstSpoolLog *log) noexcept {
  Segment *segment = log->current;
  {
    MutexLock locked{&segment->lock};
    if (log->reserves && log->reserved > log->end &&
        !sys::set_file_length(segment->fd, static_cast<gint64>(log->end)))
      GST_WARNING_OBJECT(log, "cannot give back the room reserved in %s: %s", segment->path,
                         g_strerror(errno));
    count_blocks(log->punches, segment, segment->fd);
    sys::close_file(segment->fd);
    segment->fd = -1;
    g_atomic_int_set(&segment->current, 0);
    segment->stage = nullptr;
    segment->staged = 0;
  }
  log->current = nullptr;
  segment_unref(segment);
}

// A cold memory over `size` bytes of a segment from `start`, taking over a reference on the
// segment: the place's own, or a reader's over a place that is another's.
GstMemory *memory_in_segment(Segment *segment, guint64 start, gsize size, bool reader) noexcept {
  auto *mem = g_slice_new0(SpoolMemory);
  // A reader's memory is read-only: its bytes are the place's, which the window and its other
  // readers read too. A write map of its buffer then gets a copy (gst_memory_make_mapped), as
  // for any memory that a buffer may not write.
  gst_memory_init(&mem->memory, reader ? GST_MEMORY_FLAG_READONLY : static_cast<GstMemoryFlags>(0),
                  segment->allocator, nullptr, size, static_cast<gsize>(alignment - 1), 0, size);
  g_mutex_init(&mem->lock);
  mem->segment = segment;
  mem->in_log = TRUE;
  mem->reader = reader;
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

// Starts the current segment again, no memory or place being alive in it: it is written again
// from its start, its blocks reused rather than more taken, and what is staged for it is
// dropped, as are its freed ranges and the mark of a place with more than one memory. Where a
// freed memory has punched holes in it, its blocks are reserved again. The last free's
// reference, dropped after its freed range was added, orders that before the clear. Its holes
// still queued for the punch thread are dropped first, and the one in hand waited for: a punch
// after this would take bytes written from now on.
void rewind_current(GstSpoolLog *log) noexcept {
  Segment *segment = log->current;
  forget_punches(log->punches, segment);
  MutexLock locked{&segment->lock};
  segment->written = 0;
  segment->staged = 0;
  segment->freed.clear();
  g_atomic_int_set(&segment->shared, 0);
  log->end = 0;
  if (g_atomic_int_compare_and_exchange(&segment->punched, 1, 0))
    log->reserved = 0;
}

// Writes what is staged for a segment where the bytes of a place are among it, for the memory about
// to be made over them: a memory's bytes are in its file from its making on, for its maps and for
// whoever reads the file by its path. A failed write is logged, and what is staged stays, for the
// next flush.
void flush_place(Segment *segment, guint64 offset, gsize size) noexcept {
  MutexLock locked{&segment->lock};
  if (segment->staged > 0 && offset + size > segment->written)
    flush_staged(segment);
}

// Appends a buffer's bytes to the current segment from `start`: their room reserved, then the
// bytes staged where they fit in the block, otherwise written at once behind what is staged.
bool append_here(GstSpoolLog *log, MappedBuffer &mapped, gsize size, bool at_once,
                 guint64 start) noexcept {
  Segment *segment = log->current;
  const guint64 reserved = log->reserved;
  if (!reserve(log, segment->fd, &log->reserved, start + size)) {
    warn_failed_append(log, size, segment->path);
    return false;
  }
  if (log->reserved != reserved)
    count_blocks(log->punches, segment, segment->fd);
  MutexLock locked{&segment->lock};
  const auto head = static_cast<gsize>(start - segment->written);
  if (stages(log, size, at_once) && head + size <= stage_size) {
    stage_bytes(segment, mapped, head);
    return true;
  }
  if (!write_through(log, segment, mapped, start, size)) {
    warn_failed_append(log, size, segment->path);
    return false;
  }
  return true;
}

// Appends a buffer's bytes to a new segment: its file made and its room reserved, a buffer
// written at once written there, and only then the current segment closed, so that a failure
// on the way removes the new file again and leaves the log appending where it was.
bool append_to_new_segment(GstSpoolLog *log, MappedBuffer &mapped, gsize size,
                           bool at_once) noexcept {
  GlibString path{g_strdup(log->name_template)};
  CreatedFile created{sys::create_unique_file(path.get()), path.get()};
  if (!created) {
    warn_failed_append(log, size, log->name_template);
    return false;
  }
  guint64 reserved = 0;
  if (!reserve(log, created.fd(), &reserved, size) ||
      (!stages(log, size, at_once) &&
       !sys::write_all_at(created.fd(), mapped.vector(), mapped.count(), 0))) {
    warn_failed_append(log, size, path.get());
    return false;
  }
  if (log->current != nullptr) {
    if (!flush_current(log)) {
      warn_failed_append(log, size, log->current->path);
      return false;
    }
    close_current(log);
  }
  const int fd = created.release();
  start_segment(log, path.release(), fd, reserved);
  Segment *segment = log->current;
  count_blocks(log->punches, segment, fd);
  MutexLock locked{&segment->lock};
  if (stages(log, size, at_once))
    stage_bytes(segment, mapped, 0);
  else
    segment->written = size;
  return true;
}

// Appends a buffer's `size` bytes at the end of the log, staged (a place's, where it is small)
// or written at once (`at_once`, a buffer's), and gives their place, with a reference on its
// segment; on a failure, the log is as it was and false is returned with errno set.
bool append_bytes(GstSpoolLog *log, GstBuffer *buffer, gsize size, bool at_once, Segment **segment,
                  guint64 *offset) noexcept {
  MutexLock locked{&log->lock};
  // 1. The buffer's bytes, mapped where they are.
  MappedBuffer mapped{buffer};
  if (!mapped) {
    warn_failed_append(log, size,
                       log->current != nullptr ? log->current->path : log->name_template);
    return false;
  }

  // 2. A segment in which no memory or place is alive is written again from its start.
  if (log->current != nullptr && g_atomic_int_get(&log->current->refs) == 1)
    rewind_current(log);
  const guint64 start = (log->end + alignment - 1) / alignment * alignment;

  // 3. The bytes, in a new segment where this one would grow past the segment size.
  const bool starts_segment =
      log->current == nullptr || (start > 0 && start + size > log->segment_size);
  if (starts_segment ? !append_to_new_segment(log, mapped, size, at_once)
                     : !append_here(log, mapped, size, at_once, start))
    return false;

  // 4. Their place. Where nothing is reserved, the writes take the blocks: they are counted as the
  // bytes pass each reservation step, not at every write.
  const guint64 placed = starts_segment ? 0 : start;
  if (!log->reserves && !starts_segment &&
      placed / reservation_step != (placed + size) / reservation_step)
    count_blocks(log->punches, log->current, log->current->fd);
  g_atomic_int_inc(&log->current->refs);
  *segment = log->current;
  *offset = placed;
  log->end = placed + size;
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
  case PROP_MAPPING_BUDGET: {
    const guint64 budget = g_value_get_uint64(value);
    self->mapping_budget = budget != 0 ? budget : GST_SPOOL_LOG_DEFAULT_MAPPING_BUDGET;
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
  case PROP_MAPPING_BUDGET:
    g_value_set_uint64(value, self->mapping_budget);
    break;
  case PROP_DISK_USED:
    g_value_set_uint64(value, counted_blocks(self->punches));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
}

void constructed(GObject *object) {
  GstSpoolLog *self = GST_SPOOL_LOG_CAST(object);
  self->allocator = gst_spool_allocator_new(self->directory);
  self->mappings = segment_mappings_new(self->mapping_budget);
  self->punches = punch_queue_new();
  G_OBJECT_CLASS(parent_class)->constructed(object);
}

void finalize(GObject *object) {
  GstSpoolLog *self = GST_SPOOL_LOG_CAST(object);
  // The staged bytes go to the file, for the places still held; a failure is logged there.
  if (self->current != nullptr) {
    flush_current(self);
    close_current(self);
  }
  g_free(self->stage);
  // The holes queued are punched before the thread ends; the frees after this punch their own.
  stop_punching(self->punches);
  punch_queue_unref(self->punches);
  segment_mappings_unref(self->mappings);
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
  g_object_class_install_property(
      object_class, PROP_MAPPING_BUDGET,
      g_param_spec_uint64("mapping-budget", "Mapping budget",
                          "The most bytes of address space that the read mappings of the "
                          "segments take, in use or kept for the next map (0: 256 MiB)",
                          0, G_MAXUINT64, 0, flags));
  g_object_class_install_property(
      object_class, PROP_DISK_USED,
      g_param_spec_uint64("disk-used", "Disk used",
                          "The bytes of disk that the segment files take, their blocks as du "
                          "counts them: reserved ahead, written, less the holes punched",
                          0, G_MAXUINT64, 0,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

// Whether a memory's free frees its place's bytes (to *end): the place's own memory where no
// reader's memory holds the place, or the last reader's after it. The caller holds the segment's
// freed_lock.
bool frees_place(Segment *segment, const SpoolMemory *root, guint64 *end) noexcept {
  return root->reader ? segment->held.reader_freed(root->file_offset, end)
                      : segment->held.owner_freed(root->file_offset, *end);
}

void instance_init(GTypeInstance *instance, gpointer) {
  GstSpoolLog *self = GST_SPOOL_LOG_CAST(instance);
  g_mutex_init(&self->lock);
  self->reserves = TRUE;
}

} // namespace

void release_segment_part(const SpoolMemory *root) noexcept {
  Segment *segment = root->segment;
  // The memory's bytes join the freed ranges of its segment, and the whole pages of the range that
  // they are now part of are punched once they come to the smallest hole: a hole frees their
  // blocks and leaves every byte of the live neighbours as it was. In the current segment that is a
  // MiB (current_segment_hole): a punch there makes the writer wait for the file, and the rest of
  // its freed pages wait for an append that finds the disk full, which punches them all at once,
  // between two writes. While the memory holds its reference the segment stays, and nobody else
  // writes these pages: the log writes only past the bytes of its live memories, and rewinds only
  // a segment in which none is alive, after dropping the holes that the thread has yet to punch. A
  // place's bytes are freed with the last memory over them: its own where no reader's holds the
  // place, otherwise the last reader's. In a segment whose places may have more than one memory
  // that cannot be told apart (gst_spool_log_segment_ref), another memory may still hold these
  // bytes: nothing is punched there. The hole goes to the log's punch thread, its pages already
  // counted as punched, so that neither this free nor those of other threads wait for the disk; no
  // byte of it is written again before the thread has punched it (a rewind drops it first).
  if (g_atomic_int_get(&segment->refs) > 1) {
    const guint64 page = memory_page_size();
    const guint64 start = root->file_offset;
    guint64 end = root->file_offset + root->file_length;
    const bool closed = !g_atomic_int_get(&segment->current);
    Hole hole = {0, 0};
    {
      MutexLock locked{&segment->freed_lock};
      if (frees_place(segment, root, &end) && !g_atomic_int_get(&segment->shared))
        hole = segment->freed.add(start, end, alignment, page,
                                  closed ? smallest_hole : current_segment_hole);
    }
    if (hole.length > 0)
      punch_later(segment->punches, segment, hole);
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
    if (!append_bytes(log, buffer, size, true, &segment, &offset))
      return nullptr;
    gst_buffer_append_memory(copy, memory_in_segment(segment, offset, size, false));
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
  return append_bytes(log, buffer, gst_buffer_get_size(buffer), false, segment, offset);
}

GstMemory *gst_spool_log_segment_take_memory(GstSpoolLogSegment *segment, guint64 offset,
                                             gsize size) {
  constexpr const char *self = "gst_spool_log_segment_take_memory";
  if (!check(segment != nullptr, self, "segment != NULL") || !check(size > 0, self, "size > 0"))
    return nullptr;
  flush_place(segment, offset, size);
  return memory_in_segment(segment, offset, size, false);
}

GstMemory *gst_spool_log_segment_share_memory(GstSpoolLogSegment *segment, guint64 offset,
                                              gsize size) {
  constexpr const char *self = "gst_spool_log_segment_share_memory";
  if (!check(segment != nullptr, self, "segment != NULL") || !check(size > 0, self, "size > 0"))
    return nullptr;
  // 1. The place's bytes in the file, as for its own memory.
  flush_place(segment, offset, size);
  // 2. The reader's hold on the place, which keeps its bytes past its own memory's free, and its
  // reference on the segment.
  {
    MutexLock locked{&segment->freed_lock};
    segment->held.hold(offset, offset + size);
  }
  g_atomic_int_inc(&segment->refs);
  // 3. The memory.
  return memory_in_segment(segment, offset, size, true);
}

GstSpoolLogSegment *gst_spool_log_segment_ref(GstSpoolLogSegment *segment) {
  if (!check(segment != nullptr, "gst_spool_log_segment_ref", "segment != NULL"))
    return nullptr;
  g_atomic_int_inc(&segment->refs);
  g_atomic_int_set(&segment->shared, 1);
  return segment;
}

void gst_spool_log_punch_pending(GstSpoolLog *log) {
  if (!check(GST_IS_SPOOL_LOG(log), "gst_spool_log_punch_pending", "GST_IS_SPOOL_LOG (log)"))
    return;
  punch_pending(log->punches);
}

const gchar *gst_spool_log_segment_get_path(GstSpoolLogSegment *segment) {
  if (!check(segment != nullptr, "gst_spool_log_segment_get_path", "segment != NULL"))
    return nullptr;
  return segment->path;
}

gboolean gst_spool_log_flush(GstSpoolLog *log) {
  if (!check(GST_IS_SPOOL_LOG(log), "gst_spool_log_flush", "GST_IS_SPOOL_LOG (log)"))
    return FALSE;
  MutexLock locked{&log->lock};
  return log->current == nullptr || flush_current(log);
}

void gst_spool_log_keep_files(GstSpoolLog *log) {
  if (!check(GST_IS_SPOOL_LOG(log), "gst_spool_log_keep_files", "GST_IS_SPOOL_LOG (log)"))
    return;
  keep_files(log->punches);
}

GstSpoolLogSegment *gst_spool_log_adopt_segment(GstSpoolLog *log, const gchar *name, guint places,
                                                guint64 *length) {
  constexpr const char *self = "gst_spool_log_adopt_segment";
  if (!check(GST_IS_SPOOL_LOG(log), self, "GST_IS_SPOOL_LOG (log)") ||
      !check(name != nullptr && *name != '\0' && strchr(name, '/') == nullptr, self,
             "a plain file name") ||
      !check(places > 0, self, "places > 0") || !check(length != nullptr, self, "length != NULL"))
    return nullptr;
  GlibString path{g_build_filename(log->directory, name, nullptr)};
  {
    UniqueFd fd{sys::open_file(path.get())};
    if (!fd || !sys::file_length(fd.get(), length))
      return nullptr;
  }
  auto *segment = g_new0(Segment, 1);
  segment->path = path.release();
  segment->allocator = GST_ALLOCATOR_CAST(gst_object_ref(log->allocator));
  segment->refs = static_cast<gint>(places);
  g_mutex_init(&segment->lock);
  g_mutex_init(&segment->freed_lock);
  segment->fd = -1;
  segment->written = *length;
  segment->mappings = segment_mappings_ref(log->mappings);
  // The file may be of a log of another segment size: its mapping covers it whole.
  segment->mapping.span = MAX(log->segment_size, *length);
  segment->punches = punch_queue_ref(log->punches);
  GST_DEBUG_OBJECT(log, "adopted %s, %" G_GUINT64_FORMAT " bytes, %u places", segment->path,
                   *length, places);
  return segment;
}
