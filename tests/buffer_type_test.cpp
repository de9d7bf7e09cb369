// The GstSpoolChunk type, its class, and the teardown of a buffer with its destroy-notify.
#include "log_capture.h"
#include "spool_fixture.h"

#include <unistd.h>

#include <cstring>

namespace spoolchunk::test {
namespace {

TEST(BufferType, RegistersOnceAsSubtypeOfGstBuffer) {
  const GType type = gst_spool_chunk_get_type();
  ASSERT_NE(type, 0u);
  EXPECT_EQ(gst_spool_chunk_get_type(), type);
  EXPECT_EQ(GST_TYPE_SPOOL_CHUNK, type);
  EXPECT_STREQ(g_type_name(type), "GstSpoolChunk");
  EXPECT_EQ(g_type_parent(type), GST_TYPE_BUFFER);
  EXPECT_TRUE(g_type_is_a(type, GST_TYPE_MINI_OBJECT));
  EXPECT_FALSE(G_TYPE_IS_ABSTRACT(type));

  GTypeQuery query;
  g_type_query(type, &query);
  EXPECT_EQ(query.class_size, sizeof(GstBufferClass));
  EXPECT_EQ(query.instance_size, sizeof(GstSpoolChunk));
}

TEST(BufferType, OverridesFinalizeAndInheritsCopy) {
  auto *klass = static_cast<GstMiniObjectClass *>(g_type_class_ref(GST_TYPE_SPOOL_CHUNK));
  auto *buffer_class = static_cast<GstMiniObjectClass *>(g_type_class_ref(GST_TYPE_BUFFER));
  EXPECT_EQ(klass->copy, buffer_class->copy);
  EXPECT_NE(klass->finalize, nullptr);
  EXPECT_NE(klass->finalize, buffer_class->finalize);
  g_type_class_unref(buffer_class);
  g_type_class_unref(klass);
}

TEST(BufferType, NewInstanceHoldsNothing) {
  auto *buf = GST_SPOOL_CHUNK_CAST(gst_mini_object_new(GST_TYPE_SPOOL_CHUNK));
  ASSERT_NE(buf, nullptr);
  EXPECT_TRUE(GST_IS_SPOOL_CHUNK(buf));
  EXPECT_TRUE(GST_IS_BUFFER(buf));
  EXPECT_EQ(buf->fd, -1);
  EXPECT_EQ(buf->mapped_size, 0u);
  EXPECT_EQ(buf->destroy_notify, nullptr);
  EXPECT_EQ(buf->destroy_notify_data, nullptr);
  EXPECT_EQ(buf->filename, nullptr);
  EXPECT_EQ(GST_BUFFER_DATA(buf), nullptr);
  EXPECT_EQ(GST_BUFFER_SIZE(buf), 0u);
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buf), 1);
  unref(buf);
}

// What a destroy-notify saw when it ran.
struct NotifyRecord {
  int calls = 0;
  GstSpoolChunk *buf = nullptr;
  std::string filename;
  bool file_existed = false;
  guint size = 0;
  bool data_still_set = false;
};

void record_notify(GstSpoolChunk *buf, gpointer user_data) {
  auto *record = static_cast<NotifyRecord *>(user_data);
  ++record->calls;
  record->buf = buf;
  // The name block is released by now, so the path saved beforehand is checked instead.
  record->file_existed = !record->filename.empty() && access(record->filename.c_str(), F_OK) == 0;
  record->size = GST_BUFFER_SIZE(buf);
  record->data_still_set = GST_BUFFER_DATA(buf) != nullptr;
}

using Teardown = SpoolTest;

TEST_F(Teardown, DropRemovesFileThenCallsNotifyOnce) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1000);
  ASSERT_NE(buf, nullptr);
  NotifyRecord record;
  record.filename = buf->filename;
  GST_BUFFER_SIZE(buf) = 123;
  gst_spool_chunk_set_destroy_notify(buf, record_notify, &record);
  EXPECT_EQ(buf->destroy_notify, record_notify);
  EXPECT_EQ(buf->destroy_notify_data, &record);

  EXPECT_SILENT(unref(buf));
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.buf, buf);
  EXPECT_FALSE(record.file_existed);
  EXPECT_EQ(record.size, 123u);
  EXPECT_TRUE(record.data_still_set) << "finalisation writes no field of the record";
  EXPECT_EQ(file_length(record.filename), -1);
}

TEST_F(Teardown, OnlyTheLastNotifyRuns) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
  ASSERT_NE(buf, nullptr);
  NotifyRecord first, second;
  gst_spool_chunk_set_destroy_notify(buf, record_notify, &first);
  gst_spool_chunk_set_destroy_notify(buf, record_notify, &second);
  EXPECT_EQ(first.calls, 0) << "replacing a callback does not call it";
  unref(buf);
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.buf, buf);
}

TEST_F(Teardown, NullCallbackCallsNothing) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
  ASSERT_NE(buf, nullptr);
  NotifyRecord record;
  gst_spool_chunk_set_destroy_notify(buf, record_notify, &record);
  gst_spool_chunk_set_destroy_notify(buf, nullptr, &record);
  EXPECT_EQ(buf->destroy_notify, nullptr);
  EXPECT_EQ(buf->destroy_notify_data, &record);
  unref(buf);
  EXPECT_EQ(record.calls, 0);
}

TEST_F(Teardown, RecordWithoutFileOnlyCallsNotify) {
  auto *buf = GST_SPOOL_CHUNK_CAST(gst_mini_object_new(GST_TYPE_SPOOL_CHUNK));
  NotifyRecord record;
  gst_spool_chunk_set_destroy_notify(buf, record_notify, &record);
  EXPECT_SILENT(unref(buf));
  EXPECT_EQ(record.calls, 1);
  EXPECT_FALSE(record.data_still_set);
}

TEST_F(Teardown, FileRemovedBySomeoneElseStillFinalises) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(100);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(unlink(buf->filename), 0);
  NotifyRecord record;
  gst_spool_chunk_set_destroy_notify(buf, record_notify, &record);
  EXPECT_SILENT(unref(buf));
  EXPECT_EQ(record.calls, 1);
}

TEST_F(Teardown, ExtraReferenceKeepsFileUntilLastDrop) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(10);
  ASSERT_NE(buf, nullptr);
  const std::string path = buf->filename;
  gst_mini_object_ref(GST_MINI_OBJECT_CAST(buf));
  unref(buf);
  EXPECT_EQ(file_length(path), static_cast<long long>(page_));
  EXPECT_EQ(GST_BUFFER_DATA(buf)[0], 0);
  unref(buf);
  EXPECT_EQ(file_length(path), -1);
}

TEST_F(Teardown, CopyIsAnOrdinaryHeapBuffer) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(64);
  ASSERT_NE(buf, nullptr);
  memcpy(GST_BUFFER_DATA(buf), "spooled payload", 16);
  GstBuffer *copy = gst_buffer_copy(GST_BUFFER_CAST(buf));
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(GST_IS_SPOOL_CHUNK(copy));
  EXPECT_TRUE(GST_IS_BUFFER(copy));
  EXPECT_EQ(GST_BUFFER_SIZE(copy), 64u);
  EXPECT_NE(GST_BUFFER_DATA(copy), GST_BUFFER_DATA(buf));
  EXPECT_STREQ(reinterpret_cast<const char *>(GST_BUFFER_DATA(copy)), "spooled payload");
  EXPECT_EQ(spool_files().size(), 1u) << "a copy makes no spool file";
  unref(buf);
  gst_buffer_unref(copy);
}

} // namespace
} // namespace spoolchunk::test
