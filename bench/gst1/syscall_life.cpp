// One scripted life of three spool memories and one of a spool log's appends and memories, each
// made once through the 1.x library and once with the same system calls made directly (the
// floor), for bench/gst1/syscall-counts.py to trace with strace.
//
// Each operation is preceded by a marker, a write of its label to the invalid descriptor -1,
// which fails with EBADF and shows in the trace as write(-1, "library alloc", ...); the label
// "end" closes a section, and calls after it are not counted until the next marker. A warm-up
// life of both kinds runs first, unmarked, so that one-time set-up (type and class
// registration, the debug category, the slice allocator's first magazines, the heap's first
// growth) falls before the first marker.
//
// Usage: spoolmemory-syscall-life SPOOL-DIRECTORY
#include "../trace_marker.h"

#include <gst/spoolchunk/gstspoollog.h>
#include <gst/spoolchunk/gstspoolmemory.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Three pages less one byte: the file is three pages until park cuts it to the payload.
constexpr gsize payload_pages = 3;
// The length from which an allocation asks the file system for room before it reserves.
constexpr gsize large_size = 64 * 1024 * 1024;

gsize page_size() {
  return static_cast<gsize>(sysconf(_SC_PAGESIZE));
}

gsize payload_size() {
  return payload_pages * page_size() - 1;
}

bool fail(const char *what) {
  std::fprintf(stderr, "spoolmemory-syscall-life: %s failed\n", what);
  return false;
}

// The library's life: allocate, map and unmap hot, share and free the share, park, park again,
// map cold read-only and unmap, map cold read-write and unmap, free cold; then a memory of whole
// pages parked (its file ends at its payload already, and is not cut); then a memory freed hot;
// then an allocation large enough to ask the file system for room first.
bool library_life(GstAllocator *spool, bool marked) {
  const spoolbench::StepMarker step(marked);
  GstMapInfo info;

  step("library alloc");
  GstMemory *mem = gst_allocator_alloc(spool, payload_size(), nullptr);
  if (mem == nullptr)
    return fail("gst_allocator_alloc");
  step("library map-hot");
  if (!gst_memory_map(mem, &info, GST_MAP_WRITE))
    return fail("gst_memory_map (hot)");
  std::memset(info.data, 'x', info.size);
  step("library unmap-hot");
  gst_memory_unmap(mem, &info);
  step("library share");
  GstMemory *share = gst_memory_share(mem, 1, 10);
  if (share == nullptr)
    return fail("gst_memory_share");
  step("library free-share");
  gst_memory_unref(share);
  step("library park");
  if (!gst_spool_memory_park(mem))
    return fail("gst_spool_memory_park");
  step("library park-again");
  if (!gst_spool_memory_park(mem))
    return fail("gst_spool_memory_park (again)");
  step("library map-cold");
  if (!gst_memory_map(mem, &info, GST_MAP_READ))
    return fail("gst_memory_map (cold, read)");
  step("library unmap-cold");
  gst_memory_unmap(mem, &info);
  step("library map-cold-write");
  if (!gst_memory_map(mem, &info, GST_MAP_WRITE))
    return fail("gst_memory_map (cold, write)");
  step("library unmap-cold-write");
  gst_memory_unmap(mem, &info);
  step("library free-cold");
  gst_memory_unref(mem);
  step("end");
  mem = gst_allocator_alloc(spool, payload_pages * page_size(), nullptr);
  if (mem == nullptr)
    return fail("gst_allocator_alloc (whole pages)");
  step("library park-uncut");
  if (!gst_spool_memory_park(mem))
    return fail("gst_spool_memory_park (whole pages)");
  step("end");
  gst_memory_unref(mem);
  mem = gst_allocator_alloc(spool, payload_size(), nullptr);
  if (mem == nullptr)
    return fail("gst_allocator_alloc (second)");
  step("library free-hot");
  gst_memory_unref(mem);
  step("library alloc-large");
  mem = gst_allocator_alloc(spool, large_size, nullptr);
  if (mem == nullptr)
    return fail("gst_allocator_alloc (large)");
  step("end");
  gst_memory_unref(mem);
  return true;
}

struct FloorFile {
  std::string name;
  int fd = -1;
  void *data = nullptr;
  gsize length = 0;
};

// The mapping keeps the file: the descriptor is closed as soon as it is made.
bool floor_create(const std::string &directory, FloorFile &file, gsize length) {
  file.name = directory + "/gstspool.XXXXXX";
  file.length = length;
  file.fd = mkostemp(file.name.data(), O_CLOEXEC);
  if (file.fd < 0)
    return fail("floor create");
  if (length >= large_size) {
    struct statvfs file_system;
    if (fstatvfs(file.fd, &file_system) != 0 ||
        file_system.f_bavail < length / file_system.f_frsize)
      return fail("floor fstatvfs");
  }
  if (posix_fallocate(file.fd, 0, static_cast<off_t>(file.length)) != 0)
    return fail("floor fallocate");
  file.data = mmap(nullptr, file.length, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  close(file.fd);
  return file.data != MAP_FAILED || fail("floor mmap");
}

// The file is opened read-write whatever the map, as the allocator opens it, and closed once
// mapped.
bool floor_map(FloorFile &file, bool writable) {
  file.fd = open(file.name.c_str(), O_RDWR | O_CLOEXEC);
  file.data = mmap(nullptr, payload_size(), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                   MAP_SHARED, file.fd, 0);
  close(file.fd);
  return (file.fd >= 0 && file.data != MAP_FAILED) || fail("floor map");
}

// The floor: the same steps with the system calls made directly, the file created in the same
// directory with the same template and flags. Mapping a hot memory, sharing it and parking a
// parked one take no system call.
bool floor_life(const std::string &directory, bool marked) {
  const spoolbench::StepMarker step(marked);
  FloorFile file;

  step("floor alloc");
  if (!floor_create(directory, file, payload_pages * page_size()))
    return false;
  step("floor map-hot");
  std::memset(file.data, 'x', payload_size());
  step("floor unmap-hot");
  step("floor share");
  step("floor free-share");
  step("floor park");
  munmap(file.data, file.length);
  if (truncate(file.name.c_str(), static_cast<off_t>(payload_size())) != 0)
    return fail("floor park");
  step("floor park-again");
  step("floor map-cold");
  if (!floor_map(file, false))
    return false;
  step("floor unmap-cold");
  munmap(file.data, payload_size());
  step("floor map-cold-write");
  if (!floor_map(file, true))
    return false;
  step("floor unmap-cold-write");
  munmap(file.data, payload_size());
  step("floor free-cold");
  unlink(file.name.c_str());
  step("end");
  if (!floor_create(directory, file, payload_pages * page_size()))
    return false;
  step("floor park-uncut");
  munmap(file.data, file.length);
  step("end");
  unlink(file.name.c_str());
  if (!floor_create(directory, file, payload_pages * page_size()))
    return false;
  step("floor free-hot");
  munmap(file.data, file.length);
  unlink(file.name.c_str());
  step("floor alloc-large");
  if (!floor_create(directory, file, large_size))
    return false;
  step("end");
  munmap(file.data, file.length);
  unlink(file.name.c_str());
  return true;
}

// The log's buffers: three of these fill a segment of log_segment_size past its end, so that
// the third append closes the first segment and starts the next.
constexpr gsize log_buffer_size = 1000;
constexpr guint64 log_segment_size = 2500;
// The room the log reserves ahead in a segment, a step at a time (within the segment size), and
// the block in which it stages small places.
constexpr off_t reservation_step = 1024 * 1024;
constexpr int places_in_stage = 64 * 1024 / log_buffer_size;

// The log's life: the first append (which makes a segment), a further one, one that closes the
// segment and starts the next; a cold map of a memory of the closed segment for reading (which
// maps the segment), its unmap (which keeps the segment's mapping), a read map of the other
// memory there (through that mapping) and its unmap, and a write map of it (of its own pages);
// the free of a memory with another alive in its segment, then of the last one there (which
// unmaps and removes the segment); the log's own release while a memory of its current segment
// is alive, then that memory's (which removes the current segment).
bool library_log_life(const std::string &directory, bool marked) {
  const spoolbench::StepMarker step(marked);
  GstSpoolLog *log = gst_spool_log_new(directory.c_str(), log_segment_size);
  GstBuffer *source = gst_buffer_new_allocate(nullptr, log_buffer_size, nullptr);
  gst_buffer_memset(source, 0, 'x', log_buffer_size);
  GstMapInfo info;

  step("library log-append-first");
  GstBuffer *first = gst_spool_log_append(log, source);
  step("library log-append");
  GstBuffer *second = gst_spool_log_append(log, source);
  step("library log-append-next-segment");
  GstBuffer *third = gst_spool_log_append(log, source);
  step("end");
  gst_buffer_unref(source);
  if (first == nullptr || second == nullptr || third == nullptr)
    return fail("gst_spool_log_append");
  GstMemory *first_mem = gst_buffer_peek_memory(first, 0);
  GstMemory *second_mem = gst_buffer_peek_memory(second, 0);
  step("library log-map-cold");
  if (!gst_memory_map(first_mem, &info, GST_MAP_READ))
    return fail("gst_memory_map (log, read)");
  step("library log-unmap");
  gst_memory_unmap(first_mem, &info);
  step("library log-map-mapped-segment");
  if (!gst_memory_map(second_mem, &info, GST_MAP_READ))
    return fail("gst_memory_map (log, read, mapped segment)");
  step("library log-unmap-mapped-segment");
  gst_memory_unmap(second_mem, &info);
  step("library log-map-cold-write");
  if (!gst_memory_map(second_mem, &info, GST_MAP_WRITE))
    return fail("gst_memory_map (log, write)");
  step("library log-unmap-write");
  gst_memory_unmap(second_mem, &info);
  step("library log-free");
  gst_buffer_unref(first);
  step("library log-free-log");
  gst_object_unref(log);
  step("end");
  // The last memory of the closed segment, after the log: its free is in the neighbours' life,
  // where the log's punch thread runs.
  gst_buffer_unref(second);
  step("library log-free-current-last");
  gst_buffer_unref(third);
  step("end");
  return true;
}

struct FloorSegment {
  std::string name;
  int fd = -1;
  off_t end = 0;
  off_t reserved = 0;
};

// Counts the blocks of a segment, as a log that tells the disk its segments take does each time
// they change.
void floor_count_blocks(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0)
    fail("floor fstat");
}

// A new segment file, with `reserved` bytes of room reserved in it, its blocks counted.
bool floor_start_segment(const std::string &directory, FloorSegment &segment, off_t reserved) {
  segment.name = directory + "/gstspool-segment.XXXXXX";
  segment.fd = mkostemp(segment.name.data(), O_CLOEXEC);
  segment.end = 0;
  segment.reserved = reserved;
  if (segment.fd < 0 || fallocate(segment.fd, 0, 0, reserved) != 0)
    return fail("floor segment");
  floor_count_blocks(segment.fd);
  return true;
}

bool floor_append(FloorSegment &segment, const char *bytes, gsize size = log_buffer_size) {
  iovec vector = {const_cast<char *>(bytes), size};
  const off_t start = (segment.end + 7) / 8 * 8;
  if (pwritev(segment.fd, &vector, 1, start) != static_cast<ssize_t>(size))
    return fail("floor pwritev");
  segment.end = start + static_cast<off_t>(size);
  return true;
}

// Closes a segment: the room reserved past its bytes is given back, its blocks counted, and its
// descriptor closed.
void floor_close_segment(FloorSegment &segment) {
  if (ftruncate(segment.fd, segment.end) != 0)
    fail("floor ftruncate");
  floor_count_blocks(segment.fd);
  close(segment.fd);
}

// A segment mapped whole for reading, for the segment size from its start: the file is opened by
// name, as the library opens it, and closed once mapped.
void *floor_map_segment(const FloorSegment &segment) {
  const int fd = open(segment.name.c_str(), O_RDWR | O_CLOEXEC);
  void *data = mmap(nullptr, log_segment_size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  return fd >= 0 && data != MAP_FAILED ? data : nullptr;
}

// The pages that cover a buffer at `offset`, mapped from the page that holds it, opened as above.
void *floor_map_log(const FloorSegment &segment, off_t offset, bool writable, gsize &length) {
  const off_t head = offset % static_cast<off_t>(page_size());
  length =
      (static_cast<gsize>(head) + log_buffer_size + page_size() - 1) / page_size() * page_size();
  const int fd = open(segment.name.c_str(), O_RDWR | O_CLOEXEC);
  void *data = mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd,
                    offset - head);
  close(fd);
  return fd >= 0 && data != MAP_FAILED ? data : nullptr;
}

// The floor of the log's life: the same steps with the system calls made directly. An append
// is one pwritev; the segment that a third append closes keeps its file for its two memories,
// and the first free takes no call.
bool floor_log_life(const std::string &directory, bool marked) {
  const spoolbench::StepMarker step(marked);
  char bytes[log_buffer_size];
  std::memset(bytes, 'x', sizeof bytes);
  FloorSegment closed, current;
  gsize length = 0;

  step("floor log-append-first");
  if (!floor_start_segment(directory, closed, log_segment_size) || !floor_append(closed, bytes))
    return false;
  step("floor log-append");
  if (!floor_append(closed, bytes))
    return false;
  step("floor log-append-next-segment");
  if (!floor_start_segment(directory, current, log_segment_size) || !floor_append(current, bytes))
    return false;
  floor_close_segment(closed);
  step("end");
  step("floor log-map-cold");
  void *segment_data = floor_map_segment(closed);
  if (segment_data == nullptr)
    return fail("floor map (log, read)");
  step("floor log-unmap");
  step("floor log-map-mapped-segment");
  step("floor log-unmap-mapped-segment");
  step("floor log-map-cold-write");
  void *data = floor_map_log(closed, 1000, true, length);
  if (data == nullptr)
    return fail("floor map (log, write)");
  step("floor log-unmap-write");
  munmap(data, length);
  step("floor log-free");
  step("floor log-free-log");
  floor_close_segment(current);
  step("end");
  munmap(segment_data, log_segment_size);
  unlink(closed.name.c_str());
  step("floor log-free-current-last");
  unlink(current.name.c_str());
  step("end");
  return true;
}

// A place's life in a log of the default segment size: a write of 64 KiB and two pages beside a
// buffer written before, the memory taken from its place, and its free, which leaves the whole
// pages that hold its bytes alone for an append that finds the disk full: the segment is the one
// being appended to (its neighbour keeps it).
bool library_place_life(const std::string &directory, bool marked) {
  const spoolbench::StepMarker step(marked);
  GstSpoolLog *log = gst_spool_log_new(directory.c_str(), 0);
  const gsize large_size = 64 * 1024 + 2 * page_size();
  GstBuffer *small = gst_buffer_new_allocate(nullptr, log_buffer_size, nullptr);
  gst_buffer_memset(small, 0, 'x', log_buffer_size);
  GstBuffer *large = gst_buffer_new_allocate(nullptr, large_size, nullptr);
  gst_buffer_memset(large, 0, 'y', large_size);
  GstSpoolLogSegment *segment = nullptr;
  guint64 offset = 0;
  if (!gst_spool_log_write(log, small, &segment, &offset))
    return fail("gst_spool_log_write");
  GstMemory *neighbour = gst_spool_log_segment_take_memory(segment, offset, log_buffer_size);

  step("library log-write");
  const bool written = gst_spool_log_write(log, large, &segment, &offset);
  step("library log-take-memory");
  GstMemory *mem =
      written ? gst_spool_log_segment_take_memory(segment, offset, large_size) : nullptr;
  step("library log-free-large");
  if (mem != nullptr)
    gst_memory_unref(mem);
  step("end");
  gst_memory_unref(neighbour);
  gst_object_unref(log);
  gst_buffer_unref(small);
  gst_buffer_unref(large);
  return written || fail("gst_spool_log_write (large)");
}

// Its floor: the write is one pwritev, and neither taking the memory nor its free makes a call.
bool floor_place_life(const std::string &directory, bool marked) {
  const spoolbench::StepMarker step(marked);
  const gsize large_size = 64 * 1024 + 2 * page_size();
  std::string bytes(large_size, 'y');
  FloorSegment segment;
  if (!floor_start_segment(directory, segment, reservation_step) ||
      !floor_append(segment, bytes.data()))
    return false;

  step("floor log-write");
  if (!floor_append(segment, bytes.data(), large_size))
    return false;
  step("floor log-take-memory");
  step("floor log-free-large");
  step("end");
  floor_close_segment(segment);
  unlink(segment.name.c_str());
  return true;
}

// Small neighbours freed oldest first in a segment that is closed (in the segment being
// appended to they wait for a full disk): 4 * 64 KiB / page + 1 buffers of half a page less 3
// bytes from the segment's start, each after the one before on the next half page, and a live
// one after them; a buffer of the segment size closes the segment. The frees of the first
// 2 * 64 KiB / page + 1 bring their whole pages to 64 KiB and hand the hole to the log's punch
// thread, which starts (untraced: the disk is watched until the thread has punched the hole, so
// that it has made the calls of its start); the traced free is the one that brings the next 64 KiB,
// handed to the thread while it waits for work, and the wait for its punch. Then the free of the
// live one, mapped before through the segment's mapping: the last memory of the closed segment,
// whose file the thread lets go.
constexpr gsize neighbour_size(gsize page) {
  return page / 2 - 3;
}

constexpr gsize neighbours_segment_size = 1024 * 1024;

gsize own_pages() {
  return 64 * 1024 / page_size();
}

// Waits until the file at `path` holds fewer than `blocks` blocks; false after 20 s.
bool wait_for_fewer_blocks(const char *path, blkcnt_t blocks) {
  for (int i = 0; i < 200000; ++i) {
    struct stat st;
    if (stat(path, &st) != 0)
      return fail("stat (neighbours)");
    if (st.st_blocks < blocks)
      return true;
    g_usleep(100);
  }
  return fail("the punch thread's first punch");
}

bool library_neighbours_life(const std::string &directory, bool marked) {
  const spoolbench::StepMarker step(marked);
  GstSpoolLog *log = gst_spool_log_new(directory.c_str(), neighbours_segment_size);
  const gsize count = 4 * own_pages() + 1;
  GstBuffer *source = gst_buffer_new_allocate(nullptr, neighbour_size(page_size()), nullptr);
  gst_buffer_memset(source, 0, 'n', neighbour_size(page_size()));
  std::vector<GstBuffer *> buffers;
  for (gsize i = 0; i < count + 1; ++i)
    buffers.push_back(gst_spool_log_append(log, source));
  gst_buffer_unref(source);
  source = gst_buffer_new_allocate(nullptr, neighbours_segment_size, nullptr);
  gst_buffer_memset(source, 0, 'c', neighbours_segment_size);
  buffers.push_back(gst_spool_log_append(log, source));
  gst_buffer_unref(source);
  for (GstBuffer *buffer : buffers)
    if (buffer == nullptr)
      return fail("gst_spool_log_append (neighbours)");
  std::string path = gst_spool_memory_get_path(gst_buffer_peek_memory(buffers[0], 0));
  struct stat written;
  if (stat(path.c_str(), &written) != 0)
    return fail("stat (neighbours)");
  for (gsize i = 0; i < 2 * own_pages() + 1; ++i)
    gst_buffer_unref(buffers[i]);
  if (!wait_for_fewer_blocks(path.c_str(), written.st_blocks))
    return false;
  // The thread closes the file after the punch.
  gst_spool_log_punch_pending(log);
  for (gsize i = 2 * own_pages() + 1; i + 1 < count; ++i)
    gst_buffer_unref(buffers[i]);
  step("library log-free-neighbours");
  gst_buffer_unref(buffers[count - 1]);
  gst_spool_log_punch_pending(log);
  step("end");
  GstMapInfo info;
  if (!gst_buffer_map(buffers[count], &info, GST_MAP_READ))
    return fail("gst_buffer_map (neighbours)");
  gst_buffer_unmap(buffers[count], &info);
  step("library log-free-last");
  gst_buffer_unref(buffers[count]);
  gst_spool_log_punch_pending(log);
  step("end");
  gst_buffer_unref(buffers[count + 1]);
  gst_object_unref(log);
  return true;
}

// The floor of a punch made by another thread: one thread that waits for a hole, punches it
// (open, fallocate, close) and says so, as the log's punch thread does.
class FloorPunchThread {
public:
  FloorPunchThread() {
    g_mutex_init(&lock_);
    g_cond_init(&work_);
    g_cond_init(&done_);
    thread_ = g_thread_new("spool-punch", run, this);
  }
  FloorPunchThread(const FloorPunchThread &) = delete;
  FloorPunchThread &operator=(const FloorPunchThread &) = delete;
  ~FloorPunchThread() {
    g_mutex_lock(&lock_);
    stopped_ = true;
    g_cond_signal(&work_);
    g_mutex_unlock(&lock_);
    g_thread_join(thread_);
    g_cond_clear(&done_);
    g_cond_clear(&work_);
    g_mutex_clear(&lock_);
  }

  // Hands the thread the hole [offset, offset + length) of the file at `path`, or (`path` null)
  // the descriptor `fd` to close, and waits for it.
  bool run_job(const char *path, off_t offset, off_t length, int fd = -1) {
    g_mutex_lock(&lock_);
    path_ = path;
    offset_ = offset;
    length_ = length;
    fd_ = fd;
    queued_ = true;
    g_cond_signal(&work_);
    while (queued_)
      g_cond_wait(&done_, &lock_);
    const bool punched = punched_;
    g_mutex_unlock(&lock_);
    return punched || fail("floor punch (neighbours)");
  }

private:
  static gpointer run(gpointer data) {
    auto *self = static_cast<FloorPunchThread *>(data);
    g_mutex_lock(&self->lock_);
    while (!self->stopped_) {
      if (!self->queued_) {
        g_cond_wait(&self->work_, &self->lock_);
        continue;
      }
      g_mutex_unlock(&self->lock_);
      bool punched = true;
      if (self->path_ != nullptr) {
        const int fd = open(self->path_, O_RDWR | O_CLOEXEC);
        punched = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, self->offset_,
                            self->length_) == 0;
        floor_count_blocks(fd);
        close(fd);
      } else {
        close(self->fd_);
      }
      g_mutex_lock(&self->lock_);
      self->punched_ = punched;
      self->queued_ = false;
      g_cond_signal(&self->done_);
    }
    g_mutex_unlock(&self->lock_);
    return nullptr;
  }

  GMutex lock_;
  GCond work_;
  GCond done_;
  GThread *thread_ = nullptr;
  const char *path_ = nullptr;
  off_t offset_ = 0;
  off_t length_ = 0;
  int fd_ = -1;
  bool queued_ = false;
  bool punched_ = false;
  bool stopped_ = false;
};

// Its floor: the appends as one write each, each 64 KiB of the frees' whole pages punched by a
// thread of its own, and the file's name removed, its last descriptor closed by that thread.
bool floor_neighbours_life(const std::string &directory, bool marked) {
  const spoolbench::StepMarker step(marked);
  const gsize count = 4 * own_pages() + 1;
  std::string bytes(neighbour_size(page_size()), 'n');
  FloorSegment segment;
  if (!floor_start_segment(directory, segment, reservation_step))
    return false;
  for (gsize i = 0; i < count + 1; ++i)
    if (!floor_append(segment, bytes.data(), bytes.size()))
      return false;
  floor_close_segment(segment);
  const off_t hole = static_cast<off_t>(own_pages() * page_size());
  bool punched = false;
  {
    FloorPunchThread thread;
    punched = thread.run_job(segment.name.c_str(), 0, hole);
    step("floor log-free-neighbours");
    punched = thread.run_job(segment.name.c_str(), hole, hole) && punched;
    step("end");
    void *mapping = floor_map_segment(segment);
    if (mapping == nullptr)
      return fail("floor map (neighbours)");
    step("floor log-free-last");
    munmap(mapping, log_segment_size);
    const int fd = open(segment.name.c_str(), O_RDWR | O_CLOEXEC);
    unlink(segment.name.c_str());
    thread.run_job(nullptr, 0, 0, fd);
    step("end");
  }
  return punched;
}

// Staged places in a log of the default segment size: the first write (which makes the segment
// and reserves its first step), a write that is staged, the memory taken from a staged place
// (which writes the block), a write of 1 MiB past the reservation (reserved a step further,
// written at once), the write that finds the block full (written with it), and the log's
// release with a place staged (written, the reservation given back, the descriptor closed).
bool library_staged_life(const std::string &directory, bool marked) {
  const spoolbench::StepMarker step(marked);
  GstSpoolLog *log = gst_spool_log_new(directory.c_str(), 0);
  GstBuffer *small = gst_buffer_new_allocate(nullptr, log_buffer_size, nullptr);
  gst_buffer_memset(small, 0, 'x', log_buffer_size);
  const gsize large_size = static_cast<gsize>(reservation_step);
  GstBuffer *large = gst_buffer_new_allocate(nullptr, large_size, nullptr);
  gst_buffer_memset(large, 0, 'y', large_size);
  GstSpoolLogSegment *segments[places_in_stage + 5];
  guint64 offsets[places_in_stage + 5];
  int n = 0;
  bool written = true;

  step("library log-write-first");
  written = written && gst_spool_log_write(log, small, &segments[n], &offsets[n]);
  ++n;
  step("library log-write-staged");
  written = written && gst_spool_log_write(log, small, &segments[n], &offsets[n]);
  ++n;
  step("library log-take-memory-staged");
  GstMemory *first =
      written ? gst_spool_log_segment_take_memory(segments[0], offsets[0], log_buffer_size)
              : nullptr;
  step("library log-write-reserving");
  GstSpoolLogSegment *large_segment = nullptr;
  guint64 large_offset = 0;
  written = written && gst_spool_log_write(log, large, &large_segment, &large_offset);
  step("end");
  for (int i = 0; i < places_in_stage && written; ++i, ++n)
    written = gst_spool_log_write(log, small, &segments[n], &offsets[n]);
  step("library log-write-full-block");
  written = written && gst_spool_log_write(log, small, &segments[n], &offsets[n]);
  ++n;
  step("end");
  written = written && gst_spool_log_write(log, small, &segments[n], &offsets[n]);
  ++n;
  step("library log-free-log-staged");
  gst_object_unref(log);
  step("end");
  if (first != nullptr)
    gst_memory_unref(first);
  if (written) {
    gst_memory_unref(gst_spool_log_segment_take_memory(large_segment, large_offset, large_size));
    for (int i = 1; i < n; ++i)
      gst_memory_unref(gst_spool_log_segment_take_memory(segments[i], offsets[i], log_buffer_size));
  }
  gst_buffer_unref(small);
  gst_buffer_unref(large);
  return written || fail("gst_spool_log_write (staged)");
}

// Its floor: the block is a heap block written with one pwritev when something needs its bytes
// in the file, and the room is reserved with one fallocate a step at a time.
bool floor_staged_life(const std::string &directory, bool marked) {
  const spoolbench::StepMarker step(marked);
  std::string block(64 * 1024, 'x');
  std::string large(static_cast<gsize>(reservation_step), 'y');
  FloorSegment segment;
  off_t written = 0; // the bytes in the file; the block holds those up to segment.end
  const auto flush = [&] {
    iovec vector = {block.data(), static_cast<size_t>(segment.end - written)};
    const bool ok = pwritev(segment.fd, &vector, 1, written) == segment.end - written;
    written = segment.end;
    return ok || fail("floor flush");
  };

  step("floor log-write-first");
  if (!floor_start_segment(directory, segment, reservation_step))
    return false;
  segment.end = log_buffer_size;
  step("floor log-write-staged");
  segment.end += log_buffer_size;
  step("floor log-take-memory-staged");
  if (!flush())
    return false;
  step("floor log-write-reserving");
  if (fallocate(segment.fd, 0, reservation_step, reservation_step) != 0)
    return fail("floor reserve");
  floor_count_blocks(segment.fd);
  if (!floor_append(segment, large.data(), large.size()))
    return fail("floor reserve");
  written = segment.end;
  step("end");
  segment.end += places_in_stage * log_buffer_size;
  step("floor log-write-full-block");
  iovec vectors[2] = {{block.data(), static_cast<size_t>(segment.end - written)},
                      {block.data(), log_buffer_size}};
  if (pwritev(segment.fd, vectors, 2, written) !=
      static_cast<ssize_t>(vectors[0].iov_len + vectors[1].iov_len))
    return fail("floor pwritev (full block)");
  segment.end += log_buffer_size;
  written = segment.end;
  step("end");
  segment.end += log_buffer_size;
  step("floor log-free-log-staged");
  if (!flush())
    return false;
  floor_close_segment(segment);
  step("end");
  unlink(segment.name.c_str());
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SPOOL-DIRECTORY\n", argv[0]);
    return 2;
  }
  gst_init(&argc, &argv);
  GstAllocator *spool = gst_spool_allocator_new(argv[1]);
  const std::string directory = argv[1];

  const bool warm = library_life(spool, false) && floor_life(directory, false) &&
                    library_log_life(directory, false) && floor_log_life(directory, false) &&
                    library_place_life(directory, false) && floor_place_life(directory, false) &&
                    library_staged_life(directory, false) && floor_staged_life(directory, false) &&
                    library_neighbours_life(directory, false) &&
                    floor_neighbours_life(directory, false);
  const bool traced = warm && library_life(spool, true) && floor_life(directory, true) &&
                      library_log_life(directory, true) && floor_log_life(directory, true) &&
                      library_place_life(directory, true) && floor_place_life(directory, true) &&
                      library_staged_life(directory, true) && floor_staged_life(directory, true) &&
                      library_neighbours_life(directory, true) &&
                      floor_neighbours_life(directory, true);
  gst_object_unref(spool);
  return traced ? 0 : 1;
}
