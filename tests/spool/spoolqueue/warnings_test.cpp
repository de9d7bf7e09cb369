// spoolqueue's warnings of a pre-record window that cannot hold what its properties say: no
// keyframe for longer than max-size-time, buffers without timestamps, and a full disk that cuts
// the window. Each comes once for each time its condition comes about, with its exact text.
#include "element_harness.h"

#include <gst/check/gstharness.h>

#include <ostream>
#include <string>
#include <vector>

namespace spool::test {
namespace {

constexpr GstClockTime ms = GST_MSECOND;
constexpr GstClockTime second = GST_SECOND;

struct Warning {
  GQuark domain;
  gint code;
  std::string text;
};

// The element's warnings posted on a bus of the test's own, taken as the test asks.
class Warnings {
public:
  explicit Warnings(GstElement *element) : element_(element), bus_(gst_bus_new()) {
    gst_element_set_bus(element_, bus_);
  }
  ~Warnings() {
    gst_element_set_bus(element_, nullptr);
    gst_bus_set_flushing(bus_, TRUE);
    gst_object_unref(bus_);
  }
  Warnings(const Warnings &) = delete;
  Warnings &operator=(const Warnings &) = delete;

  std::vector<Warning> take() {
    std::vector<Warning> taken;
    while (GstMessage *message = gst_bus_pop_filtered(bus_, GST_MESSAGE_WARNING)) {
      GError *error = nullptr;
      gst_message_parse_warning(message, &error, nullptr);
      taken.push_back({error->domain, error->code, error->message});
      g_error_free(error);
      gst_message_unref(message);
    }
    return taken;
  }

private:
  GstElement *element_;
  GstBus *bus_;
};

// Exactly one warning, of this domain and code, whose text matches `pattern` (a GRegex).
testing::AssertionResult one_warning(const std::vector<Warning> &warnings, GQuark domain, gint code,
                                     const std::string &pattern) {
  if (warnings.size() != 1) {
    auto failure = testing::AssertionFailure() << warnings.size() << " warnings";
    for (const Warning &warning : warnings)
      failure << "\n  " << warning.text;
    return failure;
  }
  const Warning &warning = warnings.front();
  if (warning.domain != domain || warning.code != code)
    return testing::AssertionFailure() << "domain " << g_quark_to_string(warning.domain)
                                       << ", code " << warning.code << ": " << warning.text;
  if (!g_regex_match_simple(pattern.c_str(), warning.text.c_str(), G_REGEX_ANCHORED,
                            G_REGEX_MATCH_ANCHORED))
    return testing::AssertionFailure() << "text: " << warning.text;
  return testing::AssertionSuccess();
}

std::string quoted(const std::string &text) {
  gchar *escaped = g_regex_escape_string(text.c_str(), -1);
  std::string result = escaped;
  g_free(escaped);
  return result + "$";
}

const auto delta = GST_BUFFER_FLAG_DELTA_UNIT;
const auto keyframe = static_cast<GstBufferFlags>(0);

void flush(GstHarness *harness) {
  ASSERT_TRUE(gst_harness_push_event(harness, gst_event_new_flush_start()));
  ASSERT_TRUE(gst_harness_push_event(harness, gst_event_new_flush_stop(TRUE)));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  ASSERT_TRUE(gst_harness_push_event(harness, gst_event_new_segment(&segment)));
}

using WarningsTest = SpoolQueueTest;

// Delta units alone for longer than the window: one warning, however many more come; a keyframe
// ends the wait, and after a flush the next wait of more than the window warns again.
TEST_F(WarningsTest, NoKeyframeForLongerThanTheWindowWarnsOncePerWait) {
  start({{"mode", "pre-record"}, {"max-size-time", "1000000000"}});
  Warnings warnings(element());
  const std::string expected = quoted("No keyframe on sink for longer than max-size-time "
                                      "(0:00:01.000000000): nothing can be recorded, since a "
                                      "recording starts at a keyframe.");
  guint64 id = 0;
  // 0 .. 1 s: within the window, no warning yet.
  for (; id <= 10; id++)
    push(numbered_buffer(id, 64, id * 100 * ms, 100 * ms, delta));
  EXPECT_TRUE(warnings.take().empty());
  for (; id < 40; id++)
    push(numbered_buffer(id, 64, id * 100 * ms, 100 * ms, delta));
  EXPECT_TRUE(one_warning(warnings.take(), GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT, expected));
  EXPECT_EQ(uint_property("current-level-buffers"), 0u);

  // A keyframe: the window holds it and the delta units after it, without a word.
  for (; id < 60; id++)
    push(numbered_buffer(id, 64, id * 100 * ms, 100 * ms, id == 40 ? keyframe : delta));
  EXPECT_TRUE(warnings.take().empty());
  EXPECT_EQ(uint_property("current-level-buffers"), 20u);

  flush(harness_);
  for (guint64 k = 0; k < 30; k++)
    push(numbered_buffer(id + k, 64, k * 100 * ms, 100 * ms, delta));
  EXPECT_TRUE(one_warning(warnings.take(), GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT, expected));
}

// Buffers without timestamps: one warning until a timestamped buffer comes, and the window then
// held by max-size-buffers.
TEST_F(WarningsTest, BuffersWithoutTimestampsWarnOnceAndTheWindowKeepsMaxSizeBuffers) {
  start({{"mode", "pre-record"}, {"max-size-buffers", "5"}});
  Warnings warnings(element());
  const std::string expected =
      quoted("Buffers without timestamps on sink: the pre-record window cannot measure "
             "max-size-time and is bounded by max-size-buffers and max-size-bytes alone.");
  guint64 id = 0;
  for (; id < 20; id++)
    push(numbered_buffer(id, 64));
  EXPECT_TRUE(one_warning(warnings.take(), GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT, expected));
  EXPECT_EQ(uint_property("current-level-buffers"), 5u);

  g_object_set(element(), "recording", TRUE, nullptr);
  EXPECT_EQ(pull_ids(5), (std::vector<guint64>{15, 16, 17, 18, 19}));
  g_object_set(element(), "recording", FALSE, nullptr);

  // A timestamped buffer ends it; the next untimed one warns again.
  push(numbered_buffer(id++, 64, 0, 100 * ms));
  EXPECT_TRUE(warnings.take().empty());
  push(numbered_buffer(id++, 64));
  push(numbered_buffer(id++, 64));
  EXPECT_TRUE(one_warning(warnings.take(), GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT, expected));
}

// A tmpfs of 512 KiB in a mount namespace of this process alone, under a pre-record window of no
// limit of its own: a full disk alone cuts it.
class FullDiskWarningTest : public SpoolQueueTest {
protected:
  void SetUp() override {
    SpoolQueueTest::SetUp();
    if (HasFatalFailure())
      return;
    mount_private_tmpfs("512k");
  }
  void TearDown() override {
    if (harness_ != nullptr)
      gst_harness_teardown(harness_);
    harness_ = nullptr;
    SpoolQueueTest::TearDown();
  }
};

constexpr gsize kFrame = 16 * 1024;

TEST_F(FullDiskWarningTest, FullDiskWarnsOnceForEachTimeItCutsTheWindow) {
  start({{"mode", "pre-record"}, {"max-size-time", "0"}});
  Warnings warnings(element());
  const std::string pattern =
      "^Not enough free space in spool directory \"" +
      quoted(spool_directory()).substr(0, quoted(spool_directory()).size() - 1) +
      "\": dropped the oldest 0:00:0[0-9]\\.[0-9]{9} of the window\\.$";
  // Keyframes of 16 KiB, 10 a second: 512 KiB hold some 30; 200 fill it several times over.
  guint64 id = 0;
  for (; id < 200; id++)
    push(numbered_buffer(id, kFrame, id * 100 * ms, 100 * ms));
  EXPECT_TRUE(
      one_warning(warnings.take(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT, pattern));
  const guint64 held = uint_property("current-level-bytes");
  EXPECT_GE(held, 512u * 1024 / 2) << "the window fell below half the disk";

  // A window emptied by a flush fills the disk again: one more warning.
  flush(harness_);
  for (guint64 k = 0; k < 200; k++)
    push(numbered_buffer(id + k, kFrame, k * 100 * ms, 100 * ms));
  EXPECT_TRUE(
      one_warning(warnings.take(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT, pattern));
}

// A window that its own limit cuts before the disk fills says nothing.
TEST_F(FullDiskWarningTest, AWindowThatFitsTheDiskSaysNothing) {
  start({{"mode", "pre-record"}, {"max-size-time", "1000000000"}});
  Warnings warnings(element());
  for (guint64 id = 0; id < 200; id++)
    push(numbered_buffer(id, kFrame, id * 100 * ms, 100 * ms));
  EXPECT_TRUE(warnings.take().empty());
  EXPECT_EQ(uint_property("current-level-buffers"), 10u);
}

} // namespace
} // namespace spool::test
