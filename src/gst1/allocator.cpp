// The GstSpoolAllocator type: registration, the "directory" property, allocation and free.
#include "gstspoolmemory-private.h"

namespace spoolchunk {

GST_DEBUG_CATEGORY(spool_memory_debug);

namespace {

constinit gsize allocator_type = 0;
constinit GstAllocatorClass *parent_class = nullptr;
constinit guint page_size = 0;

enum { PROP_0, PROP_DIRECTORY };

// prefix + size + padding rounded up to whole pages, at least one (a mapping cannot be empty);
// 0 where that does not fit in a gsize.
gsize file_length_for(gsize size, const GstAllocationParams *params) noexcept {
  gsize total = 0;
  if (__builtin_add_overflow(params->prefix, size, &total) ||
      __builtin_add_overflow(total, params->padding, &total))
    return 0;
  const guint64 length = round_up_to_page(total == 0 ? 1 : total);
  return length > G_MAXSIZE ? 0 : static_cast<gsize>(length);
}

GstMemory *allocate(GstAllocator *allocator, gsize size, GstAllocationParams *params) {
  // The mapping starts on a page: any alignment up to the page's is met, a larger one is not.
  if (params->align >= page_size) {
    errno = EINVAL;
    return nullptr;
  }
  const gsize length = file_length_for(size, params);
  if (length == 0) {
    errno = EOVERFLOW;
    return nullptr;
  }

  // Holders in acquisition order: a failure closes the descriptor, removes the file and frees
  // the name, in that order.
  GlibString path{g_strdup(GST_SPOOL_ALLOCATOR_CAST(allocator)->name_template)};
  CreatedFile file{sys::create_unique_file(path.get()), path.get()};
  if (!file)
    return nullptr;
  if (!sys::allocate_file_space(file.fd(), 0, length))
    return nullptr;
  guint8 *data = sys::map_file(file.fd(), length, true);
  if (data == nullptr)
    return nullptr;

  // Fresh file pages read as zero, so the prefix and the padding are zero whatever was asked.
  auto *mem = g_slice_new0(SpoolMemory);
  const auto flags = static_cast<GstMemoryFlags>(params->flags | GST_MEMORY_FLAG_ZERO_PREFIXED |
                                                 GST_MEMORY_FLAG_ZERO_PADDED);
  gst_memory_init(&mem->memory, flags, allocator, nullptr, length, params->align, params->prefix,
                  size);
  g_mutex_init(&mem->lock);
  mem->data = data;
  mem->mapped_length = length;
  mem->file_length = length;
  mem->mapped_writable = TRUE;
  mem->fd = file.release();
  mem->path = path.release();
  GST_DEBUG("%p: %s, %" G_GSIZE_FORMAT " bytes", mem, mem->path, length);
  return &mem->memory;
}

void free_share(SpoolMemory *share) {
  SpoolMemory *root = root_of(&share->memory);
  {
    MutexLock locked{&root->lock};
    --root->share_count;
  }
  // The share's own reference on its root, which GStreamer's own has already been dropped.
  gst_memory_unref(&root->memory);
  g_mutex_clear(&share->lock);
  g_slice_free(SpoolMemory, share);
}

// The one teardown of a root memory. Failures of munmap and close are ignored: there is nobody
// to report them to, and the teardown must go on.
void free_root(SpoolMemory *mem) {
  if (mem->data != nullptr)
    sys::unmap(mem->data, mem->mapped_length);
  if (mem->fd >= 0)
    sys::close_file(mem->fd);
  if (!sys::remove_file(mem->path))
    GST_WARNING("could not remove %s: %s", mem->path, g_strerror(errno));
  GST_DEBUG("%p: freed", mem);
  g_free(mem->path);
  g_mutex_clear(&mem->lock);
  g_slice_free(SpoolMemory, mem);
}

void free_memory(GstAllocator *, GstMemory *memory) {
  auto *mem = reinterpret_cast<SpoolMemory *>(memory);
  if (memory->parent != nullptr)
    free_share(mem);
  else
    free_root(mem);
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstSpoolAllocator *self = GST_SPOOL_ALLOCATOR_CAST(object);
  switch (id) {
  case PROP_DIRECTORY: {
    const gchar *directory = g_value_get_string(value);
    g_free(self->directory);
    g_free(self->name_template);
    self->directory = g_strdup(directory != nullptr ? directory : g_get_tmp_dir());
    self->name_template = g_build_filename(self->directory, "gstspool.XXXXXX", nullptr);
    break;
  }
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstSpoolAllocator *self = GST_SPOOL_ALLOCATOR_CAST(object);
  switch (id) {
  case PROP_DIRECTORY:
    g_value_set_string(value, self->directory);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    break;
  }
}

void finalize(GObject *object) {
  GstSpoolAllocator *self = GST_SPOOL_ALLOCATOR_CAST(object);
  g_free(self->directory);
  g_free(self->name_template);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

void class_init(gpointer klass, gpointer) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GstAllocatorClass *allocator_class = GST_ALLOCATOR_CLASS(klass);

  parent_class = static_cast<GstAllocatorClass *>(g_type_class_peek_parent(klass));
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  allocator_class->alloc = allocate;
  allocator_class->free = free_memory;

  g_object_class_install_property(
      object_class, PROP_DIRECTORY,
      g_param_spec_string("directory", "Directory",
                          "The directory in which the spool files are made (NULL: the "
                          "directory of g_get_tmp_dir ())",
                          nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                                   G_PARAM_STATIC_STRINGS)));

  page_size = sys::read_page_size();
  GST_DEBUG_CATEGORY_INIT(spool_memory_debug, "spoolmemory", 0,
                          "GstSpoolAllocator and its spool memories");
}

void instance_init(GTypeInstance *instance, gpointer) {
  GstAllocator *allocator = GST_ALLOCATOR_CAST(instance);
  allocator->mem_type = GST_SPOOL_MEMORY_TYPE;
  allocator->mem_map_full = memory_map;
  allocator->mem_unmap_full = memory_unmap;
  allocator->mem_share = memory_share;
  allocator->mem_copy = memory_copy;
  allocator->mem_is_span = memory_is_span;
}

} // namespace

guint memory_page_size() noexcept {
  return page_size;
}

} // namespace spoolchunk

using namespace spoolchunk;

GType gst_spool_allocator_get_type(void) {
  if (g_once_init_enter(&allocator_type)) {
    const GType type = g_type_register_static_simple(
        GST_TYPE_ALLOCATOR, g_intern_static_string("GstSpoolAllocator"),
        sizeof(GstSpoolAllocatorClass), class_init, sizeof(GstSpoolAllocator), instance_init,
        static_cast<GTypeFlags>(0));
    g_once_init_leave(&allocator_type, type);
  }
  return allocator_type;
}

GstAllocator *gst_spool_allocator_new(const gchar *directory) {
  auto *allocator = static_cast<GstAllocator *>(
      g_object_new(GST_TYPE_SPOOL_ALLOCATOR, "directory", directory, nullptr));
  return GST_ALLOCATOR_CAST(gst_object_ref_sink(allocator));
}
