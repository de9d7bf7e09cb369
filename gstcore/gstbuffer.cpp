// GstBuffer: registration, creation with and without a heap payload, finalisation and copy.
#include <gst/gstbuffer.h>

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
namespace {

// The 0.10 layout, which clients compiled against the real core rely on. The i386 ABI aligns
// 64-bit fields in records to 4 bytes.
constexpr std::size_t on_abi(std::size_t x86_64, std::size_t i386) {
  return GLIB_SIZEOF_VOID_P == 8 ? x86_64 : i386;
}

// Worked through for x86_64: parent sits at 96 and takes 8 bytes, and the GST_PADDING - 2 = 2
// reserved pointers take 16, giving 120. For i386 it is 68 + 4 + 8 = 80. Another GST_PADDING value
// would fail here.
static_assert(sizeof(GstBuffer) == on_abi(120, 80));
static_assert(sizeof(GstBufferClass) == on_abi(32, 16));
static_assert(offsetof(GstBuffer, data) == on_abi(24, 16));
static_assert(offsetof(GstBuffer, size) == on_abi(32, 20));
static_assert(offsetof(GstBuffer, timestamp) == on_abi(40, 24));
static_assert(offsetof(GstBuffer, duration) == on_abi(48, 32));
static_assert(offsetof(GstBuffer, caps) == on_abi(56, 40));
// On i386, caps ends at 40 + 4 = 44 and offset follows at once, since 4-byte alignment needs no
// gap before the 64-bit field.
static_assert(offsetof(GstBuffer, offset) == on_abi(64, 44));
static_assert(offsetof(GstBuffer, offset_end) == on_abi(72, 52));
static_assert(offsetof(GstBuffer, malloc_data) == on_abi(80, 60));
static_assert(offsetof(GstBuffer, free_func) == on_abi(88, 64));
static_assert(offsetof(GstBuffer, parent) == on_abi(96, 68));

} // namespace
#endif

namespace {

constinit gsize buffer_type = 0;
// Set in class_init, which runs before the first instance exists, so finalize can rely on it.
constinit GstMiniObjectClass *parent_class = nullptr;

// Runs from the last gst_mini_object_unref, which frees the instance itself afterwards; only what
// the buffer holds is released here.
void finalize(GstMiniObject *mini_object) {
  GstBuffer *buffer = GST_BUFFER_CAST(mini_object);

  if (buffer->malloc_data != nullptr) {
    // A payload set without a free_func must come from the GLib allocator, as it goes to g_free.
    const GFreeFunc free_func = buffer->free_func != nullptr ? buffer->free_func : g_free;
    free_func(buffer->malloc_data);
  }
  // Drops one reference only; if it was the last, the parent is finalised in turn, and so on up a
  // chain of parents.
  if (buffer->parent != nullptr)
    gst_buffer_unref(buffer->parent);

  parent_class->finalize(mini_object);
}

// Flags, caps and parent are not carried over. The payload is duplicated, so the copy needs no
// reference to the source's parent.
GstMiniObject *copy(const GstMiniObject *mini_object) {
  const GstBuffer *source = reinterpret_cast<const GstBuffer *>(mini_object);
  GstBuffer *buffer = gst_buffer_new();

  if (source->data != nullptr) {
    // Copies from data, not malloc_data, so a buffer pointing into its parent's memory gets just
    // its own size bytes. free_func stays NULL, which makes finalize use g_free, the match for
    // g_memdup2. A size of 0 gives NULL.
    buffer->malloc_data = static_cast<guint8 *>(g_memdup2(source->data, source->size));
    buffer->data = buffer->malloc_data;
  }
  buffer->size = source->size;
  buffer->timestamp = source->timestamp;
  buffer->duration = source->duration;
  buffer->offset = source->offset;
  buffer->offset_end = source->offset_end;
  return GST_MINI_OBJECT_CAST(buffer);
}

void class_init(gpointer klass, gpointer) {
  GstMiniObjectClass *mini_object_class = GST_MINI_OBJECT_CLASS(klass);

  parent_class = static_cast<GstMiniObjectClass *>(g_type_class_peek_parent(klass));
  // GObject copies the parent's class structure into each subtype, so subtypes inherit both
  // functions unless they override them. An overriding finalize has to chain up, or the payload
  // and the parent reference leak.
  mini_object_class->copy = copy;
  mini_object_class->finalize = finalize;
}

// Done here rather than in gst_buffer_new so that instances of subtypes start out the same.
void instance_init(GTypeInstance *instance, gpointer) {
  GstBuffer *buffer = GST_BUFFER_CAST(instance);

  // GObject hands over zero-filled memory, so the pointers and size are already NULL and 0. These
  // four need setting because 0 is a valid time or offset.
  buffer->timestamp = GST_CLOCK_TIME_NONE;
  buffer->duration = GST_CLOCK_TIME_NONE;
  buffer->offset = GST_BUFFER_OFFSET_NONE;
  buffer->offset_end = GST_BUFFER_OFFSET_NONE;
}

constexpr GTypeInfo buffer_info = {
    .class_size = sizeof(GstBufferClass),
    .base_init = nullptr,
    .base_finalize = nullptr,
    .class_init = class_init,
    .class_finalize = nullptr,
    .class_data = nullptr,
    .instance_size = sizeof(GstBuffer),
    .n_preallocs = 0,
    .instance_init = instance_init,
    .value_table = nullptr,
};

} // namespace

GType gst_buffer_get_type(void) {
  if (g_once_init_enter(&buffer_type)) {
    // Evaluating the first argument registers the base type, so the order in which callers ask for
    // the two types does not matter.
    const GType type = g_type_register_static(gst_mini_object_get_type(), "GstBuffer", &buffer_info,
                                              static_cast<GTypeFlags>(0));
    g_once_init_leave(&buffer_type, type);
  }
  return buffer_type;
}

GstBuffer *gst_buffer_new(void) {
  return GST_BUFFER_CAST(gst_mini_object_new(GST_TYPE_BUFFER));
}

GstBuffer *gst_buffer_new_and_alloc(guint size) {
  GstBuffer *buffer = gst_buffer_new();

  // g_malloc aborts the program when memory runs out, so NULL comes back only for size 0.
  buffer->malloc_data = static_cast<guint8 *>(g_malloc(size));
  buffer->data = buffer->malloc_data;
  buffer->size = size;
  return buffer;
}
