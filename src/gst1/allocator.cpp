// The GstSpoolAllocator type: registration, the "directory" property, allocation and free.
#include "gstspoolmemory-private.h"
#include "spool_directory.h"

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

// At and above this length, an allocation first asks the file system whether the file fits:
// posix_fallocate reserves as it goes and gives the blocks back only when it fails, so a request
// far beyond the free space would hold the disk full for as long as that takes (seconds, for
// tens of GiB), failing other programs' writes meanwhile. Below it the reservation is over in
// moments, and an allocation keeps to its floor of calls.
constexpr gsize room_check_length = 64 * 1024 * 1024;

// Makes the file and the memory over it, filling in `path` from the allocator's template;
// `made` tells a failure whether the file was made (and removed again).
GstMemory *make_memory(GstAllocator *allocator, gsize size, const GstAllocationParams *params,
                       GlibString &path, bool &made) {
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

  // A failure closes the descriptor and removes the file.
  CreatedFile file{sys::create_unique_file(path.get()), path.get()};
  if (!file)
    return nullptr;
  made = true;
  if (length >= room_check_length && !sys::has_room_for(file.fd(), length))
    return nullptr;
  if (!sys::allocate_file_space(file.fd(), 0, static_cast<gint64>(length)))
    return nullptr;
  guint8 *data = sys::map_file(file.fd(), length, true);
  if (data == nullptr)
    return nullptr;
  // The mapping keeps the file without the descriptor; close releases it even when it reports
  // an error.
  sys::close_file(file.release());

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
  mem->path = path.release();
  GST_DEBUG("%p: %s, %" G_GSIZE_FORMAT " bytes", mem, mem->path, length);
  return &mem->memory;
}

GstMemory *allocate(GstAllocator *allocator, gsize size, GstAllocationParams *params) {
  const gchar *name_template = GST_SPOOL_ALLOCATOR_CAST(allocator)->name_template;
  GlibString path{g_strdup(name_template)};
  bool made = false;
  GstMemory *mem = make_memory(allocator, size, params, path, made);
  if (mem == nullptr) {
    // mkostemp fills the template in as it tries names, whether it makes a file or not: where
    // none was made, the template names the place.
    const int error = errno;
    GST_WARNING("cannot allocate %" G_GSIZE_FORMAT " bytes in %s: %s", size,
                made ? path.get() : name_template, g_strerror(error));
    errno = error;
  }
  return mem;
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

// The one teardown of a root memory. A failure of munmap is ignored: there is nobody to report
// it to, and the teardown must go on.
void free_root(SpoolMemory *mem) {
  // Every map and unmap of the memory came before its last unref, which GStreamer counts where
  // ThreadSanitizer cannot see it: the free takes over from the last holder of the lock.
  note_acquired(&mem->lock);
  // The mapping of a log's segment is never one memory's to unmap (its last unmap, before the
  // free, ended its use of it).
  if (mem->data != nullptr && !mem->through_segment)
    sys::unmap(mem->data - mapping_head(mem), mem->mapped_length);
  if (mem->in_log) {
    release_segment_part(mem);
  } else {
    if (!sys::remove_file(mem->path))
      GST_WARNING("could not remove %s: %s", mem->path, g_strerror(errno));
    g_free(mem->path);
  }
  GST_DEBUG("%p: freed", mem);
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
    self->directory = g_strdup(directory != nullptr ? directory : default_spool_directory());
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
                          "The directory in which the spool files are made (NULL: $TMPDIR when "
                          "set, otherwise /var/tmp)",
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
