// The source element of the time-shift benchmark programs: a TIME-format push source of
// pre-made buffers. The bytes of two buffers are made once, a keyframe and a delta unit, every
// byte written; each buffer pushed is a new buffer with a read-only memory of its own over those
// bytes (no byte written per buffer), with its own timestamps and flags, so that the run
// measures the element under test and not a producer. A memory of its own for each buffer, not
// a shallow copy of one buffer: a GstMemory counts its sharers in the upper half of a signed
// 32-bit state, and a window of more than 32,767 buffers that share one memory overflows the
// count. The first `fast-buffers` buffers go as fast as downstream takes them; the following
// ones (up to `num-buffers`, -1: no end) go at their own rate in real time, as a camera's do,
// until the pipeline stops. With `deep-copy` each buffer has bytes of its own, for a window
// held in memory. Registered by register_timeshift_source() as "timeshiftbenchsrc"; included
// by one source file of each program.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <cstring>

namespace timeshift_bench {
namespace {

struct BenchSrc {
  GstPushSrc parent;
  guint key_size, delta_size, gop;
  guint64 frame_duration;
  gint64 fast_buffers;
  gboolean deep; // each buffer's bytes copied, for a window that holds them in memory
  GBytes *key, *delta;
  guint64 pushed;
  gint64 paced_start; // monotonic time of the first paced buffer
  GMutex lock;        // guards flushing, for the paced wait
  GCond wake;
  bool flushing;
};
struct BenchSrcClass {
  GstPushSrcClass parent_class;
};

GType bench_src_get_type();
G_DEFINE_TYPE(BenchSrc, bench_src, GST_TYPE_PUSH_SRC)

GstStaticPadTemplate bench_src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-timeshift-bench"));

enum {
  PROP_0,
  PROP_KEY_SIZE,
  PROP_DELTA_SIZE,
  PROP_GOP,
  PROP_FRAME_DURATION,
  PROP_FAST,
  PROP_DEEP
};

void bench_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *spec) {
  auto *self = reinterpret_cast<BenchSrc *>(object);
  switch (id) {
  case PROP_KEY_SIZE:
    self->key_size = g_value_get_uint(value);
    break;
  case PROP_DELTA_SIZE:
    self->delta_size = g_value_get_uint(value);
    break;
  case PROP_GOP:
    self->gop = g_value_get_uint(value);
    break;
  case PROP_FRAME_DURATION:
    self->frame_duration = g_value_get_uint64(value);
    break;
  case PROP_FAST:
    self->fast_buffers = g_value_get_int64(value);
    break;
  case PROP_DEEP:
    self->deep = g_value_get_boolean(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void bench_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *spec) {
  auto *self = reinterpret_cast<BenchSrc *>(object);
  switch (id) {
  case PROP_KEY_SIZE:
    g_value_set_uint(value, self->key_size);
    break;
  case PROP_DELTA_SIZE:
    g_value_set_uint(value, self->delta_size);
    break;
  case PROP_GOP:
    g_value_set_uint(value, self->gop);
    break;
  case PROP_FRAME_DURATION:
    g_value_set_uint64(value, self->frame_duration);
    break;
  case PROP_FAST:
    g_value_set_int64(value, self->fast_buffers);
    break;
  case PROP_DEEP:
    g_value_set_boolean(value, self->deep);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

GBytes *made_bytes(guint size) {
  auto *data = static_cast<guint8 *>(g_malloc(size));
  std::memset(data, 0x5a, size);
  return g_bytes_new_take(data, size);
}

// A buffer over the bytes, which it holds until its memory goes.
GstBuffer *buffer_over(GBytes *bytes) {
  gsize size = 0;
  const void *data = g_bytes_get_data(bytes, &size);
  return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<void *>(data), size, 0,
                                     size, g_bytes_ref(bytes),
                                     reinterpret_cast<GDestroyNotify>(g_bytes_unref));
}

gboolean bench_src_start(GstBaseSrc *base) {
  auto *self = reinterpret_cast<BenchSrc *>(base);
  self->key = made_bytes(self->key_size);
  self->delta = made_bytes(self->delta_size);
  self->pushed = 0;
  self->paced_start = 0;
  return TRUE;
}

gboolean bench_src_stop(GstBaseSrc *base) {
  auto *self = reinterpret_cast<BenchSrc *>(base);
  g_clear_pointer(&self->key, g_bytes_unref);
  g_clear_pointer(&self->delta, g_bytes_unref);
  return TRUE;
}

gboolean bench_src_unlock(GstBaseSrc *base) {
  auto *self = reinterpret_cast<BenchSrc *>(base);
  g_mutex_lock(&self->lock);
  self->flushing = true;
  g_cond_broadcast(&self->wake);
  g_mutex_unlock(&self->lock);
  return TRUE;
}

gboolean bench_src_unlock_stop(GstBaseSrc *base) {
  auto *self = reinterpret_cast<BenchSrc *>(base);
  g_mutex_lock(&self->lock);
  self->flushing = false;
  g_mutex_unlock(&self->lock);
  return TRUE;
}

// A paced buffer waits for its time after the first paced one, in real time.
bool wait_for_turn(BenchSrc *self, guint64 paced_index) {
  const gint64 now = g_get_monotonic_time();
  if (self->paced_start == 0)
    self->paced_start = now;
  const gint64 due =
      self->paced_start + static_cast<gint64>(paced_index * self->frame_duration / GST_USECOND);
  g_mutex_lock(&self->lock);
  while (!self->flushing && g_cond_wait_until(&self->wake, &self->lock, due))
    ;
  const bool go_on = !self->flushing;
  g_mutex_unlock(&self->lock);
  return go_on;
}

GstFlowReturn bench_src_create(GstPushSrc *push, GstBuffer **out) {
  auto *self = reinterpret_cast<BenchSrc *>(push);
  const guint64 index = self->pushed;
  if (self->fast_buffers >= 0 && index >= static_cast<guint64>(self->fast_buffers) &&
      !wait_for_turn(self, index - self->fast_buffers))
    return GST_FLOW_FLUSHING;
  const bool key = self->gop <= 1 || index % self->gop == 0;
  GBytes *made = key ? self->key : self->delta;
  GstBuffer *buffer = nullptr;
  if (self->deep) {
    gsize size = 0;
    const void *data = g_bytes_get_data(made, &size);
    buffer = gst_buffer_new_memdup(data, size);
  } else {
    buffer = buffer_over(made);
  }
  GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = index * self->frame_duration;
  GST_BUFFER_DURATION(buffer) = self->frame_duration;
  if (!key)
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  self->pushed++;
  *out = buffer;
  return GST_FLOW_OK;
}

void bench_src_finalize(GObject *object) {
  auto *self = reinterpret_cast<BenchSrc *>(object);
  g_mutex_clear(&self->lock);
  g_cond_clear(&self->wake);
  G_OBJECT_CLASS(bench_src_parent_class)->finalize(object);
}

void bench_src_class_init(BenchSrcClass *klass) {
  auto *object_class = G_OBJECT_CLASS(klass);
  auto *element_class = GST_ELEMENT_CLASS(klass);
  auto *base_class = GST_BASE_SRC_CLASS(klass);
  object_class->set_property = bench_src_set_property;
  object_class->get_property = bench_src_get_property;
  object_class->finalize = bench_src_finalize;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE);
  g_object_class_install_property(
      object_class, PROP_KEY_SIZE,
      g_param_spec_uint("key-size", "Key size", "Keyframe bytes", 1, G_MAXUINT, 1316, flags));
  g_object_class_install_property(
      object_class, PROP_DELTA_SIZE,
      g_param_spec_uint("delta-size", "Delta size", "Delta unit bytes", 1, G_MAXUINT, 1316, flags));
  g_object_class_install_property(
      object_class, PROP_GOP,
      g_param_spec_uint("gop", "GOP", "Buffers from a keyframe to the next (1: keyframes only)", 1,
                        G_MAXUINT, 1, flags));
  g_object_class_install_property(object_class, PROP_FRAME_DURATION,
                                  g_param_spec_uint64("frame-duration", "Frame duration",
                                                      "Each buffer's duration in ns", 1,
                                                      G_MAXUINT64, 20 * GST_MSECOND, flags));
  g_object_class_install_property(
      object_class, PROP_FAST,
      g_param_spec_int64("fast-buffers", "Fast buffers",
                         "Buffers pushed at once before the rest go in real time (-1: all)", -1,
                         G_MAXINT64, -1, flags));
  g_object_class_install_property(
      object_class, PROP_DEEP,
      g_param_spec_boolean("deep-copy", "Deep copy",
                           "Copy each buffer's bytes rather than share the pre-made memory", FALSE,
                           flags));
  gst_element_class_add_static_pad_template(element_class, &bench_src_template);
  gst_element_class_set_static_metadata(element_class, "Time-shift benchmark source", "Source",
                                        "Pushes shallow copies of two pre-made buffers",
                                        "spoolchunk");
  base_class->start = bench_src_start;
  base_class->stop = bench_src_stop;
  base_class->unlock = bench_src_unlock;
  base_class->unlock_stop = bench_src_unlock_stop;
  GST_PUSH_SRC_CLASS(klass)->create = bench_src_create;
}

void bench_src_init(BenchSrc *self) {
  self->key_size = self->delta_size = 1316;
  self->gop = 1;
  self->frame_duration = 20 * GST_MSECOND;
  self->fast_buffers = -1;
  g_mutex_init(&self->lock);
  g_cond_init(&self->wake);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

void register_timeshift_source() {
  gst_element_register(nullptr, "timeshiftbenchsrc", GST_RANK_NONE, bench_src_get_type());
}

} // namespace
} // namespace timeshift_bench
