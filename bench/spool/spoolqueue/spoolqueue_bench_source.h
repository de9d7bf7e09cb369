// The source element of the spoolqueue benchmark programs: fixed caps, buffers of blocksize
// bytes, every byte written (memset), as a real producer writes its output. Registered by
// register_source() as "spoolqueuebenchsrc"; included by one source file of
// each program.
#pragma once

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <cstring>

namespace spoolqueue_bench {
namespace {

// Where the source's buffers come from: heap buffers of a pool of its own, the buffers of the
// pool downstream offers, or a new memory per buffer from the allocator downstream offers.
enum Allocation { kHeap = 0, kDownstreamPool = 1, kDownstreamAllocator = 2 };

struct BenchSrc {
  GstBaseSrc parent;
  gint allocation;
  GstAllocator *allocator; // kDownstreamAllocator: the allocator of the query's first pool
};
struct BenchSrcClass {
  GstBaseSrcClass parent_class;
};

GType bench_src_get_type();
G_DEFINE_TYPE(BenchSrc, bench_src, GST_TYPE_BASE_SRC)

GstStaticPadTemplate bench_src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-spoolqueue-bench"));

enum { PROP_0, PROP_ALLOCATION };

void bench_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *spec) {
  auto *self = reinterpret_cast<BenchSrc *>(object);
  if (id == PROP_ALLOCATION)
    self->allocation = g_value_get_int(value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void bench_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *spec) {
  auto *self = reinterpret_cast<BenchSrc *>(object);
  if (id == PROP_ALLOCATION)
    g_value_set_int(value, self->allocation);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

// The downstream pool is configured for whole blocks; for heap buffers the query's pools and
// allocators are dropped, and base source makes a pool of heap memory of its own.
gboolean bench_src_decide_allocation(GstBaseSrc *base, GstQuery *query) {
  auto *self = reinterpret_cast<BenchSrc *>(base);
  guint blocksize = gst_base_src_get_blocksize(base);
  // spoolqueue offers its pool alone: the allocator of the pool's configuration is the one that
  // makes a new spool memory for each buffer.
  if (self->allocation == kDownstreamAllocator && gst_query_get_n_allocation_pools(query) > 0) {
    GstBufferPool *pool = nullptr;
    gst_query_parse_nth_allocation_pool(query, 0, &pool, nullptr, nullptr, nullptr);
    g_clear_object(&self->allocator);
    if (pool != nullptr) {
      GstStructure *config = gst_buffer_pool_get_config(pool);
      gst_buffer_pool_config_get_allocator(config, &self->allocator, nullptr);
      if (self->allocator != nullptr)
        gst_object_ref(self->allocator);
      gst_structure_free(config);
      gst_object_unref(pool);
    }
  }
  if (self->allocation == kHeap) {
    while (gst_query_get_n_allocation_pools(query) > 0)
      gst_query_remove_nth_allocation_pool(query, 0);
    while (gst_query_get_n_allocation_params(query) > 0)
      gst_query_remove_nth_allocation_param(query, 0);
  } else if (gst_query_get_n_allocation_pools(query) > 0) {
    GstBufferPool *pool = nullptr;
    guint size, min, max;
    gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    gst_query_set_nth_allocation_pool(query, 0, pool, blocksize, min, max);
    if (pool != nullptr)
      gst_object_unref(pool);
  }
  return GST_BASE_SRC_CLASS(bench_src_parent_class)->decide_allocation(base, query);
}

GstFlowReturn bench_src_alloc(GstBaseSrc *base, guint64 offset, guint size, GstBuffer **buffer) {
  auto *self = reinterpret_cast<BenchSrc *>(base);
  if (self->allocation != kDownstreamAllocator)
    return GST_BASE_SRC_CLASS(bench_src_parent_class)->alloc(base, offset, size, buffer);
  *buffer = gst_buffer_new_allocate(self->allocator, size, nullptr);
  return *buffer != nullptr ? GST_FLOW_OK : GST_FLOW_ERROR;
}

void bench_src_finalize(GObject *object) {
  g_clear_object(&reinterpret_cast<BenchSrc *>(object)->allocator);
  G_OBJECT_CLASS(bench_src_parent_class)->finalize(object);
}

GstFlowReturn bench_src_fill(GstBaseSrc *, guint64, guint, GstBuffer *buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE))
    return GST_FLOW_ERROR;
  std::memset(map.data, 0x5a, map.size);
  gst_buffer_unmap(buffer, &map);
  return GST_FLOW_OK;
}

void bench_src_class_init(BenchSrcClass *klass) {
  auto *object_class = G_OBJECT_CLASS(klass);
  auto *element_class = GST_ELEMENT_CLASS(klass);
  auto *base_class = GST_BASE_SRC_CLASS(klass);
  object_class->set_property = bench_src_set_property;
  object_class->get_property = bench_src_get_property;
  object_class->finalize = bench_src_finalize;
  g_object_class_install_property(
      object_class, PROP_ALLOCATION,
      g_param_spec_int("allocation", "Allocation",
                       "0: heap, 1: the downstream pool, 2: new memory from downstream's allocator",
                       kHeap, kDownstreamAllocator, kDownstreamPool,
                       static_cast<GParamFlags>(G_PARAM_READWRITE)));
  gst_element_class_add_static_pad_template(element_class, &bench_src_template);
  gst_element_class_set_static_metadata(element_class, "Benchmark source", "Source",
                                        "Writes every byte of each buffer", "spoolchunk");
  base_class->decide_allocation = bench_src_decide_allocation;
  base_class->alloc = bench_src_alloc;
  base_class->fill = bench_src_fill;
}

void bench_src_init(BenchSrc *self) {
  self->allocation = kDownstreamPool;
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
}

void register_source() {
  gst_element_register(nullptr, "spoolqueuebenchsrc", GST_RANK_NONE, bench_src_get_type());
}

} // namespace
} // namespace spoolqueue_bench
