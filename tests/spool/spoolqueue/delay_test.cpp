// spoolqueue in delay mode: a queue whose window waits in spool memory. Its limits and leaky
// modes, the hot part, events and queries in order with the data, and flushing.
#include "element_harness.h"

#include <gst/spoolchunk/gstspoolmemory.h>

#include <cstring>
#include <thread>

namespace spool::test {
namespace {

constexpr GstClockTime second = GST_SECOND;

using DelayTest = SpoolQueueTest;

TEST_F(DelayTest, DocumentsItsPropertiesWithTheirDefaults) {
  GstElement *queue = gst_element_factory_make("spoolqueue", nullptr);
  ASSERT_NE(queue, nullptr);
  struct Expected {
    const char *name;
    std::string value;
  };
  const gchar *tmpdir = g_getenv("TMPDIR");
  const std::string spool_default = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/var/tmp";
  const Expected defaults[] = {{"directory", spool_default}, {"max-size-buffers", "0"},
                               {"max-size-bytes", "0"},      {"max-size-time", "60000000000"},
                               {"min-threshold-time", "0"},  {"leaky", "no"},
                               {"hot-buffers", "2"},         {"mode", "delay"},
                               {"recording", "false"},       {"current-level-buffers", "0"},
                               {"current-level-bytes", "0"}, {"current-level-time", "0"},
                               {"parked-buffers", "0"},      {"copied-buffers", "0"},
                               {"segment-size", "67108864"}, {"min-threshold-buffers", "0"},
                               {"min-threshold-bytes", "0"}, {"flush-on-eos", "false"},
                               {"silent", "false"},          {"current-level-disk", "0"}};
  for (const Expected &expected : defaults) {
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(queue), expected.name);
    ASSERT_NE(spec, nullptr) << expected.name;
    EXPECT_GT(std::strlen(g_param_spec_get_blurb(spec)), 20u) << expected.name;
    EXPECT_EQ(property_text(queue, expected.name), expected.value) << expected.name;
  }
  gst_object_unref(queue);
}

TEST_F(DelayTest, CopiesForeignBuffersIntoSpoolMemoryWithTheirMetadata) {
  start();
  GstBuffer *in = numbered_buffer(7, 10000, 3 * second, second, GST_BUFFER_FLAG_DELTA_UNIT);
  GST_BUFFER_DTS(in) = 2 * second;
  GST_BUFFER_OFFSET_END(in) = 8;
  push(in);
  GstBuffer *out = gst_harness_pull(harness_);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gst_buffer_n_memory(out), 1u);
  GstMemory *memory = gst_buffer_peek_memory(out, 0);
  EXPECT_TRUE(gst_is_spool_memory(memory));
  EXPECT_EQ(std::string(gst_spool_memory_get_path(memory)).rfind(spool_directory() + "/", 0), 0u)
      << gst_spool_memory_get_path(memory) << " is not in " << spool_directory();
  EXPECT_TRUE(holds_pattern(out));
  EXPECT_EQ(gst_buffer_get_size(out), 10000u);
  EXPECT_EQ(GST_BUFFER_PTS(out), 3 * second);
  EXPECT_EQ(GST_BUFFER_DTS(out), 2 * second);
  EXPECT_EQ(GST_BUFFER_DURATION(out), second);
  EXPECT_EQ(GST_BUFFER_OFFSET(out), 7u);
  EXPECT_EQ(GST_BUFFER_OFFSET_END(out), 8u);
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT));
  EXPECT_EQ(uint_property("copied-buffers"), 1u);
  gst_buffer_unref(out);
}

// What a buffer is made of, to compare one that came out with the one that went in.
struct BufferFields {
  GstClockTime pts, dts, duration;
  guint64 offset, offset_end;
  guint flags;
  std::vector<guint8> bytes;
  bool operator==(const BufferFields &) const = default;
};

void PrintTo(const BufferFields &fields, std::ostream *out) {
  *out << "pts " << fields.pts << " dts " << fields.dts << " duration " << fields.duration
       << " offset " << fields.offset << " offset_end " << fields.offset_end << " flags 0x"
       << std::hex << fields.flags << std::dec << " " << fields.bytes.size() << " bytes";
}

BufferFields fields_of(GstBuffer *buffer) {
  BufferFields fields{GST_BUFFER_PTS(buffer),
                      GST_BUFFER_DTS(buffer),
                      GST_BUFFER_DURATION(buffer),
                      GST_BUFFER_OFFSET(buffer),
                      GST_BUFFER_OFFSET_END(buffer),
                      GST_BUFFER_FLAGS(buffer) & ~GST_BUFFER_FLAG_TAG_MEMORY,
                      std::vector<guint8>(gst_buffer_get_size(buffer))};
  gst_buffer_extract(buffer, 0, fields.bytes.data(), fields.bytes.size());
  return fields;
}

// Buffers copied into the log wait in the window as records of their places and metadata:
// every field comes out as it went in, whatever the stream does between one buffer and the
// next, across segments (small here, so that there are many, and buffers larger than one).
TEST_F(DelayTest, GivesBackEveryFieldOfTheBuffersItCopiedIntoTheLog) {
  start({{"max-size-time", "0"}, {"segment-size", "4096"}});
  GRand *random = g_rand_new_with_seed(15);
  const GstClockTime steps[] = {20 * GST_MSECOND, 0, GST_CLOCK_TIME_NONE, 1,
                                static_cast<GstClockTime>(-5 * GST_SECOND)};
  const gsize sizes[] = {1, 7, 8, 9, 160, 1316, 4095, 4096, 4097, 10000};
  std::vector<BufferFields> sent;
  std::vector<GstBuffer *> buffers;
  GstClockTime pts = 0;
  for (guint i = 0; i < 600; i++) {
    // Runs of a steady stream broken by every kind of change.
    const bool steady = i % 50 < 40;
    const gsize size = steady && i % 2 == 0 ? 160 : sizes[g_rand_int_range(random, 0, 10)];
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo info;
    gst_buffer_map(buffer, &info, GST_MAP_WRITE);
    for (gsize b = 0; b < size; b++)
      info.data[b] = static_cast<guint8>(g_rand_int(random));
    gst_buffer_unmap(buffer, &info);
    pts = steady ? pts + 20 * GST_MSECOND : pts + steps[g_rand_int_range(random, 0, 5)];
    GST_BUFFER_PTS(buffer) = i % 97 == 0 ? GST_CLOCK_TIME_NONE : pts;
    GST_BUFFER_DTS(buffer) = steady ? GST_CLOCK_TIME_NONE : pts - GST_MSECOND;
    GST_BUFFER_DURATION(buffer) = steady ? 20 * GST_MSECOND : g_rand_int(random);
    GST_BUFFER_OFFSET(buffer) = steady ? i * 960 : G_MAXUINT64 - i;
    GST_BUFFER_OFFSET_END(buffer) = steady ? (i + 1) * 960 : GST_BUFFER_OFFSET_NONE;
    if (!steady)
      GST_BUFFER_FLAG_SET(buffer, g_rand_int(random) &
                                      (GST_BUFFER_FLAG_DELTA_UNIT | GST_BUFFER_FLAG_MARKER |
                                       GST_BUFFER_FLAG_DROPPABLE));
    sent.push_back(fields_of(buffer));
    buffers.push_back(buffer);
  }
  g_rand_free(random);
  {
    Gate gate(src_pad());
    push(buffers[0]);
    ASSERT_TRUE(gate.wait_held());
    for (guint i = 1; i < buffers.size(); i++)
      push(buffers[i]);
    EXPECT_EQ(uint_property("copied-buffers"), 600u);
    EXPECT_EQ(uint_property("parked-buffers"), 599u);
  }
  for (guint i = 0; i < sent.size(); i++) {
    GstBuffer *out = gst_harness_pull(harness_);
    ASSERT_NE(out, nullptr) << "buffer " << i;
    EXPECT_EQ(fields_of(out), sent[i]) << "buffer " << i;
    gst_buffer_unref(out);
  }
}

// A meta of the fields of a temporal layer, a C structure as most metas are.
struct LayerMeta {
  GstMeta meta;
  guint layer;
  guint sync;
};

gboolean layer_meta_init(GstMeta *meta, gpointer, GstBuffer *) {
  auto *layer = reinterpret_cast<LayerMeta *>(meta);
  layer->layer = layer->sync = 0;
  return TRUE;
}

gboolean layer_meta_transform(GstBuffer *to, GstMeta *meta, GstBuffer *, GQuark type, gpointer) {
  if (!GST_META_TRANSFORM_IS_COPY(type))
    return FALSE;
  auto *from = reinterpret_cast<LayerMeta *>(meta);
  auto *copy = reinterpret_cast<LayerMeta *>(gst_buffer_add_meta(to, from->meta.info, nullptr));
  copy->layer = from->layer;
  copy->sync = from->sync;
  return TRUE;
}

// The same fields, but of a kind without a transform: a copy of its buffer loses it.
const GstMetaInfo *meta_info(bool copies) {
  static const GstMetaInfo *infos[2];
  if (infos[copies] == nullptr) {
    const gchar *api_name = copies ? "SpoolTestLayerMetaAPI" : "SpoolTestUncopiedMetaAPI";
    const gchar *tags[] = {nullptr};
    GType api = gst_meta_api_type_register(api_name, tags);
    infos[copies] = gst_meta_register(api, copies ? "SpoolTestLayerMeta" : "SpoolTestUncopiedMeta",
                                      sizeof(LayerMeta), layer_meta_init, nullptr,
                                      copies ? layer_meta_transform : nullptr);
  }
  return infos[copies];
}

void add_layer_meta(GstBuffer *buffer, guint layer, bool copies = true) {
  auto *meta =
      reinterpret_cast<LayerMeta *>(gst_buffer_add_meta(buffer, meta_info(copies), nullptr));
  meta->layer = layer;
  meta->sync = layer == 0;
}

// The metas of a buffer in order: their kinds' names and the values of layer metas.
std::vector<std::string> metas_of(GstBuffer *buffer) {
  std::vector<std::string> metas;
  gpointer state = nullptr;
  while (GstMeta *meta = gst_buffer_iterate_meta(buffer, &state)) {
    std::string text = g_type_name(meta->info->type);
    if (meta->info == meta_info(true) || meta->info == meta_info(false)) {
      auto *layer = reinterpret_cast<LayerMeta *>(meta);
      text += " " + std::to_string(layer->layer) + "/" + std::to_string(layer->sync);
    } else if (meta->info->api == GST_REFERENCE_TIMESTAMP_META_API_TYPE) {
      auto *reference = reinterpret_cast<GstReferenceTimestampMeta *>(meta);
      gchar *caps = gst_caps_to_string(reference->reference);
      text += std::string(" ") + caps + " " + std::to_string(reference->timestamp);
      g_free(caps);
    }
    metas.push_back(text);
  }
  return metas;
}

// Buffers with metas that a copy keeps wait as records, their metas on a carrier beside them;
// one whose meta a copy would lose is copied into the log whole. Either way every meta comes out
// as it went in, in its order. The first buffer waits at the gate, outside the window; of the
// whole copies the two newest stay hot, unparked.
// Buffers with metas wait as records, their metas on a carrier beside them, and come out with
// every meta that a copy keeps, in their order, as the buffer went in; a meta of a kind without a
// transform goes, as in any copy. The first buffer waits at the gate, outside the window: the
// other four are records, parked from the start (the window would keep the two newest of whole
// buffers hot).
TEST_F(DelayTest, GivesBackTheMetasOfTheBuffersItCopiedIntoTheLog) {
  start();
  GstCaps *reference = gst_caps_new_empty_simple("timestamp/x-ntp");
  std::vector<std::vector<std::string>> kept;
  {
    Gate gate(src_pad());
    for (guint i = 0; i < 5; i++) {
      GstBuffer *in = numbered_buffer(i, 100, i * second, second);
      add_layer_meta(in, i % 3);
      gst_buffer_add_reference_timestamp_meta(in, reference, (7 + i) * second, GST_CLOCK_TIME_NONE);
      kept.push_back(metas_of(in));
      add_layer_meta(in, 9, false);
      push(in);
      if (i == 0) {
        ASSERT_TRUE(gate.wait_held());
      }
    }
    EXPECT_EQ(uint_property("parked-buffers"), 4u);
  }
  gst_caps_unref(reference);
  for (guint i = 0; i < 5; i++) {
    GstBuffer *out = gst_harness_pull(harness_);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(holds_pattern(out));
    EXPECT_TRUE(gst_is_spool_memory(gst_buffer_peek_memory(out, 0)));
    EXPECT_EQ(metas_of(out), kept[i]) << "buffer " << i;
    gst_buffer_unref(out);
  }
}

// A custom meta as vp8enc attaches one (GstVP8Meta: two booleans and two numbers, one of them a
// picture index that counts up frame by frame), whose copies count the carriers made.
guint custom_carriers_made = 0;

gboolean copy_custom_meta(GstBuffer *to, GstCustomMeta *meta, GstBuffer *, GQuark type, gpointer,
                          gpointer) {
  if (!GST_META_TRANSFORM_IS_COPY(type))
    return FALSE;
  GstCustomMeta *copy = gst_buffer_add_custom_meta(to, g_type_name(meta->meta.info->type));
  gst_structure_foreach(
      gst_custom_meta_get_structure(meta),
      [](GQuark field, const GValue *value, gpointer structure) -> gboolean {
        gst_structure_id_set_value(static_cast<GstStructure *>(structure), field, value);
        return TRUE;
      },
      gst_custom_meta_get_structure(copy));
  if (gst_buffer_n_memory(to) == 0)
    custom_carriers_made++;
  return TRUE;
}

constexpr const char *custom_meta_name = "SpoolTestCustomMeta";

void register_custom_meta() {
  if (gst_meta_get_info(custom_meta_name) == nullptr) {
    const gchar *tags[] = {nullptr};
    gst_meta_register_custom(custom_meta_name, tags, copy_custom_meta, nullptr, nullptr);
  }
}

// The fields of a custom meta of frame i, and the carriers that 40 frames take: numbers alone go
// in the records, up to eight of them; other values share a carrier only where they are equal.
struct CustomCase {
  const char *name;
  void (*fill)(GstStructure *structure, guint i);
  guint carriers;
};

void PrintTo(const CustomCase &c, std::ostream *out) {
  *out << c.name;
}

class DelayCustomMetaTest : public SpoolQueueTest,
                            public testing::WithParamInterface<CustomCase> {};

TEST_P(DelayCustomMetaTest, KeepsTheValuesOfCustomMetasFrameByFrame) {
  const CustomCase &c = GetParam();
  register_custom_meta();
  start();
  custom_carriers_made = 0;
  std::vector<std::string> sent;
  {
    Gate gate(src_pad());
    push(numbered_buffer(0, 100));
    ASSERT_TRUE(gate.wait_held());
    for (guint i = 0; i < 40; i++) {
      GstBuffer *in = numbered_buffer(i + 1, 100);
      GstStructure *structure =
          gst_custom_meta_get_structure(gst_buffer_add_custom_meta(in, custom_meta_name));
      c.fill(structure, i);
      gchar *text = gst_structure_to_string(structure);
      sent.emplace_back(text);
      g_free(text);
      push(in);
    }
    EXPECT_EQ(custom_carriers_made, c.carriers);
  }
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{0});
  for (guint i = 0; i < 40; i++) {
    GstBuffer *out = gst_harness_pull(harness_);
    ASSERT_NE(out, nullptr);
    GstCustomMeta *meta = gst_buffer_get_custom_meta(out, custom_meta_name);
    ASSERT_NE(meta, nullptr) << "buffer " << i;
    gchar *text = gst_structure_to_string(gst_custom_meta_get_structure(meta));
    EXPECT_EQ(text, sent[i]);
    g_free(text);
    gst_buffer_unref(out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DelayCustomMetaTest,
    testing::Values(CustomCase{"NumbersInTheRecords",
                               [](GstStructure *structure, guint i) {
                                 gst_structure_set(
                                     structure, "use-temporal-scaling", G_TYPE_BOOLEAN, FALSE,
                                     "layer-sync", G_TYPE_BOOLEAN, i % 10 == 0, "layer-id",
                                     G_TYPE_UINT, 0u, "tl0picidx", G_TYPE_UINT, (i + 1) % 256,
                                     "offset", G_TYPE_INT, -static_cast<gint>(i), "position",
                                     G_TYPE_INT64, static_cast<gint64>(i) << 40, "serial",
                                     G_TYPE_UINT64, G_MAXUINT64 - i, nullptr);
                               },
                               1},
                    CustomCase{"MoreNumbersThanARecordHolds",
                               [](GstStructure *structure, guint i) {
                                 for (guint field = 0; field < 9; field++)
                                   gst_structure_set(structure,
                                                     ("n" + std::to_string(field)).c_str(),
                                                     G_TYPE_UINT, i, nullptr);
                               },
                               40},
                    CustomCase{"TextsEqualForTenFrames",
                               [](GstStructure *structure, guint i) {
                                 gst_structure_set(structure, "scene", G_TYPE_STRING,
                                                   ("scene " + std::to_string(i / 10)).c_str(),
                                                   "frame", G_TYPE_UINT, i, nullptr);
                               },
                               4}),
    [](const testing::TestParamInfo<CustomCase> &info) { return std::string(info.param.name); });

// Buffers whose custom metas are equal share one carrier, as do the few metas of a cycle of
// temporal layers; a longer cycle makes a carrier a buffer. The metas that come out are the
// buffers' own.
struct CarrierCase {
  guint cycle; // of layer names
  guint carriers;
};

void PrintTo(const CarrierCase &c, std::ostream *out) {
  *out << "a cycle of " << c.cycle;
}

class DelayCarrierTest : public SpoolQueueTest, public testing::WithParamInterface<CarrierCase> {};

TEST_P(DelayCarrierTest, BuffersWithEqualMetasShareTheirCarrier) {
  const CarrierCase &c = GetParam();
  register_custom_meta();
  start();
  custom_carriers_made = 0;
  const auto layer = [](guint i) { return "layer " + std::to_string(i); };
  {
    Gate gate(src_pad());
    push(numbered_buffer(0, 100));
    ASSERT_TRUE(gate.wait_held());
    for (guint i = 0; i < 40; i++) {
      GstBuffer *in = numbered_buffer(i + 1, 100);
      gst_structure_set(
          gst_custom_meta_get_structure(gst_buffer_add_custom_meta(in, custom_meta_name)), "layer",
          G_TYPE_STRING, layer(i % c.cycle).c_str(), nullptr);
      push(in);
    }
    EXPECT_EQ(custom_carriers_made, c.carriers);
  }
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{0});
  for (guint i = 0; i < 40; i++) {
    GstBuffer *out = gst_harness_pull(harness_);
    ASSERT_NE(out, nullptr);
    GstCustomMeta *meta = gst_buffer_get_custom_meta(out, custom_meta_name);
    ASSERT_NE(meta, nullptr) << "buffer " << i;
    EXPECT_STREQ(gst_structure_get_string(gst_custom_meta_get_structure(meta), "layer"),
                 layer(i % c.cycle).c_str())
        << "buffer " << i;
    gst_buffer_unref(out);
  }
}

INSTANTIATE_TEST_SUITE_P(Cycles, DelayCarrierTest,
                         testing::Values(CarrierCase{1, 1}, CarrierCase{2, 2}, CarrierCase{4, 4},
                                         CarrierCase{5, 40}),
                         [](const testing::TestParamInfo<CarrierCase> &info) {
                           return "LayerCycleOf" + std::to_string(info.param.cycle);
                         });

TEST_F(DelayTest, KeepsBuffersInSpoolMemoryAsTheyAre) {
  start();
  GstAllocator *allocator = gst_spool_allocator_new(parent_.c_str());
  GstBuffer *in = gst_buffer_new_allocate(allocator, 4096, nullptr);
  gst_buffer_memset(in, 0, 5, 4096);
  GST_BUFFER_OFFSET(in) = 5;
  GstMemory *memory = gst_buffer_peek_memory(in, 0);
  push(in);
  GstBuffer *out = gst_harness_pull(harness_);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(gst_buffer_peek_memory(out, 0), memory);
  EXPECT_TRUE(holds_pattern(out));
  EXPECT_EQ(uint_property("copied-buffers"), 0u);
  gst_buffer_unref(out);
  gst_object_unref(allocator);
}

// An upstream that asks for no pool (an encoder, a parser) makes buffers of every size, small
// ones most often: it is offered nothing, and its buffers go into the log.
TEST_F(DelayTest, OffersNothingToAnUpstreamThatAsksForNoPool) {
  start();
  GstCaps *caps = gst_caps_from_string("audio/x-opus");
  GstQuery *query = gst_query_new_allocation(caps, FALSE);
  ASSERT_TRUE(gst_pad_peer_query(harness_->srcpad, query));
  EXPECT_EQ(gst_query_get_n_allocation_pools(query), 0u);
  EXPECT_EQ(gst_query_get_n_allocation_params(query), 0u);
  gst_query_unref(query);
  gst_caps_unref(caps);
}

// Upstream that honours the ALLOCATION query writes straight into spool files, through the
// pool: no allocator is offered, and the pool's buffers are in spool memory even where upstream
// configures the allocator of the (missing) first parameter, as GstBaseSrc does.
TEST_F(DelayTest, AnswersTheAllocationQueryWithAPoolOfSpoolMemory) {
  start();
  GstCaps *caps = gst_caps_from_string("application/x-test");
  GstQuery *query = gst_query_new_allocation(caps, TRUE);
  ASSERT_TRUE(gst_pad_peer_query(harness_->srcpad, query));
  ASSERT_EQ(gst_query_get_n_allocation_pools(query), 1u);
  EXPECT_EQ(gst_query_get_n_allocation_params(query), 0u);

  GstBufferPool *pool = nullptr;
  gst_query_parse_nth_allocation_pool(query, 0, &pool, nullptr, nullptr, nullptr);
  ASSERT_NE(pool, nullptr);
  GstStructure *config = gst_buffer_pool_get_config(pool);
  GstAllocator *pool_allocator = nullptr;
  ASSERT_TRUE(gst_buffer_pool_config_get_allocator(config, &pool_allocator, nullptr));
  EXPECT_TRUE(GST_IS_SPOOL_ALLOCATOR(pool_allocator));
  gst_buffer_pool_config_set_params(config, caps, 8192, 0, 0);
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  gst_buffer_pool_config_set_allocator(config, nullptr, &params);
  ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
  for (guint64 id = 1; id <= 4; id++) {
    GstBuffer *buffer = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr), GST_FLOW_OK);
    ASSERT_TRUE(gst_is_spool_memory(gst_buffer_peek_memory(buffer, 0)));
    gst_buffer_memset(buffer, 0, static_cast<guint8>(id), gst_buffer_get_size(buffer));
    GST_BUFFER_OFFSET(buffer) = id;
    push(buffer);
  }
  EXPECT_EQ(pull_ids(4), (std::vector<guint64>{1, 2, 3, 4}));
  EXPECT_EQ(uint_property("copied-buffers"), 0u);
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, FALSE));
  gst_object_unref(pool);
  gst_query_unref(query);
  gst_caps_unref(caps);
}

// With the streaming thread held at the gate, the window fills; each limit and leaky mode
// keeps what queue keeps.
struct LimitCase {
  const char *name;
  const char *property;
  const char *value;
  const char *leaky;
  std::vector<guint64> kept;
  std::vector<std::string> output;
};

void PrintTo(const LimitCase &limit, std::ostream *out) {
  *out << limit.name;
}

class DelayLimitTest : public SpoolQueueTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(DelayLimitTest, KeepsTheWindowWithinItsLimit) {
  const LimitCase &limit = GetParam();
  start({{"max-size-time", "0"}, {limit.property, limit.value}, {"leaky", limit.leaky}}, true);
  {
    Gate gate(src_pad());
    push(numbered_buffer(0, 1000, 0, second));
    ASSERT_TRUE(gate.wait_held());
    for (guint64 id = 1; id <= 6; id++)
      push(numbered_buffer(id, 1000, id * second, second));
    EXPECT_EQ(uint_property("current-level-buffers"), 3u);
    EXPECT_EQ(uint_property("current-level-bytes"), 3000u);
    EXPECT_EQ(uint_property("current-level-time"), 3 * second);
    // Heap buffers are copied into the log, whose buffers are cold from the start.
    EXPECT_EQ(uint_property("parked-buffers"), 3u);
  }
  std::vector<guint64> expected{0};
  expected.insert(expected.end(), limit.kept.begin(), limit.kept.end());
  EXPECT_EQ(pull_ids(4), expected);
  // After a leak upstream, the next buffer that gets in is marked as a discontinuity.
  push(numbered_buffer(7, 1000, 7 * second, second));
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{7});
  std::vector<std::string> output = recorder_->take();
  output.erase(output.begin(), output.begin() + 3); // stream-start, caps, segment
  EXPECT_EQ(output, limit.output);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, DelayLimitTest,
    testing::Values(LimitCase{"BuffersLeakDownstream",
                              "max-size-buffers",
                              "3",
                              "downstream",
                              {4, 5, 6},
                              {"buffer 0", "buffer 4 discont", "buffer 5", "buffer 6", "buffer 7"}},
                    LimitCase{"BytesLeakDownstream",
                              "max-size-bytes",
                              "3000",
                              "downstream",
                              {4, 5, 6},
                              {"buffer 0", "buffer 4 discont", "buffer 5", "buffer 6", "buffer 7"}},
                    LimitCase{"TimeLeakDownstream",
                              "max-size-time",
                              "3000000000",
                              "downstream",
                              {4, 5, 6},
                              {"buffer 0", "buffer 4 discont", "buffer 5", "buffer 6", "buffer 7"}},
                    LimitCase{"BuffersLeakUpstream",
                              "max-size-buffers",
                              "3",
                              "upstream",
                              {1, 2, 3},
                              {"buffer 0", "buffer 1", "buffer 2", "buffer 3", "buffer 7 discont"}},
                    LimitCase{"BytesLeakUpstream",
                              "max-size-bytes",
                              "3000",
                              "upstream",
                              {1, 2, 3},
                              {"buffer 0", "buffer 1", "buffer 2", "buffer 3", "buffer 7 discont"}},
                    LimitCase{
                        "TimeLeakUpstream",
                        "max-size-time",
                        "3000000000",
                        "upstream",
                        {1, 2, 3},
                        {"buffer 0", "buffer 1", "buffer 2", "buffer 3", "buffer 7 discont"}}),
    [](const testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

// A gap in a sparse stream fills the window as data would, on either end.
TEST_F(DelayTest, GapsCountInTheTimeLevel) {
  start({{"max-size-time", "0"}});
  Gate gate(src_pad());
  push(numbered_buffer(0, 64, 0, second));
  ASSERT_TRUE(gate.wait_held());
  push(numbered_buffer(1, 64, second, second));
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_gap(2 * second, 4 * second)));
  EXPECT_EQ(uint_property("current-level-time"), 5 * second);
  push(numbered_buffer(2, 64, 6 * second, second));
  EXPECT_EQ(uint_property("current-level-time"), 6 * second);
  gate.open();
  EXPECT_EQ(pull_ids(3), (std::vector<guint64>{0, 1, 2}));
  EXPECT_EQ(uint_property("current-level-time"), 0u);
}

// Not leaky: upstream waits for room, and nothing is lost.
TEST_F(DelayTest, BlocksUpstreamWhenFullAndNotLeaky) {
  start({{"max-size-buffers", "2"}});
  Gate gate(src_pad());
  push(numbered_buffer(0));
  ASSERT_TRUE(gate.wait_held());
  push(numbered_buffer(1));
  push(numbered_buffer(2));
  std::thread upstream([this] {
    for (guint64 id = 3; id <= 6; id++)
      push(numbered_buffer(id));
  });
  EXPECT_LE(uint_property("current-level-buffers"), 2u);
  gate.open();
  EXPECT_EQ(pull_ids(7), (std::vector<guint64>{0, 1, 2, 3, 4, 5, 6}));
  upstream.join();
}

TEST_F(DelayTest, ParksEveryBufferOlderThanTheHotOnes) {
  for (guint hot : {0u, 2u, 5u}) {
    SCOPED_TRACE(testing::Message() << "hot-buffers " << hot);
    start({{"hot-buffers", std::to_string(hot)}, {"max-size-time", "0"}});
    {
      // Buffers in spool files of their own, as upstream writes them into the element's pool:
      // the element keeps them as they are, hot or parked.
      Gate gate(src_pad());
      push(spool_numbered_buffer(spool_directory(), 0, 5000));
      ASSERT_TRUE(gate.wait_held());
      int descriptors = open_descriptor_count();
      for (guint64 id = 1; id <= 10; id++)
        push(spool_numbered_buffer(spool_directory(), id, 5000));
      EXPECT_EQ(uint_property("parked-buffers"), 10 - hot);
      EXPECT_EQ(directory_entries(spool_directory()).size(), 11u);
      // No buffer holds a descriptor, and the cold part of the window no mapping either.
      // Buffer 0, held in the push, stayed hot unless every buffer is parked as it comes.
      int held = hot > 0 ? 1 : 0;
      EXPECT_EQ(open_descriptor_count(), descriptors);
      EXPECT_EQ(mapping_count(spool_directory()), held + static_cast<int>(hot));
      g_object_set(element(), "hot-buffers", 0u, nullptr);
      EXPECT_EQ(uint_property("parked-buffers"), 10u);
      EXPECT_EQ(open_descriptor_count(), descriptors);
      EXPECT_EQ(mapping_count(spool_directory()), held);
    }
    EXPECT_EQ(pull_ids(11), (std::vector<guint64>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(uint_property("parked-buffers"), 0u);
    gst_harness_teardown(harness_);
    harness_ = nullptr;
  }
}

GstEvent *time_segment() {
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  return gst_event_new_segment(&segment);
}

GstEvent *marker(const char *name) {
  return gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty(name));
}

TEST_F(DelayTest, KeepsSerializedEventsInOrderWithTheDataAndEosBehind) {
  start({}, true);
  {
    Gate gate(src_pad());
    push(numbered_buffer(0));
    ASSERT_TRUE(gate.wait_held());
    ASSERT_TRUE(gst_harness_push_event(harness_, marker("first")));
    push(numbered_buffer(1));
    push(numbered_buffer(2));
    ASSERT_TRUE(gst_harness_push_event(harness_, marker("second")));
    push(numbered_buffer(3));
    ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
    // After EOS, data is refused.
    push(numbered_buffer(4), GST_FLOW_EOS);
    EXPECT_EQ(uint_property("current-level-buffers"), 3u);
  }
  ASSERT_TRUE(wait_eos());
  std::vector<std::string> output = recorder_->take();
  EXPECT_EQ(output, (std::vector<std::string>{
                        "event stream-start", "event caps", "event segment", "buffer 0",
                        "event custom-downstream first", "buffer 1", "buffer 2",
                        "event custom-downstream second", "buffer 3", "event eos"}));
  EXPECT_EQ(pull_ids(4), (std::vector<guint64>{0, 1, 2, 3}));
}

TEST_F(DelayTest, AnswersSerializedQueriesInTurn) {
  start({}, true);
  Gate gate(src_pad());
  push(numbered_buffer(0));
  ASSERT_TRUE(gate.wait_held());
  push(numbered_buffer(1));
  bool answered = false;
  std::thread upstream([this, &answered] {
    GstQuery *drain = gst_query_new_drain();
    answered = gst_pad_peer_query(harness_->srcpad, drain);
    gst_query_unref(drain);
  });
  gate.open();
  upstream.join();
  EXPECT_TRUE(answered);
  std::vector<std::string> output = recorder_->take();
  output.erase(output.begin(), output.begin() + 3); // stream-start, caps, segment
  EXPECT_EQ(output, (std::vector<std::string>{"buffer 0", "buffer 1", "query drain"}));
  EXPECT_EQ(pull_ids(2), (std::vector<guint64>{0, 1}));
}

TEST_F(DelayTest, FlushEmptiesTheWindowAndRemovesItsFiles) {
  start();
  {
    Gate gate(src_pad());
    push(numbered_buffer(0));
    ASSERT_TRUE(gate.wait_held());
    for (guint64 id = 1; id <= 5; id++)
      push(numbered_buffer(id, 100000, id * second, second));
    EXPECT_EQ(directory_entries(spool_directory()).size(), 1u); // one segment holds them
    ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_flush_start()));
    ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_flush_stop(TRUE)));
    EXPECT_EQ(uint_property("current-level-buffers"), 0u);
    EXPECT_EQ(uint_property("current-level-bytes"), 0u);
    EXPECT_EQ(uint_property("current-level-time"), 0u);
    EXPECT_EQ(uint_property("parked-buffers"), 0u);
    gate.open();
  }
  // Buffer 0 was held in the push when the flush came: it went as well.
  EXPECT_EQ(gst_harness_buffers_received(harness_), 0u);
  EXPECT_EQ(directory_entries(spool_directory()), std::vector<std::string>{});
  ASSERT_TRUE(gst_harness_push_event(harness_, time_segment()));
  push(numbered_buffer(6));
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{6});
}

// A flushing seek while upstream waits for room in a full window, and downstream is stuck.
TEST_F(DelayTest, FlushingSeekWhileFullNeverDeadlocks) {
  start({{"max-size-buffers", "2"}});
  Gate gate(src_pad());
  push(numbered_buffer(0));
  ASSERT_TRUE(gate.wait_held());
  push(numbered_buffer(1));
  push(numbered_buffer(2));
  GstFlowReturn blocked_result = GST_FLOW_OK;
  std::thread upstream(
      [this, &blocked_result] { blocked_result = gst_harness_push(harness_, numbered_buffer(3)); });
  GstEvent *seek = gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
                                      0, GST_SEEK_TYPE_NONE, 0);
  ASSERT_TRUE(gst_harness_push_upstream_event(harness_, seek));
  // The seek went upstream through the element; upstream flushes as a source does.
  bool seek_arrived = false;
  while (GstEvent *event = gst_harness_pull_upstream_event(harness_)) {
    seek_arrived = GST_EVENT_TYPE(event) == GST_EVENT_SEEK;
    gst_event_unref(event);
    if (seek_arrived)
      break;
  }
  ASSERT_TRUE(seek_arrived);
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_flush_start()));
  upstream.join();
  EXPECT_EQ(blocked_result, GST_FLOW_FLUSHING) << gst_flow_get_name(blocked_result);
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_flush_stop(TRUE)));
  gate.open();
  ASSERT_TRUE(gst_harness_push_event(harness_, time_segment()));
  push(numbered_buffer(9));
  GstBuffer *out = gst_harness_pull(harness_);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(GST_BUFFER_OFFSET(out), 9u);
  gst_buffer_unref(out);
}

// Plays a downstream that refuses data with EOS, and tells when it has.
struct EosDownstream {
  GMutex lock;
  GCond refused_cond;
  bool refused = false;

  EosDownstream() {
    g_mutex_init(&lock);
    g_cond_init(&refused_cond);
  }
  ~EosDownstream() {
    g_mutex_clear(&lock);
    g_cond_clear(&refused_cond);
  }

  static GstPadProbeReturn refuse(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto *self = static_cast<EosDownstream *>(data);
    gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_EOS;
    g_mutex_lock(&self->lock);
    self->refused = true;
    g_cond_broadcast(&self->refused_cond);
    g_mutex_unlock(&self->lock);
    return GST_PAD_PROBE_HANDLED;
  }
  bool wait_refused() {
    gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
    g_mutex_lock(&lock);
    while (!refused && g_cond_wait_until(&refused_cond, &lock, deadline)) {
    }
    bool result = refused;
    g_mutex_unlock(&lock);
    return result;
  }
};

// Downstream returns EOS: upstream hears it, and a new segment starts the flow again.
TEST_F(DelayTest, NewSegmentRestartsAfterDownstreamEos) {
  start();
  EosDownstream downstream;
  gulong probe = gst_pad_add_probe(src_pad(), GST_PAD_PROBE_TYPE_BUFFER, EosDownstream::refuse,
                                   &downstream, nullptr);
  push(numbered_buffer(1));
  ASSERT_TRUE(downstream.wait_refused());
  // The task holds the stream lock for each turn: once it is free, EOS has paused the task.
  GST_PAD_STREAM_LOCK(src_pad());
  GST_PAD_STREAM_UNLOCK(src_pad());
  push(numbered_buffer(2), GST_FLOW_EOS);
  gst_pad_remove_probe(src_pad(), probe);
  ASSERT_TRUE(gst_harness_push_event(harness_, time_segment()));
  push(numbered_buffer(3));
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{3});
}

TEST_F(DelayTest, MinThresholdTimeDelaysOutputAndAddsToTheLatency) {
  start({{"min-threshold-time", "3000000000"}});
  gst_harness_set_upstream_latency(harness_, 10 * GST_MSECOND);
  EXPECT_EQ(gst_harness_query_latency(harness_), 3 * second + 10 * GST_MSECOND);
  for (guint64 id = 0; id < 3; id++)
    push(numbered_buffer(id, 64, id * second, second));
  // Three seconds in the window: the oldest goes, and the other two wait for more.
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{0});
  EXPECT_EQ(uint_property("current-level-buffers"), 2u);
  EXPECT_EQ(gst_harness_buffers_in_queue(harness_), 0u);
  push(numbered_buffer(3, 64, 3 * second, second));
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{1});
  // EOS lets the rest out.
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  EXPECT_EQ(pull_ids(2), (std::vector<guint64>{2, 3}));
}

// What the delay waits on is the oldest item, the next to go: an event queued behind held data
// is no reason to let the data go early.
TEST_F(DelayTest, MinThresholdTimeHoldsDataQueuedBeforeAnEvent) {
  start({{"min-threshold-time", "3000000000"}});
  for (guint64 id = 0; id < 2; id++)
    push(numbered_buffer(id, 64, id * second, second));
  ASSERT_TRUE(gst_harness_push_event(
      harness_, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                     gst_structure_new_empty("behind-the-data"))));
  // Nothing may come out: watch for a while, long enough for a wrongly woken task to push.
  for (int turn = 0; turn < 30 && gst_harness_buffers_in_queue(harness_) == 0; turn++)
    g_usleep(10 * G_TIME_SPAN_MILLISECOND);
  EXPECT_EQ(gst_harness_buffers_in_queue(harness_), 0u);
  EXPECT_EQ(uint_property("current-level-buffers"), 2u);
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  EXPECT_EQ(pull_ids(2), (std::vector<guint64>{0, 1}));
}

// A serialized query behind data that the threshold holds: upstream waits in the query and
// sends nothing more, so the data before it goes at once and the query is answered in turn.
TEST_F(DelayTest, MinThresholdTimeReleasesTheDataBeforeASerializedQuery) {
  start({{"min-threshold-time", "3000000000"}}, true);
  for (guint64 id = 0; id < 2; id++)
    push(numbered_buffer(id, 64, id * second, second));
  struct Answer {
    GMutex lock;
    GCond cond;
    bool done = false;
    gboolean result = FALSE;
  } answer;
  g_mutex_init(&answer.lock);
  g_cond_init(&answer.cond);
  std::thread upstream([this, &answer] {
    GstQuery *drain = gst_query_new_drain();
    gboolean result = gst_pad_peer_query(harness_->srcpad, drain);
    gst_query_unref(drain);
    g_mutex_lock(&answer.lock);
    answer.result = result;
    answer.done = true;
    g_cond_signal(&answer.cond);
    g_mutex_unlock(&answer.lock);
  });
  gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
  g_mutex_lock(&answer.lock);
  while (!answer.done && g_cond_wait_until(&answer.cond, &answer.lock, deadline)) {
  }
  bool answered = answer.done;
  g_mutex_unlock(&answer.lock);
  EXPECT_TRUE(answered) << "the drain query waits behind the delay";
  if (!answered) {
    // A flush fails the query that was never answered (the waiting thread holds the stream
    // lock, which a serialized event would need), so that the test can end.
    gst_harness_push_event(harness_, gst_event_new_flush_start());
    upstream.join();
    return;
  }
  upstream.join();
  EXPECT_TRUE(answer.result);
  g_mutex_clear(&answer.lock);
  g_cond_clear(&answer.cond);
  std::vector<std::string> output = recorder_->take();
  output.erase(output.begin(), output.begin() + 3); // stream-start, caps, segment
  EXPECT_EQ(output, (std::vector<std::string>{"buffer 0", "buffer 1", "query drain"}));
  EXPECT_EQ(pull_ids(2), (std::vector<guint64>{0, 1}));
  // The data after the query waits for the threshold again.
  push(numbered_buffer(2, 64, 2 * second, second));
  EXPECT_EQ(uint_property("current-level-buffers"), 1u);
  EXPECT_EQ(gst_harness_buffers_in_queue(harness_), 0u);
}

// A limit lowered while playing, with leaky=downstream, drops the oldest at once: upstream
// need not push again for the window to fit. As in queue, a full window is one at its limit,
// so the leak leaves room for the next buffer.
TEST_F(DelayTest, LoweredBufferLimitLeaksDownstreamAtOnce) {
  start({{"max-size-time", "0"}, {"leaky", "downstream"}}, true);
  {
    // Each buffer in a file of its own, so that the directory shows which ones are left.
    Gate gate(src_pad());
    push(spool_numbered_buffer(spool_directory(), 0));
    ASSERT_TRUE(gate.wait_held());
    for (guint64 id = 1; id <= 6; id++)
      push(spool_numbered_buffer(spool_directory(), id));
    EXPECT_EQ(uint_property("current-level-buffers"), 6u);
    g_object_set(element(), "max-size-buffers", 3u, nullptr);
    EXPECT_EQ(uint_property("current-level-buffers"), 2u);
    EXPECT_EQ(directory_entries(spool_directory()).size(), 3u); // 0, held in the push, 5 and 6
  }
  EXPECT_EQ(pull_ids(3), (std::vector<guint64>{0, 5, 6}));
  std::vector<std::string> output = recorder_->take();
  output.erase(output.begin(), output.begin() + 3); // stream-start, caps, segment
  EXPECT_EQ(output, (std::vector<std::string>{"buffer 0", "buffer 5 discont", "buffer 6"}));
}

} // namespace
} // namespace spool::test
