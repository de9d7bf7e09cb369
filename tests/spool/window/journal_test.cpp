// The journal of a persistent window: its checksum, the names of its files, every entry read
// back as written, recovery from the states that a crash leaves (the writes after the last sync
// cut short or torn in whole sectors, a flipped bit, stale blocks of an earlier use of the file),
// versions, hostile bytes, and the order in which a sync makes data and journal durable.
#include "window/persistent/journal_coding.h"
#include "window/persistent/journal_reader.h"
#include "window/persistent/journal_writer.h"
#include "window/persistent/names.h"

#include "durability_trace.h"
#include "file_views.h"
#include "log_capture.h"

#include <crc32c.h>
#include <holders.h>
#include <system.h>

#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/uio.h>

#include <string>
#include <vector>

namespace spool::journal {
namespace {

namespace sys = spoolchunk::sys;
using Bytes = std::vector<guint8>;

// -----------------------------------------------------------------------------------------------
// CRC-32C

struct KnownAnswer {
  const char *name;
  Bytes bytes;
  guint32 crc;
};

Bytes filled(gsize length, guint8 (*byte)(gsize)) {
  Bytes bytes(length);
  for (gsize i = 0; i < length; i++)
    bytes[i] = byte(i);
  return bytes;
}

// The check value of the CRC catalogue and the vectors of RFC 3720, B.4.
TEST(Crc32c, GivesTheKnownAnswers) {
  const std::string digits = "123456789";
  const KnownAnswer answers[] = {
      {"nothing", {}, 0},
      {"\"123456789\"", Bytes(digits.begin(), digits.end()), 0xE3069283u},
      {"32 zeros", Bytes(32, 0x00), 0x8A9136AAu},
      {"32 bytes 0xFF", Bytes(32, 0xFF), 0x62A8AB43u},
      {"0 to 31", filled(32, [](gsize i) { return static_cast<guint8>(i); }), 0x46DD794Eu},
      {"31 to 0", filled(32, [](gsize i) { return static_cast<guint8>(31 - i); }), 0x113FDB5Cu},
  };
  for (const KnownAnswer &answer : answers) {
    SCOPED_TRACE(answer.name);
    EXPECT_EQ(spoolchunk::crc32c(0, answer.bytes.data(), answer.bytes.size()), answer.crc);
  }
}

// Continuing from the CRC of a first part gives the CRC of the whole, wherever the cut is: the
// journal chains its blocks' checksums that way.
TEST(Crc32c, ContinuesFromTheCrcOfTheBytesBefore) {
  const Bytes bytes = filled(300, [](gsize i) { return static_cast<guint8>(i * 7 + 3); });
  const guint32 whole = spoolchunk::crc32c(0, bytes.data(), bytes.size());
  for (gsize cut = 0; cut <= bytes.size(); cut++) {
    const guint32 first = spoolchunk::crc32c(0, bytes.data(), cut);
    EXPECT_EQ(spoolchunk::crc32c(first, bytes.data() + cut, bytes.size() - cut), whole) << cut;
  }
}

// -----------------------------------------------------------------------------------------------
// Names

TEST(WindowDirectoryName, EscapesWhatCouldLeaveTheSpoolDirectory) {
  struct Case {
    const char *window;
    const char *directory;
  };
  const Case cases[] = {
      {"tv", "spoolwindow-tv"},
      {"News-24_hd.ts", "spoolwindow-News-24_hd.ts"},
      {"a/b", "spoolwindow-a%2Fb"},
      {"..", "spoolwindow-%2E."},
      {".", "spoolwindow-%2E"},
      {"../../etc", "spoolwindow-%2E.%2F..%2Fetc"},
      {"50%", "spoolwindow-50%25"},
      {"a%2Fb", "spoolwindow-a%252Fb"},
      {"caf\xc3\xa9 tv", "spoolwindow-caf%C3%A9%20tv"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.window);
    spoolchunk::GlibString name{window_directory_name(c.window)};
    ASSERT_NE(name.get(), nullptr);
    EXPECT_STREQ(name.get(), c.directory);
    EXPECT_TRUE(is_plain_file_name(name.get(), strlen(name.get())));
  }
}

TEST(WindowDirectoryName, RefusesEmptyAndOverlongNames) {
  struct Case {
    std::string window;
    int error; // 0: accepted
  };
  const gsize room = 255 - strlen(window_directory_prefix);
  const Case cases[] = {
      {"", EINVAL},
      {std::string(room, 'x'), 0},
      {std::string(room + 1, 'x'), ENAMETOOLONG},
      // Escaped, a third as many bytes fill the name.
      {std::string(room / 3, '/'), 0},
      {std::string(room / 3 + 1, '/'), ENAMETOOLONG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.window.size());
    errno = 0;
    spoolchunk::GlibString name{window_directory_name(c.window.c_str())};
    EXPECT_EQ(name.get() != nullptr, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

TEST(PlainFileName, TellsANameInTheDirectoryFromOneThatLeavesIt) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"gstspool-segment.Ab12Cd", true},
      {"..x", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../journal", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {std::string(255, 's'), true},
      {std::string(256, 's'), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_plain_file_name(c.name.data(), c.name.size()), c.plain);
  }
}

// -----------------------------------------------------------------------------------------------
// Entries

const guint8 header_bytes[] = {0x1a, 0x45, 0xdf, 0xa3, 0x00, 0xff, 0x42};

constexpr guint32 first_segment = 3;
constexpr char first_segment_name[] = "gstspool-segment.AAAAAA";
constexpr char second_segment_name[] = "gstspool-segment.BBBBBB";

Entry segment_entry(guint32 segment, const gchar *name) {
  Entry entry{};
  entry.kind = EntryKind::segment;
  entry.segment = {segment, name};
  return entry;
}

Entry record_entry(guint32 stream, guint32 segment, guint64 i) {
  Entry entry{};
  entry.kind = EntryKind::record;
  entry.record = {stream,
                  segment,
                  4096 * i,
                  100 + i,
                  i % 5 == 0 ? 0 : static_cast<guint64>(GST_BUFFER_FLAG_DELTA_UNIT),
                  40 * GST_MSECOND * (i + 2),
                  40 * GST_MSECOND * i,
                  40 * GST_MSECOND,
                  1000 + i,
                  GST_BUFFER_OFFSET_NONE,
                  static_cast<GstClockTimeDiff>(40 * GST_MSECOND * i) - 1,
                  static_cast<GstClockTimeDiff>(40 * GST_MSECOND * (i + 1)),
                  G_GUINT64_CONSTANT(1700000000000000000) + i};
  return entry;
}

// One entry of each kind, each field of it unlike the others, and the extremes where a field
// has them.
std::vector<Entry> one_of_each_kind() {
  std::vector<Entry> entries;
  Entry entry{};
  entry.kind = EntryKind::writer_start;
  entry.writer_start = {G_GINT64_CONSTANT(-5) * GST_SECOND, G_GUINT64_CONSTANT(1700000001) * 1000};
  entries.push_back(entry);
  entries.push_back(segment_entry(first_segment, first_segment_name));
  entry = {};
  entry.kind = EntryKind::stream;
  entry.stream = {
      7,
      "video/x-vp8, width=(int)320, height=(int)240",
      {GST_SEGMENT_FLAG_RESET, 1.5, -2.0, GST_FORMAT_TIME, 11, 12, 13, G_MAXUINT64, 15, 16, 17},
      "taglist, title=(string)News;",
      nullptr};
  entries.push_back(entry);
  entry = {};
  entry.kind = EntryKind::stream;
  entry.stream = {8, nullptr, {}, nullptr, "taglist, artist=(string)\"A \\\"B\\\"\";"};
  entries.push_back(entry);
  entry = {};
  entry.kind = EntryKind::header;
  entry.header = {7, GST_BUFFER_FLAG_HEADER, GST_CLOCK_TIME_NONE, 0,
                  3, header_bytes,           sizeof header_bytes};
  entries.push_back(entry);
  entry = {};
  entry.kind = EntryKind::header;
  entry.header = {8, 0, 1, 2, 3, nullptr, 0};
  entries.push_back(entry);
  entry = {};
  entry.kind = EntryKind::group;
  entry.group = {7, G_MININT64, 123456789};
  entries.push_back(entry);
  entries.push_back(record_entry(7, first_segment, 9));
  entry = {};
  entry.kind = EntryKind::drop;
  entry.drop = {7, G_MAXUINT64};
  entries.push_back(entry);
  entry = {};
  entry.kind = EntryKind::end;
  entry.end = {G_MAXUINT32};
  entries.push_back(entry);
  return entries;
}

bool same_string(const gchar *a, const gchar *b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

bool same_segment(const SegmentFields &a, const SegmentFields &b) {
  return a.flags == b.flags && a.rate == b.rate && a.applied_rate == b.applied_rate &&
         a.format == b.format && a.base == b.base && a.offset == b.offset && a.start == b.start &&
         a.stop == b.stop && a.time == b.time && a.position == b.position &&
         a.duration == b.duration;
}

testing::AssertionResult same_entry(const Entry &a, const Entry &b) {
  if (a.kind != b.kind)
    return testing::AssertionFailure()
           << "kind " << static_cast<int>(a.kind) << " read as " << static_cast<int>(b.kind);
  bool same = false;
  switch (a.kind) {
  case EntryKind::writer_start:
    same = a.writer_start.junction == b.writer_start.junction &&
           a.writer_start.wall_clock == b.writer_start.wall_clock;
    break;
  case EntryKind::segment:
    same = a.segment.segment == b.segment.segment && same_string(a.segment.name, b.segment.name);
    break;
  case EntryKind::stream:
    same = a.stream.stream == b.stream.stream && same_string(a.stream.caps, b.stream.caps) &&
           same_segment(a.stream.segment, b.stream.segment) &&
           same_string(a.stream.stream_tags, b.stream.stream_tags) &&
           same_string(a.stream.global_tags, b.stream.global_tags);
    break;
  case EntryKind::header:
    same = a.header.stream == b.header.stream && a.header.flags == b.header.flags &&
           a.header.pts == b.header.pts && a.header.dts == b.header.dts &&
           a.header.duration == b.header.duration && a.header.size == b.header.size &&
           (a.header.size == 0 || memcmp(a.header.bytes, b.header.bytes, a.header.size) == 0);
    break;
  case EntryKind::group:
    same = a.group.stream == b.group.stream && a.group.start == b.group.start &&
           a.group.timestamp == b.group.timestamp;
    break;
  case EntryKind::record:
    same = memcmp(&a.record, &b.record, sizeof a.record) == 0;
    break;
  case EntryKind::drop:
    same = a.drop.stream == b.drop.stream && a.drop.until == b.drop.until;
    break;
  case EntryKind::end:
    same = a.end.stream == b.end.stream;
    break;
  }
  if (same)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "entry of kind " << static_cast<int>(a.kind) << " read back with other fields";
}

// Whether a recovery holds exactly `expected`, in order.
testing::AssertionResult holds(const Recovery &recovery, const std::vector<Entry> &expected) {
  if (recovery.entries->len != expected.size())
    return testing::AssertionFailure()
           << recovery.entries->len << " entries read, " << expected.size() << " written";
  for (gsize i = 0; i < expected.size(); i++) {
    testing::AssertionResult same =
        same_entry(expected[i], g_array_index(recovery.entries, Entry, i));
    if (!same)
      return same << " (entry " << i << ")";
  }
  return testing::AssertionSuccess();
}

// -----------------------------------------------------------------------------------------------
// Journals in a directory of their own

// A private directory for a window's files, emptied and removed after the test, which checks
// that no descriptor was left open.
class JournalTest : public testing::Test {
protected:
  void SetUp() override {
    descriptors_ = spoolchunk::test::open_descriptor_count();
    path_ = g_dir_make_tmp("journal-test-XXXXXX", nullptr);
    ASSERT_NE(path_, nullptr);
    directory_fd_ = sys::open_directory(path_);
    ASSERT_GE(directory_fd_, 0);
    recovery_init(&recovery_);
  }

  void TearDown() override {
    recovery_release(&recovery_);
    g_array_unref(recovery_.entries);
    guint files = 0;
    EXPECT_TRUE(sys::remove_directory(directory_fd_, path_, &files, nullptr));
    g_free(path_);
    EXPECT_EQ(spoolchunk::test::open_descriptor_count(), descriptors_);
  }

  JournalWriter *open_writer(guint32 block_size = 0) {
    ReadError error;
    JournalWriter *writer = journal_writer_open(directory_fd_, block_size, &recovery_, &error);
    EXPECT_NE(writer, nullptr) << describe(error);
    return writer;
  }

  // Writes entries in syncs of the given sizes, and gives the journal's bytes after each sync.
  std::vector<Bytes> write_in_syncs(const std::vector<Entry> &entries,
                                    const std::vector<gsize> &per_sync, guint32 block_size = 0) {
    std::vector<Bytes> images;
    JournalWriter *writer = open_writer(block_size);
    gsize next = 0;
    for (gsize count : per_sync) {
      for (gsize i = 0; i < count; i++)
        EXPECT_TRUE(journal_append(writer, entries[next++], nullptr));
      EXPECT_TRUE(journal_sync(writer));
      images.push_back(journal_bytes());
    }
    journal_writer_free(writer);
    return images;
  }

  Bytes journal_bytes() const {
    gchar *contents = nullptr;
    gsize length = 0;
    spoolchunk::GlibString path{g_build_filename(path_, journal_file_name, nullptr)};
    EXPECT_TRUE(g_file_get_contents(path.get(), &contents, &length, nullptr));
    Bytes bytes(contents, contents + length);
    g_free(contents);
    return bytes;
  }

  void put_journal(const Bytes &bytes) const {
    spoolchunk::GlibString path{g_build_filename(path_, journal_file_name, nullptr)};
    ASSERT_TRUE(g_file_set_contents(path.get(), reinterpret_cast<const gchar *>(bytes.data()),
                                    static_cast<gssize>(bytes.size()), nullptr));
  }

  // Recovers from bytes as they would lie in the file.
  bool recover(const Bytes &bytes, ReadError *error) {
    auto *copy = static_cast<guint8 *>(g_malloc(bytes.size() + 1));
    if (!bytes.empty())
      memcpy(copy, bytes.data(), bytes.size());
    return recover_bytes(copy, bytes.size(), &recovery_, error);
  }

  void recover_ok(const Bytes &bytes) {
    ReadError error;
    ASSERT_TRUE(recover(bytes, &error)) << describe(error);
  }

  std::string describe(ReadError error) const {
    spoolchunk::GlibString text{describe_read_error(error, recovery_, errno)};
    return text.get();
  }

  // A segment file of the window with `length` bytes of data in it, written as the log writes.
  unsigned long make_segment(const gchar *name, gsize length) {
    spoolchunk::UniqueFd fd{sys::open_file_at(directory_fd_, name, sys::OpenMode::create_new)};
    EXPECT_TRUE(fd);
    Bytes data(length, 0x5a);
    struct iovec vector = {data.data(), data.size()};
    EXPECT_TRUE(sys::write_all_at(fd.get(), &vector, 1, 0));
    return spool::test::inode_of_fd(fd.get());
  }

  unsigned long inode_of(const gchar *name) const {
    spoolchunk::UniqueFd fd{sys::open_file_at(directory_fd_, name, sys::OpenMode::read_only)};
    return spool::test::inode_of_fd(fd.get());
  }

  gchar *path_ = nullptr;
  int directory_fd_ = -1;
  int descriptors_ = 0;
  Recovery recovery_;
};

// A journal of `count` records in one segment, after the segment's entry.
std::vector<Entry> records_in_one_segment(gsize count) {
  std::vector<Entry> entries{segment_entry(first_segment, first_segment_name)};
  for (gsize i = 0; i < count; i++)
    entries.push_back(record_entry(1, first_segment, i));
  return entries;
}

std::vector<Entry> first(const std::vector<Entry> &entries, gsize count) {
  return {entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count)};
}

// -----------------------------------------------------------------------------------------------
// Round trips

// Each kind alone, then all of them in one journal: every field reads back as written.
TEST_F(JournalTest, EveryKindOfEntryReadsBackAsWritten) {
  const std::vector<Entry> entries = one_of_each_kind();
  const Entry naming_segment = segment_entry(first_segment, first_segment_name);
  for (const Entry &entry : entries) {
    SCOPED_TRACE(static_cast<int>(entry.kind));
    std::vector<Entry> alone{entry};
    if (entry.kind == EntryKind::record)
      alone.insert(alone.begin(), naming_segment);
    const std::vector<Bytes> images = write_in_syncs(alone, {alone.size()});
    recover_ok(images.back());
    EXPECT_TRUE(holds(recovery_, alone));
    EXPECT_EQ(recovery_.stop, StopReason::end_of_journal);
    ASSERT_TRUE(sys::remove_file_at(directory_fd_, journal_file_name));
  }
  const std::vector<Bytes> images = write_in_syncs(entries, {entries.size()});
  recover_ok(images.back());
  EXPECT_TRUE(holds(recovery_, entries));
}

// A second writer reads what the first synced, continues its blocks and its record serials, and
// a third reads both; a file made by another writer is named by the segment entry it read.
TEST_F(JournalTest, AWriterContinuesTheJournalItOpens) {
  const std::vector<Entry> entries = records_in_one_segment(5);
  write_in_syncs(entries, {3, 3});
  JournalWriter *writer = open_writer();
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(recovery_.blank);
  EXPECT_TRUE(holds(recovery_, entries));
  EXPECT_EQ(recovery_.blocks, 2u);
  Entry start{};
  start.kind = EntryKind::writer_start;
  start.writer_start = {5 * GST_SECOND, 42};
  const Entry more = record_entry(2, first_segment, 77);
  guint64 serial = 0;
  EXPECT_TRUE(journal_append(writer, start, &serial));
  EXPECT_TRUE(journal_append(writer, more, &serial));
  EXPECT_EQ(serial, 5u);
  EXPECT_TRUE(journal_sync(writer));
  journal_writer_free(writer);

  std::vector<Entry> all = entries;
  all.push_back(start);
  all.push_back(more);
  recover_ok(journal_bytes());
  EXPECT_TRUE(holds(recovery_, all));
  EXPECT_EQ(recovery_.blocks, 3u);
  guint64 serials = 0;
  for (guint i = 0; i < recovery_.entries->len; i++) {
    const Entry &entry = g_array_index(recovery_.entries, Entry, i);
    if (entry.kind == EntryKind::record) {
      EXPECT_EQ(entry.serial, serials++) << i;
    }
  }
  EXPECT_EQ(serials, 6u);
}

// Entries fill blocks of about the block size, each block starting at an entry; an entry
// larger than the block size has a block of its own, and one larger than any block may be is
// refused with nothing appended.
TEST_F(JournalTest, EntriesFillBlocksOfTheBlockSize) {
  constexpr guint32 block_size = 300;
  std::vector<Entry> entries = records_in_one_segment(12);
  Bytes large(1000, 0x33);
  Entry header{};
  header.kind = EntryKind::header;
  header.header = {1, 0, 0, 0, 0, large.data(), static_cast<guint32>(large.size())};
  entries.insert(entries.begin() + 5, header);
  const std::vector<Bytes> images = write_in_syncs(entries, {entries.size()}, block_size);
  recover_ok(images.back());
  EXPECT_TRUE(holds(recovery_, entries));
  // 104 bytes a record entry, 40 the segment's: the segment and two records, then two records a
  // block, the large header alone.
  EXPECT_EQ(recovery_.blocks, 7u);

  JournalWriter *writer = open_writer(block_size);
  ASSERT_NE(writer, nullptr);
  Bytes huge(largest_block, 0x44);
  header.header = {1, 0, 0, 0, 0, huge.data(), static_cast<guint32>(huge.size())};
  errno = 0;
  EXPECT_FALSE(journal_append(writer, header, nullptr));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(journal_unsynced(writer), 0u);
  journal_writer_free(writer);
}

// -----------------------------------------------------------------------------------------------
// Crashes: what the file holds after the last sync, and the writes of the next one dropped or
// torn in whole sectors, as SQLite's crash tests make them.

constexpr gsize sector = 512;

// Records of several syncs, one block each: a journal's file ends at a block after every sync.
struct SyncedJournal {
  std::vector<Entry> entries;
  std::vector<gsize> per_sync;
  std::vector<Bytes> images;
  // The entries that the syncs up to and including sync `k` wrote.
  gsize synced_through(gsize k) const {
    gsize count = 0;
    for (gsize i = 0; i <= k; i++)
      count += per_sync[i];
    return count;
  }
};

class JournalCrashTest : public JournalTest {
protected:
  SyncedJournal synced_journal() {
    SyncedJournal journal;
    journal.per_sync = {1 + 3, 20, 1, 40, 7};
    journal.entries = records_in_one_segment(3 + 20 + 1 + 40 + 7);
    journal.images = write_in_syncs(journal.entries, journal.per_sync);
    return journal;
  }
};

// Cut anywhere in the writes of a sync (at every sector boundary, at the block's own start and
// end, and in between), the journal reads back as after the sync before: a block that is not
// whole is never taken in part.
TEST_F(JournalCrashTest, AJournalCutShortReadsAsAfterTheLastWholeBlock) {
  const SyncedJournal journal = synced_journal();
  for (gsize k = 1; k < journal.images.size(); k++) {
    const Bytes &before = journal.images[k - 1];
    const Bytes &after = journal.images[k];
    std::vector<gsize> cuts{before.size(), before.size() + 1, before.size() + block_header_size,
                            after.size() - 1};
    for (gsize cut = (before.size() / sector + 1) * sector; cut < after.size(); cut += sector)
      cuts.push_back(cut);
    for (gsize cut : cuts) {
      SCOPED_TRACE(testing::Message() << "sync " << k << ", cut at " << cut);
      recover_ok(Bytes(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(cut)));
      EXPECT_TRUE(holds(recovery_, first(journal.entries, journal.synced_through(k - 1))));
      EXPECT_EQ(recovery_.valid_end, before.size());
      EXPECT_EQ(recovery_.stop,
                cut == before.size() ? StopReason::end_of_journal : StopReason::torn);
    }
    recover_ok(after);
    EXPECT_TRUE(holds(recovery_, first(journal.entries, journal.synced_through(k))));
  }
}

// The sectors of a sync's writes reach the disk in any order: where one of them did not (it
// reads as zeros, the file's length already past it), the block that it belongs to and every
// block after it are lost, and nothing before.
TEST_F(JournalCrashTest, ASectorLostInTheMiddleLosesItsBlockAndWhatFollows) {
  SyncedJournal journal;
  journal.entries = records_in_one_segment(60);
  // Small blocks, so that the last sync's writes span several blocks and sectors.
  journal.images = write_in_syncs(journal.entries, {11, 50}, 400);
  const Bytes &before = journal.images[0];
  const Bytes &after = journal.images[1];
  recover_ok(after);
  ASSERT_TRUE(holds(recovery_, journal.entries));
  // The block ends of the last sync, from the blocks' own lengths.
  std::vector<gsize> block_ends;
  for (gsize at = before.size(); at < after.size();) {
    guint32 length;
    memcpy(&length, after.data() + at + 16, sizeof length);
    at += block_header_size + GUINT32_FROM_LE(length);
    block_ends.push_back(at);
  }
  ASSERT_GT(block_ends.size(), 4u);
  for (gsize lost = before.size() / sector * sector; lost < after.size(); lost += sector) {
    SCOPED_TRACE(testing::Message() << "sector at " << lost);
    Bytes torn = after;
    // The sector's bytes from the last sync's end on never came.
    for (gsize i = MAX(lost, before.size()); i < MIN(lost + sector, after.size()); i++)
      torn[i] = 0;
    // What stays: the blocks that end before the lost bytes start.
    gsize kept_end = before.size();
    for (gsize end : block_ends)
      if (end <= MAX(lost, before.size()))
        kept_end = end;
    recover_ok(torn);
    EXPECT_EQ(recovery_.valid_end, kept_end);
    Recovery whole_blocks;
    recovery_init(&whole_blocks);
    ReadError error;
    auto *copy = static_cast<guint8 *>(g_memdup2(after.data(), kept_end));
    ASSERT_TRUE(recover_bytes(copy, kept_end, &whole_blocks, &error));
    EXPECT_EQ(recovery_.entries->len, whole_blocks.entries->len);
    EXPECT_GE(recovery_.entries->len, 11u);
    recovery_release(&whole_blocks);
    g_array_unref(whole_blocks.entries);
  }
}

// One bit flipped anywhere in a block (its sequence, salt, length, checksum or an entry) loses
// that block and those after it; the blocks before it read as written.
TEST_F(JournalCrashTest, AFlippedBitLosesItsBlockAndWhatFollows) {
  const SyncedJournal journal = synced_journal();
  struct Place {
    const char *field;
    gsize offset; // in the block
    guint8 bit;
    StopReason stop;
  };
  const Place places[] = {
      {"sequence", 0, 0x01, StopReason::sequence},
      {"salt", 13, 0x40, StopReason::salt},
      {"length, past the file's end", 17, 0x80, StopReason::torn},
      {"length, past the end", 19, 0x10, StopReason::too_long},
      {"checksum", 22, 0x80, StopReason::checksum},
      {"entry kind", block_header_size, 0x02, StopReason::checksum},
      {"entry body", block_header_size + 40, 0x08, StopReason::checksum},
  };
  for (gsize k = 0; k < journal.images.size(); k++) {
    const gsize block = k == 0 ? header_size : journal.images[k - 1].size();
    for (const Place &place : places) {
      SCOPED_TRACE(testing::Message() << "block " << k + 1 << ", " << place.field);
      Bytes flipped = journal.images.back();
      flipped[block + place.offset] ^= place.bit;
      recover_ok(flipped);
      EXPECT_TRUE(
          holds(recovery_, first(journal.entries, k == 0 ? 0 : journal.synced_through(k - 1))));
      EXPECT_EQ(recovery_.stop, place.stop);
      EXPECT_EQ(recovery_.valid_end, block);
    }
  }
}

// Blocks of another journal behind the valid ones (the file was used before, with another salt)
// are not taken, however well they check by themselves.
TEST_F(JournalCrashTest, BlocksOfAnEarlierJournalAreNotTaken) {
  const std::vector<Entry> older = records_in_one_segment(30);
  const std::vector<Bytes> old_images = write_in_syncs(older, {31});
  ASSERT_TRUE(sys::remove_file_at(directory_fd_, journal_file_name));
  const SyncedJournal journal = synced_journal();
  const Bytes &old_image = old_images.back();
  Bytes mixed = journal.images[1];
  // The old file was longer: its blocks from where the new one ends lie behind it.
  mixed.insert(mixed.end(), old_image.begin() + header_size, old_image.end());
  recover_ok(mixed);
  EXPECT_TRUE(holds(recovery_, first(journal.entries, journal.synced_through(1))));
  EXPECT_EQ(recovery_.stop, StopReason::salt);
}

// A writer that took over a torn journal cut it after its last valid block and wrote a block of
// the same length in the torn one's place; where the cut did not reach the disk, the blocks
// after the torn one come back, in the right place, with the right salt and sequence. They do
// not continue the new block's checksum, and are not taken.
TEST_F(JournalCrashTest, BlocksBehindAWriterThatTookOverAreNotTaken) {
  const SyncedJournal journal = synced_journal();
  const Bytes &whole = journal.images.back();
  // Block 3 (one record) torn: the next writer reads up to block 2.
  Bytes torn = whole;
  torn[journal.images[1].size() + block_header_size + 50] ^= 0x04;
  put_journal(torn);
  JournalWriter *writer = open_writer();
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(recovery_.valid_end, journal.images[1].size());
  EXPECT_EQ(static_cast<gsize>(spoolchunk::test::file_length(std::string(path_) + "/journal")),
            journal.images[1].size());
  const Entry replacement = record_entry(1, first_segment, 1000);
  EXPECT_TRUE(journal_append(writer, replacement, nullptr));
  EXPECT_TRUE(journal_sync(writer));
  journal_writer_free(writer);
  Bytes resurrected = journal_bytes();
  ASSERT_EQ(resurrected.size(), journal.images[2].size()) << "a block of the torn one's length";
  resurrected.insert(resurrected.end(),
                     whole.begin() + static_cast<std::ptrdiff_t>(resurrected.size()), whole.end());
  recover_ok(resurrected);
  std::vector<Entry> expected = first(journal.entries, journal.synced_through(1));
  expected.push_back(replacement);
  EXPECT_TRUE(holds(recovery_, expected));
  EXPECT_EQ(recovery_.stop, StopReason::checksum);
}

// A writer that opens a journal cut short continues after its last whole block, and what it
// syncs then reads back behind what was there.
TEST_F(JournalCrashTest, AWriterContinuesAfterACut) {
  const SyncedJournal journal = synced_journal();
  const Bytes &last = journal.images.back();
  put_journal(Bytes(last.begin(), last.end() - 100));
  JournalWriter *writer = open_writer();
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(recovery_.stop, StopReason::torn);
  const Entry more = record_entry(1, first_segment, 500);
  EXPECT_TRUE(journal_append(writer, more, nullptr));
  EXPECT_TRUE(journal_sync(writer));
  journal_writer_free(writer);
  std::vector<Entry> expected = first(journal.entries, journal.synced_through(3));
  expected.push_back(more);
  recover_ok(journal_bytes());
  EXPECT_TRUE(holds(recovery_, expected));
  EXPECT_EQ(recovery_.stop, StopReason::end_of_journal);
  EXPECT_EQ(recovery_.valid_end, journal_bytes().size());
}

// -----------------------------------------------------------------------------------------------
// Journals built by hand: versions, kinds this reader does not know, and hostile bytes whose
// checksums are right.

// A journal's bytes: a header of any version, then blocks of any payload, sealed in order.
class HandMadeJournal {
public:
  explicit HandMadeJournal(guint16 major = major_version, guint16 minor = minor_version) {
    header_.major = major;
    header_.minor = minor;
    header_.size = header_size;
    header_.block_size = default_block_size;
    header_.salt = G_GUINT64_CONSTANT(0x0123456789abcdef);
    bytes_.resize(header_size);
    encode_header(&header_, bytes_.data());
    chain_ = header_.checksum;
  }

  // Seals a block of `payload` at the end, with the next sequence number (or `sequence`).
  HandMadeJournal &block(const Bytes &payload, guint64 sequence = 0) {
    const gsize at = bytes_.size();
    bytes_.resize(at + block_header_size);
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    chain_ = seal_block(bytes_.data() + at, static_cast<guint32>(payload.size()),
                        sequence != 0 ? sequence : ++sequence_, header_.salt, chain_);
    return *this;
  }

  const Bytes &bytes() const { return bytes_; }
  Bytes &bytes() { return bytes_; }

private:
  Header header_{};
  Bytes bytes_;
  guint32 chain_ = 0;
  guint64 sequence_ = 0;
};

Bytes payload_of(const std::vector<Entry> &entries) {
  GByteArray *bytes = g_byte_array_new();
  for (const Entry &entry : entries)
    encode_entry(bytes, entry);
  Bytes payload(bytes->data, bytes->data + bytes->len);
  g_byte_array_unref(bytes);
  return payload;
}

// An entry made of raw parts: a kind, and a body.
Bytes raw_entry(guint16 kind, const Bytes &body) {
  GByteArray *bytes = g_byte_array_new();
  encode_raw_entry(bytes, kind, body.data(), static_cast<guint32>(body.size()));
  Bytes entry(bytes->data, bytes->data + bytes->len);
  g_byte_array_unref(bytes);
  return entry;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes le32(guint32 value) {
  const guint32 little = GUINT32_TO_LE(value);
  const auto *bytes = reinterpret_cast<const guint8 *>(&little);
  return Bytes(bytes, bytes + 4);
}

// An entry of a kind that this version does not know is skipped by its length, and so are the
// fields that a later minor version adds at the end of a kind that it knows.
TEST_F(JournalTest, KindsAndFieldsOfLaterVersionsAreSkipped) {
  const Entry end = [] {
    Entry entry{};
    entry.kind = EntryKind::end;
    entry.end = {4};
    return entry;
  }();
  const Entry segment = segment_entry(1, first_segment_name);
  Bytes extended_end =
      raw_entry(static_cast<guint16>(EntryKind::end), joined({le32(9), Bytes(13, 0xee)}));
  HandMadeJournal journal{major_version, 7};
  journal
      .block(joined({payload_of({segment}), raw_entry(200, Bytes(37, 0xab)), raw_entry(0, {}),
                     payload_of({end})}))
      .block(joined({raw_entry(999, Bytes(5000, 1)), extended_end}));
  recover_ok(journal.bytes());
  Entry nine = end;
  nine.end = {9};
  EXPECT_TRUE(holds(recovery_, {segment, end, nine}));
  EXPECT_EQ(recovery_.header.minor, 7);
  EXPECT_EQ(recovery_.stop, StopReason::end_of_journal);
}

// A journal of another major version is refused with an error that says which, by the reader
// and by a writer, which leaves the file as it is; so are a file that is not a journal and a
// damaged header. A file whose header never came whole is a blank journal, which a writer
// starts anew.
TEST_F(JournalTest, HeadersThatDoNotOpenAreRefused) {
  const Bytes entries = payload_of({segment_entry(1, first_segment_name)});
  Bytes damaged = HandMadeJournal{}.block(entries).bytes();
  damaged[30] ^= 0x01;
  Bytes short_header = HandMadeJournal{}.bytes();
  short_header.resize(header_size - 1);
  struct Case {
    const char *name;
    Bytes bytes;
    ReadError error;
    bool blank;
  };
  const Case cases[] = {
      {"major version 2", HandMadeJournal{2, 0}.block(entries).bytes(), ReadError::unknown_version,
       false},
      {"major version 0", HandMadeJournal{0, 9}.bytes(), ReadError::unknown_version, false},
      {"another file", Bytes(200, 'x'), ReadError::not_a_journal, false},
      {"a damaged header", damaged, ReadError::damaged_header, false},
      {"an empty file", {}, ReadError::none, true},
      {"a header cut short", short_header, ReadError::none, true},
      {"a header of zeros", Bytes(500, 0), ReadError::none, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReadError error;
    EXPECT_EQ(recover(c.bytes, &error), c.error == ReadError::none);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(recovery_.blank, c.blank);
    put_journal(c.bytes);
    JournalWriter *writer = journal_writer_open(directory_fd_, 0, &recovery_, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(writer != nullptr, c.error == ReadError::none);
    if (writer == nullptr) {
      EXPECT_EQ(journal_bytes(), c.bytes) << "a journal that does not open is left as it is";
    } else {
      journal_writer_free(writer);
      recover_ok(journal_bytes());
      EXPECT_FALSE(recovery_.blank) << "a writer makes a blank journal a journal";
      EXPECT_EQ(recovery_.valid_end, header_size);
    }
  }
  ReadError error;
  EXPECT_FALSE(recover(HandMadeJournal{2, 3}.bytes(), &error));
  EXPECT_EQ(describe(error), "a journal of format version 2.3, and this library reads version 1");
}

// Entries whose checksums are right and whose bytes lie: every length is checked before it is
// used (AddressSanitizer sees any read past the journal's bytes), the block is refused whole,
// and what came before it stays.
TEST_F(JournalTest, HostileBlocksAreRefusedWithoutReadingPastThem) {
  const Bytes good = payload_of({segment_entry(1, first_segment_name)});
  const Bytes stream_id = le32(1);
  const auto kind = [](EntryKind kind) { return static_cast<guint16>(kind); };
  struct Case {
    const char *name;
    Bytes payload;
  };
  const Case cases[] = {
      {"an entry longer than its block",
       joined({Bytes{6, 0, 0, 0}, le32(G_MAXUINT32), Bytes(8, 0)})},
      {"an entry header cut short", Bytes{6, 0, 0, 0, 1}},
      {"a record shorter than its fields", raw_entry(kind(EntryKind::record), Bytes(10, 0))},
      {"a drop shorter than its fields", raw_entry(kind(EntryKind::drop), Bytes(11, 0))},
      {"a string longer than its entry",
       raw_entry(kind(EntryKind::stream),
                 joined({stream_id, le32(G_MAXUINT32 - 3), Bytes(8, 'a')}))},
      {"a string without its NUL",
       raw_entry(kind(EntryKind::segment), joined({stream_id, le32(3), Bytes{'a', 'b', 'c'}}))},
      {"a string with a NUL inside",
       raw_entry(kind(EntryKind::segment), joined({stream_id, le32(4), Bytes{'a', 0, 'b', 0}}))},
      {"header bytes past their entry",
       raw_entry(kind(EntryKind::header),
                 joined({stream_id, Bytes(32, 0), le32(1000), Bytes(9, 1)}))},
      {"a segment without a name",
       raw_entry(kind(EntryKind::segment), joined({stream_id, le32(0)}))},
      {"a segment named for a parent", payload_of({segment_entry(2, "../../home/user/.bashrc")})},
      {"a segment named for a path", payload_of({segment_entry(2, "a/b")})},
      {"a segment named for its directory", payload_of({segment_entry(2, ".")})},
      {"good entries before a bad one",
       joined({payload_of({record_entry(1, 1, 0)}), raw_entry(kind(EntryKind::end), Bytes(3, 0))})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    recover_ok(HandMadeJournal{}.block(good).block(c.payload).block(good).bytes());
    EXPECT_TRUE(holds(recovery_, {segment_entry(1, first_segment_name)}));
    EXPECT_EQ(recovery_.stop, StopReason::entry);
    EXPECT_EQ(recovery_.records, 0u);
  }
}

// A block header that claims more than any block holds, or more than the file holds, ends the
// journal before its payload is read.
TEST_F(JournalTest, BlockLengthsAreBoundedBeforeUse) {
  const Bytes good = payload_of({segment_entry(1, first_segment_name)});
  struct Case {
    guint32 length;
    StopReason stop;
  };
  const Case cases[] = {
      {G_MAXUINT32, StopReason::too_long},
      {largest_block + 1, StopReason::too_long},
      {largest_block, StopReason::torn},
      {static_cast<guint32>(good.size() + 1), StopReason::torn},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    HandMadeJournal journal;
    journal.block(good).block(good);
    Bytes bytes = journal.bytes();
    const Bytes length = le32(c.length);
    std::copy(length.begin(), length.end(),
              bytes.begin() +
                  static_cast<std::ptrdiff_t>(header_size + block_header_size + good.size() + 16));
    recover_ok(bytes);
    EXPECT_TRUE(holds(recovery_, {segment_entry(1, first_segment_name)}));
    EXPECT_EQ(recovery_.stop, c.stop);
  }
}

// Random bytes changed in the entries of valid blocks, the blocks sealed again so that they
// check: whatever the reader takes, every string and every header's bytes lie within the
// journal's bytes and end where they say.
TEST_F(JournalTest, MutatedEntriesNeverLeadOutsideTheJournal) {
  std::vector<Bytes> payloads;
  const std::vector<Entry> entries = one_of_each_kind();
  for (gsize i = 0; i < entries.size(); i += 3)
    payloads.push_back(payload_of(
        first(std::vector<Entry>(entries.begin() + static_cast<std::ptrdiff_t>(i), entries.end()),
              MIN(3, entries.size() - i))));
  GRand *random = g_rand_new_with_seed(20240611);
  for (int round = 0; round < 3000; round++) {
    std::vector<Bytes> mutated = payloads;
    const int changes = g_rand_int_range(random, 1, 5);
    for (int change = 0; change < changes; change++) {
      Bytes &payload = mutated[g_rand_int_range(random, 0, static_cast<gint32>(mutated.size()))];
      payload[g_rand_int_range(random, 0, static_cast<gint32>(payload.size()))] =
          static_cast<guint8>(g_rand_int_range(random, 0, 256));
    }
    HandMadeJournal journal;
    for (const Bytes &payload : mutated)
      journal.block(payload);
    recover_ok(journal.bytes());
    const guint8 *start = recovery_.bytes;
    const guint8 *end = start + recovery_.length;
    const auto inside = [&](const void *at, gsize length) {
      const auto *bytes = static_cast<const guint8 *>(at);
      return at == nullptr || (bytes >= start && bytes + length <= end);
    };
    ASSERT_LE(recovery_.valid_end, recovery_.length);
    for (guint i = 0; i < recovery_.entries->len; i++) {
      const Entry &entry = g_array_index(recovery_.entries, Entry, i);
      if (entry.kind == EntryKind::segment) {
        ASSERT_TRUE(inside(entry.segment.name, strlen(entry.segment.name) + 1)) << round;
        ASSERT_TRUE(is_plain_file_name(entry.segment.name, strlen(entry.segment.name))) << round;
      }
      if (entry.kind == EntryKind::stream) {
        const gchar *texts[] = {entry.stream.caps, entry.stream.stream_tags,
                                entry.stream.global_tags};
        for (const gchar *text : texts)
          ASSERT_TRUE(text == nullptr || inside(text, strlen(text) + 1)) << round;
      }
      if (entry.kind == EntryKind::header) {
        ASSERT_TRUE(entry.header.size == 0 || inside(entry.header.bytes, entry.header.size))
            << round;
      }
    }
  }
  g_rand_free(random);
}

// -----------------------------------------------------------------------------------------------
// The order of a sync

using spool::test::Traced;

struct Step {
  Traced call;
  unsigned long inode;
  bool operator==(const Step &) const = default;
};

std::vector<Step> steps_of(const std::vector<spool::test::TracedCall> &calls) {
  std::vector<Step> steps;
  for (const spool::test::TracedCall &call : calls)
    steps.push_back({call.call, call.inode});
  return steps;
}

void PrintTo(const Step &step, std::ostream *out) {
  static const char *const names[] = {"write", "fdatasync", "fsync"};
  *out << names[static_cast<int>(step.call)] << " of inode " << step.inode;
}

// A new journal's header is durable, and its name in the directory, before anything else.
TEST_F(JournalTest, ANewJournalIsDurableBeforeItsFirstBlock) {
  spool::test::start_trace();
  JournalWriter *writer = open_writer();
  const std::vector<spool::test::TracedCall> calls = spool::test::stop_trace();
  ASSERT_NE(writer, nullptr);
  const unsigned long journal = inode_of(journal_file_name);
  const unsigned long directory = spool::test::inode_of_fd(directory_fd_);
  EXPECT_EQ(steps_of(calls), (std::vector<Step>{{Traced::write, journal},
                                                {Traced::sync_data, journal},
                                                {Traced::sync_file, directory}}));
  journal_writer_free(writer);
}

// Before a block reaches the journal's file, the data of every segment that its records name
// is durable, and the directory that holds a new segment's name; the journal is synced last. A
// sync syncs only what records named since the one before, and one with nothing new makes no
// call at all.
TEST_F(JournalTest, DataIsDurableBeforeTheEntriesThatNameIt) {
  JournalWriter *writer = open_writer();
  ASSERT_NE(writer, nullptr);
  const unsigned long a = make_segment(first_segment_name, 4096);
  const unsigned long b = make_segment(second_segment_name, 100);
  const unsigned long journal = inode_of(journal_file_name);
  const unsigned long directory = spool::test::inode_of_fd(directory_fd_);

  spool::test::start_trace();
  ASSERT_TRUE(journal_append(writer, segment_entry(1, first_segment_name), nullptr));
  for (guint i = 0; i < 3; i++)
    ASSERT_TRUE(journal_append(writer, record_entry(1, 1, i), nullptr));
  ASSERT_TRUE(journal_append(writer, segment_entry(2, second_segment_name), nullptr));
  ASSERT_TRUE(journal_append(writer, record_entry(1, 2, 3), nullptr));
  const gsize block = journal_unsynced(writer);
  ASSERT_TRUE(journal_sync(writer));
  std::vector<spool::test::TracedCall> calls = spool::test::stop_trace();
  EXPECT_EQ(steps_of(calls), (std::vector<Step>{{Traced::sync_data, a},
                                                {Traced::sync_data, b},
                                                {Traced::sync_file, directory},
                                                {Traced::write, journal},
                                                {Traced::sync_data, journal}}));
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].offset, header_size);
  EXPECT_EQ(calls[3].length, block);

  spool::test::start_trace();
  ASSERT_TRUE(journal_append(writer, record_entry(1, 2, 4), nullptr));
  ASSERT_TRUE(journal_sync(writer));
  ASSERT_TRUE(journal_sync(writer));
  calls = spool::test::stop_trace();
  EXPECT_EQ(steps_of(calls),
            (std::vector<Step>{
                {Traced::sync_data, b}, {Traced::write, journal}, {Traced::sync_data, journal}}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].offset, header_size + block);

  // A segment that the window removed since has nothing to sync.
  ASSERT_TRUE(sys::remove_file_at(directory_fd_, first_segment_name));
  spool::test::start_trace();
  ASSERT_TRUE(journal_append(writer, record_entry(1, 1, 5), nullptr));
  ASSERT_TRUE(journal_sync(writer));
  calls = spool::test::stop_trace();
  EXPECT_EQ(steps_of(calls),
            (std::vector<Step>{{Traced::write, journal}, {Traced::sync_data, journal}}));
  journal_writer_free(writer);
  recover_ok(journal_bytes());
  EXPECT_EQ(recovery_.records, 6u);
}

// Where the data cannot be made durable, the entries that name it never reach the journal, and
// the writer stays failed: a later sync could succeed without the pages that the failed one
// lost. A write of the blocks that fails (a full disk) is made again by the next sync, at the
// same place, and every entry reads back once.
TEST_F(JournalTest, AFailedSyncWritesNoEntryThatNamesItsData) {
  JournalWriter *writer = open_writer();
  ASSERT_NE(writer, nullptr);
  const unsigned long a = make_segment(first_segment_name, 4096);
  const unsigned long journal = inode_of(journal_file_name);
  const std::vector<Entry> entries = records_in_one_segment(4);
  for (const Entry &entry : entries)
    ASSERT_TRUE(journal_append(writer, entry, nullptr));

  spool::test::start_trace();
  spool::test::fail_next(Traced::write, journal, ENOSPC);
  errno = 0;
  EXPECT_FALSE(journal_sync(writer));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(journal_sync(writer));
  spool::test::stop_trace();
  recover_ok(journal_bytes());
  EXPECT_TRUE(holds(recovery_, entries));

  spool::test::start_trace();
  ASSERT_TRUE(journal_append(writer, record_entry(1, first_segment, 9), nullptr));
  spool::test::fail_next(Traced::sync_data, a, EIO);
  errno = 0;
  EXPECT_FALSE(journal_sync(writer));
  EXPECT_EQ(errno, EIO);
  ASSERT_TRUE(journal_append(writer, record_entry(1, first_segment, 10), nullptr));
  errno = 0;
  EXPECT_FALSE(journal_sync(writer));
  EXPECT_EQ(errno, EIO);
  const std::vector<spool::test::TracedCall> calls = spool::test::stop_trace();
  for (const spool::test::TracedCall &call : calls)
    EXPECT_FALSE(call.call == Traced::write && call.inode == journal);
  journal_writer_free(writer);
  recover_ok(journal_bytes());
  EXPECT_TRUE(holds(recovery_, entries));
}

// A caller's mistakes are criticals, and append nothing.
TEST_F(JournalTest, AppendRefusesARecordOfAnUnknownSegmentAndAnUnsafeName) {
  JournalWriter *writer = open_writer();
  ASSERT_NE(writer, nullptr);
  {
    spoolchunk::test::LogCapture capture;
    EXPECT_FALSE(journal_append(writer, record_entry(1, 5, 0), nullptr));
    EXPECT_TRUE(spoolchunk::test::is_one_critical(
        capture.messages(),
        "journal_append: assertion 'the record's segment was named before' failed",
        "GStreamer-Spool"));
  }
  {
    spoolchunk::test::LogCapture capture;
    EXPECT_FALSE(journal_append(writer, segment_entry(5, "../segment"), nullptr));
    EXPECT_TRUE(spoolchunk::test::is_one_critical(
        capture.messages(),
        "journal_append: assertion 'is_plain_file_name (entry.segment.name)' failed",
        "GStreamer-Spool"));
  }
  EXPECT_EQ(journal_unsynced(writer), 0u);
  journal_writer_free(writer);
}

} // namespace
} // namespace spool::journal
