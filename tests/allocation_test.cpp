// gst_spool_chunk_new_and_alloc: the file, the mapping and the record it builds, and its
// failures, which leave nothing behind and say nothing.
#include "log_capture.h"
#include "spool_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char **environ;

namespace spoolchunk::test {
namespace {

// A payload length as a number of pages plus or minus some bytes, so that cases read the same
// whatever the page size is.
struct SizeCase {
  const char *label;
  guint pages;
  gint extra;         // bytes added to pages * page size (may be negative)
  guint mapped_pages; // the expected mapping and file length, in pages
};

void PrintTo(const SizeCase &c, std::ostream *os) {
  *os << c.label;
}

using Allocation = SpoolTest;

class AllocationSizes : public SpoolTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(AllocationSizes, FileAndMappingAreWholePages) {
  const SizeCase &c = GetParam();
  const guint size = c.pages * page_ + c.extra;
  const guint mapped = c.mapped_pages * page_;

  GstSpoolChunk *buf = nullptr;
  EXPECT_SILENT(buf = gst_spool_chunk_new_and_alloc(size));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(GST_BUFFER_SIZE(buf), size);
  EXPECT_EQ(buf->mapped_size, mapped);
  EXPECT_EQ(file_length(buf->filename), static_cast<long long>(mapped));
  EXPECT_EQ(GST_BUFFER_MALLOCDATA(buf), nullptr);
  EXPECT_EQ(GST_MINI_OBJECT_FLAGS(buf), 0u);
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buf), 1);
  EXPECT_EQ(mapping_protection(GST_BUFFER_DATA(buf)), "rw");
  EXPECT_EQ(mapping_protection(GST_BUFFER_DATA(buf) + mapped - 1), "rw");

  struct stat by_fd, by_name;
  ASSERT_EQ(fstat(buf->fd, &by_fd), 0);
  ASSERT_EQ(stat(buf->filename, &by_name), 0);
  EXPECT_EQ(by_fd.st_ino, by_name.st_ino) << "the descriptor is the named file's";
  EXPECT_EQ(fcntl(buf->fd, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_NE(fcntl(buf->fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(spool_files(),
            std::vector<std::string>{std::string(buf->filename).substr(spool_dir_.size() + 1)});

  const guint8 *data = GST_BUFFER_DATA(buf);
  EXPECT_TRUE(std::all_of(data, data + mapped, [](guint8 byte) { return byte == 0; }));
  GST_BUFFER_DATA(buf)[mapped - 1] = 0xab; // the whole mapping is writable
  unref(buf);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AllocationSizes,
    testing::Values(SizeCase{"OneByte", 0, 1, 1}, SizeCase{"OnePageLessOne", 1, -1, 1},
                    SizeCase{"OnePage", 1, 0, 1}, SizeCase{"OnePagePlusOne", 1, 1, 2},
                    SizeCase{"TwoPagesPlusOne", 2, 1, 3}, SizeCase{"ManyPages", 4096, 0, 4096}),
    [](const testing::TestParamInfo<SizeCase> &info) { return info.param.label; });

// Lengths whose page round-up is 0 (refused by mmap) or reaches 2^31 (refused by ftruncate,
// since file lengths reach the system as signed 32-bit values).
TEST_F(Allocation, RefusedSizeBoundaries) {
  const guint64 page = page_;
  const guint sizes[] = {
      0u,
      static_cast<guint>((1ull << 31) - page + 1), // rounds up to 2^31
      static_cast<guint>(1ull << 31),
      static_cast<guint>((1ull << 32) - page),     // the largest that does not wrap
      static_cast<guint>((1ull << 32) - page + 1), // wraps to 0
      G_MAXUINT,
  };
  for (guint size : sizes) {
    GstSpoolChunk *buf = reinterpret_cast<GstSpoolChunk *>(1);
    EXPECT_SILENT(buf = gst_spool_chunk_new_and_alloc(size));
    EXPECT_EQ(buf, nullptr) << "size " << size;
  }
}

TEST_F(Allocation, LargestAcceptedSizeIsJustBelowTwoGiB) {
  const guint size = (1u << 31) - page_;
  errno = 0;
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(size);
  if (buf == nullptr && errno == ENOMEM)
    GTEST_SKIP() << "no room for a 2 GiB mapping in this address space";
  ASSERT_NE(buf, nullptr) << "refused: " << strerror(errno);
  EXPECT_EQ(buf->mapped_size, size);
  EXPECT_EQ(file_length(buf->filename), static_cast<long long>(size));
  unref(buf);
}

TEST_F(Allocation, UnusableDirectoryFailsSilently) {
  const std::string file = spool_dir_ + "/not-a-directory";
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const std::string &directory : {spool_dir_ + "/missing", file}) {
    gst_spool_chunk_set_directory(directory.c_str());
    GstSpoolChunk *buf = reinterpret_cast<GstSpoolChunk *>(1);
    EXPECT_SILENT(buf = gst_spool_chunk_new_and_alloc(1));
    EXPECT_EQ(buf, nullptr) << directory;
  }
  unlink(file.c_str());
}

// The payload is private to the process, whatever the umask lets files be.
TEST_F(Allocation, FileIsReadableAndWritableByItsOwnerAlone) {
  const mode_t saved_umask = umask(0);
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
  umask(saved_umask);
  ASSERT_NE(buf, nullptr);
  struct stat st;
  ASSERT_EQ(stat(buf->filename, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(st.st_uid, geteuid());
  unref(buf);
}

TEST_F(Allocation, EachBufferGetsItsOwnFile) {
  GstSpoolChunk *a = gst_spool_chunk_new_and_alloc(10);
  GstSpoolChunk *b = gst_spool_chunk_new_and_alloc(10);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STRNE(a->filename, b->filename);
  EXPECT_NE(a->fd, b->fd);
  EXPECT_EQ(spool_files().size(), 2u);
  GST_BUFFER_DATA(a)[0] = 'a';
  EXPECT_EQ(GST_BUFFER_DATA(b)[0], 0);
  unref(a);
  EXPECT_EQ(spool_files().size(), 1u);
  unref(b);
}

TEST_F(Allocation, WritesAreSharedWithTheFile) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(2 * page_);
  ASSERT_NE(buf, nullptr);
  const int other_fd = open(buf->filename, O_RDONLY);
  ASSERT_GE(other_fd, 0);
  void *other = mmap(nullptr, 2 * page_, PROT_READ, MAP_SHARED, other_fd, 0);
  ASSERT_NE(other, MAP_FAILED);

  memcpy(GST_BUFFER_DATA(buf) + page_ + 7, "shared", 6);
  EXPECT_EQ(memcmp(static_cast<guint8 *>(other) + page_ + 7, "shared", 6), 0);
  char read_back[6];
  ASSERT_EQ(pread(other_fd, read_back, 6, page_ + 7), 6);
  EXPECT_EQ(memcmp(read_back, "shared", 6), 0);

  munmap(other, 2 * page_);
  close(other_fd);
  unref(buf);
}

TEST_F(Allocation, DescriptorIsNotInheritedAcrossExec) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
  ASSERT_NE(buf, nullptr);
  // The shell exits 0 only if the descriptor number is open in the new program.
  const std::string script = "test -e /proc/self/fd/" + std::to_string(buf->fd);
  char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                  const_cast<char *>(script.c_str()), nullptr};
  pid_t child;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the spawned program saw descriptor " << buf->fd;
  unref(buf);
}

} // namespace
} // namespace spoolchunk::test
