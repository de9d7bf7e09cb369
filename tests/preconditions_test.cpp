// Calls in the wrong state, or with a NULL argument: exactly one critical in the NULL domain
// naming the operation and the failed expression, FALSE, and nothing changed.
#include "log_capture.h"
#include "spool_fixture.h"

#include <fcntl.h>
#include <unistd.h>

namespace spoolchunk::test {
namespace {

// The state a buffer is put in before the call. The two "inconsistent" states cannot arise
// through the API; they reach the checks that come after the first.
enum class State {
  Null,           // no buffer at all
  Fresh,          // created with gst_mini_object_new, never allocated
  Mapped,         // as allocated
  Unmapped,       // after gst_spool_chunk_unmap
  MappedNoFd,     // mapped, fd set to -1
  UnmappedWithFd, // unmapped, fd set to an open descriptor
};

struct PreconditionCase {
  const char *label;
  gboolean (*operation)(GstSpoolChunk *);
  State state;
  const char *message;
};

void PrintTo(const PreconditionCase &c, std::ostream *os) {
  *os << c.label;
}

// Everything a refused call must leave as it was.
struct Snapshot {
  guint8 *data = nullptr;
  gint fd = -1;
  guint mapped_size = 0;
  gchar *filename = nullptr;
  guint size = 0;
  long long length = -1; // of the file

  static Snapshot of(GstSpoolChunk *buf) {
    return {GST_BUFFER_DATA(buf), buf->fd,
            buf->mapped_size,     buf->filename,
            GST_BUFFER_SIZE(buf), buf->filename ? file_length(buf->filename) : -1};
  }
  bool operator==(const Snapshot &) const = default;
};

class Preconditions : public SpoolTest, public testing::WithParamInterface<PreconditionCase> {
protected:
  GstSpoolChunk *make(State state) {
    if (state == State::Null)
      return nullptr;
    if (state == State::Fresh)
      return GST_SPOOL_CHUNK_CAST(gst_mini_object_new(GST_TYPE_SPOOL_CHUNK));
    GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(page_ + 1);
    GST_BUFFER_SIZE(buf) = 10; // a resize that got past its checks would show in the file
    if (state == State::Unmapped || state == State::UnmappedWithFd) {
      EXPECT_TRUE(gst_spool_chunk_unmap(buf));
    }
    if (state == State::MappedNoFd) {
      borrowed_fd_ = buf->fd;
      buf->fd = -1;
    }
    if (state == State::UnmappedWithFd) {
      borrowed_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      buf->fd = borrowed_fd_;
    }
    return buf;
  }

  // Puts the record back the way the library left it, so that it finalises cleanly.
  void restore(GstSpoolChunk *buf, State state) {
    if (state == State::MappedNoFd)
      buf->fd = borrowed_fd_;
    if (state == State::UnmappedWithFd) {
      buf->fd = -1;
      close(borrowed_fd_);
    }
  }

  int borrowed_fd_ = -1;
};

TEST_P(Preconditions, RefusedWithOneCriticalAndNothingChanged) {
  const PreconditionCase &c = GetParam();
  GstSpoolChunk *buf = make(c.state);
  ASSERT_TRUE(buf != nullptr || c.state == State::Null);
  const Snapshot before = buf ? Snapshot::of(buf) : Snapshot{};

  gboolean result = TRUE;
  EXPECT_CRITICAL(result = c.operation(buf), c.message);
  EXPECT_FALSE(result);

  if (buf != nullptr) {
    EXPECT_TRUE(Snapshot::of(buf) == before);
    restore(buf, c.state);
    unref(buf);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, Preconditions,
    testing::Values(
        PreconditionCase{"UnmapNull", gst_spool_chunk_unmap, State::Null,
                         "gst_spool_chunk_unmap: assertion 'buf != NULL' failed"},
        PreconditionCase{"UnmapUnmapped", gst_spool_chunk_unmap, State::Unmapped,
                         "gst_spool_chunk_unmap: assertion 'data != NULL' failed"},
        PreconditionCase{"UnmapFresh", gst_spool_chunk_unmap, State::Fresh,
                         "gst_spool_chunk_unmap: assertion 'data != NULL' failed"},
        PreconditionCase{"UnmapWithoutFd", gst_spool_chunk_unmap, State::MappedNoFd,
                         "gst_spool_chunk_unmap: assertion 'fd != -1' failed"},
        PreconditionCase{"MapNull", gst_spool_chunk_map, State::Null,
                         "gst_spool_chunk_map: assertion 'buf != NULL' failed"},
        PreconditionCase{"MapMapped", gst_spool_chunk_map, State::Mapped,
                         "gst_spool_chunk_map: assertion 'data == NULL' failed"},
        PreconditionCase{"MapMappedWithoutFd", gst_spool_chunk_map, State::MappedNoFd,
                         "gst_spool_chunk_map: assertion 'data == NULL' failed"},
        PreconditionCase{"MapWithFd", gst_spool_chunk_map, State::UnmappedWithFd,
                         "gst_spool_chunk_map: assertion 'fd == -1' failed"},
        PreconditionCase{"MapFresh", gst_spool_chunk_map, State::Fresh,
                         "gst_spool_chunk_map: assertion 'filename != NULL' failed"},
        PreconditionCase{"ResizeAndUnmapNull", gst_spool_chunk_resize_and_unmap, State::Null,
                         "gst_spool_chunk_resize_and_unmap: assertion 'buf != NULL' failed"},
        PreconditionCase{"ResizeAndUnmapUnmapped", gst_spool_chunk_resize_and_unmap,
                         State::Unmapped,
                         "gst_spool_chunk_resize_and_unmap: assertion 'fd != -1' failed"},
        PreconditionCase{"ResizeAndUnmapFresh", gst_spool_chunk_resize_and_unmap, State::Fresh,
                         "gst_spool_chunk_resize_and_unmap: assertion 'fd != -1' failed"},
        PreconditionCase{"ResizeAndUnmapWithoutFd", gst_spool_chunk_resize_and_unmap,
                         State::MappedNoFd,
                         "gst_spool_chunk_resize_and_unmap: assertion 'fd != -1' failed"},
        PreconditionCase{"RemapNull", gst_spool_chunk_remap, State::Null,
                         "gst_spool_chunk_remap: assertion 'buf != NULL' failed"},
        PreconditionCase{"RemapUnmapped", gst_spool_chunk_remap, State::Unmapped,
                         "gst_spool_chunk_remap: assertion 'buf->data != NULL' failed"},
        PreconditionCase{"RemapUnmappedWithFd", gst_spool_chunk_remap, State::UnmappedWithFd,
                         "gst_spool_chunk_remap: assertion 'buf->data != NULL' failed"},
        PreconditionCase{"RemapWithoutFd", gst_spool_chunk_remap, State::MappedNoFd,
                         "gst_spool_chunk_remap: assertion 'fd != -1' failed"}),
    [](const testing::TestParamInfo<PreconditionCase> &info) { return info.param.label; });

using OtherPreconditions = SpoolTest;

// The truncation comes before the unmap, so a refusal of the unmap leaves the file at its new
// length; the refusal is reported under the unmap's own name.
TEST_F(OtherPreconditions, ResizeAndUnmapReportsTheUnmapsRefusal) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(2 * page_);
  ASSERT_NE(buf, nullptr);
  ASSERT_TRUE(gst_spool_chunk_unmap(buf));
  buf->fd = open(buf->filename, O_RDWR | O_CLOEXEC);
  ASSERT_GE(buf->fd, 0);
  GST_BUFFER_SIZE(buf) = 10;

  gboolean result = TRUE;
  EXPECT_CRITICAL(result = gst_spool_chunk_resize_and_unmap(buf),
                  "gst_spool_chunk_unmap: assertion 'data != NULL' failed");
  EXPECT_FALSE(result);
  EXPECT_EQ(file_length(buf->filename), 10);
  EXPECT_EQ(buf->mapped_size, 2 * page_);
  EXPECT_EQ(GST_BUFFER_DATA(buf), nullptr);

  close(buf->fd);
  buf->fd = -1;
  unref(buf);
}

TEST_F(OtherPreconditions, SetDirectoryRefusesNull) {
  EXPECT_CRITICAL(gst_spool_chunk_set_directory(nullptr),
                  "gst_spool_chunk_set_directory: assertion 'directory != NULL' failed");
  gchar *directory = gst_spool_chunk_get_directory();
  EXPECT_EQ(directory, spool_dir_);
  g_free(directory);
}

TEST_F(OtherPreconditions, SetDestroyNotifyRefusesNull) {
  EXPECT_CRITICAL(gst_spool_chunk_set_destroy_notify(nullptr, nullptr, nullptr),
                  "gst_spool_chunk_set_destroy_notify: assertion 'buf != NULL' failed");
}

} // namespace
} // namespace spoolchunk::test
