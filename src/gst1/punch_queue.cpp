// The punch queue of a log: holes merged as they come, the thread that punches them, its start on
// demand, its end when idle, and its join at the log's finalisation.
#include "punch_queue.h"

#include "gstspoolmemory-private.h"

namespace spoolchunk {

namespace {

// Whole pages of a segment not yet punched, [offset, end).
struct QueuedHole {
  Segment *segment;
  guint64 offset;
  guint64 end;
};

// The holes queued at most. A window frees its buffers in order, so that their holes merge and
// few wait at once; past this, a free punches its own.
constexpr guint capacity = 32;

// How long the thread waits for another hole before it ends.
constexpr gint64 idle_time = G_TIME_SPAN_SECOND;

// One segment's holes, punched with one open of its file.
struct Batch {
  Segment *segment;
  Hole holes[capacity];
  guint count;
};

} // namespace

struct PunchQueue {
  gint refs; // atomic

  // Guarded by lock: the holes queued, oldest first; the segment whose holes the thread punches
  // now, and how many batches it has punched; the thread (running, or ended and not yet joined),
  // whether it takes holes and whether it waits for one (`work` wakes it); how many callers wait
  // for the batch in hand (`done` wakes them); and whether the log is gone.
  GMutex lock;
  GCond work;
  GCond done;
  QueuedHole holes[capacity];
  guint count;
  Segment *in_hand;
  guint64 batches;
  GThread *thread;
  bool running;
  bool idle;
  guint waiting;
  bool stopped;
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

// Waits for a hole or the log's end until `deadline` (monotonic); false once it has passed.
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
  if (punched)
    g_atomic_int_set(&segment->punched, 1);
  else
    GST_DEBUG("cannot punch %u holes in %s: %s", count, segment->path, g_strerror(errno));
}

// Takes the holes queued for `segment` out of the queue, in order, into `batch` (nullptr: they
// are dropped), and keeps the others in theirs. The caller holds the lock.
void take_holes_of(PunchQueue *queue, Segment *segment, Batch *batch) noexcept {
  guint kept = 0;
  if (batch != nullptr) {
    batch->segment = segment;
    batch->count = 0;
  }
  for (guint i = 0; i < queue->count; ++i) {
    const QueuedHole &hole = queue->holes[i];
    if (hole.segment != segment)
      queue->holes[kept++] = hole;
    else if (batch != nullptr)
      batch->holes[batch->count++] = {hole.offset, hole.end - hole.offset};
  }
  queue->count = kept;
}

// Ends the thread's batch in hand, if any, and takes the next: the holes of the oldest queued
// hole's segment. False, the thread ending, where none comes within idle_time, or the log is gone
// and none is left.
bool next_batch(PunchQueue *queue, Batch *batch) noexcept {
  MutexLock locked{&queue->lock};
  if (queue->in_hand != nullptr) {
    queue->in_hand = nullptr;
    ++queue->batches;
    if (queue->waiting > 0)
      g_cond_broadcast(&queue->done);
  }
  // Woken by a hole, by the log's end, or for nothing: the wait goes on to its deadline.
  const gint64 deadline = g_get_monotonic_time() + idle_time;
  bool in_time = true;
  while (queue->count == 0 && !queue->stopped && in_time)
    in_time = wait_for_work(queue, deadline);
  if (queue->count == 0) {
    queue->running = false;
    return false;
  }
  take_holes_of(queue, queue->holes[0].segment, batch);
  queue->in_hand = batch->segment;
  return true;
}

gpointer run(gpointer data) {
  auto *queue = static_cast<PunchQueue *>(data);
  Batch batch;
  while (next_batch(queue, &batch))
    punch_holes(batch.segment, batch.holes, batch.count);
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
    QueuedHole &queued = queue->holes[i];
    if (queued.segment == segment && hole.offset <= queued.end && queued.offset <= end) {
      queued.offset = MIN(queued.offset, hole.offset);
      queued.end = MAX(queued.end, end);
      return true;
    }
  }
  return false;
}

// Queues the hole where there is room and a thread to punch it. The caller holds the lock.
bool queue_hole(PunchQueue *queue, Segment *segment, const Hole &hole) noexcept {
  if (queue->count == capacity || !start_thread(queue))
    return false;
  queue->holes[queue->count++] = {segment, hole.offset, hole.offset + hole.length};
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
  g_cond_clear(&queue->done);
  g_cond_clear(&queue->work);
  g_mutex_clear(&queue->lock);
  g_free(queue);
}

void punch_later(PunchQueue *queue, Segment *segment, const Hole &hole) noexcept {
  {
    MutexLock locked{&queue->lock};
    if (!queue->stopped && (merge(queue, segment, hole) || queue_hole(queue, segment, hole)))
      return;
  }
  punch_holes(segment, &hole, 1);
}

bool punch_pending(PunchQueue *queue) noexcept {
  MutexLock locked{&queue->lock};
  const bool pending = queue->count > 0 || queue->in_hand != nullptr;
  // The queued holes are punched here, under the lock, so that their segments stay (a segment
  // that goes drops its holes under it) and the wait is for one batch at most, however long the
  // queue.
  Batch batch;
  while (queue->count > 0) {
    take_holes_of(queue, queue->holes[0].segment, &batch);
    punch_holes(batch.segment, batch.holes, batch.count);
  }
  const guint64 batches = queue->batches;
  if (queue->in_hand != nullptr)
    GST_DEBUG("waiting for the holes in hand in %s", queue->in_hand->path);
  while (queue->in_hand != nullptr && queue->batches == batches)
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
    GST_DEBUG("waiting for the holes in hand in %s", segment->path);
  while (queue->in_hand == segment)
    wait_for_batch(queue);
}

void stop_punching(PunchQueue *queue) noexcept {
  GThread *thread = nullptr;
  {
    MutexLock locked{&queue->lock};
    GST_DEBUG("stopping the punch thread, %u holes queued", queue->count);
    queue->stopped = true;
    if (queue->idle) {
      queue->idle = false;
      g_cond_signal(&queue->work);
    }
    thread = g_steal_pointer(&queue->thread);
  }
  // It punches what is queued before it ends.
  if (thread != nullptr)
    g_thread_join(thread);
}

} // namespace spoolchunk
