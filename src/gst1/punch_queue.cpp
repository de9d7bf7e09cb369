// The punch queue of a log: holes merged as they come, the files of removed segments to let go,
// the thread that does both, its start on demand, its end when idle, and its join at the log's
// finalisation.
#include "punch_queue.h"

#include "gstspoolmemory-private.h"

#include <utility>

namespace spoolchunk {

namespace {

// A job of the thread: whole pages of a segment not yet punched, [offset, end); or, without a
// segment, the descriptor of a removed segment's file, whose close gives its blocks back.
struct Job {
  Segment *segment;
  guint64 offset;
  guint64 end;
  int fd;
};

// The jobs queued at most. A window frees its buffers in order, so that their holes merge and
// few wait at once; past this, a free punches its own hole, and a removal lets its file go.
constexpr guint capacity = 32;

// How long the thread waits for another job before it ends.
constexpr gint64 idle_time = G_TIME_SPAN_SECOND;

// One segment's holes, punched with one open of its file; or one file to let go.
struct Batch {
  Segment *segment;
  Hole holes[capacity];
  guint count;
  int fd;
};

} // namespace

struct PunchQueue {
  gint refs; // atomic

  // Guarded by lock: the jobs queued, oldest first; whether the thread has a batch in hand, the
  // segment of its holes, and how many batches it has done; the thread (running, or ended and not
  // yet joined), whether it takes jobs and whether it waits for one (`work` wakes it); how many
  // callers wait for the batch in hand (`done` wakes them); and whether the log is gone.
  GMutex lock;
  GCond work;
  GCond done;
  Job jobs[capacity];
  guint count;
  bool busy;
  Segment *in_hand;
  guint64 batches;
  GThread *thread;
  bool running;
  bool idle;
  guint waiting;
  bool stopped;

  // Guarded by count_lock, taken alone or after lock: the bytes of disk that the segments take, the
  // sum of each one's `counted`. The fstat is made under it, so that of two counts of one segment
  // the later one, which sees what the earlier one saw, is the one kept.
  GMutex count_lock;
  guint64 counted;
  // Atomic: the log keeps its files (keep_files); set once, never cleared.
  gint keeps_files;
};

namespace {

// GLib takes and releases the lock inside g_cond_wait, where ThreadSanitizer cannot see it.
void wait_for_batch(PunchQueue *queue) noexcept {
  ++queue->waiting;
  note_released(&queue->lock);
  g_cond_wait(&queue->done, &queue->lock);
  note_acquired(&queue->lock);
  --queue->waiting;
}

// Waits for a job or the log's end until `deadline` (monotonic); false once it has passed.
bool wait_for_work(PunchQueue *queue, gint64 deadline) noexcept {
  queue->idle = true;
  note_released(&queue->lock);
  const bool woken = g_cond_wait_until(&queue->work, &queue->lock, deadline);
  note_acquired(&queue->lock);
  queue->idle = false;
  return woken;
}

// Punches a segment's holes; a hole that cannot be punched is left, and its blocks come back
// with the file.
void punch_holes(Segment *segment, const Hole *holes, guint count) noexcept {
  GST_DEBUG("punching %u holes in %s", count, segment->path);
  const UniqueFd opened{sys::open_file(segment->path)};
  bool punched = false;
  for (guint i = 0; i < count && opened; ++i)
    punched = sys::punch_hole(opened.get(), holes[i].offset, holes[i].length) || punched;
  if (!punched) {
    GST_DEBUG("cannot punch %u holes in %s: %s", count, segment->path, g_strerror(errno));
    return;
  }
  g_atomic_int_set(&segment->punched, 1);
  count_blocks(segment->punches, segment, opened.get());
}

// Lets a removed segment's file go: the last close of a file without a name frees its blocks and
// drops its pages from the page cache, which for a segment's 64 MiB takes milliseconds.
void let_go(int fd) noexcept {
  GST_DEBUG("letting go of a removed segment's file");
  sys::close_file(fd);
}

void run_batch(const Batch &batch) noexcept {
  if (batch.segment != nullptr)
    punch_holes(batch.segment, batch.holes, batch.count);
  else
    let_go(batch.fd);
}

// Takes the jobs of `segment` out of the queue, in order, into `batch` (nullptr: they are
// dropped), and keeps the others in theirs. The caller holds the lock.
void take_holes_of(PunchQueue *queue, Segment *segment, Batch *batch) noexcept {
  guint kept = 0;
  if (batch != nullptr)
    *batch = {segment, {}, 0, -1};
  for (guint i = 0; i < queue->count; ++i) {
    const Job &job = queue->jobs[i];
    if (job.segment != segment)
      queue->jobs[kept++] = job;
    else if (batch != nullptr)
      batch->holes[batch->count++] = {job.offset, job.end - job.offset};
  }
  queue->count = kept;
}

// Takes the oldest job and those like it: the holes of its segment, or its file alone. The caller
// holds the lock; the queue is not empty.
void take_batch(PunchQueue *queue, Batch *batch) noexcept {
  const Job &oldest = queue->jobs[0];
  if (oldest.segment != nullptr) {
    take_holes_of(queue, oldest.segment, batch);
    return;
  }
  *batch = {nullptr, {}, 0, oldest.fd};
  --queue->count;
  for (guint i = 0; i < queue->count; ++i)
    queue->jobs[i] = queue->jobs[i + 1];
}

// Ends the thread's batch in hand, if any, and takes the next. False, the thread ending, where
// none comes within idle_time, or the log is gone and none is left.
bool next_batch(PunchQueue *queue, Batch *batch) noexcept {
  MutexLock locked{&queue->lock};
  if (queue->busy) {
    queue->busy = false;
    queue->in_hand = nullptr;
    ++queue->batches;
    if (queue->waiting > 0)
      g_cond_broadcast(&queue->done);
  }
  // Woken by a job, by the log's end, or for nothing: the wait goes on to its deadline.
  const gint64 deadline = g_get_monotonic_time() + idle_time;
  bool in_time = true;
  while (queue->count == 0 && !queue->stopped && in_time)
    in_time = wait_for_work(queue, deadline);
  if (queue->count == 0) {
    queue->running = false;
    return false;
  }
  take_batch(queue, batch);
  queue->busy = true;
  queue->in_hand = batch->segment;
  return true;
}

gpointer run(gpointer data) {
  auto *queue = static_cast<PunchQueue *>(data);
  Batch batch;
  while (next_batch(queue, &batch))
    run_batch(batch);
  return nullptr;
}

// Whether the thread runs, started where it does not. One that ended before it is joined first:
// it left the lock for good when it ended. The caller holds the lock.
bool start_thread(PunchQueue *queue) noexcept {
  if (queue->running)
    return true;
  if (queue->thread != nullptr)
    g_thread_join(g_steal_pointer(&queue->thread));
  queue->thread = g_thread_try_new("spool-punch", run, queue, nullptr);
  queue->running = queue->thread != nullptr;
  if (!queue->running)
    GST_DEBUG("cannot start a thread to punch holes: each free punches its own");
  return queue->running;
}

// Joins the hole to a queued one of its segment that it overlaps or touches: the pages of both
// are freed, and so are those of their union. The caller holds the lock.
bool merge(PunchQueue *queue, Segment *segment, const Hole &hole) noexcept {
  const guint64 end = hole.offset + hole.length;
  for (guint i = 0; i < queue->count; ++i) {
    Job &queued = queue->jobs[i];
    if (queued.segment == segment && hole.offset <= queued.end && queued.offset <= end) {
      queued.offset = MIN(queued.offset, hole.offset);
      queued.end = MAX(queued.end, end);
      return true;
    }
  }
  return false;
}

// Queues a job where there is room and a thread to do it. The caller holds the lock.
bool queue_job(PunchQueue *queue, const Job &job) noexcept {
  if (queue->stopped || queue->count == capacity || !start_thread(queue))
    return false;
  queue->jobs[queue->count++] = job;
  if (queue->idle) {
    queue->idle = false;
    g_cond_signal(&queue->work);
  }
  return true;
}

} // namespace

PunchQueue *punch_queue_new() noexcept {
  auto *queue = g_new0(PunchQueue, 1);
  queue->refs = 1;
  g_mutex_init(&queue->lock);
  g_cond_init(&queue->work);
  g_cond_init(&queue->done);
  g_mutex_init(&queue->count_lock);
  return queue;
}

PunchQueue *punch_queue_ref(PunchQueue *queue) noexcept {
  g_atomic_int_inc(&queue->refs);
  return queue;
}

void punch_queue_unref(PunchQueue *queue) noexcept {
  if (!g_atomic_int_dec_and_test(&queue->refs))
    return;
  // The log stopped the thread and joined it before its reference went; each segment dropped its
  // holes before its own.
  g_mutex_clear(&queue->count_lock);
  g_cond_clear(&queue->done);
  g_cond_clear(&queue->work);
  g_mutex_clear(&queue->lock);
  g_free(queue);
}

void punch_later(PunchQueue *queue, Segment *segment, const Hole &hole) noexcept {
  if (files_kept(queue))
    return;
  {
    MutexLock locked{&queue->lock};
    if (!queue->stopped &&
        (merge(queue, segment, hole) ||
         queue_job(queue, {segment, hole.offset, hole.offset + hole.length, -1})))
      return;
  }
  punch_holes(segment, &hole, 1);
}

bool remove_later(PunchQueue *queue, const gchar *path) noexcept {
  if (files_kept(queue))
    return true;
  {
    MutexLock locked{&queue->lock};
    if (queue->stopped)
      return sys::remove_file(path);
  }
  // The name goes at once; the descriptor keeps the file, for the thread to let go.
  UniqueFd opened{sys::open_file(path)};
  if (!sys::remove_file(path))
    return false;
  if (opened) {
    MutexLock locked{&queue->lock};
    if (queue_job(queue, {nullptr, 0, 0, opened.get()}))
      opened.release();
  }
  return true;
}

bool punch_pending(PunchQueue *queue) noexcept {
  MutexLock locked{&queue->lock};
  const bool pending = queue->count > 0 || queue->busy;
  // The queued jobs are done here, under the lock, so that their segments stay (a segment that
  // goes drops its holes under it) and the wait is for one batch at most, however long the queue.
  Batch batch;
  while (queue->count > 0) {
    take_batch(queue, &batch);
    run_batch(batch);
  }
  const guint64 batches = queue->batches;
  if (queue->busy)
    GST_DEBUG("waiting for the batch in hand (%s)",
              queue->in_hand != nullptr ? queue->in_hand->path : "a removed segment's file");
  while (queue->busy && queue->batches == batches)
    wait_for_batch(queue);
  return pending;
}

void forget_punches(PunchQueue *queue, Segment *segment) noexcept {
  MutexLock locked{&queue->lock};
  const guint queued = queue->count;
  take_holes_of(queue, segment, nullptr);
  if (queue->count < queued)
    GST_DEBUG("dropping %u queued holes of %s", queued - queue->count, segment->path);
  if (queue->in_hand == segment)
    GST_DEBUG("waiting for the batch in hand (%s)", segment->path);
  while (queue->in_hand == segment)
    wait_for_batch(queue);
}

void stop_punching(PunchQueue *queue) noexcept {
  GThread *thread = nullptr;
  {
    MutexLock locked{&queue->lock};
    GST_DEBUG("stopping the punch thread, %u jobs queued", queue->count);
    queue->stopped = true;
    if (queue->idle) {
      queue->idle = false;
      g_cond_signal(&queue->work);
    }
    thread = g_steal_pointer(&queue->thread);
  }
  // It does what is queued before it ends.
  if (thread != nullptr)
    g_thread_join(thread);
}

void count_blocks(PunchQueue *queue, Segment *segment, int fd) noexcept {
  MutexLock locked{&queue->count_lock};
  guint64 bytes = 0;
  if (!sys::allocated_length(fd, &bytes)) {
    GST_DEBUG("cannot count the blocks of %s: %s", segment->path, g_strerror(errno));
    return;
  }
  queue->counted = queue->counted - segment->counted + bytes;
  segment->counted = bytes;
}

void uncount_blocks(PunchQueue *queue, Segment *segment) noexcept {
  MutexLock locked{&queue->count_lock};
  queue->counted -= std::exchange(segment->counted, 0);
}

guint64 counted_blocks(PunchQueue *queue) noexcept {
  MutexLock locked{&queue->count_lock};
  return queue->counted;
}

void keep_files(PunchQueue *queue) noexcept {
  g_atomic_int_set(&queue->keeps_files, 1);
}

bool files_kept(PunchQueue *queue) noexcept {
  return g_atomic_int_get(&queue->keeps_files) != 0;
}

} // namespace spoolchunk
