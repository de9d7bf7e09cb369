/* ThreadSanitizer builds of the tests only. GLib's GMutex, GRecMutex, GRWLock and GCond are
 * futexes driven by atomics in code that is not instrumented, so ThreadSanitizer sees none of
 * the hand-overs they make, and every access made under one looks like a race: in the element,
 * whose window is guarded by a GMutex, as much as in GStreamer's objects and pads. The test
 * programs link this library before GLib, so that its functions take the place of GLib's for
 * every caller outside GLib itself (GLib binds its own calls within the library): each one calls
 * GLib's and tells ThreadSanitizer about the acquisition or the release it made. A GCond wait
 * releases its mutex while it waits and holds it again when it returns. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>

void __tsan_acquire(void *address);
void __tsan_release(void *address);

/* GLib's own function NAME, found once; the first callers may race to look it up, and each
 * finds the same address. */
#define GLIB_FUNCTION(name)                                                                        \
  static __typeof__(name) *glib_##name;                                                            \
  if (__atomic_load_n(&glib_##name, __ATOMIC_ACQUIRE) == NULL)                                     \
    __atomic_store_n(&glib_##name, (__typeof__(name) *)dlsym(RTLD_NEXT, #name), __ATOMIC_RELEASE);

void g_mutex_lock(GMutex *mutex) {
  GLIB_FUNCTION(g_mutex_lock)
  glib_g_mutex_lock(mutex);
  __tsan_acquire(mutex);
}

gboolean g_mutex_trylock(GMutex *mutex) {
  GLIB_FUNCTION(g_mutex_trylock)
  gboolean locked = glib_g_mutex_trylock(mutex);
  if (locked)
    __tsan_acquire(mutex);
  return locked;
}

void g_mutex_unlock(GMutex *mutex) {
  GLIB_FUNCTION(g_mutex_unlock)
  __tsan_release(mutex);
  glib_g_mutex_unlock(mutex);
}

void g_rec_mutex_lock(GRecMutex *mutex) {
  GLIB_FUNCTION(g_rec_mutex_lock)
  glib_g_rec_mutex_lock(mutex);
  __tsan_acquire(mutex);
}

gboolean g_rec_mutex_trylock(GRecMutex *mutex) {
  GLIB_FUNCTION(g_rec_mutex_trylock)
  gboolean locked = glib_g_rec_mutex_trylock(mutex);
  if (locked)
    __tsan_acquire(mutex);
  return locked;
}

void g_rec_mutex_unlock(GRecMutex *mutex) {
  GLIB_FUNCTION(g_rec_mutex_unlock)
  __tsan_release(mutex);
  glib_g_rec_mutex_unlock(mutex);
}

void g_rw_lock_writer_lock(GRWLock *lock) {
  GLIB_FUNCTION(g_rw_lock_writer_lock)
  glib_g_rw_lock_writer_lock(lock);
  __tsan_acquire(lock);
}

gboolean g_rw_lock_writer_trylock(GRWLock *lock) {
  GLIB_FUNCTION(g_rw_lock_writer_trylock)
  gboolean locked = glib_g_rw_lock_writer_trylock(lock);
  if (locked)
    __tsan_acquire(lock);
  return locked;
}

void g_rw_lock_writer_unlock(GRWLock *lock) {
  GLIB_FUNCTION(g_rw_lock_writer_unlock)
  __tsan_release(lock);
  glib_g_rw_lock_writer_unlock(lock);
}

/* A reader sees what the writers before it wrote. Its release orders it before the readers
 * after it as well, which the lock does not: that may hide a race between two readers, and
 * never reports one that is not there. */
void g_rw_lock_reader_lock(GRWLock *lock) {
  GLIB_FUNCTION(g_rw_lock_reader_lock)
  glib_g_rw_lock_reader_lock(lock);
  __tsan_acquire(lock);
}

gboolean g_rw_lock_reader_trylock(GRWLock *lock) {
  GLIB_FUNCTION(g_rw_lock_reader_trylock)
  gboolean locked = glib_g_rw_lock_reader_trylock(lock);
  if (locked)
    __tsan_acquire(lock);
  return locked;
}

void g_rw_lock_reader_unlock(GRWLock *lock) {
  GLIB_FUNCTION(g_rw_lock_reader_unlock)
  __tsan_release(lock);
  glib_g_rw_lock_reader_unlock(lock);
}

void g_cond_wait(GCond *cond, GMutex *mutex) {
  GLIB_FUNCTION(g_cond_wait)
  __tsan_release(mutex);
  glib_g_cond_wait(cond, mutex);
  __tsan_acquire(mutex);
}

gboolean g_cond_wait_until(GCond *cond, GMutex *mutex, gint64 end_time) {
  GLIB_FUNCTION(g_cond_wait_until)
  __tsan_release(mutex);
  gboolean signalled = glib_g_cond_wait_until(cond, mutex, end_time);
  __tsan_acquire(mutex);
  return signalled;
}

/* GLib's asynchronous queues and thread pools lock with GLib's mutex inside GLib, where the
 * functions above do not reach: GstHarness hands each buffer that the element pushes to the
 * test's thread through a queue, and GStreamer's task pool hands each task to its thread
 * through a pool. Each item pushed is released, and acquired where it is taken out. */
void g_async_queue_lock(GAsyncQueue *queue) {
  GLIB_FUNCTION(g_async_queue_lock)
  glib_g_async_queue_lock(queue);
  __tsan_acquire(queue);
}

void g_async_queue_unlock(GAsyncQueue *queue) {
  GLIB_FUNCTION(g_async_queue_unlock)
  __tsan_release(queue);
  glib_g_async_queue_unlock(queue);
}

void g_async_queue_push(GAsyncQueue *queue, gpointer data) {
  GLIB_FUNCTION(g_async_queue_push)
  __tsan_release(data);
  glib_g_async_queue_push(queue, data);
}

void g_async_queue_push_front(GAsyncQueue *queue, gpointer data) {
  GLIB_FUNCTION(g_async_queue_push_front)
  __tsan_release(data);
  glib_g_async_queue_push_front(queue, data);
}

static gpointer taken(gpointer data) {
  if (data != NULL)
    __tsan_acquire(data);
  return data;
}

gpointer g_async_queue_pop(GAsyncQueue *queue) {
  GLIB_FUNCTION(g_async_queue_pop)
  return taken(glib_g_async_queue_pop(queue));
}

gpointer g_async_queue_try_pop(GAsyncQueue *queue) {
  GLIB_FUNCTION(g_async_queue_try_pop)
  return taken(glib_g_async_queue_try_pop(queue));
}

gpointer g_async_queue_timeout_pop(GAsyncQueue *queue, guint64 timeout) {
  GLIB_FUNCTION(g_async_queue_timeout_pop)
  return taken(glib_g_async_queue_timeout_pop(queue, timeout));
}

gboolean g_thread_pool_push(GThreadPool *pool, gpointer data, GError **error) {
  GLIB_FUNCTION(g_thread_pool_push)
  __tsan_release(data);
  return glib_g_thread_pool_push(pool, data, error);
}

/* A pool's own function, called through run_task, which acquires each item first. The slots
 * are never freed: a process of the tests makes a handful of pools, and a pool beyond the last
 * slot runs its function as it is, unseen. */
typedef struct {
  GFunc func;
  gpointer user_data;
} PoolFunction;

static PoolFunction pool_functions[64];
static gint pool_functions_used;

static void run_task(gpointer data, gpointer user_data) {
  const PoolFunction *pool_function = user_data;
  __tsan_acquire(data);
  pool_function->func(data, pool_function->user_data);
}

GThreadPool *g_thread_pool_new(GFunc func, gpointer user_data, gint max_threads, gboolean exclusive,
                               GError **error) {
  GLIB_FUNCTION(g_thread_pool_new)
  gint slot = __atomic_fetch_add(&pool_functions_used, 1, __ATOMIC_RELAXED);
  if (slot >= (gint)G_N_ELEMENTS(pool_functions))
    return glib_g_thread_pool_new(func, user_data, max_threads, exclusive, error);
  pool_functions[slot].func = func;
  pool_functions[slot].user_data = user_data;
  return glib_g_thread_pool_new(run_task, &pool_functions[slot], max_threads, exclusive, error);
}
