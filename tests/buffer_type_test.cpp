// The GstSpoolChunk type, its class, and the teardown of a buffer with its destroy-notify.
#include "log_capture.h"
#include "spool_fixture.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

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
  std::optional<FileIdentity> file; // when set: the bytes of it still mapped when notified
  size_t mapped_bytes = 0;
};

int payload_frees = 0;

void count_and_free(gpointer data) {
  ++payload_frees;
  g_free(data);
}

void record_notify(GstSpoolChunk *buf, gpointer user_data) {
  auto *record = static_cast<NotifyRecord *>(user_data);
  ++record->calls;
  record->buf = buf;
  // The name block is released by now, so the path saved beforehand is checked instead.
  record->file_existed = !record->filename.empty() && access(record->filename.c_str(), F_OK) == 0;
  record->size = GST_BUFFER_SIZE(buf);
  if (record->file)
    record->mapped_bytes = mapped_bytes_of(*record->file);
}

using Teardown = SpoolTest;

TEST_F(Teardown, DropRemovesFileThenCallsNotifyOnce) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1000);
  ASSERT_NE(buf, nullptr);
  NotifyRecord record;
  record.filename = buf->filename;
  record.file = identity_of(record.filename);
  ASSERT_TRUE(record.file.has_value());
  GST_BUFFER_SIZE(buf) = 123;
  gst_spool_chunk_set_destroy_notify(buf, record_notify, &record);

  EXPECT_SILENT(unref(buf));
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.buf, buf);
  EXPECT_FALSE(record.file_existed);
  EXPECT_EQ(record.mapped_bytes, 0u) << "the mapping is released before the callback";
  EXPECT_EQ(record.size, 123u) << "the record is intact until the GstBuffer teardown";
  EXPECT_EQ(file_length(record.filename), -1);
}

// The payload length says nothing about the mapping: a buffer whose GST_BUFFER_SIZE was lowered
// or raised still releases every page of its mapping.
TEST_F(Teardown, DropReleasesTheWholeMappingWhateverThePayloadLength) {
  for (const guint size : {0u, 1u, page_ + 1, 8 * page_}) {
    SCOPED_TRACE(size);
    GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(3 * page_);
    ASSERT_NE(buf, nullptr);
    const std::optional<FileIdentity> file = identity_of(buf->filename);
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(mapped_bytes_of(*file), 3 * page_);
    GST_BUFFER_SIZE(buf) = size;
    unref(buf);
    EXPECT_EQ(mapped_bytes_of(*file), 0u) << "pages of the old mapping are still mapped";
  }
}

// A buffer of this type is still a GstBuffer to GStreamer: what the GstBuffer teardown releases
// is released, once, and after the destroy-notify.
TEST_F(Teardown, HandsOverToTheGstBufferTeardown) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
  ASSERT_NE(buf, nullptr);
  GstBuffer *parent = gst_buffer_new_and_alloc(16);
  buf->buffer.parent = gst_buffer_ref(parent);
  payload_frees = 0;
  GST_BUFFER_MALLOCDATA(buf) = static_cast<guint8 *>(g_malloc(32));
  GST_BUFFER_FREE_FUNC(buf) = count_and_free;
#ifdef GST_TYPE_CAPS // the stand-in for the core has no caps
  GstCaps *caps = gst_caps_new_empty();
  gst_buffer_set_caps(GST_BUFFER_CAST(buf), caps);
  ASSERT_EQ(GST_CAPS_REFCOUNT_VALUE(caps), 2);
#endif

  // What the teardown had released when the destroy-notify ran.
  struct Seen {
    GstBuffer *parent;
    gint parent_refs = 0;
    int frees = -1;
  } seen{parent};
  gst_spool_chunk_set_destroy_notify(
      buf,
      [](GstSpoolChunk *, gpointer data) {
        auto *seen = static_cast<Seen *>(data);
        seen->parent_refs = GST_MINI_OBJECT_REFCOUNT_VALUE(seen->parent);
        seen->frees = payload_frees;
      },
      &seen);
  EXPECT_SILENT(unref(buf));

  EXPECT_EQ(seen.parent_refs, 2) << "the parent was released before the destroy-notify";
  EXPECT_EQ(seen.frees, 0) << "the payload was freed before the destroy-notify";
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(parent), 1) << "the parent was not released";
  EXPECT_EQ(payload_frees, 1) << "malloc_data was not freed once with its free function";
#ifdef GST_TYPE_CAPS
  EXPECT_EQ(GST_CAPS_REFCOUNT_VALUE(caps), 1) << "the caps were not released";
  gst_caps_unref(caps);
#endif
  gst_buffer_unref(parent);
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
  unref(buf);
  EXPECT_EQ(record.calls, 0);
}

TEST_F(Teardown, RecordWithoutFileOnlyCallsNotify) {
  auto *buf = GST_SPOOL_CHUNK_CAST(gst_mini_object_new(GST_TYPE_SPOOL_CHUNK));
  NotifyRecord record;
  gst_spool_chunk_set_destroy_notify(buf, record_notify, &record);
  EXPECT_SILENT(unref(buf));
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.buf, buf);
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

// Clients record the soname when they link, and the loader looks the library up by it: the
// library this program runs with was found under "libgstspoolchunk-0.10.so.0", the name that
// the install gives it and that every 0.10 client of it expects.
TEST(LibraryFile, IsLoadedUnderItsSoname) {
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void *>(gst_spool_chunk_get_type), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::string path = info.dli_fname;
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "libgstspoolchunk-0.10.so.0") << path;
}

} // namespace
} // namespace spoolchunk::test
