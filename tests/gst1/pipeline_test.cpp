// The pool path in a real pipeline: videotestsrc ! appsink, with a probe that answers the
// ALLOCATION query with a buffer pool over the spool allocator.
#include "spool_memory_fixture.h"

#include <vector>

namespace spoolchunk::test {
namespace {

// The test hands `this` to the probe as its data pointer, so the static callback can reach the
// fixture's allocator and counter. The fixture must therefore outlive the pipeline.
class SpoolPipeline : public SpoolMemoryTest {
protected:
  // Stands in for the sink's own answer to the allocation query. Other queries pass with OK and
  // reach the sink as usual; HANDLED ends the query here and tells the element asking that it
  // succeeded.
  static GstPadProbeReturn offer_spool_pool(GstPad *, GstPadProbeInfo *info, gpointer data) {
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
      return GST_PAD_PROBE_OK;
    auto *self = static_cast<SpoolPipeline *>(data);
    GstCaps *caps = nullptr;
    // The caps still belong to the query, so they are not unreferenced here.
    gst_query_parse_allocation(query, &caps, nullptr);
    GstBufferPool *pool = gst_buffer_pool_new();
    // The configuration is a copy owned by the caller until gst_buffer_pool_set_config takes it
    // back, which is why nothing frees it.
    GstStructure *config = gst_buffer_pool_get_config(pool);
    // At least two buffers, and a maximum of 0, which means no upper limit.
    gst_buffer_pool_config_set_params(config, caps, 0, 2, 0);
    gst_buffer_pool_config_set_allocator(config, self->allocator_, nullptr);
    gst_buffer_pool_set_config(pool, config);
    gst_query_add_allocation_pool(query, pool, 0, 2, 0);
    gst_query_add_allocation_param(query, self->allocator_, nullptr);
    // The query keeps its own reference to the pool, so only the one from gst_buffer_pool_new is
    // dropped.
    gst_object_unref(pool);
    ++self->queries_answered_;
    return GST_PAD_PROBE_HANDLED;
  }

  // Raised in the probe while the stream runs and read by the test only after the pull loop has
  // ended.
  int queries_answered_ = 0;
};

TEST_F(SpoolPipeline, EveryBufferIsSpoolMemoryAndReadsBackIntactAfterParking) {
  // Must equal num-buffers in the launch line below.
  constexpr int frames = 20;
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch("videotestsrc num-buffers=20 pattern=snow ! "
                                          "video/x-raw,format=RGB,width=67,height=45 ! "
                                          "appsink name=sink sync=false",
                                          &error);
  ASSERT_NE(pipeline, nullptr) << (error != nullptr ? error->message : "");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  // The probe goes in before the pipeline leaves NULL, since the query is sent while the stream is
  // being set up.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, offer_spool_pool, this, nullptr);
  gst_object_unref(pad);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  int received = 0;
  for (;;) {
    GstSample *sample = nullptr;
    // Blocks until a frame or the end of the stream. The sample belongs to the caller, but the
    // buffer taken from it is only borrowed.
    g_signal_emit_by_name(sink, "pull-sample", &sample);
    if (sample == nullptr)
      break; // end of stream
    ++received;
    GstBuffer *buf = gst_sample_get_buffer(sample);
    ASSERT_GE(gst_buffer_n_memory(buf), 1u);
    for (guint i = 0; i < gst_buffer_n_memory(buf); ++i)
      ASSERT_TRUE(gst_is_spool_memory(gst_buffer_peek_memory(buf, i))) << "frame " << received;
    // Reference bytes are taken before parking. An RGB row of 67 pixels is 201 bytes, padded to
    // 204, so 45 rows make 9180 bytes, which is not a whole number of 4096-byte pages.
    std::vector<guint8> before(gst_buffer_get_size(buf));
    ASSERT_EQ(gst_buffer_extract(buf, 0, before.data(), before.size()), before.size());
    ASSERT_TRUE(gst_spool_buffer_park(buf));
    const std::string path = gst_spool_memory_get_path(gst_buffer_peek_memory(buf, 0));
    EXPECT_EQ(descriptors_on(path), 0);
    EXPECT_EQ(mappings_of(path).size(), 0u);
    GstMapInfo info;
    // With no mapping left after the park, this map has to bring the bytes back from the spool
    // file.
    ASSERT_TRUE(gst_buffer_map(buf, &info, GST_MAP_READ));
    EXPECT_EQ(std::vector<guint8>(info.data, info.data + info.size), before)
        << "frame " << received;
    gst_buffer_unmap(buf, &info);
    gst_sample_unref(sample);
  }
  EXPECT_EQ(received, frames);
  EXPECT_GE(queries_answered_, 1);
  // Errors are accepted as well as end of stream, so that a broken pipeline fails the type check
  // below instead of waiting out the minute.
  GstMessage *eos =
      gst_bus_timed_pop_filtered(GST_ELEMENT_BUS(pipeline), 60 * GST_SECOND,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(eos, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(eos), GST_MESSAGE_EOS);
  gst_message_unref(eos);
  // Elements must be back in NULL before their last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

} // namespace
} // namespace spoolchunk::test
