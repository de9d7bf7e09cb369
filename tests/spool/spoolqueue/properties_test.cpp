// spoolqueue's properties against the element's state: the ones that shape the spool and the
// window as the element goes to PAUSED are refused from then on, with one warning and nothing
// changed; every other one may change while playing.
#include "element_harness.h"

#include <log_capture.h>

#include <algorithm>
#include <cstring>

namespace spool::test {
namespace {

using spoolchunk::test::LogCapture;
using spoolchunk::test::LogMessage;

testing::AssertionResult is_one_warning(const std::vector<LogMessage> &messages,
                                        const std::string &expected_text) {
  if (messages.size() == 1 && messages[0].domain == std::string("GStreamer-Spool") &&
      messages[0].level == G_LOG_LEVEL_WARNING && messages[0].text == expected_text)
    return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure();
  failure << "expected one warning in the GStreamer-Spool domain: \"" << expected_text << "\"; got "
          << messages.size() << " message(s):";
  for (const LogMessage &m : messages)
    failure << "\n  [" << m.domain.value_or("(NULL)") << ", level " << m.level << "] " << m.text;
  return failure;
}

struct ReadyOnly {
  const char *name;
  const char *value; // differs from what start () sets
};

const ReadyOnly ready_only[] = {
    {"mode", "pre-record"}, {"directory", "/nonexistent/elsewhere"}, {"segment-size", "1048576"}};

void PrintTo(const ReadyOnly &c, std::ostream *os) {
  *os << c.name << "=" << c.value;
}

class ReadyOnlyProperty : public SpoolQueueTest, public testing::WithParamInterface<ReadyOnly> {};

TEST_P(ReadyOnlyProperty, IsFlaggedMutableInReadyAndChangesThere) {
  GstElement *queue = gst_element_factory_make("spoolqueue", nullptr);
  ASSERT_NE(queue, nullptr);
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(queue), GetParam().name);
  ASSERT_NE(spec, nullptr);
  EXPECT_TRUE(spec->flags & GST_PARAM_MUTABLE_READY);
  EXPECT_FALSE(spec->flags & GST_PARAM_MUTABLE_PLAYING);
  for (GstState state : {GST_STATE_NULL, GST_STATE_READY}) {
    ASSERT_EQ(gst_element_set_state(queue, state), GST_STATE_CHANGE_SUCCESS);
    LogCapture capture;
    gst_util_set_object_arg(G_OBJECT(queue), GetParam().name, GetParam().value);
    EXPECT_TRUE(spoolchunk::test::is_silent(capture.messages()));
    EXPECT_EQ(property_text(queue, GetParam().name), GetParam().value);
    g_object_set(queue, "directory", nullptr, "mode", 0, nullptr);
  }
  ASSERT_EQ(gst_element_set_state(queue, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_object_unref(queue);
}

TEST_P(ReadyOnlyProperty, IsRefusedInPausedAndPlayingWithOneWarningAndLeftAsItWas) {
  start();
  const std::string name = GetParam().name;
  const std::string before = property_text(element(), name.c_str());
  const std::string spool = spool_directory();
  for (GstState state : {GST_STATE_PAUSED, GST_STATE_PLAYING}) {
    ASSERT_EQ(gst_element_set_state(element(), state), GST_STATE_CHANGE_SUCCESS);
    LogCapture capture;
    gst_util_set_object_arg(G_OBJECT(element()), name.c_str(), GetParam().value);
    EXPECT_TRUE(is_one_warning(capture.messages(),
                               std::string(GST_OBJECT_NAME(element())) + ": property '" + name +
                                   "' can only be changed in the NULL or READY state, not in " +
                                   gst_element_state_get_name(state) + ": left unchanged"));
    EXPECT_EQ(property_text(element(), name.c_str()), before);
  }
  // The element still works as it was set up: a delay line in the same subdirectory.
  EXPECT_EQ(spool_directory(), spool);
  push(numbered_buffer(1));
  EXPECT_EQ(pull_ids(1), std::vector<guint64>{1});
}

INSTANTIATE_TEST_SUITE_P(Spool, ReadyOnlyProperty, testing::ValuesIn(ready_only),
                         [](const testing::TestParamInfo<ReadyOnly> &info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A directory that cannot be used fails the state change; the element stays in READY, where the
// directory can be put right and the state change tried again.
TEST_F(SpoolQueueTest, DirectoryCanBePutRightAfterAFailedStart) {
  GstElement *queue = gst_element_factory_make("spoolqueue", nullptr);
  ASSERT_NE(queue, nullptr);
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(queue, bus);
  g_object_set(queue, "directory", (parent_ + "/missing").c_str(), nullptr);
  ASSERT_EQ(gst_element_set_state(queue, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  {
    LogCapture capture;
    g_object_set(queue, "directory", parent_.c_str(), nullptr);
    EXPECT_TRUE(spoolchunk::test::is_silent(capture.messages()));
  }
  EXPECT_EQ(property_text(queue, "directory"), parent_);
  EXPECT_EQ(gst_element_set_state(queue, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(directory_entries(parent_).size(), 1u);
  ASSERT_EQ(gst_element_set_state(queue, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_element_set_bus(queue, nullptr);
  gst_object_unref(bus);
  gst_object_unref(queue);
}

// Every other writable property may change while playing, and is flagged so.
TEST(PropertyFlags, AllButTheSpoolsShapeAreMutableInPlaying) {
  GstElement *queue = gst_element_factory_make("spoolqueue", nullptr);
  ASSERT_NE(queue, nullptr);
  guint n = 0;
  GParamSpec **specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(queue), &n);
  guint writable = 0;
  for (guint i = 0; i < n; i++) {
    const char *name = specs[i]->name;
    if (!(specs[i]->flags & G_PARAM_WRITABLE) || std::strcmp(name, "name") == 0 ||
        std::strcmp(name, "parent") == 0 || std::strcmp(name, "mode") == 0 ||
        std::strcmp(name, "directory") == 0 || std::strcmp(name, "segment-size") == 0)
      continue;
    writable++;
    EXPECT_TRUE(specs[i]->flags & GST_PARAM_MUTABLE_PLAYING) << name;
  }
  // The limits and thresholds, flush-on-eos, silent, leaky, hot-buffers, recording,
  // record-on-eos and post-record-time.
  EXPECT_EQ(writable, 13u);
  g_free(specs);
  gst_object_unref(queue);
}

} // namespace
} // namespace spool::test
