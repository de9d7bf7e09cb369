// A persistent time-shift window through the window's own interface: its subdirectory named for
// it, which stays, its lock and the sweep; the journal of what it stores, read back as a later
// writer reads it; the syncs, data before the entries that name it and dropped bytes kept until
// their drop is synced; and a writer killed with SIGKILL, whose synced records all name their
// bytes.
#include "window/persistent/journal_reader.h"
#include "window/persistent/names.h"
#include "window/timeshift_window.h"

#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace spool {
namespace {

using journal::Entry;
using journal::EntryKind;

// Ten pictures a second of 1000 bytes, a keyframe every fifth: groups of half a second.
constexpr GstClockTime kPicture = GST_SECOND / 10;
constexpr int kGroupPictures = 5;
constexpr gsize kSize = 1000;
constexpr guint64 kSegmentSize = 4096; // four pictures a segment
constexpr guint64 kNever = G_MAXUINT64;

guint8 pattern(guint64 picture, gsize i) {
  return static_cast<guint8>(picture * 31 + i * 7);
}

// Picture `n`: its bytes a pattern of its number, which its offset field carries too.
GstBuffer *picture(guint64 n) {
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, kSize, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  for (gsize i = 0; i < kSize; ++i)
    map.data[i] = pattern(n, i);
  gst_buffer_unmap(buffer, &map);
  GST_BUFFER_PTS(buffer) = n * kPicture;
  GST_BUFFER_DURATION(buffer) = kPicture;
  GST_BUFFER_OFFSET(buffer) = n;
  if (n % kGroupPictures != 0)
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  return buffer;
}

std::string contents(const std::string &path) {
  gchar *data = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &data, &length, nullptr))
    return {};
  std::string text(data, length);
  g_free(data);
  return text;
}

std::set<std::string> names_in(const std::string &directory) {
  std::set<std::string> names;
  if (GDir *dir = g_dir_open(directory.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir))
      names.insert(name);
    g_dir_close(dir);
  }
  return names;
}

void remove_tree(const std::string &directory) {
  for (const std::string &name : names_in(directory)) {
    const std::string path = directory + "/" + name;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
      remove_tree(path);
    else
      g_unlink(path.c_str());
  }
  g_rmdir(directory.c_str());
}

// What a journal holds, as a later writer or reader reads it.
class Journal {
public:
  explicit Journal(const std::string &path) {
    journal::recovery_init(&recovery_);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    journal::ReadError error = journal::ReadError::none;
    opened_ = journal::recover_file(fd, &recovery_, &error);
    close(fd);
  }
  ~Journal() {
    journal::recovery_release(&recovery_);
    g_array_unref(recovery_.entries);
  }
  Journal(const Journal &) = delete;
  Journal &operator=(const Journal &) = delete;

  bool opened() const { return opened_; }
  std::vector<const Entry *> of(EntryKind kind) const {
    std::vector<const Entry *> entries;
    for (guint i = 0; opened_ && i < recovery_.entries->len; ++i)
      if (const Entry &entry = g_array_index(recovery_.entries, Entry, i); entry.kind == kind)
        entries.push_back(&entry);
    return entries;
  }
  // The records that no drop entry of their stream took.
  std::vector<const Entry *> kept_records() const {
    guint64 until = 0;
    for (const Entry *drop : of(EntryKind::drop))
      until = MAX(until, drop->drop.until);
    std::vector<const Entry *> kept;
    for (const Entry *record : of(EntryKind::record))
      if (record->serial >= until)
        kept.push_back(record);
    return kept;
  }
  std::string segment_name(guint32 segment) const {
    for (const Entry *entry : of(EntryKind::segment))
      if (entry->segment.segment == segment)
        return entry->segment.name;
    return {};
  }

private:
  journal::Recovery recovery_;
  bool opened_ = false;
};

class PersistentWindowTest : public testing::Test {
protected:
  void SetUp() override {
    gchar *directory = g_dir_make_tmp("persistent-XXXXXX", nullptr);
    ASSERT_NE(directory, nullptr);
    parent_ = directory;
    g_free(directory);
    gchar *name = window_directory_name("tv");
    window_path_ = parent_ + "/" + name;
    g_free(name);
    writer_ = GST_ELEMENT(g_object_ref_sink(gst_bin_new("writer")));
  }

  void TearDown() override {
    close_window();
    gst_object_unref(writer_);
    remove_tree(parent_);
  }

  // Attaches the writer to the persistent window "tv", with video caps and a segment sent.
  testing::AssertionResult attach(guint64 max_size_time, guint64 sync_interval) {
    window_ = time_window_get("tv");
    if (!time_window_attach_writer(window_, writer_, parent_.c_str(),
                                   {max_size_time, 0, kSegmentSize, true, sync_interval}))
      return testing::AssertionFailure() << "the writer was refused";
    attached_ = true;
    send(gst_event_new_stream_start("tv"));
    GstCaps *caps = gst_caps_from_string("video/x-test");
    send(gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    send(gst_event_new_segment(&segment));
    return testing::AssertionSuccess();
  }

  // The writer leaves and the window goes, as when the process that held it ends.
  void close_window() {
    if (attached_)
      time_window_detach_writer(window_, writer_);
    attached_ = false;
    if (window_ != nullptr)
      time_window_unref(window_);
    window_ = nullptr;
  }

  void send(GstEvent *event) {
    time_window_event(window_, event);
    gst_event_unref(event);
  }

  void write(GstBuffer *buffer) {
    TimeWindowShrink shrink;
    EXPECT_TRUE(time_window_write(window_, buffer, &shrink)) << g_strerror(errno);
    gst_buffer_unref(buffer);
  }

  void write_pictures(guint64 first, guint64 count) {
    for (guint64 n = first; n < first + count; ++n)
      write(picture(n));
  }

  std::string journal_path() const { return window_path_ + "/journal"; }

  // A writer in a child process that syncs after every buffer and is killed with SIGKILL after
  // `pictures` of them, mid-stream: its window as its death leaves it.
  void kill_writer_after(guint64 pictures) {
    EXPECT_EXIT(
        {
          if (attach(0, 0)) {
            write_pictures(0, pictures);
            raise(SIGKILL);
          }
          _exit(1);
        },
        testing::KilledBySignal(SIGKILL), "");
  }

  std::set<std::string> segment_files() const {
    std::set<std::string> segments;
    for (const std::string &name : names_in(window_path_))
      if (name != "journal")
        segments.insert(name);
    return segments;
  }

  // Whether a record names the bytes of the picture its offset field gives, in its segment file.
  testing::AssertionResult names_its_bytes(const Journal &journal, const Entry &record) const {
    const std::string name = journal.segment_name(record.record.segment);
    const std::string file = contents(window_path_ + "/" + name);
    if (name.empty() || file.size() < record.record.place + record.record.size)
      return testing::AssertionFailure() << "segment " << record.record.segment << " (" << name
                                         << ") is " << file.size() << " bytes";
    for (gsize i = 0; i < record.record.size; ++i)
      if (static_cast<guint8>(file[record.record.place + i]) != pattern(record.record.offset, i))
        return testing::AssertionFailure()
               << "picture " << record.record.offset << ": byte " << i << " differs";
    return testing::AssertionSuccess();
  }

  // What a reader reads back of one buffer.
  struct Read {
    guint64 picture; // its offset field
    GstClockTime pts;
    bool discont;
    bool bytes_match;
    guint64 wall_clock; // of its timestamp/x-unix meta; 0: none
  };

  // Reads the window from its oldest keyframe to its end (the writer's EOS).
  std::vector<Read> read_all() const {
    std::vector<Read> reads;
    WindowReader *reader = window_reader_new(window_, true, 0);
    GstCaps *unix_caps = gst_caps_new_empty_simple("timestamp/x-unix");
    for (;;) {
      GstBuffer *buffer = nullptr;
      GstCaps *caps = nullptr;
      ReaderTags tags;
      GstClockTime lost = GST_CLOCK_TIME_NONE;
      bool restarted = false;
      if (window_reader_read(reader, &buffer, &caps, &tags, &lost, &restarted) !=
          ReadResult::buffer)
        break;
      gst_clear_caps(&caps);
      gst_clear_tag_list(&tags.stream);
      gst_clear_tag_list(&tags.global);
      Read read{GST_BUFFER_OFFSET(buffer), GST_BUFFER_PTS(buffer),
                GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT), false, 0};
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        read.bytes_match = map.size == kSize;
        for (gsize i = 0; read.bytes_match && i < map.size; ++i)
          read.bytes_match = map.data[i] == pattern(read.picture, i);
        gst_buffer_unmap(buffer, &map);
      }
      if (const GstReferenceTimestampMeta *meta =
              gst_buffer_get_reference_timestamp_meta(buffer, unix_caps))
        read.wall_clock = meta->timestamp;
      reads.push_back(read);
      gst_buffer_unref(buffer);
    }
    gst_caps_unref(unix_caps);
    window_reader_free(reader);
    return reads;
  }

  std::string parent_;
  std::string window_path_;
  GstElement *writer_ = nullptr;
  TimeWindow *window_ = nullptr;
  bool attached_ = false;
};

// The window lies in the subdirectory named for it, mode 0700, and stays there with its journal
// and segment files when its writer and the window go: the journal holds the writer's start, the
// stream's caps and segment, its header, its groups and records (each naming its bytes, with its
// wall clock: the buffer's timestamp/x-unix meta, or the real time it was written at) and its end.
TEST_F(PersistentWindowTest, KeepsItsStreamInTheNamedSubdirectoryWithAJournalOfIt) {
  const auto before = static_cast<guint64>(g_get_real_time()) * 1000;
  ASSERT_TRUE(attach(0, 0));
  GstBuffer *header = gst_buffer_new_wrapped(g_strdup("header"), 6);
  GST_BUFFER_FLAG_SET(header, GST_BUFFER_FLAG_HEADER);
  write(header);
  write_pictures(0, 11);
  GstBuffer *stamped = picture(11);
  GstCaps *unix_caps = gst_caps_new_empty_simple("timestamp/x-unix");
  constexpr guint64 kStamp = G_GUINT64_CONSTANT(1700000000) * GST_SECOND;
  gst_buffer_add_reference_timestamp_meta(stamped, unix_caps, kStamp, GST_CLOCK_TIME_NONE);
  gst_caps_unref(unix_caps);
  write(stamped);
  send(gst_event_new_eos());
  close_window();
  const auto after = static_cast<guint64>(g_get_real_time()) * 1000;

  struct stat status;
  ASSERT_EQ(stat(window_path_.c_str(), &status), 0) << "the window's subdirectory stays";
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(segment_files().size(), 3u) << "12 pictures of 1000 bytes, 4 a segment";
  Journal journal(journal_path());
  ASSERT_TRUE(journal.opened());
  const std::vector<const Entry *> starts = journal.of(EntryKind::writer_start);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]->writer_start.junction, 0) << "the time line of an empty window";
  EXPECT_LT(starts[0], journal.of(EntryKind::record)[0]) << "before the first record";
  const std::vector<const Entry *> streams = journal.of(EntryKind::stream);
  ASSERT_FALSE(streams.empty());
  EXPECT_STREQ(streams.back()->stream.caps, "video/x-test");
  EXPECT_EQ(streams.back()->stream.segment.format, static_cast<guint32>(GST_FORMAT_TIME));
  const std::vector<const Entry *> headers = journal.of(EntryKind::header);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(headers[0]->header.bytes),
                        headers[0]->header.size),
            "header");
  EXPECT_EQ(journal.of(EntryKind::group).size(), 3u) << "keyframes 0, 5 and 10";
  EXPECT_EQ(journal.of(EntryKind::segment).size(), 3u);
  const std::vector<const Entry *> records = journal.of(EntryKind::record);
  ASSERT_EQ(records.size(), 12u);
  for (guint64 n = 0; n < records.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(records[n]->record.offset, n);
    EXPECT_EQ(records[n]->record.pts, n * kPicture);
    EXPECT_EQ(records[n]->record.start, static_cast<GstClockTimeDiff>(n * kPicture));
    EXPECT_TRUE(names_its_bytes(journal, *records[n]));
    if (n < 11) {
      EXPECT_GE(records[n]->record.wall_clock, before);
      EXPECT_LE(records[n]->record.wall_clock, after);
    }
  }
  EXPECT_EQ(records.back()->record.wall_clock, kStamp);
  EXPECT_EQ(journal.of(EntryKind::end).size(), 1u);
}

// A sync comes at least each sync-interval: with 0 after every buffer, so that the journal names
// each buffer once it is written; with an interval that does not pass during the test, only when
// the writer leaves.
struct SyncCase {
  const char *name;
  guint64 interval;
  bool each_buffer;
};

void PrintTo(const SyncCase &c, std::ostream *out) {
  *out << c.name;
}

class PersistentWindowSyncTest : public PersistentWindowTest,
                                 public testing::WithParamInterface<SyncCase> {};

TEST_P(PersistentWindowSyncTest, TheJournalNamesWhatWasWrittenOnceItIsSynced) {
  ASSERT_TRUE(attach(0, GetParam().interval));
  for (guint64 n = 0; n < 6; ++n) {
    write(picture(n));
    Journal journal(journal_path());
    ASSERT_TRUE(journal.opened());
    EXPECT_EQ(journal.of(EntryKind::record).size(), GetParam().each_buffer ? n + 1 : 0) << n;
  }
  close_window();
  Journal journal(journal_path());
  EXPECT_EQ(journal.of(EntryKind::record).size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Intervals, PersistentWindowSyncTest,
                         testing::Values(SyncCase{"after_every_buffer", 0, true},
                                         SyncCase{"not_yet_passed", kNever, false}),
                         [](const testing::TestParamInfo<SyncCase> &info) {
                           return info.param.name;
                         });

// A stream that pauses is synced all the same: at least each sync-interval, with no buffer to
// come, the journal comes to name what was written before the pause.
TEST_F(PersistentWindowTest, APausedStreamIsSyncedWithinItsInterval) {
  ASSERT_TRUE(attach(0, 20 * GST_MSECOND));
  write_pictures(0, 3);
  std::size_t synced = 0;
  for (const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
       synced < 3 && g_get_monotonic_time() < deadline; g_usleep(5000))
    synced = Journal(journal_path()).of(EntryKind::record).size();
  EXPECT_EQ(synced, 3u);
}

// What the limits drop stays on disk, its segment files and bytes, until a synced drop entry says
// that it went: a crash before that sync leaves records in the journal that name those bytes.
// Once the drop is synced the files go, and every record that the journal keeps names its bytes.
TEST_F(PersistentWindowTest, DroppedBytesStayUntilTheirDropIsSynced) {
  ASSERT_TRUE(attach(GST_SECOND, kNever));
  write_pictures(0, 40);
  EXPECT_EQ(segment_files().size(), 10u) << "no segment goes before its drop is synced";
  close_window();
  EXPECT_LT(segment_files().size(), 6u) << "a window of about a second kept";
  Journal journal(journal_path());
  EXPECT_FALSE(journal.of(EntryKind::drop).empty());
  const std::vector<const Entry *> kept = journal.kept_records();
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 40u);
  for (const Entry *record : kept)
    EXPECT_TRUE(names_its_bytes(journal, *record));
}

// One writer at a time: another process's lock on the window's subdirectory refuses the writer,
// and the lock of a writer that died, released by the kernel, is free.
TEST_F(PersistentWindowTest, AnotherWritersLockRefusesTheWriterUntilItIsFree) {
  ASSERT_EQ(g_mkdir(window_path_.c_str(), 0700), 0);
  const int held = open(window_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(attach(0, 0));
  time_window_unref(std::exchange(window_, nullptr));
  close(held);
  EXPECT_TRUE(attach(0, 0));
}

// The sweep removes the temporary subdirectories of dead writers, and never a persistent window,
// whose lock is free whenever no writer runs.
TEST_F(PersistentWindowTest, TheSweepLeavesAPersistentWindowAlone) {
  ASSERT_TRUE(attach(0, 0));
  write_pictures(0, 5);
  close_window();
  const std::string dead = parent_ + "/spoolqueue-AbC123";
  ASSERT_EQ(g_mkdir(dead.c_str(), 0700), 0);
  TimeWindow *other = time_window_get("other");
  ASSERT_TRUE(time_window_attach_writer(other, writer_, parent_.c_str(), {0, 0, kSegmentSize}));
  EXPECT_FALSE(g_file_test(dead.c_str(), G_FILE_TEST_EXISTS)) << "the dead writer's was swept";
  EXPECT_TRUE(g_file_test(journal_path().c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(segment_files().size(), 2u);
  time_window_detach_writer(other, writer_);
  time_window_unref(other);
}

// A writer killed with SIGKILL after each buffer's sync (sync-interval 0): every record of its
// journal names its bytes, the log's staged ones included, which the kill took from its memory
// but which each sync wrote first.
TEST_F(PersistentWindowTest, AWriterKilledMidStreamLeavesEveryRecordSyncedWithItsBytes) {
  kill_writer_after(15);
  Journal journal(journal_path());
  ASSERT_TRUE(journal.opened());
  const std::vector<const Entry *> records = journal.of(EntryKind::record);
  ASSERT_EQ(records.size(), 15u);
  for (const Entry *record : records)
    EXPECT_TRUE(names_its_bytes(journal, *record));
}

// A writer that starts on the window after another continues it, whether the window stayed in
// memory (a reader held it) or went with the first writer and is rebuilt from its journal: the
// old pictures stay readable, and the new writer's, whose timestamps start at 0 again, follow them
// in the window's time line, the first of them DISCONT. Every buffer read back carries its wall
// clock, the second writer's from the time it started.
struct RestartCase {
  const char *name;
  bool reader_holds_window;
};

void PrintTo(const RestartCase &c, std::ostream *out) {
  *out << c.name;
}

class PersistentWindowRestartTest : public PersistentWindowTest,
                                    public testing::WithParamInterface<RestartCase> {};

TEST_P(PersistentWindowRestartTest, TheNewStreamFollowsTheOldInTheWindowsTimeLine) {
  const auto first_start = static_cast<guint64>(g_get_real_time()) * 1000;
  ASSERT_TRUE(attach(0, kNever));
  write_pictures(0, 10);
  WindowReader *holder =
      GetParam().reader_holds_window ? window_reader_new(window_, true, 0) : nullptr;
  close_window();
  const auto second_start = static_cast<guint64>(g_get_real_time()) * 1000;
  ASSERT_TRUE(attach(0, kNever));
  write_pictures(0, 10);
  send(gst_event_new_eos());

  const std::vector<Read> reads = read_all();
  ASSERT_EQ(reads.size(), 20u);
  for (guint64 i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reads[i].picture, i % 10);
    EXPECT_EQ(reads[i].pts, i * kPicture) << "the time line goes on";
    EXPECT_EQ(reads[i].discont, i == 10) << "DISCONT at the junction alone";
    EXPECT_TRUE(reads[i].bytes_match);
    EXPECT_GE(reads[i].wall_clock, i < 10 ? first_start : second_start);
  }
  if (holder != nullptr)
    window_reader_free(holder);
  close_window();
  Journal journal(journal_path());
  const std::vector<const Entry *> starts = journal.of(EntryKind::writer_start);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]->writer_start.junction, static_cast<GstClockTimeDiff>(GST_SECOND));
  for (const Entry *record : journal.kept_records())
    EXPECT_TRUE(names_its_bytes(journal, *record));
}

INSTANTIATE_TEST_SUITE_P(Restarts, PersistentWindowRestartTest,
                         testing::Values(RestartCase{"rebuilt_from_the_journal", false},
                                         RestartCase{"held_by_a_reader", true}),
                         [](const testing::TestParamInfo<RestartCase> &info) {
                           return info.param.name;
                         });

// A writer killed with SIGKILL: the next one finds the lock free, rebuilds the window from the
// journal up to the last sync (with sync-interval 0, every buffer), and goes on after it.
TEST_F(PersistentWindowTest, TheWriterAfterAKilledOneRecoversEverythingSynced) {
  kill_writer_after(15);
  ASSERT_TRUE(attach(0, 0));
  write_pictures(0, 5);
  send(gst_event_new_eos());
  const std::vector<Read> reads = read_all();
  ASSERT_EQ(reads.size(), 20u);
  for (guint64 i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reads[i].picture, i < 15 ? i : i - 15);
    EXPECT_EQ(reads[i].pts, i * kPicture);
    EXPECT_TRUE(reads[i].bytes_match);
    EXPECT_NE(reads[i].wall_clock, 0u);
  }
  EXPECT_TRUE(reads[15].discont);
}

// The old data counts against the limits of the writer that continues the window: its
// max-size-time drops the oldest groups across the junction, their files with them once the drop
// is synced, and what stays reads back whole.
TEST_F(PersistentWindowTest, TheLimitsDropTheOldDataAcrossARestart) {
  ASSERT_TRUE(attach(0, 0));
  write_pictures(0, 30);
  close_window();
  const std::size_t files_before = segment_files().size();
  ASSERT_TRUE(attach(GST_SECOND, 0));
  write_pictures(0, 5);
  send(gst_event_new_eos());
  const std::vector<Read> reads = read_all();
  ASSERT_FALSE(reads.empty());
  EXPECT_LE(reads.size(), 20u) << "about a second of 3.5 s";
  EXPECT_GE(reads.front().pts, 2 * GST_SECOND);
  EXPECT_EQ(reads.back().pts, 34 * kPicture);
  for (const Read &read : reads)
    EXPECT_TRUE(read.bytes_match);
  close_window();
  EXPECT_LT(segment_files().size(), files_before);
  Journal journal(journal_path());
  for (const Entry *record : journal.kept_records())
    EXPECT_TRUE(names_its_bytes(journal, *record));
}

} // namespace
} // namespace spool
