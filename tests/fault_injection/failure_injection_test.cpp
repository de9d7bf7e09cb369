// Every system call of every operation, made to fail in turn: what the operation returns, what
// it leaves in the record, the file, the spool directory and the descriptor table, that it
// writes no message, and that the buffer still finalises cleanly afterwards.
#include "log_capture.h"
#include "spool_fixture.h"
#include "injected_run.h"
#include "system_call_injector.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace spoolchunk::test {
namespace {

// The operation under test, each started from the state in which it is meant to be called.
enum class Operation {
  allocate,          // from nothing
  unmap,             // mapped read-write, three pages
  map,               // unmapped, three pages
  resize_and_unmap,  // mapped read-write, three pages, payload cut to a page and a byte
  remap_shrink,      // mapped read-write, three pages, payload cut to a page and ten bytes
  remap_grow,        // mapped read-write, shrunk from three pages to one, payload three pages
  finalise_mapped,   // mapped read-write, three pages, last reference dropped
  finalise_unmapped, // unmapped, three pages, last reference dropped
};

const char *name_of(Operation operation) {
  switch (operation) {
  case Operation::allocate:
    return "allocate";
  case Operation::unmap:
    return "unmap";
  case Operation::map:
    return "map";
  case Operation::resize_and_unmap:
    return "resize_and_unmap";
  case Operation::remap_shrink:
    return "remap (shrink)";
  case Operation::remap_grow:
    return "remap (grow)";
  case Operation::finalise_mapped:
    return "finalise (mapped)";
  case Operation::finalise_unmapped:
    return "finalise (unmapped)";
  }
  return "?";
}

void PrintTo(Operation operation, std::ostream *out) {
  *out << name_of(operation);
}

bool is_finalisation(Operation operation) {
  return operation == Operation::finalise_mapped || operation == Operation::finalise_unmapped;
}

// What is left of the buffer after the operation.
enum class Left { nothing, mapped, unmapped };

// A length of whole pages plus some bytes, since the page size is known only at run time.
struct Length {
  guint pages;
  guint bytes;
  long long in_bytes(guint page) const { return static_cast<long long>(pages) * page + bytes; }
};

struct Row {
  Operation operation;
  gboolean returns; // for allocation, whether a buffer comes back; TRUE when finalising
  Left left;
  guint mapped_pages;         // mapped_size, and the live mapping's length while mapped
  std::optional<Length> file; // the backing file's length, or no file
  std::vector<InjectedFailure> failures;
};

void PrintTo(const Row &row, std::ostream *out) {
  *out << name_of(row.operation);
  for (const InjectedFailure &failure : row.failures)
    *out << ", " << name_of(failure.call) << " #" << failure.nth << " fails with "
         << strerror(failure.error);
}

bool injects(const Row &row, SystemCall call) {
  for (const InjectedFailure &failure : row.failures)
    if (failure.call == call)
      return true;
  return false;
}

using enum Operation;
using enum Left;
constexpr SystemCall mkostemp_ = SystemCall::mkostemp, open_ = SystemCall::open,
                     ftruncate_ = SystemCall::ftruncate, mmap_ = SystemCall::mmap,
                     mremap_ = SystemCall::mremap, munmap_ = SystemCall::munmap,
                     close_ = SystemCall::close, unlink_ = SystemCall::unlink;
constexpr std::optional<Length> no_file = std::nullopt;

// One row per call that an operation makes; a call that runs only after an earlier one failed
// is reached by failing that one as well. Every buffer starts with three pages.
// clang-format off
const Row rows[] = {
    // {operation, returns, what is left, mapped_size in pages, file length, failures}
    // A failed allocation leaves no buffer, no descriptor and no file...
    {allocate,          FALSE,  nothing,  0,    no_file,      {{mkostemp_, 1, EMFILE}}},
    {allocate,          FALSE,  nothing,  0,    no_file,      {{ftruncate_, 1, EIO}}},
    {allocate,          FALSE,  nothing,  0,    no_file,      {{mmap_, 1, ENOMEM}}},
    {allocate,          FALSE,  nothing,  0,    no_file,      {{mmap_, 1, ENOMEM},
                                                               {close_, 1, EIO}}},
    // ... except for a file that it cannot remove, empty since the truncation failed too.
    {allocate,          FALSE,  nothing,  0,    Length{0, 0}, {{ftruncate_, 1, EIO},
                                                               {unlink_, 1, EIO}}},
    {unmap,             FALSE,  mapped,   3,    Length{3, 0}, {{munmap_, 1, ENOMEM}}},
    // The descriptor is gone although close reported an error.
    {unmap,             FALSE,  unmapped, 3,    Length{3, 0}, {{close_, 1, EIO}}},
    {map,               FALSE,  unmapped, 3,    Length{3, 0}, {{open_, 1, EMFILE}}},
    {map,               FALSE,  unmapped, 3,    Length{3, 0}, {{mmap_, 1, ENOMEM}}},
    {map,               FALSE,  unmapped, 3,    Length{3, 0}, {{mmap_, 1, ENOMEM},
                                                               {close_, 1, EIO}}},
    // The payload is cut to a page and a byte; the file is cut before the unmap fails. Once
    // the mapping is gone, the next map's length fits the cut file, close or no close.
    {resize_and_unmap,  FALSE,  mapped,   3,    Length{3, 0}, {{ftruncate_, 1, EIO}}},
    {resize_and_unmap,  FALSE,  mapped,   3,    Length{1, 1}, {{munmap_, 1, ENOMEM}}},
    {resize_and_unmap,  FALSE,  unmapped, 2,    Length{1, 1}, {{close_, 1, EIO}}},
    // A shrunk mapping is still backed by the longer file, so it stays shrunk.
    {remap_shrink,      FALSE,  mapped,   3,    Length{3, 0}, {{mremap_, 1, ENOMEM}}},
    {remap_shrink,      FALSE,  mapped,   2,    Length{3, 0}, {{ftruncate_, 1, EIO}}},
    // A grown mapping whose file cannot follow shrinks back; where even that fails,
    // mapped_size still describes the live mapping.
    {remap_grow,        FALSE,  mapped,   1,    Length{1, 0}, {{mremap_, 1, ENOMEM}}},
    {remap_grow,        FALSE,  mapped,   1,    Length{1, 0}, {{ftruncate_, 1, EFBIG}}},
    {remap_grow,        FALSE,  mapped,   3,    Length{1, 0}, {{ftruncate_, 1, EFBIG},
                                                               {mremap_, 2, ENOMEM}}},
    // Finalisation ignores every failure and goes on to the end.
    {finalise_mapped,   TRUE,   nothing,  3,    no_file,      {{munmap_, 1, ENOMEM}}},
    {finalise_mapped,   TRUE,   nothing,  3,    no_file,      {{close_, 1, EIO}}},
    {finalise_mapped,   TRUE,   nothing,  3,    Length{3, 0}, {{unlink_, 1, EIO}}},
    {finalise_unmapped, TRUE,   nothing,  3,    Length{3, 0}, {{unlink_, 1, EIO}}},
};
// clang-format on

// "remap (grow)" as "RemapGrow".
std::string test_name(const char *words) {
  std::string name;
  bool word_start = true;
  for (const char *c = words; *c != '\0'; ++c) {
    if (!isalnum(static_cast<unsigned char>(*c))) {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(toupper(static_cast<unsigned char>(*c))) : *c;
    word_start = false;
  }
  return name;
}

unsigned long inode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The buffer as the operation found it.
struct Before {
  guint8 *data = nullptr;
  gint fd = -1;
  guint mapped_size = 0;
  guint size = 0;
  std::string path;
  unsigned long inode = 0;
  FileIdentity file; // what maps of the file are known by, after its removal too
};

class Injection : public SpoolTest {
protected:
  void SetUp() override {
    SpoolTest::SetUp();
    descriptors_without_buffer_ = open_descriptor_count();
    watch_library_calls();
  }

  void TearDown() override {
    stop_watching_library_calls();
    EXPECT_EQ(bad_closes(), 0) << "the library closed a descriptor that was not open";
    SpoolTest::TearDown();
  }

  // Brings a buffer into the state in which `operation` is called.
  void prepare(Operation operation) {
    if (operation == Operation::allocate)
      return;
    buf_ = gst_spool_chunk_new_and_alloc(3 * page_);
    ASSERT_NE(buf_, nullptr);
    switch (operation) {
    case Operation::map:
    case Operation::finalise_unmapped:
      ASSERT_TRUE(gst_spool_chunk_unmap(buf_));
      break;
    case Operation::resize_and_unmap:
      GST_BUFFER_SIZE(buf_) = page_ + 1;
      break;
    case Operation::remap_shrink:
      GST_BUFFER_SIZE(buf_) = page_ + 10;
      break;
    case Operation::remap_grow:
      // The shrink frees the range behind the mapping, so that it can grow back into it.
      GST_BUFFER_SIZE(buf_) = page_;
      ASSERT_TRUE(gst_spool_chunk_remap(buf_));
      GST_BUFFER_SIZE(buf_) = 3 * page_;
      break;
    default:
      break;
    }
    take_note_of_buffer();
  }

  // Counts the buffer's destroy notifications and notes its state.
  void take_note_of_buffer() {
    gst_spool_chunk_set_destroy_notify(
        buf_, [](GstSpoolChunk *, gpointer count) { ++*static_cast<int *>(count); }, &notified_);
    before_ = {GST_BUFFER_DATA(buf_),
               buf_->fd,
               buf_->mapped_size,
               GST_BUFFER_SIZE(buf_),
               buf_->filename,
               inode_of(buf_->filename),
               identity_of(buf_->filename).value_or(FileIdentity{})};
  }

  // Runs the operation; returns its result (for allocation, whether a buffer came back).
  gboolean run(Operation operation) {
    switch (operation) {
    case Operation::allocate:
      buf_ = gst_spool_chunk_new_and_alloc(2 * page_ + 1);
      return buf_ != nullptr;
    case Operation::unmap:
      return gst_spool_chunk_unmap(buf_);
    case Operation::map:
      return gst_spool_chunk_map(buf_);
    case Operation::resize_and_unmap:
      return gst_spool_chunk_resize_and_unmap(buf_);
    case Operation::remap_shrink:
    case Operation::remap_grow:
      return gst_spool_chunk_remap(buf_);
    case Operation::finalise_mapped:
    case Operation::finalise_unmapped:
      unref(std::exchange(buf_, nullptr));
      return TRUE;
    }
    return FALSE;
  }

  gboolean run_injected(Operation operation, std::vector<InjectedFailure> failures) {
    return spoolchunk::test::run_injected(
        name_of(operation), std::move(failures), [&] { return run(operation); },
        [&](const CallSite &site) { return has_row(rows, operation, site); }, &error_);
  }

  // Drops the buffer, which must release everything it still holds without a message.
  void expect_clean_finalisation() {
    EXPECT_SILENT(unref(std::exchange(buf_, nullptr)));
    EXPECT_EQ(notified_, 1);
    EXPECT_EQ(file_length(before_.path), -1);
    EXPECT_EQ(mapped_bytes_of(before_.file), 0u) << "pages of the file are still mapped";
    EXPECT_EQ(open_descriptor_count(), descriptors_without_buffer_);
  }

  GstSpoolChunk *buf_ = nullptr;
  Before before_;
  int error_ = 0; // errno as the operation left it
  int notified_ = 0;
  int descriptors_without_buffer_ = 0;
};

class FailureInjection : public Injection, public testing::WithParamInterface<Row> {
protected:
  void expect_record(const Row &row) {
    ASSERT_NE(buf_, nullptr);
    EXPECT_EQ(buf_->filename, before_.path);
    EXPECT_EQ(GST_BUFFER_SIZE(buf_), before_.size);
    EXPECT_EQ(buf_->mapped_size, row.mapped_pages * page_);
    if (row.left == Left::mapped) {
      EXPECT_EQ(GST_BUFFER_DATA(buf_), before_.data);
      EXPECT_EQ(buf_->fd, before_.fd);
      EXPECT_NE(fcntl(buf_->fd, F_GETFD), -1) << "the buffer's descriptor is not open";
      const std::optional<MappingInfo> mapping = find_mapping(before_.data);
      ASSERT_TRUE(mapping.has_value());
      EXPECT_EQ(mapping->start, reinterpret_cast<guintptr>(before_.data));
      EXPECT_EQ(mapping->end - mapping->start, buf_->mapped_size);
      EXPECT_EQ(mapping->protection, "rw");
      EXPECT_EQ(mapping->inode, before_.inode);
    } else {
      EXPECT_EQ(GST_BUFFER_DATA(buf_), nullptr);
      EXPECT_EQ(buf_->fd, -1);
      EXPECT_EQ(mapped_bytes_of(before_.file), 0u) << "pages of the file are still mapped";
    }
  }

  // The spool directory holds the row's file, of the row's length, or nothing.
  void expect_file(const Row &row) {
    const std::vector<std::string> files = spool_files();
    if (!row.file) {
      EXPECT_EQ(files, std::vector<std::string>{});
      return;
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string path = spool_dir_ + "/" + files[0];
    if (!before_.path.empty()) {
      EXPECT_EQ(path, before_.path);
    }
    EXPECT_EQ(files[0].rfind("gstspoolchunk.", 0), 0u) << files[0];
    EXPECT_EQ(file_length(path), row.file->in_bytes(page_));
  }

  // Releases what a failure left behind, where the library could not.
  void remove_leftovers(const Row &row) {
    // The finalised buffer's mapping stays where its release failed.
    if (is_finalisation(row.operation) && before_.data != nullptr) {
      const bool mapping_left = injects(row, SystemCall::munmap);
      EXPECT_EQ(mapped_bytes_of(before_.file), mapping_left ? before_.mapped_size : 0u);
      if (mapping_left)
        munmap(before_.data, before_.mapped_size);
    }
    for (const std::string &name : spool_files())
      unlink((spool_dir_ + "/" + name).c_str());
  }
};

TEST_P(FailureInjection, LeavesTheDocumentedState) {
  const Row &row = GetParam();
  prepare(row.operation);
  if (HasFatalFailure())
    return;

  const gboolean result = run_injected(row.operation, row.failures);

  EXPECT_EQ(result, row.returns);
  // A failure reports the system's reason: the errno of the call that failed first.
  if (!is_finalisation(row.operation)) {
    EXPECT_EQ(error_, row.failures.front().error)
        << "errno is " << strerror(error_) << ", not " << strerror(row.failures.front().error);
  }
  EXPECT_EQ(open_descriptor_count(),
            descriptors_without_buffer_ + (row.left == Left::mapped ? 1 : 0));
  expect_file(row);
  if (row.left == Left::nothing) {
    EXPECT_EQ(buf_, nullptr);
    if (is_finalisation(row.operation)) {
      EXPECT_EQ(notified_, 1);
    }
    remove_leftovers(row);
    return;
  }
  expect_record(row);
  if (buf_ != nullptr)
    expect_clean_finalisation();
}

// Named for the operation and the calls that fail, "RemapGrowFtruncateMremap" say.
INSTANTIATE_TEST_SUITE_P(EverySystemCall, FailureInjection, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row> &info) {
                           std::string name = test_name(name_of(info.param.operation));
                           for (const InjectedFailure &failure : info.param.failures)
                             name += test_name(name_of(failure.call));
                           return name;
                         });

// Without failures, every call that an operation makes has a row that fails it.
class SuccessfulOperation : public Injection, public testing::WithParamInterface<Operation> {};

TEST_P(SuccessfulOperation, MakesOnlyCallsThatTheTableFails) {
  const Operation operation = GetParam();
  prepare(operation);
  if (HasFatalFailure())
    return;

  EXPECT_TRUE(run_injected(operation, {}));
  if (operation == Operation::allocate && buf_ != nullptr)
    take_note_of_buffer();
  if (buf_ != nullptr) {
    expect_clean_finalisation();
  } else {
    EXPECT_EQ(notified_, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, SuccessfulOperation,
                         testing::Values(allocate, unmap, map, resize_and_unmap, remap_shrink,
                                         remap_grow, finalise_mapped, finalise_unmapped),
                         [](const testing::TestParamInfo<Operation> &info) {
                           return test_name(name_of(info.param));
                         });

// The injector itself: an injection whose call is never made is reported as not fired, and
// nothing outside the library is ever failed.
TEST_F(Injection, ReportsAnInjectionThatIsNeverReached) {
  arm({{SystemCall::unlink, 1, EIO}});
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(page_);
  const ArmedWindow window = disarm();
  ASSERT_NE(buf, nullptr);
  EXPECT_FALSE(window.fired[0]);
  EXPECT_EQ(window.calls,
            (std::vector<CallSite>{
                {SystemCall::mkostemp, 1}, {SystemCall::ftruncate, 1}, {SystemCall::mmap, 1}}));
  unref(buf);
}

TEST_F(Injection, FailsOnlyTheLibrarysCalls) {
  const std::string path = spool_dir_ + "/not-the-library";
  arm({{SystemCall::open, 1, EMFILE}, {SystemCall::unlink, 1, EIO}});
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int closed = close(fd);
  const int removed = unlink(path.c_str());
  const ArmedWindow window = disarm();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(window.calls, std::vector<CallSite>{});
}

} // namespace
} // namespace spoolchunk::test
