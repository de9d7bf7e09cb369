// spoolqueue's spool subdirectory: made going to PAUSED, removed with every file back to READY,
// a clear error when it cannot be made, and a full disk met without losing the window.
#include "element_harness.h"

#include <gst/spoolchunk/gstspoolmemory.h>

#include <sys/resource.h>
#include <unistd.h>

#include <optional>

namespace spool::test {
namespace {

constexpr GstClockTime second = GST_SECOND;

using SpoolDirectoryTest = SpoolQueueTest;

TEST_F(SpoolDirectoryTest, IsMadeGoingToPausedAndRemovedWithItsFilesBackToReady) {
  start({{"mode", "pre-record"}, {"max-size-time", "0"}});
  std::string directory = spool_directory();
  ASSERT_FALSE(directory.empty());
  EXPECT_TRUE(g_regex_match_simple(
      "^spoolqueue-[A-Za-z0-9]{6}$", directory.substr(parent_.size() + 1).c_str(),
      static_cast<GRegexCompileFlags>(0), static_cast<GRegexMatchFlags>(0)))
      << directory;
  push(numbered_buffer(1, 100, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_BUFFER_FLAG_HEADER));
  for (guint64 id = 2; id < 12; id++)
    push(numbered_buffer(id, 10000, id * second, second));
  EXPECT_EQ(directory_entries(directory).size(), 1u); // one segment holds them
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
  GstBufferPool *pool = offered_pool(harness_, 4096, 2);
  ASSERT_NE(pool, nullptr);
  std::string directory = spool_directory();
  EXPECT_EQ(directory_entries(directory).size(), 2u);

  ASSERT_EQ(gst_element_set_state(element(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(directory_entries(directory).size(), 2u);
  GstBuffer *buffer = nullptr;
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr), GST_FLOW_OK);
  gst_buffer_memset(buffer, 0, 3, 4096);
  GST_BUFFER_OFFSET(buffer) = 3;
  EXPECT_TRUE(holds_pattern(buffer));
  gst_buffer_unref(buffer);
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, FALSE));
  gst_object_unref(pool);
  ASSERT_EQ(gst_element_set_state(element(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(directory_entries(parent_), std::vector<std::string>{});
}

TEST_F(SpoolDirectoryTest, DirectoryThatCannotBeMadeFailsTheStateChangeNamingIt) {
  GstElement *queue = gst_element_factory_make("spoolqueue", nullptr);
  ASSERT_NE(queue, nullptr);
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
  EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR), nullptr);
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
    if (HasFatalFailure())
      return;
    mount_private_tmpfs(disk_size());
  }
  virtual const char *disk_size() const { return "1m"; }
  void TearDown() override {
    recorder_.reset();
    if (harness_ != nullptr)
      gst_harness_teardown(harness_);
    harness_ = nullptr;
    SpoolQueueTest::TearDown();
  }
};

class FullDiskTest : public TmpfsTest, public testing::WithParamInterface<const char *> {};

constexpr gsize frame = 200 * 1024;

TEST_P(FullDiskTest, KeepsTheWindowWhenTheDiskIsFull) {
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
    kept = leaky == "upstream" ? std::vector<guint64>{0, 1, 2, 3, 4}
                               : std::vector<guint64>{3, 4, 5, 6, 7};
  }
  EXPECT_EQ(uint_property("current-level-buffers"), 5u);
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  EXPECT_EQ(pull_ids(5), kept);
  gst_element_set_bus(element(), nullptr);
  gst_object_unref(bus);
}

// Collecting, the window makes room on a full disk as it does at its limits: a whole group.
TEST_F(TmpfsTest, PreRecordDropsTheOldestGroupWhenTheDiskIsFull) {
  start({{"mode", "pre-record"}, {"max-size-time", "0"}});
  auto picture = [](guint64 id) {
    auto flags = static_cast<GstBufferFlags>(id % 3 == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
    return numbered_buffer(id, frame, id * second, second, flags);
  };
  for (guint64 id = 0; id < 6; id++)
    push(picture(id));
  // Buffer 5 found the disk full: 0, 1 and 2 made room for it.
  EXPECT_EQ(uint_property("current-level-buffers"), 3u);
  push(picture(6));
  push(picture(7));
  EXPECT_EQ(uint_property("current-level-buffers"), 5u);
  g_object_set(element(), "recording", TRUE, nullptr);
  EXPECT_EQ(pull_ids(5), (std::vector<guint64>{3, 4, 5, 6, 7}));
}

// A tmpfs of 4 MiB with the default segment size of 64 MiB: the buffers of 3000 bytes, as an
// encoder makes them, all lie in the one segment being written, and only the pages that the
// dropped ones free together make room.
// The number of buffers in a group: 25 (video of 1 s), or 1 (audio, every buffer a keyframe).
class SmallBufferTmpfsTest : public TmpfsTest, public testing::WithParamInterface<guint64> {
protected:
  const char *disk_size() const override { return "4m"; }
};

// Collecting 18 MB, the window drops its oldest groups on the full disk and goes on, holding
// what fits on it: once it has filled the disk, never less than half of it (where nothing came
// back, it would drop every group at the next keyframe that found the disk full, so that the
// segment is written again from its start; where it counted each drop's bytes alone, groups of
// one small buffer would never make room before the whole window went). Recording, it pushes
// its buffers whole.
TEST_P(SmallBufferTmpfsTest, PreRecordOfSmallBuffersGoesOnWhenTheDiskIsFull) {
  constexpr gsize size = 3000;
  constexpr guint64 count = 6000;
  constexpr GstClockTime step = GST_SECOND / 25;
  const guint64 group = GetParam();
  start({{"mode", "pre-record"}, {"max-size-time", "0"}});
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(element(), bus);
  guint64 level = 0, least = G_MAXUINT64;
  bool filled = false;
  for (guint64 id = 0; id < count && !HasFatalFailure(); id++) {
    const auto flags =
        static_cast<GstBufferFlags>(id % group == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
    push(numbered_buffer(id, size, id * step, step, flags));
    const guint64 now = uint_property("current-level-buffers");
    filled = filled || now < level;
    if (filled)
      least = MIN(least, now);
    level = now;
  }
  EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR), nullptr);
  ASSERT_TRUE(filled) << "the disk was never full";
  EXPECT_LE(level * size, guint64{4 * 1024 * 1024});
  EXPECT_GE(least * size, guint64{2 * 1024 * 1024});
  g_object_set(element(), "recording", TRUE, nullptr);
  for (guint64 id = count - level; id < count; id++) {
    GstBuffer *buffer = gst_harness_pull(harness_);
    ASSERT_NE(buffer, nullptr) << id;
    EXPECT_EQ(GST_BUFFER_OFFSET(buffer), id);
    EXPECT_TRUE(holds_pattern(buffer)) << id;
    gst_buffer_unref(buffer);
  }
  gst_element_set_bus(element(), nullptr);
  gst_object_unref(bus);
}

INSTANTIATE_TEST_SUITE_P(Groups, SmallBufferTmpfsTest, testing::Values(25, 1),
                         [](const testing::TestParamInfo<guint64> &info) {
                           return info.param == 1 ? std::string("audio")
                                                  : "video_groups_of_" + std::to_string(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(Leaky, FullDiskTest, testing::Values("no", "upstream", "downstream"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

// ---------------------------------------------------------------------------------------------
// Upstream writing into the element's own pool

// Posts nothing, or exactly one error: its domain and code, message and debug text.
struct ExpectedError {
  GstResourceError code;
  std::string message;
  std::string debug;
};

void expect_bus(GstBus *bus, const std::optional<ExpectedError> &expected) {
  GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  if (!expected) {
    EXPECT_EQ(message, nullptr) << "an error was posted";
    if (message != nullptr)
      gst_message_unref(message);
    return;
  }
  ASSERT_NE(message, nullptr) << "no error was posted";
  GError *error = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, expected->code))
      << g_quark_to_string(error->domain) << " " << error->code;
  EXPECT_EQ(std::string(error->message), expected->message);
  // The debug text ends with the cause: the function and object before it are GStreamer's.
  std::string text = debug != nullptr ? debug : "";
  EXPECT_TRUE(g_str_has_suffix(text.c_str(), ("\n" + expected->debug).c_str())) << text;
  g_error_free(error);
  g_free(debug);
  gst_message_unref(message);
  EXPECT_EQ(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR), nullptr) << "more than one error";
}

bool is_spool(GstBuffer *buffer) {
  return gst_is_spool_memory(gst_buffer_peek_memory(buffer, 0));
}

// A buffer of the pool written as numbered_buffer writes one, or nullptr with the pool's result.
GstBuffer *acquire_numbered(GstBufferPool *pool, guint64 id, GstFlowReturn *result,
                            GstBufferFlags flags = static_cast<GstBufferFlags>(0)) {
  GstBuffer *buffer = nullptr;
  *result = gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr);
  if (*result != GST_FLOW_OK)
    return nullptr;
  gst_buffer_memset(buffer, 0, static_cast<guint8>(id), gst_buffer_get_size(buffer));
  GST_BUFFER_OFFSET(buffer) = id;
  GST_BUFFER_PTS(buffer) = id * second;
  GST_BUFFER_DURATION(buffer) = second;
  GST_BUFFER_FLAG_SET(buffer, flags);
  return buffer;
}

// One case of a full disk met by upstream's allocation from the element's pool.
struct PoolCase {
  const char *name;
  std::vector<std::pair<const char *, std::string>> properties;
  guint group;               // a keyframe every `group` buffers
  bool fails;                // the sixth allocation fails, with the error posted
  std::vector<guint64> kept; // what the window holds at the end
  bool spool_memory;         // every allocation gives spool memory
};

void PrintTo(const PoolCase &c, std::ostream *os) {
  *os << c.name;
}

class PoolFullDiskTest : public TmpfsTest, public testing::WithParamInterface<PoolCase> {
protected:
  void TearDown() override {
    if (pool_ != nullptr) {
      EXPECT_TRUE(gst_buffer_pool_set_active(pool_, FALSE));
      gst_object_unref(pool_);
    }
    pool_ = nullptr;
    if (bus_ != nullptr) {
      gst_element_set_bus(element(), nullptr);
      gst_object_unref(bus_);
    }
    bus_ = nullptr;
    TmpfsTest::TearDown();
  }

  GstBufferPool *pool_ = nullptr;
  GstBus *bus_ = nullptr;
};

// Delay mode in which nothing leaves the window until EOS.
std::vector<std::pair<const char *, std::string>> delay_with(const char *leaky) {
  return {{"max-size-time", "0"}, {"min-threshold-time", "3600000000000"}, {"leaky", leaky}};
}

TEST_P(PoolFullDiskTest, MakesRoomAsTheCopyPathDoesBeforeAnAllocationFails) {
  const PoolCase &c = GetParam();
  start(c.properties);
  bus_ = gst_bus_new();
  gst_element_set_bus(element(), bus_);
  pool_ = offered_pool(harness_, frame);
  ASSERT_NE(pool_, nullptr);

  guint64 pushed = 0;
  for (guint64 id = 0; id < 8; id++) {
    auto flags = static_cast<GstBufferFlags>(id % c.group == 0 ? 0 : GST_BUFFER_FLAG_DELTA_UNIT);
    GstFlowReturn result = GST_FLOW_OK;
    GstBuffer *buffer = acquire_numbered(pool_, id, &result, flags);
    if (c.fails && id == 5) {
      EXPECT_EQ(result, GST_FLOW_ERROR);
      EXPECT_EQ(buffer, nullptr);
      break;
    }
    ASSERT_EQ(result, GST_FLOW_OK) << "allocating buffer " << id;
    EXPECT_EQ(is_spool(buffer), c.spool_memory || id < 5) << "buffer " << id;
    push(buffer);
    pushed++;
  }
  EXPECT_EQ(pushed, c.fails ? 5u : 8u);
  const std::string directory = spool_directory();
  if (c.fails)
    expect_bus(bus_, ExpectedError{GST_RESOURCE_ERROR_NO_SPACE_LEFT,
                                   "Not enough free space in spool directory \"" + directory +
                                       "\": 204800 bytes needed.",
                                   "No space left on device"});
  else
    expect_bus(bus_, std::nullopt);
  EXPECT_EQ(uint_property("current-level-buffers"), c.kept.size());
  EXPECT_EQ(uint_property("copied-buffers"), 0u);
  if (g_str_equal(c.name, "pre_record_collecting"))
    g_object_set(element(), "recording", TRUE, nullptr);
  else
    ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  EXPECT_EQ(pull_ids(c.kept.size()), c.kept);
  // With the window gone there is room again, and the pool gives spool memory.
  GstFlowReturn result = GST_FLOW_OK;
  GstBuffer *buffer = acquire_numbered(pool_, 8, &result);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(is_spool(buffer));
  gst_buffer_unref(buffer);
}

const PoolCase pool_cases[] = {
    {"leaky_no", delay_with("no"), 1, true, {0, 1, 2, 3, 4}, true},
    {"leaky_downstream", delay_with("downstream"), 1, false, {3, 4, 5, 6, 7}, true},
    // The pool cannot drop a buffer that upstream has yet to write: it gives system memory,
    // and the chain function drops that buffer as it drops any that it cannot copy.
    {"leaky_upstream", delay_with("upstream"), 1, false, {0, 1, 2, 3, 4}, false},
    {"pre_record_collecting",
     {{"mode", "pre-record"}, {"max-size-time", "0"}},
     3,
     false,
     {3, 4, 5, 6, 7},
     true},
};

INSTANTIATE_TEST_SUITE_P(Pool, PoolFullDiskTest, testing::ValuesIn(pool_cases),
                         [](const testing::TestParamInfo<PoolCase> &info) {
                           return std::string(info.param.name);
                         });

// Out of descriptors, the pool and the copy path alike post RESOURCE/WRITE with the cause,
// rather than leave upstream to report a bare flow error.
class DescriptorLimitTest : public SpoolQueueTest, public testing::WithParamInterface<bool> {};

TEST_P(DescriptorLimitTest, AnAllocationFailingForAnotherCauseIsPostedWithIt) {
  const bool through_pool = GetParam();
  start();
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(element(), bus);
  GstBufferPool *pool = through_pool ? offered_pool(harness_, 4096) : nullptr;
  GstBuffer *outside = through_pool ? nullptr : numbered_buffer(1, 4096);
  GstFlowReturn result = GST_FLOW_OK;
  {
    DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    if (through_pool) {
      GstBuffer *buffer = nullptr;
      result = gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr);
      EXPECT_EQ(buffer, nullptr);
    } else {
      result = gst_harness_push(harness_, outside);
    }
  }
  EXPECT_EQ(result, GST_FLOW_ERROR);
  expect_bus(bus, ExpectedError{GST_RESOURCE_ERROR_WRITE,
                                "Could not write 4096 bytes to spool directory \"" +
                                    spool_directory() + "\".",
                                g_strerror(EMFILE)});
  if (pool != nullptr) {
    EXPECT_TRUE(gst_buffer_pool_set_active(pool, FALSE));
    gst_object_unref(pool);
  }
  gst_element_set_bus(element(), nullptr);
  gst_object_unref(bus);
}

INSTANTIATE_TEST_SUITE_P(Paths, DescriptorLimitTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "pool" : "copy");
                         });

} // namespace
} // namespace spool::test
