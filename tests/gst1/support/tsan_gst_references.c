/* ThreadSanitizer builds of the 1.x tests only. GStreamer counts the references of its buffers
 * and memories with atomics in code that is not instrumented, so ThreadSanitizer does not see
 * that the last unref of an object, which frees it, comes after every use of it in the threads
 * that dropped their references before: a buffer mapped in one thread and freed in another
 * looks like a race between the map and the free. The 1.x test programs link this library
 * before GStreamer, so that its gst_mini_object_unref takes the place of GStreamer's for every
 * caller outside GStreamer itself: each unref is told to ThreadSanitizer as a release of the
 * object and an acquisition of it. That orders the unrefs of one object among themselves, which
 * may hide a race between two threads that both drop a reference, and never reports one that is
 * not there. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gst/gst.h>

void __tsan_acquire(void *address);
void __tsan_release(void *address);

void gst_mini_object_unref(GstMiniObject *object) {
  /* GStreamer's own function, found once; the first callers may race to look it up, and each
   * finds the same address. */
  static __typeof__(gst_mini_object_unref) *gstreamer_unref;
  if (__atomic_load_n(&gstreamer_unref, __ATOMIC_ACQUIRE) == NULL)
    __atomic_store_n(&gstreamer_unref,
                     (__typeof__(gst_mini_object_unref) *)dlsym(RTLD_NEXT, "gst_mini_object_unref"),
                     __ATOMIC_RELEASE);
  __tsan_release(object);
  __tsan_acquire(object);
  gstreamer_unref(object);
}
