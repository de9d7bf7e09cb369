// Every system call of allocation, park, the cold map and unmap, a map that grows the file under
// a live mapping, and free, made to fail in turn: what the operation returns and leaves (the
// memory's state, its file, the descriptors and mappings on it), and that the memory still frees
// cleanly afterwards with nothing left.
#include <gst/spoolchunk/gstspoollog.h>

#include "spool_memory_fixture.h"
#include "injected_run.h"
#include "private_mount.h"
#include "system_call_injector.h"

#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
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
// Every memory has three pages, resized to a page and a byte.
enum class Operation {
  allocation,     // from nothing
  park,           // hot
  map_cold,       // cold, GST_MAP_READ
  map_cold_grow,  // cold, resized back to three pages after the cut, GST_MAP_WRITE
  map_again_grow, // cold and mapped, resized to two pages within the mapping, GST_MAP_READ
  unmap_cold,     // cold, mapped once: the last unmap
  free_hot,       // hot, last unref
  free_cold,      // cold, last unref
};

const char *name_of(Operation operation) {
  switch (operation) {
  case Operation::allocation:
    return "allocation";
  case Operation::park:
    return "park";
  case Operation::map_cold:
    return "map cold";
  case Operation::map_cold_grow:
    return "map cold grown";
  case Operation::map_again_grow:
    return "map again grown";
  case Operation::unmap_cold:
    return "unmap cold";
  case Operation::free_hot:
    return "free hot";
  case Operation::free_cold:
    return "free cold";
  }
  return "?";
}

bool is_free(Operation operation) {
  return operation == Operation::free_hot || operation == Operation::free_cold;
}

// What is left after the operation: no memory, or a memory that is hot (and whether it is
// still mapped), cold, or cold and mapped (by the map itself, or kept by a failed release).
enum class Left { nothing, hot_mapped, hot_unmapped, cold, cold_mapped };

struct Length {
  guint pages;
  guint bytes;
  long long in_bytes(guint page) const { return static_cast<long long>(pages) * page + bytes; }
};

struct Row {
  Operation operation;
  bool succeeds; // the result: a memory, TRUE from park or map; ignored for unmap and free
  Left left;
  std::optional<Length> file;
  std::vector<InjectedFailure> failures;
};

void PrintTo(const Row &row, std::ostream *out) {
  *out << name_of(row.operation);
  for (const InjectedFailure &failure : row.failures)
    *out << ", " << name_of(failure.call) << " #" << failure.nth << " fails with "
         << strerror(failure.error);
}

using enum Operation;
using enum Left;
constexpr SystemCall mkostemp_ = SystemCall::mkostemp, open_ = SystemCall::open,
                     ftruncate_ = SystemCall::ftruncate, mmap_ = SystemCall::mmap,
                     munmap_ = SystemCall::munmap, close_ = SystemCall::close,
                     unlink_ = SystemCall::unlink, fallocate_ = SystemCall::posix_fallocate,
                     truncate_ = SystemCall::truncate;
constexpr std::optional<Length> no_file = std::nullopt;
constexpr Length whole{3, 0}, cut{1, 1};

// One row per call that an operation makes; a call that runs only after an earlier one failed
// is reached by failing that one as well.
// clang-format off
const Row rows[] = {
    // {operation, succeeds, what is left, file length, failures}
    // A failed allocation leaves nothing, except a file that it cannot remove; a failed close
    // after the mapping has released the descriptor all the same.
    {allocation,    false, nothing,      no_file,      {{mkostemp_, 1, EMFILE}}},
    {allocation,    false, nothing,      no_file,      {{fallocate_, 1, ENOSPC}}},
    {allocation,    false, nothing,      no_file,      {{mmap_, 1, ENOMEM}}},
    {allocation,    false, nothing,      no_file,      {{mmap_, 1, ENOMEM}, {close_, 1, EIO}}},
    {allocation,    false, nothing,      Length{0, 0}, {{fallocate_, 1, ENOSPC}, {unlink_, 1, EIO}}},
    {allocation,    false, nothing,      whole,        {{mmap_, 1, ENOMEM}, {unlink_, 1, EIO}}},
    {allocation,    true,  hot_mapped,   whole,        {{close_, 1, EIO}}},
    // A failed munmap changes nothing; a failed cut leaves the memory hot, its mapping gone.
    {park,          false, hot_mapped,   whole,        {{munmap_, 1, EINVAL}}},
    {park,          false, hot_unmapped, whole,        {{truncate_, 1, EIO}}},
    // A cold map that fails leaves the memory cold, with nothing held; a failed close after the
    // mapping leaves it mapped.
    {map_cold,      false, cold,         cut,          {{open_, 1, EMFILE}}},
    {map_cold,      false, cold,         cut,          {{mmap_, 1, ENOMEM}}},
    {map_cold,      false, cold,         cut,          {{mmap_, 1, ENOMEM}, {close_, 1, EIO}}},
    {map_cold,      true,  cold_mapped,  cut,          {{close_, 1, EIO}}},
    // The file of a grown memory keeps what the extension reserved.
    {map_cold_grow, false, cold,         cut,          {{open_, 1, EMFILE}}},
    {map_cold_grow, false, cold,         cut,          {{fallocate_, 1, ENOSPC}}},
    {map_cold_grow, false, cold,         whole,        {{mmap_, 1, ENOMEM}}},
    {map_cold_grow, false, cold,         whole,        {{mmap_, 1, ENOMEM}, {close_, 1, EIO}}},
    // Grown under a live mapping: the file grows through a descriptor opened for it alone.
    {map_again_grow, false, cold_mapped, cut,          {{open_, 1, EMFILE}}},
    {map_again_grow, false, cold_mapped, cut,          {{fallocate_, 1, ENOSPC}}},
    {map_again_grow, true,  cold_mapped, Length{2, 0}, {{close_, 1, EIO}}},
    // The last unmap: a mapping that munmap refuses stays for the free.
    {unmap_cold,    true,  cold_mapped,  cut,          {{munmap_, 1, EINVAL}}},
    // Free ignores every failure and goes on to the end.
    {free_hot,      true,  nothing,      no_file,      {{munmap_, 1, EINVAL}}},
    {free_hot,      true,  nothing,      whole,        {{unlink_, 1, EIO}}},
    {free_cold,     true,  nothing,      cut,          {{unlink_, 1, EIO}}},
};
// clang-format on

// "map cold grown" as "MapColdGrown".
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

bool injects(const Row &row, SystemCall call) {
  for (const InjectedFailure &failure : row.failures)
    if (failure.call == call)
      return true;
  return false;
}

class Injection : public SpoolMemoryTest {
protected:
  void SetUp() override {
    SpoolMemoryTest::SetUp();
    descriptors_without_memory_ = open_descriptor_count();
    watch_library_calls();
  }

  void TearDown() override {
    stop_watching_library_calls();
    EXPECT_EQ(bad_closes(), 0) << "the library closed a descriptor that was not open";
    SpoolMemoryTest::TearDown();
  }

  // Brings a memory into the state in which `operation` is called.
  void prepare(Operation operation) {
    if (operation == allocation)
      return;
    mem_ = allocate(3 * page_);
    ASSERT_NE(mem_, nullptr);
    fill(mem_);
    path_ = gst_spool_memory_get_path(mem_);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    inode_ = st.st_ino;
    gst_memory_resize(mem_, 0, page_ + 1);
    if (operation == park || operation == free_hot) {
      hot_mapping_ = mappings_of(path_).at(0).start;
      return;
    }
    ASSERT_TRUE(gst_spool_memory_park(mem_));
    if (operation == map_cold_grow)
      gst_memory_resize(mem_, 0, 3 * page_);
    if (operation == unmap_cold) {
      ASSERT_TRUE(gst_memory_map(mem_, &info_, GST_MAP_READ));
      mapped_ = true;
      hot_mapping_ = reinterpret_cast<guintptr>(info_.data);
    }
    if (operation == map_again_grow) {
      ASSERT_TRUE(gst_memory_map(mem_, &outer_, GST_MAP_READ));
      outer_mapped_ = true;
      hot_mapping_ = reinterpret_cast<guintptr>(outer_.data);
      gst_memory_resize(mem_, 0, 2 * page_);
    }
  }

  bool run(Operation operation) {
    switch (operation) {
    case allocation:
      mem_ = allocate(2 * page_ + 1);
      if (mem_ != nullptr)
        adopt_allocated();
      return mem_ != nullptr;
    case park:
      return gst_spool_memory_park(mem_);
    case map_cold:
      mapped_ = gst_memory_map(mem_, &info_, GST_MAP_READ);
      if (mapped_)
        hot_mapping_ = reinterpret_cast<guintptr>(info_.data);
      return mapped_;
    case map_cold_grow:
      mapped_ = gst_memory_map(mem_, &info_, GST_MAP_WRITE);
      return mapped_;
    case map_again_grow:
      mapped_ = gst_memory_map(mem_, &info_, GST_MAP_READ);
      return mapped_;
    case unmap_cold:
      gst_memory_unmap(mem_, &info_);
      mapped_ = false;
      return true;
    case free_hot:
    case free_cold:
      gst_memory_unref(std::exchange(mem_, nullptr));
      return true;
    }
    return false;
  }

  // Takes a memory that the allocation under test made as prepare() takes its own.
  void adopt_allocated() {
    fill(mem_);
    path_ = gst_spool_memory_get_path(mem_);
    struct stat st;
    if (stat(path_.c_str(), &st) == 0)
      inode_ = st.st_ino;
    hot_mapping_ = mappings_of(path_).at(0).start;
  }

  bool run_injected(Operation operation, std::vector<InjectedFailure> failures) {
    return spoolchunk::test::run_injected(
        name_of(operation), std::move(failures), [&] { return run(operation); },
        [&](const CallSite &site) { return has_row(rows, operation, site); }, &error_);
  }

  // Whether a mapping of the memory's file starts at `address`.
  bool maps_file_at(guintptr address) const {
    const std::optional<MappingInfo> mapping = find_mapping(reinterpret_cast<void *>(address));
    return mapping && mapping->start == address && mapping->inode == inode_;
  }

  GstMemory *mem_ = nullptr;
  GstMapInfo info_{};
  bool mapped_ = false;
  GstMapInfo outer_{}; // the map that an operation on a mapped memory starts under
  bool outer_mapped_ = false;
  std::string path_;
  unsigned long inode_ = 0;
  guintptr hot_mapping_ = 0; // the mapping the operation starts with, if any
  int error_ = 0;
  int descriptors_without_memory_ = 0;
};

class SpoolMemoryFailureInjection : public Injection, public testing::WithParamInterface<Row> {
protected:
  void expect_state(const Row &row) {
    ASSERT_NE(mem_, nullptr);
    const bool parked = row.left == cold || row.left == cold_mapped;
    EXPECT_EQ(gst_spool_memory_is_parked(mem_), parked);
    // No state holds a descriptor, whatever failed.
    EXPECT_EQ(descriptors_on(path_), 0);
    const std::size_t mappings = row.left == hot_mapped || row.left == cold_mapped ? 1 : 0;
    EXPECT_EQ(mappings_of(path_).size(), mappings);
    if (row.left == hot_mapped || row.left == cold_mapped) {
      EXPECT_TRUE(maps_file_at(hot_mapping_)) << "not the mapping it had";
    }
  }

  void expect_file(const Row &row) {
    const std::vector<std::string> files = spool_files();
    if (!row.file) {
      EXPECT_EQ(files, std::vector<std::string>{});
      return;
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string path = spool_dir_ + "/" + files[0];
    if (!path_.empty()) {
      EXPECT_EQ(path, path_);
    }
    EXPECT_EQ(files[0].rfind("gstspool.", 0), 0u) << files[0];
    EXPECT_EQ(file_length(path), row.file->in_bytes(page_));
  }

  // The memory, unmapped if it still is, frees cleanly, and the bytes it kept were intact.
  void expect_clean_free() {
    if (mapped_) {
      gst_memory_unmap(mem_, &info_);
      mapped_ = false;
    }
    if (outer_mapped_) {
      gst_memory_unmap(mem_, &outer_);
      outer_mapped_ = false;
    }
    // The bytes up to the cut are what fill() wrote, whatever failed.
    {
      ScopedMap map(mem_, GST_MAP_READ);
      ASSERT_TRUE(map);
      for (gsize i = 0; i < MIN(map.info().size, page_ + 1); ++i)
        ASSERT_EQ(map.data()[i], pattern(i)) << "byte " << i;
    }
    EXPECT_SILENT(gst_memory_unref(std::exchange(mem_, nullptr)));
    EXPECT_EQ(file_length(path_), -1);
    EXPECT_EQ(mappings_of(path_).size(), 0u);
    if (hot_mapping_ != 0) {
      EXPECT_FALSE(maps_file_at(hot_mapping_));
    }
    EXPECT_EQ(open_descriptor_count(), descriptors_without_memory_);
  }

  // Releases what a failed free left behind, where the library could not.
  void remove_leftovers(const Row &row) {
    if (is_free(row.operation) && hot_mapping_ != 0) {
      const bool mapping_left = injects(row, SystemCall::munmap);
      EXPECT_EQ(maps_file_at(hot_mapping_), mapping_left);
      if (mapping_left)
        munmap(reinterpret_cast<void *>(hot_mapping_), 3 * page_);
    }
    for (const std::string &name : spool_files())
      unlink((spool_dir_ + "/" + name).c_str());
  }
};

TEST_P(SpoolMemoryFailureInjection, LeavesTheDocumentedState) {
  const Row &row = GetParam();
  prepare(row.operation);
  if (HasFatalFailure())
    return;

  const bool result = run_injected(row.operation, row.failures);

  if (row.operation != unmap_cold && !is_free(row.operation)) {
    EXPECT_EQ(result, row.succeeds);
    // A failure reports the system's reason: the errno of the call that failed first.
    if (!row.succeeds) {
      EXPECT_EQ(error_, row.failures.front().error)
          << "errno is " << strerror(error_) << ", not " << strerror(row.failures.front().error);
    }
  }
  expect_file(row);
  if (row.left == nothing) {
    EXPECT_EQ(mem_, nullptr);
    EXPECT_EQ(open_descriptor_count(), descriptors_without_memory_);
    remove_leftovers(row);
    return;
  }
  expect_state(row);
  expect_clean_free();
}

INSTANTIATE_TEST_SUITE_P(EverySystemCall, SpoolMemoryFailureInjection, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row> &info) {
                           std::string name = test_name(name_of(info.param.operation));
                           for (const InjectedFailure &failure : info.param.failures)
                             name += test_name(spoolchunk::test::name_of(failure.call));
                           return name;
                         });

// Each operation, unfailed, makes only calls that some row above fails.
class SpoolMemorySuccessfulOperation : public Injection,
                                       public testing::WithParamInterface<Operation> {};

TEST_P(SpoolMemorySuccessfulOperation, MakesOnlyCallsThatTheTableFails) {
  const Operation operation = GetParam();
  prepare(operation);
  if (HasFatalFailure())
    return;
  EXPECT_TRUE(run_injected(operation, {}));
  if (mapped_) {
    gst_memory_unmap(mem_, &info_);
    mapped_ = false;
  }
  if (outer_mapped_) {
    gst_memory_unmap(mem_, &outer_);
    outer_mapped_ = false;
  }
  if (mem_ != nullptr)
    gst_memory_unref(std::exchange(mem_, nullptr));
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, SpoolMemorySuccessfulOperation,
                         testing::Values(allocation, park, map_cold, map_cold_grow, map_again_grow,
                                         unmap_cold, free_hot, free_cold),
                         [](const testing::TestParamInfo<Operation> &info) {
                           return test_name(name_of(info.param));
                         });

// A failure after the file was made names that file, which the allocation has removed again.
TEST_F(Injection, AFailedReservationIsOneWarningNamingTheFileItMade) {
  DebugCapture capture("spoolmemory");
  arm({{fallocate_, 1, ENOSPC}});
  errno = 0;
  EXPECT_EQ(allocate(100), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  disarm();
  const std::vector<DebugCapture::Message> messages = capture.take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].category, "spoolmemory");
  EXPECT_EQ(messages[0].level, GST_LEVEL_WARNING);
  const std::string prefix = "cannot allocate 100 bytes in " + spool_dir_ + "/gstspool.";
  const std::string suffix = ": No space left on device";
  const std::string &text = messages[0].text;
  ASSERT_EQ(text.size(), prefix.size() + 6 + suffix.size()) << text;
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_EQ(text.substr(prefix.size() + 6), suffix) << text;
  EXPECT_NE(text.substr(prefix.size(), 6), "XXXXXX") << "the template, not the file: " << text;
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
}

// A request far beyond the free space must fail before posix_fallocate starts reserving: the
// reservation would fill the file system until it failed, failing everyone else's writes
// meanwhile. Below the length at which the room is asked, an allocation keeps to its floor of
// calls. On a private tmpfs of 80 MiB, so that the free space is known.
class RoomCheck : public Injection {
protected:
  struct Case {
    gsize size;
    bool fits;
    bool asks_for_room;
  };

  // In the death test's child: mounts the tmpfs and allocates each case in turn, keeping those
  // that fit.
  void run_cases_on_a_small_tmpfs() {
    constexpr gsize mib = 1024 * 1024;
    CHILD_CHECK(enter_private_mount_namespace().empty());
    CHILD_CHECK(mount("tmpfs", spool_dir_.c_str(), "tmpfs", 0, "size=80m,mode=0700") == 0);
    // The first one stays while the others are tried: 16 MiB are left.
    const Case cases[] = {
        {64 * mib, true, true},    // at the threshold, with room
        {64 * mib, false, true},   // at the threshold, without
        {1024 * mib, false, true}, // a GiB
        {32 * mib, false, false},  // below it: the reservation decides
        {8 * mib, true, false},
    };
    std::vector<GstMemory *> kept;
    for (const Case &c : cases) {
      arm({});
      errno = 0;
      GstMemory *mem = allocate(c.size);
      const int error = errno;
      const ArmedWindow window = disarm();
      CHILD_CHECK((mem != nullptr) == c.fits);
      CHILD_CHECK(c.fits || error == ENOSPC);
      CHILD_CHECK(made_call(window, SystemCall::fstatvfs) == c.asks_for_room);
      // Refused on the free space alone, nothing was reserved.
      CHILD_CHECK(made_call(window, SystemCall::posix_fallocate) == (c.fits || !c.asks_for_room));
      CHILD_CHECK(spool_files().size() == kept.size() + (mem != nullptr ? 1 : 0));
      if (mem != nullptr)
        kept.push_back(mem);
    }
    for (GstMemory *mem : kept)
      gst_memory_unref(mem);
    CHILD_CHECK(spool_files().empty());
    _exit(0);
  }

  static bool made_call(const ArmedWindow &window, SystemCall call) {
    for (const CallSite &site : window.calls)
      if (site.call == call)
        return true;
    return false;
  }
};

TEST_F(RoomCheck, ARequestThatPlainlyCannotFitReservesNothing) {
  const std::string refusal = private_mount_namespace_refusal();
  if (!refusal.empty())
    GTEST_SKIP() << refusal;
  EXPECT_EXIT(run_cases_on_a_small_tmpfs(), testing::ExitedWithCode(0), "");
}

// Where the file system cannot tell its free space, the reservation decides.
TEST_F(Injection, ARoomCheckThatFailsLeavesTheDecisionToTheReservation) {
  arm({{SystemCall::fstatvfs, 1, ENOSYS}});
  GstMemory *mem = allocate(64 * 1024 * 1024);
  const ArmedWindow window = disarm();
  ASSERT_EQ(window.fired, std::vector<bool>{true});
  ASSERT_NE(mem, nullptr);
  gst_memory_unref(mem);
}

// A file system that cannot reserve room (fallocate refused with EOPNOTSUPP): the log asks once,
// stages nothing from then on and writes every place at once, as an append, so that a full disk
// is still the failure of the write that does not fit; its segment is as long as its bytes.
TEST_F(Injection, ALogOnAFileSystemThatCannotReserveWritesEveryPlaceAtOnce) {
  GstSpoolLog *log = gst_spool_log_new(spool_dir_.c_str(), 0);
  GstSpoolLogSegment *segments[3] = {};
  guint64 offsets[3] = {};
  arm({{SystemCall::fallocate, 1, EOPNOTSUPP}});
  for (int i = 0; i < 3; ++i) {
    GstBuffer *source = gst_buffer_new_allocate(nullptr, 1000, nullptr);
    gst_buffer_memset(source, 0, static_cast<guint8>('a' + i), 1000);
    EXPECT_TRUE(gst_spool_log_write(log, source, &segments[i], &offsets[i])) << g_strerror(errno);
    gst_buffer_unref(source);
  }
  const ArmedWindow window = disarm();
  EXPECT_EQ(window.fired, std::vector<bool>{true});
  int reservations = 0;
  for (const CallSite &site : window.calls)
    reservations += site.call == SystemCall::fallocate ? 1 : 0;
  EXPECT_EQ(reservations, 1) << "asked once";

  const std::vector<std::string> files = spool_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string path = spool_dir_ + "/" + files[0];
  EXPECT_EQ(file_length(path), 3000) << "as long as its bytes, all written";
  gchar *contents = nullptr;
  gsize length = 0;
  ASSERT_TRUE(g_file_get_contents(path.c_str(), &contents, &length, nullptr));
  for (gsize i = 0; i < length; ++i)
    ASSERT_EQ(contents[i], static_cast<char>('a' + i / 1000)) << "byte " << i;
  g_free(contents);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(offsets[i], 1000u * i);
    gst_memory_unref(gst_spool_log_segment_take_memory(segments[i], offsets[i], 1000));
  }
  gst_object_unref(log);
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
}

// Small memories of a closed segment freed oldest first make no call until the whole pages that
// they free together come to 64 KiB; then the one free that gets there hands a hole to the log's
// thread, which makes the three calls of the punch (open, fallocate, close; waited for in the
// window), and the frees after it make none until 64 KiB more are free. (In the segment being
// appended to they wait for a full disk.)
TEST_F(Injection, SmallNeighboursFreedOldestFirstPunchOnceFor64KiB) {
  constexpr gsize segment_size = 1024 * 1024;
  GstSpoolLog *log = gst_spool_log_new(spool_dir_.c_str(), segment_size);
  const gsize own_pages = 64 * 1024 / page_;
  // Two to a page, 8-byte aligned: the first 2 * own_pages + 1 free own_pages whole pages.
  const gsize count = 4 * own_pages + 2;
  GstBuffer *source = gst_buffer_new_allocate(nullptr, page_ / 2 - 3, nullptr);
  gst_buffer_memset(source, 0, 'a', page_ / 2 - 3);
  std::vector<GstBuffer *> buffers;
  for (gsize i = 0; i < count + 1; ++i) {
    buffers.push_back(gst_spool_log_append(log, source));
    ASSERT_NE(buffers.back(), nullptr) << g_strerror(errno);
  }
  gst_buffer_unref(source);
  source = gst_buffer_new_allocate(nullptr, segment_size, nullptr);
  gst_buffer_memset(source, 0, 'b', segment_size);
  GstBuffer *next = gst_spool_log_append(log, source);
  gst_buffer_unref(source);
  ASSERT_NE(next, nullptr) << g_strerror(errno);
  ASSERT_STRNE(gst_spool_memory_get_path(gst_buffer_peek_memory(next, 0)),
               gst_spool_memory_get_path(gst_buffer_peek_memory(buffers[0], 0)));
  const std::vector<CallSite> punch = {
      {SystemCall::open, 1}, {SystemCall::fallocate, 1}, {SystemCall::close, 1}};
  for (gsize i = 0; i < count; ++i) {
    arm({});
    gst_buffer_unref(buffers[i]);
    gst_spool_log_punch_pending(log);
    const ArmedWindow window = disarm();
    const bool due = i == 2 * own_pages || i == 4 * own_pages;
    EXPECT_EQ(window.calls, due ? punch : std::vector<CallSite>{}) << "free " << i;
  }
  gst_buffer_unref(buffers.back());
  gst_buffer_unref(next);
  gst_object_unref(log);
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
}

// A reservation that fails partly, as one that runs out of room on ext4 or xfs does, has taken
// blocks and grown the file past what the log counts as reserved: the log cuts it back, or those
// blocks stay until the segment's file goes. The first append of each case makes the segment
// whose room the second reserves; both are 1000 bytes, written at once.
struct PartialReservationCase {
  const char *name;
  std::vector<InjectedFailure> first, second; // the failures armed for each append
  bool second_appended;
  long long lengths[2]; // the segment's, after each append
};

void PrintTo(const PartialReservationCase &c, std::ostream *out) {
  *out << c.name;
}

constexpr SystemCall reservation = SystemCall::fallocate;
constexpr long long segment = 1024 * 1024;

class PartialReservation : public Injection,
                           public testing::WithParamInterface<PartialReservationCase> {};

TEST_P(PartialReservation, IsCutBackToTheRoomReserved) {
  const PartialReservationCase &c = GetParam();
  GstSpoolLog *log = gst_spool_log_new(spool_dir_.c_str(), segment);
  GstBuffer *source = gst_buffer_new_allocate(nullptr, 1000, nullptr);
  gst_buffer_memset(source, 0, 'a', 1000);
  GstBuffer *appended[2] = {};
  for (int i = 0; i < 2; ++i) {
    const std::vector<InjectedFailure> failures = i == 0 ? c.first : c.second;
    arm(failures);
    errno = 0;
    appended[i] = gst_spool_log_append(log, source);
    const int error = errno;
    const ArmedWindow window = disarm();
    EXPECT_EQ(window.fired, std::vector<bool>(failures.size(), true)) << "append " << i;
    ASSERT_NE(appended[0], nullptr) << g_strerror(error);
    const bool fails = i == 1 && !c.second_appended;
    EXPECT_EQ(appended[i] == nullptr, fails) << "append " << i;
    if (fails) {
      EXPECT_EQ(error, ENOSPC);
    }
    const std::string path = gst_spool_memory_get_path(gst_buffer_peek_memory(appended[0], 0));
    EXPECT_EQ(file_length(path), c.lengths[i]) << "after append " << i;
  }
  gst_buffer_unref(source);
  for (GstBuffer *buffer : appended)
    if (buffer != nullptr)
      gst_buffer_unref(buffer);
  gst_object_unref(log);
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
}

// A segment's first reservation asks for the whole segment, and for the append's own room where
// that fails; an append past the room reserved asks for the rest of the segment, then for its own.
// clang-format off
const PartialReservationCase partial_reservation_cases[] = {
    {"a new segment's room reserved after the whole segment failed partly",
     {{reservation, 1, ENOSPC, true}}, {}, true, {1000, segment}},
    {"the current segment's room reserved after the rest failed partly",
     {{reservation, 1, ENOSPC}}, {{reservation, 1, ENOSPC, true}}, true, {1000, 2000}},
    {"the current segment's room failing partly both times",
     {{reservation, 1, ENOSPC}}, {{reservation, 1, ENOSPC, true}, {reservation, 2, ENOSPC, true}},
     false, {1000, 1000}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PartialReservation, testing::ValuesIn(partial_reservation_cases),
                         [](const testing::TestParamInfo<PartialReservationCase> &info) {
                           return test_name(info.param.name);
                         });

} // namespace
} // namespace spoolchunk::test
