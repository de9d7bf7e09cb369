// spoolqueue's spool subdirectory: made going to PAUSED, removed with every file back to READY,
// a clear error when it cannot be made, and a full disk met without losing the window.
#include "private_mount.h"
#include "spoolqueue_harness.h"

#include <sys/mount.h>

namespace spoolqueue::test {
namespace {

constexpr GstClockTime second = GST_SECOND;

using SpoolDirectoryTest = SpoolQueueTest;

TEST_F(SpoolDirectoryTest, IsMadeGoingToPausedAndRemovedWithItsFilesBackToReady) {
  // A time limit of 0 means no limit, so nothing pushed below leaves the window before the state
  // change.
  start({{"mode", "pre-record"}, {"max-size-time", "0"}});
  std::string directory = spool_directory();
  ASSERT_FALSE(directory.empty());
  // Skipping parent_ and the slash after it leaves only the subdirectory's own name for the
  // pattern.
  EXPECT_TRUE(g_regex_match_simple(
      "^spoolqueue-[A-Za-z0-9]{6}$", directory.substr(parent_.size() + 1).c_str(),
      static_cast<GRegexCompileFlags>(0), static_cast<GRegexMatchFlags>(0)))
      << directory;
  push(numbered_buffer(1, 100, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_BUFFER_FLAG_HEADER));
  // Ids 2 to 11 make ten buffers; with the header before them that is eleven, each in a file of
  // its own.
  for (guint64 id = 2; id < 12; id++)
    push(numbered_buffer(id, 10000, id * second, second));
  EXPECT_EQ(directory_entries(directory).size(), 11u);
  // The window still holds all eleven buffers here, so going to READY has to remove their files as
  // well as the subdirectory.
  ASSERT_EQ(gst_element_set_state(element(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(directory_entries(parent_), std::vector<std::string>{});
  // And again, with a new subdirectory.
  ASSERT_EQ(gst_element_set_state(element(), GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  EXPECT_FALSE(spool_directory().empty());
}

// Upstream's pool of spool memory lives on after this element goes to READY, until upstream
// stops: its buffers stay usable, and the subdirectory goes once they are gone.
TEST_F(SpoolDirectoryTest, LeavesUpstreamsPoolItsFilesUntilNull) {
  start();
  GstCaps *caps = gst_caps_from_string("application/x-test");
  GstQuery *query = gst_query_new_allocation(caps, TRUE);
  ASSERT_TRUE(gst_pad_peer_query(harness_->srcpad, query));
  ASSERT_EQ(gst_query_get_n_allocation_pools(query), 1u);
  GstBufferPool *pool = nullptr;
  // The parsed pool comes with a reference of its own, which keeps it alive past READY and is
  // dropped by the unref below.
  gst_query_parse_nth_allocation_pool(query, 0, &pool, nullptr, nullptr, nullptr);
  GstStructure *config = gst_buffer_pool_get_config(pool);
  // At least 2 buffers and no upper bound: activating the pool allocates the two at once, hence
  // two files before any buffer is acquired.
  gst_buffer_pool_config_set_params(config, caps, 4096, 2, 0);
  ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
  std::string directory = spool_directory();
  EXPECT_EQ(directory_entries(directory).size(), 2u);

  ASSERT_EQ(gst_element_set_state(element(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(directory_entries(directory).size(), 2u);
  GstBuffer *buffer = nullptr;
  // Acquiring after READY shows that the pool can still hand out usable memory, not merely that
  // its files remain.
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr), GST_FLOW_OK);
  gst_buffer_memset(buffer, 0, 3, 4096);
  GST_BUFFER_OFFSET(buffer) = 3;
  EXPECT_TRUE(holds_pattern(buffer));
  // The buffer must go back before the pool is deactivated, because a pool frees its memory only
  // once every outstanding buffer has returned.
  gst_buffer_unref(buffer);
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, FALSE));
  gst_object_unref(pool);
  gst_query_unref(query);
  gst_caps_unref(caps);
  ASSERT_EQ(gst_element_set_state(element(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(directory_entries(parent_), std::vector<std::string>{});
}

TEST_F(SpoolDirectoryTest, DirectoryThatCannotBeMadeFailsTheStateChangeNamingIt) {
  GstElement *queue = gst_element_factory_make("spoolqueue", nullptr);
  ASSERT_NE(queue, nullptr);
  // Only the last component of this path is absent. The element does not create the parent, so the
  // attempt ends in ENOENT, whose text is looked for in the debug string.
  std::string missing = parent_ + "/missing";
  g_object_set(queue, "directory", missing.c_str(), nullptr);
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(queue, bus);
  EXPECT_EQ(gst_element_set_state(queue, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  ASSERT_NE(message, nullptr);
  GError *error = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE));
  EXPECT_EQ(std::string(error->message),
            "Could not create spool directory \"" + missing + "/spoolqueue-XXXXXX\".");
  EXPECT_NE(std::string(debug).find("No such file or directory"), std::string::npos) << debug;
  g_error_free(error);
  g_free(debug);
  gst_message_unref(message);
  // The first error was popped above, so an empty bus now means the failure was reported exactly
  // once.
  EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR), nullptr);
  // An element has to be back in NULL before its last reference goes, even after a failed state
  // change.
  gst_element_set_state(queue, GST_STATE_NULL);
  gst_element_set_bus(queue, nullptr);
  gst_object_unref(bus);
  gst_object_unref(queue);
}

// A tmpfs of 1 MiB in a mount namespace of this process alone: five 200 KiB buffers fill it.
class TmpfsTest : public SpoolQueueTest {
protected:
  void SetUp() override {
    SpoolQueueTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // for here before mounting.
    if (HasFatalFailure())
      return;
    const std::string refusal = spoolchunk::test::enter_private_mount_namespace();
    if (!refusal.empty())
      GTEST_SKIP() << refusal;
    ASSERT_EQ(mount("tmpfs", parent_.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0)
        << g_strerror(errno);
    // Set only once the mount has succeeded: TearDown also runs after a skip or a failed SetUp,
    // and must not unmount then.
    mounted_ = true;
  }
  void TearDown() override {
    // Whatever may hold spool files goes before the unmount, since a file still open or mapped
    // would make umount fail as busy. Clearing harness_ keeps the base TearDown from tearing it
    // down a second time.
    recorder_.reset();
    if (harness_ != nullptr)
      gst_harness_teardown(harness_);
    harness_ = nullptr;
    if (mounted_) {
      EXPECT_EQ(directory_entries(parent_), std::vector<std::string>{});
      EXPECT_EQ(umount(parent_.c_str()), 0) << g_strerror(errno);
    }
    SpoolQueueTest::TearDown();
  }

  bool mounted_ = false;
};

class FullDiskTest : public TmpfsTest, public testing::WithParamInterface<const char *> {};

// 204800 bytes, the figure in the error message below. Five take 1024000 of the 1048576 bytes,
// leaving 24576, too little for a sixth.
constexpr gsize frame = 200 * 1024;

TEST_P(FullDiskTest, KeepsTheWindowWhenTheDiskIsFull) {
  // As a std::string, so that the comparisons below look at the text and not at pointers. The
  // threshold is 3600000000000 ns, one hour, far beyond the few seconds pushed.
  const std::string leaky = GetParam();
  // Nothing leaves the window until EOS.
  start({{"leaky", leaky}, {"max-size-time", "0"}, {"min-threshold-time", "3600000000000"}});
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(element(), bus);
  for (guint64 id = 0; id < 5; id++)
    push(numbered_buffer(id, frame, id * second, second));
  EXPECT_EQ(uint_property("current-level-buffers"), 5u);

  std::vector<guint64> kept;
  if (leaky == "no") {
    // Without leaking, the buffer that does not fit fails the push and posts an error, while the
    // five already stored stay.
    push(numbered_buffer(5, frame, 5 * second, second), GST_FLOW_ERROR);
    GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(message, nullptr);
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT));
    EXPECT_EQ(std::string(error->message), "Not enough free space in spool directory \"" +
                                               spool_directory() + "\": 204800 bytes needed.");
    g_error_free(error);
    gst_message_unref(message);
    kept = {0, 1, 2, 3, 4};
  } else {
    for (guint64 id = 5; id < 8; id++)
      push(numbered_buffer(id, frame, id * second, second));
    EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR), nullptr);
    // Three buffers arrive at a full disk. Leaking upstream drops each newcomer, so 0 to 4 stay;
    // leaking downstream drops one old buffer for each, so 0, 1 and 2 give way to 5, 6 and 7.
    kept = leaky == "upstream" ? std::vector<guint64>{0, 1, 2, 3, 4}
                               : std::vector<guint64>{3, 4, 5, 6, 7};
  }
  EXPECT_EQ(uint_property("current-level-buffers"), 5u);
  // EOS releases the window in spite of the threshold, so what was kept can be pulled and
  // compared.
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  EXPECT_EQ(pull_ids(5), kept);
  gst_element_set_bus(element(), nullptr);
  gst_object_unref(bus);
}

// Collecting, the window makes room on a full disk as it does at its limits: a whole group.
TEST_F(TmpfsTest, PreRecordDropsTheOldestGroupWhenTheDiskIsFull) {
  start({{"mode", "pre-record"}, {"max-size-time", "0"}});
  auto picture = [](guint64 id) {
    // Every third buffer is a keyframe, which gives the groups 0-2, 3-5 and 6 onwards.
    auto flags = static_cast<GstBufferFlags>(id % 3 == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
    return numbered_buffer(id, frame, id * second, second, flags);
  };
  for (guint64 id = 0; id < 6; id++)
    push(picture(id));
  // Buffer 5 found the disk full: 0, 1 and 2 made room for it.
  EXPECT_EQ(uint_property("current-level-buffers"), 3u);
  // Dropping a whole group freed three places and buffer 5 took one, so 6 and 7 fit without
  // another drop.
  push(picture(6));
  push(picture(7));
  EXPECT_EQ(uint_property("current-level-buffers"), 5u);
  // Recording lets the collected window out, beginning at keyframe 3 and not in the middle of a
  // group.
  g_object_set(element(), "recording", TRUE, nullptr);
  EXPECT_EQ(pull_ids(5), (std::vector<guint64>{3, 4, 5, 6, 7}));
}

INSTANTIATE_TEST_SUITE_P(Leaky, FullDiskTest, testing::Values("no", "upstream", "downstream"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           // The values serve as test names unchanged, which works because they
                           // are alphanumeric and distinct.
                           return std::string(info.param);
                         });

} // namespace
} // namespace spoolqueue::test
