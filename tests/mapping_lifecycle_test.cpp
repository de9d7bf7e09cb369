// The mapping lifecycle: unmap, map read-only, resize in place, truncate and unmap, and the
// relation between file and mapping that each keeps.
#include "log_capture.h"
#include "spool_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace spoolchunk::test {
namespace {

// Shared fixture of the lifecycle tests. The tests change GST_BUFFER_SIZE by hand and then call a
// library function, which takes the wanted length from that field; the helpers below then compare
// the payload pointer, the descriptor and the kernel's view of the mapping with the outcome.
class MappingLifecycle : public SpoolTest {
protected:
  // A buffer of `size` bytes whose payload is filled with a pattern that differs per byte.
  GstSpoolChunk *filled_buffer(guint size) {
    GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(size);
    // A null buffer is passed on, so that the ASSERT_NE in the calling test reports it.
    if (buf != nullptr)
      for (guint i = 0; i < size; ++i)
        GST_BUFFER_DATA(buf)[i] = pattern(i);
    return buf;
  }
  // The same, unmapped and mapped again: mapped read-only.
  GstSpoolChunk *read_only_buffer(guint size) {
    // A new buffer is mapped writable, so the pattern goes in first; after the round trip through
    // unmap and map a write would fault.
    GstSpoolChunk *buf = filled_buffer(size);
    if (buf != nullptr) {
      // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns
      // a value.
      EXPECT_TRUE(gst_spool_chunk_unmap(buf));
      EXPECT_TRUE(gst_spool_chunk_map(buf));
    }
    return buf;
  }
  // The sum is cut to its low 8 bits. The i / 251 term keeps pages from looking alike: pattern(0)
  // is 1, while pattern(4096) is 28672 + 16 + 1, which leaves 17. Single bytes can still be 0, as
  // at i = 73 (511 + 1 = 512), so compare ranges to tell the pattern from zeros.
  static guint8 pattern(guint i) { return static_cast<guint8>(i * 7 + i / 251 + 1); }

  // The range is half open, and `data` must point to the start of the payload, since the index
  // into it is also the index into the pattern. An empty range holds.
  static bool holds_pattern(const guint8 *data, guint from, guint to) {
    for (guint i = from; i < to; ++i)
      if (data[i] != pattern(i))
        return false;
    return true;
  }
  static bool holds_zeros(const guint8 *data, guint from, guint to) {
    return std::all_of(data + from, data + to, [](guint8 byte) { return byte == 0; });
  }

  // The mapping that backs the buffer's payload covers exactly mapped_size bytes of its file.
  static void expect_mapping(GstSpoolChunk *buf, const char *protection) {
    // Asks for the mapping at the payload's address. A failed ASSERT here leaves this helper but
    // not the test that called it.
    const std::optional<MappingInfo> mapping = find_mapping(GST_BUFFER_DATA(buf));
    ASSERT_TRUE(mapping.has_value());
    struct stat st;
    ASSERT_EQ(stat(buf->filename, &st), 0);
    EXPECT_EQ(mapping->start, reinterpret_cast<guintptr>(GST_BUFFER_DATA(buf)));
    EXPECT_EQ(mapping->end - mapping->start, buf->mapped_size);
    EXPECT_EQ(mapping->protection, protection);
    // Equal inodes show that the mapping belongs to the file now found under the buffer's name,
    // not to one that was removed or replaced.
    EXPECT_EQ(mapping->inode, st.st_ino);
  }

  // Pointer and descriptor are given up together; the tests also use this after a map that failed.
  static void expect_unmapped(GstSpoolChunk *buf) {
    EXPECT_EQ(GST_BUFFER_DATA(buf), nullptr);
    EXPECT_EQ(buf->fd, -1);
  }

  // A write through the payload pointer kills a child process with SIGSEGV.
  static void expect_write_faults(GstSpoolChunk *buf, guint offset) {
    // Volatile, so that the compiler must keep a store whose value is never read.
    volatile guint8 *data = GST_BUFFER_DATA(buf);
    // The death test runs the block in a child process, so the fault leaves the test itself
    // running. If the write succeeds, _exit(0) ends the child normally and the expectation fails.
    // The empty pattern accepts any output.
    EXPECT_EXIT(
        {
          signal(SIGSEGV, SIG_DFL); // not a sanitizer's handler: the plain fault
          data[offset] = 1;
          _exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
  }
};

TEST_F(MappingLifecycle, UnmapAndMapAgainKeepTheBytes) {
  // Counted before the buffer exists, so that an equal count after unmapping shows that the buffer
  // holds no descriptor.
  const int descriptors_without_buffer = open_descriptor_count();
  GstSpoolChunk *buf = filled_buffer(3 * page_ - 10);
  ASSERT_NE(buf, nullptr);
  const std::string path = buf->filename;

  // The first round unmaps the writable mapping, the later ones a read-only mapping.
  for (int round = 0; round < 3; ++round) {
    gboolean ok = FALSE;
    EXPECT_SILENT(ok = gst_spool_chunk_unmap(buf));
    ASSERT_TRUE(ok);
    expect_unmapped(buf);
    // The length outlives the mapping because the next map needs it. With 4096-byte pages the
    // payload is 12278 bytes, while mapping and file are 12288; a plain unmap does not cut the
    // file.
    EXPECT_EQ(buf->mapped_size, 3 * page_);
    EXPECT_EQ(GST_BUFFER_SIZE(buf), 3 * page_ - 10);
    EXPECT_EQ(buf->filename, path);
    EXPECT_EQ(file_length(path), 3 * static_cast<long long>(page_));
    EXPECT_EQ(open_descriptor_count(), descriptors_without_buffer);

    EXPECT_SILENT(ok = gst_spool_chunk_map(buf));
    ASSERT_TRUE(ok);
    ASSERT_NE(GST_BUFFER_DATA(buf), nullptr);
    expect_mapping(buf, "r-");
    // The descriptor stays writable although the mapping is not: changing a file's length through
    // a descriptor needs write access.
    EXPECT_EQ(fcntl(buf->fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_NE(fcntl(buf->fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(GST_BUFFER_SIZE(buf), 3 * page_ - 10);
    EXPECT_TRUE(holds_pattern(GST_BUFFER_DATA(buf), 0, 3 * page_ - 10));
    EXPECT_TRUE(holds_zeros(GST_BUFFER_DATA(buf), 3 * page_ - 10, 3 * page_));
  }
  expect_write_faults(buf, 0);
  unref(buf);
}

TEST_F(MappingLifecycle, UnmappedBufferFinalisesByRemovingItsFile) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(page_);
  ASSERT_NE(buf, nullptr);
  ASSERT_TRUE(gst_spool_chunk_unmap(buf));
  // Copied, because the buffer's own string cannot be relied on once the last reference is gone.
  const std::string path = buf->filename;
  bool called = false;
  gst_spool_chunk_set_destroy_notify(
      buf, [](GstSpoolChunk *, gpointer flag) { *static_cast<bool *>(flag) = true; }, &called);
  EXPECT_SILENT(unref(buf));
  EXPECT_TRUE(called);
  EXPECT_EQ(file_length(path), -1);
}

TEST_F(MappingLifecycle, ResizeAndUnmapCutsTheFileToThePayload) {
  // Two pages and one byte: mapping and file three pages long.
  GstSpoolChunk *buf = filled_buffer(2 * page_ + 1);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->mapped_size, 3 * page_);
  EXPECT_EQ(file_length(buf->filename), 3 * static_cast<long long>(page_));

  // The new payload length is the input of the call. With 4096-byte pages, 4097 bytes give a file
  // of exactly 4097 and a next mapping of 8192.
  GST_BUFFER_SIZE(buf) = page_ + 1;
  gboolean ok = FALSE;
  EXPECT_SILENT(ok = gst_spool_chunk_resize_and_unmap(buf));
  ASSERT_TRUE(ok);
  expect_unmapped(buf);
  EXPECT_EQ(file_length(buf->filename), page_ + 1);
  EXPECT_EQ(buf->mapped_size, 2 * page_);
  EXPECT_EQ(GST_BUFFER_SIZE(buf), page_ + 1);

  ASSERT_TRUE(gst_spool_chunk_map(buf));
  expect_mapping(buf, "r-");
  EXPECT_TRUE(holds_pattern(GST_BUFFER_DATA(buf), 0, page_ + 1));
  // These offsets held the pattern before the cut, so zeros here prove that the old bytes were
  // dropped and not just hidden.
  EXPECT_TRUE(holds_zeros(GST_BUFFER_DATA(buf), page_ + 1, 2 * page_));
  expect_write_faults(buf, 0);
  // The last byte lies past the end of the file but in a page that the file still reaches, so the
  // fault comes from the protection (SIGSEGV) and not from a missing page (SIGBUS).
  expect_write_faults(buf, 2 * page_ - 1);
  unref(buf);
}

TEST_F(MappingLifecycle, ResizeAndUnmapWorksOnAReadOnlyMapping) {
  GstSpoolChunk *buf = read_only_buffer(2 * page_);
  ASSERT_NE(buf, nullptr);
  GST_BUFFER_SIZE(buf) = 100;
  ASSERT_TRUE(gst_spool_chunk_resize_and_unmap(buf));
  expect_unmapped(buf);
  EXPECT_EQ(file_length(buf->filename), 100);
  EXPECT_EQ(buf->mapped_size, page_);
  unref(buf);
}

TEST_F(MappingLifecycle, EmptyPayloadCanNoLongerBeMapped) {
  GstSpoolChunk *buf = filled_buffer(page_);
  ASSERT_NE(buf, nullptr);
  GST_BUFFER_SIZE(buf) = 0;
  ASSERT_TRUE(gst_spool_chunk_resize_and_unmap(buf));
  EXPECT_EQ(file_length(buf->filename), 0);
  EXPECT_EQ(buf->mapped_size, 0u);

  // The second attempt shows that a refused map leaves the buffer in the plain unmapped state,
  // from which the same call fails in the same quiet way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    gboolean ok = TRUE;
    EXPECT_SILENT(ok = gst_spool_chunk_map(buf));
    EXPECT_FALSE(ok);
    expect_unmapped(buf);
  }
  unref(buf);
}

TEST_F(MappingLifecycle, MapFailsSilentlyWhenTheFileIsGone) {
  GstSpoolChunk *buf = filled_buffer(page_);
  ASSERT_NE(buf, nullptr);
  ASSERT_TRUE(gst_spool_chunk_unmap(buf));
  ASSERT_EQ(unlink(buf->filename), 0);

  gboolean ok = TRUE;
  EXPECT_SILENT(ok = gst_spool_chunk_map(buf));
  EXPECT_FALSE(ok);
  expect_unmapped(buf);
  EXPECT_EQ(buf->mapped_size, page_);
  // Finalisation must also stay silent when the file it would remove no longer exists.
  EXPECT_SILENT(unref(buf));
}

TEST_F(MappingLifecycle, RemapShrinksAndGrowsBackInPlace) {
  GstSpoolChunk *buf = filled_buffer(3 * page_);
  ASSERT_NE(buf, nullptr);
  guint8 *const data = GST_BUFFER_DATA(buf);

  GST_BUFFER_SIZE(buf) = page_ + 10;
  gboolean ok = FALSE;
  EXPECT_SILENT(ok = gst_spool_chunk_remap(buf));
  ASSERT_TRUE(ok);
  EXPECT_EQ(GST_BUFFER_DATA(buf), data);
  EXPECT_EQ(buf->mapped_size, 2 * page_);
  EXPECT_EQ(file_length(buf->filename), page_ + 10);
  expect_mapping(buf, "rw");
  EXPECT_TRUE(holds_pattern(data, 0, page_ + 10));
  EXPECT_TRUE(holds_zeros(data, page_ + 10, 2 * page_)) << "the cut bytes are gone";

  // The range the shrink freed is still free, so the mapping can grow back into it.
  GST_BUFFER_SIZE(buf) = 3 * page_;
  EXPECT_SILENT(ok = gst_spool_chunk_remap(buf));
  ASSERT_TRUE(ok);
  EXPECT_EQ(GST_BUFFER_DATA(buf), data);
  EXPECT_EQ(buf->mapped_size, 3 * page_);
  EXPECT_EQ(file_length(buf->filename), 3 * static_cast<long long>(page_));
  expect_mapping(buf, "rw");
  EXPECT_TRUE(holds_zeros(data, page_ + 10, 3 * page_));
  // Had the file not grown along with the mapping, this write to the third page would raise
  // SIGBUS.
  data[3 * page_ - 1] = 0x5a; // still writable to the end
  unref(buf);
}

TEST_F(MappingLifecycle, RemapToTheSameRoundedLengthSetsTheExactFileLength) {
  GstSpoolChunk *buf = filled_buffer(2 * page_);
  ASSERT_NE(buf, nullptr);
  // With 4096-byte pages, 8187 still rounds up to 8192: the mapping keeps its length while the
  // file loses five bytes.
  GST_BUFFER_SIZE(buf) = 2 * page_ - 5;
  ASSERT_TRUE(gst_spool_chunk_remap(buf));
  EXPECT_EQ(buf->mapped_size, 2 * page_);
  EXPECT_EQ(file_length(buf->filename), 2 * page_ - 5);
  unref(buf);
}

TEST_F(MappingLifecycle, RemapKeepsAReadOnlyMappingReadOnly) {
  GstSpoolChunk *buf = read_only_buffer(2 * page_);
  ASSERT_NE(buf, nullptr);
  GST_BUFFER_SIZE(buf) = 1;
  ASSERT_TRUE(gst_spool_chunk_remap(buf));
  EXPECT_EQ(buf->mapped_size, page_);
  EXPECT_EQ(file_length(buf->filename), 1);
  expect_mapping(buf, "r-");
  EXPECT_TRUE(holds_pattern(GST_BUFFER_DATA(buf), 0, 1));
  expect_write_faults(buf, 0);
  unref(buf);
}

TEST_F(MappingLifecycle, RemapIntoARangeInUseFailsWithoutMoving) {
  GstSpoolChunk *buf = filled_buffer(page_);
  ASSERT_NE(buf, nullptr);
  guint8 *const data = GST_BUFFER_DATA(buf);
  // Occupy the page right behind the mapping, unless something holds it already.
  void *blocker = mmap(data + page_, page_, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // Either outcome leaves the page occupied: the blocker was placed, or EEXIST says that something
  // was there before. MAP_FIXED_NOREPLACE refuses to replace an existing mapping, which MAP_FIXED
  // would do.
  ASSERT_TRUE(blocker != MAP_FAILED || errno == EEXIST);

  GST_BUFFER_SIZE(buf) = 2 * page_;
  gboolean ok = TRUE;
  EXPECT_SILENT(ok = gst_spool_chunk_remap(buf));
  EXPECT_FALSE(ok);
  EXPECT_EQ(GST_BUFFER_DATA(buf), data);
  EXPECT_EQ(buf->mapped_size, page_);
  EXPECT_EQ(file_length(buf->filename), static_cast<long long>(page_));
  expect_mapping(buf, "rw");
  EXPECT_TRUE(holds_pattern(data, 0, page_));

  // Only a page this test mapped itself may be unmapped; otherwise the range belongs to someone
  // else.
  if (blocker != MAP_FAILED)
    munmap(blocker, page_);
  unref(buf);
}

// Payload lengths that no file can have: they do not fit a signed 32-bit file offset (and some
// also round up to 0).
class UnreachableSizes : public MappingLifecycle, public testing::WithParamInterface<guint> {};
// A mapping cannot have the length 0 either, while a file can.
class UnmappableSizes : public UnreachableSizes {};

TEST_P(UnmappableSizes, RemapChangesNothing) {
  GstSpoolChunk *buf = filled_buffer(page_);
  ASSERT_NE(buf, nullptr);
  guint8 *const data = GST_BUFFER_DATA(buf);
  GST_BUFFER_SIZE(buf) = GetParam();
  gboolean ok = TRUE;
  EXPECT_SILENT(ok = gst_spool_chunk_remap(buf));
  EXPECT_FALSE(ok);
  EXPECT_EQ(GST_BUFFER_DATA(buf), data);
  EXPECT_EQ(buf->mapped_size, page_);
  EXPECT_EQ(file_length(buf->filename), static_cast<long long>(page_));
  expect_mapping(buf, "rw");
  unref(buf);
}

TEST_P(UnreachableSizes, ResizeAndUnmapChangesNothing) {
  GstSpoolChunk *buf = filled_buffer(page_);
  ASSERT_NE(buf, nullptr);
  guint8 *const data = GST_BUFFER_DATA(buf);
  // Kept to show that a refused call has not closed or reopened the file: pointer, descriptor and
  // lengths must all be as before.
  const gint fd = buf->fd;
  GST_BUFFER_SIZE(buf) = GetParam();
  gboolean ok = TRUE;
  EXPECT_SILENT(ok = gst_spool_chunk_resize_and_unmap(buf));
  EXPECT_FALSE(ok);
  EXPECT_EQ(GST_BUFFER_DATA(buf), data);
  EXPECT_EQ(buf->fd, fd);
  EXPECT_EQ(buf->mapped_size, page_);
  EXPECT_EQ(file_length(buf->filename), static_cast<long long>(page_));
  EXPECT_TRUE(holds_pattern(data, 0, page_));
  unref(buf);
}

// 1u << 31 is one more than the largest signed 32-bit value. With 4096-byte pages, G_MAXUINT -
// 4096 rounds up to 4294963200, which still fits a guint, while G_MAXUINT rounds up to 2^32 and
// wraps to 0.
INSTANTIATE_TEST_SUITE_P(Sizes, UnreachableSizes,
                         testing::Values(1u << 31, (1u << 31) + 1, G_MAXUINT - 4096, G_MAXUINT));
// Adds 0, which remap refuses but resize_and_unmap accepts; hence the separate suite.
INSTANTIATE_TEST_SUITE_P(Sizes, UnmappableSizes,
                         testing::Values(0u, 1u << 31, (1u << 31) + 1, G_MAXUINT - 4096,
                                         G_MAXUINT));

TEST_F(MappingLifecycle, RemapTakesBackAGrowthTheFileCannotFollow) {
  GstSpoolChunk *buf = filled_buffer(3 * page_);
  ASSERT_NE(buf, nullptr);
  guint8 *const data = GST_BUFFER_DATA(buf);
  GST_BUFFER_SIZE(buf) = page_;
  // Shrinking first frees the two pages behind the mapping, so that the later growth fails at the
  // file and not at the address range.
  ASSERT_TRUE(gst_spool_chunk_remap(buf));

  // The file may not grow past one page, while the range behind the mapping is free again: the
  // mapping grows, then the file's extension fails.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise the
  // soft one again.
  limited.rlim_cur = page_;
  // Growing a file past the limit raises SIGXFSZ, which kills the process by default; when it is
  // ignored, the call returns an error instead.
  sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  GST_BUFFER_SIZE(buf) = 3 * page_;
  gboolean ok = TRUE;
  EXPECT_SILENT(ok = gst_spool_chunk_remap(buf));
  // The limit holds for the whole process, so it is lifted before the checks, whose output may
  // itself go to a file.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, previous);

  EXPECT_FALSE(ok);
  EXPECT_EQ(GST_BUFFER_DATA(buf), data);
  EXPECT_EQ(buf->mapped_size, page_) << "no page of the mapping lies past the end of the file";
  EXPECT_EQ(file_length(buf->filename), static_cast<long long>(page_));
  expect_mapping(buf, "rw");
  EXPECT_TRUE(holds_pattern(data, 0, page_));
  unref(buf);
}

TEST_F(MappingLifecycle, FailedCloseStillForgetsTheDescriptor) {
  GstSpoolChunk *buf = filled_buffer(page_);
  ASSERT_NE(buf, nullptr);
  // Close the buffer's descriptor behind its back and let another file take the number: the
  // library's close then fails, and nothing may close that number again.
  const int number = buf->fd;
  ASSERT_EQ(close(number), 0);
  // The system hands out the lowest free descriptor, so this open shows that the number is free to
  // be reused. It is closed again so that the library's own close meets an unused number and
  // fails.
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(other, number);
  ASSERT_EQ(close(other), 0);

  gboolean ok = TRUE;
  EXPECT_SILENT(ok = gst_spool_chunk_unmap(buf));
  EXPECT_FALSE(ok);
  // The call reports the failed close, yet the buffer must end up unmapped, with the stale number
  // forgotten.
  expect_unmapped(buf);

  // Now the number belongs to this test. The map below must therefore get a different one, and
  // finalisation must leave this one open.
  const int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(reused, number);
  ASSERT_TRUE(gst_spool_chunk_map(buf));
  EXPECT_NE(buf->fd, number);
  unref(buf);
  EXPECT_NE(fcntl(reused, F_GETFD), -1) << "finalisation closed a descriptor it did not own";
  close(reused);
}

} // namespace
} // namespace spoolchunk::test
