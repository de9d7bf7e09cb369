// A camera's VP8 and its microphone's Opus through one spoolqueue collecting a pre-record window
// larger than the disk: a private tmpfs of 4 MiB holds the spool directory. The window keeps what
// fits of both streams however their buffers interleave in the element's log, and a recording
// started on the full disk records both.
//
// Every wait is for a condition on the stream, bounded by a generous limit; none is for wall time
// alone.
#include "e2e_support.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "private_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace {

using spool::e2e::child;
using spool::e2e::entries;
using spool::e2e::launch;
using spool::e2e::remove_tree;
using spool::e2e::run_with_plugins;
using spool::e2e::wait_for_eos;

// The process enters a mount namespace of its own before main, while it still has one thread: a
// namespace entered later would be the calling thread's alone, not the streaming threads'.
const std::string kPrivateMountsRefused = spoolchunk::test::enter_private_mount_namespace();

constexpr guint64 kDisk = 4 * 1024 * 1024;
constexpr GstClockTime kWindow = 30 * GST_SECOND; // far more than the disk holds
constexpr gint64 kWaitLimit = 60 * G_TIME_SPAN_SECOND;

enum Kind { video = 0, audio = 1 };
const char *const kKindName[] = {"video", "audio"};

struct Unit {
  GstClockTime pts;
  gsize size;
  bool keyframe;
};

// What the probes see, written from the streaming threads; the test waits on `changed`.
struct Traffic {
  Traffic() {
    g_mutex_init(&lock);
    g_cond_init(&changed);
  }
  ~Traffic() {
    g_mutex_clear(&lock);
    g_cond_clear(&changed);
  }
  Traffic(const Traffic &) = delete;
  Traffic &operator=(const Traffic &) = delete;

  GMutex lock;
  GCond changed;
  GstElement *queue = nullptr;
  std::vector<Unit> in[2];
  std::vector<Unit> out[2];
  guint64 bytes_in = 0;
  // From the moment the streams have brought three disks' worth: the least the window held as
  // each picture came, and how many pictures came.
  guint64 least_level = G_MAXUINT64;
  guint samples = 0;
  bool recording = false;
};

struct Probe {
  Traffic *traffic;
  Kind kind;
  bool sink;
};

GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *probe = static_cast<Probe *>(data);
  Traffic *traffic = probe->traffic;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const Unit unit = {GST_BUFFER_PTS(buffer), gst_buffer_get_size(buffer),
                     !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)};
  guint64 level = 0;
  // Read before the lock: the property takes the element's.
  if (probe->sink && probe->kind == video)
    g_object_get(traffic->queue, "current-level-bytes", &level, nullptr);
  g_mutex_lock(&traffic->lock);
  if (probe->sink) {
    traffic->in[probe->kind].push_back(unit);
    traffic->bytes_in += unit.size;
    if (probe->kind == video && !traffic->recording && traffic->bytes_in >= 2 * kDisk) {
      traffic->least_level = std::min(traffic->least_level, level);
      traffic->samples++;
    }
  } else {
    traffic->out[probe->kind].push_back(unit);
  }
  g_cond_broadcast(&traffic->changed);
  g_mutex_unlock(&traffic->lock);
  return GST_PAD_PROBE_OK;
}

template <typename Done> testing::AssertionResult wait_until(Traffic &traffic, Done done) {
  const gint64 deadline = g_get_monotonic_time() + kWaitLimit;
  g_mutex_lock(&traffic.lock);
  bool reached = done();
  while (!reached && g_cond_wait_until(&traffic.changed, &traffic.lock, deadline))
    reached = done();
  reached = reached || done();
  g_mutex_unlock(&traffic.lock);
  if (!reached)
    return testing::AssertionFailure() << "waited in vain";
  return testing::AssertionSuccess();
}

void add_probe(GstElement *element, const char *pad_name, Probe *probe) {
  GstPad *pad = gst_element_get_static_pad(element, pad_name);
  ASSERT_NE(pad, nullptr) << "no pad " << pad_name;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, probe, nullptr);
  gst_object_unref(pad);
}

class FullDiskAudioVideo : public testing::Test {
protected:
  void SetUp() override {
    if (!kPrivateMountsRefused.empty())
      GTEST_SKIP() << "a private tmpfs needs a mount namespace: " << kPrivateMountsRefused;
    scratch_ = std::string(g_get_tmp_dir()) + "/spoolqueue-full-disk-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(scratch_.data()), nullptr);
    spool_ = scratch_ + "/spool";
    ASSERT_EQ(mkdir(spool_.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", spool_.c_str(), "tmpfs", 0,
                    ("size=" + std::to_string(kDisk) + ",mode=0700").c_str()),
              0)
        << g_strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(entries(spool_), std::vector<std::string>{}) << "left in the spool directory";
      EXPECT_EQ(umount(spool_.c_str()), 0) << g_strerror(errno);
    }
    if (!scratch_.empty())
      remove_tree(scratch_);
  }

  std::string scratch_;
  std::string spool_;
  bool mounted_ = false;
};

// Live VP8 of noise at up to 32 Mbit/s, a keyframe each half second, and Opus, each to a fakesink
// of its own.
TEST_F(FullDiskAudioVideo, WindowKeepsBothStreamsAndARecordingOnTheFullDiskRecords) {
  GstElement *pipeline =
      launch("spoolqueue name=q mode=pre-record max-size-time=" + std::to_string(kWindow) +
             " directory=" + spool_ +
             " videotestsrc name=video is-live=true pattern=snow"
             " ! video/x-raw,format=I420,width=640,height=480,framerate=60/1"
             " ! vp8enc deadline=1 lag-in-frames=0 keyframe-max-dist=30 target-bitrate=32000000"
             " ! q.sink"
             " audiotestsrc name=audio is-live=true samplesperbuffer=960"
             " ! audio/x-raw,rate=48000,channels=1 ! opusenc frame-size=20 ! q.sink_0"
             " q.src ! fakesink sync=false async=false q.src_0 ! fakesink sync=false async=false");
  ASSERT_NE(pipeline, nullptr);
  Traffic traffic;
  traffic.queue = child(pipeline, "q");
  ASSERT_NE(traffic.queue, nullptr);
  Probe probes[] = {{&traffic, video, true},
                    {&traffic, audio, true},
                    {&traffic, video, false},
                    {&traffic, audio, false}};
  add_probe(traffic.queue, "sink", &probes[0]);
  add_probe(traffic.queue, "sink_0", &probes[1]);
  add_probe(traffic.queue, "src", &probes[2]);
  add_probe(traffic.queue, "src_0", &probes[3]);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // Steady state: the streams have brought four disks' worth, the last of it sampled.
  ASSERT_TRUE(wait_until(traffic, [&] { return traffic.bytes_in >= 3 * kDisk; }));
  g_mutex_lock(&traffic.lock);
  traffic.recording = true;
  const std::size_t in_before[] = {traffic.in[video].size(), traffic.in[audio].size()};
  const guint64 least = traffic.least_level;
  const guint samples = traffic.samples;
  g_mutex_unlock(&traffic.lock);
  EXPECT_GT(samples, 0u);
  EXPECT_GE(least, kDisk / 2) << "the window fell below half the disk";

  g_object_set(traffic.queue, "recording", TRUE, nullptr);
  // A disk's worth more through the recording, then EOS from both sources.
  ASSERT_TRUE(wait_until(traffic, [&] { return traffic.bytes_in >= 4 * kDisk; }));
  gst_element_send_event(pipeline, gst_event_new_eos());
  EXPECT_EQ(wait_for_eos(pipeline), "");
  EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_object_unref(traffic.queue);
  gst_object_unref(pipeline);

  // The recording: the pictures from a keyframe on to the last, the audio from its first buffer
  // at or after it, nothing of either lost after the cut, and the window before the switch at
  // least half the disk.
  const std::vector<Unit> &pictures = traffic.in[video], &sound = traffic.in[audio];
  ASSERT_FALSE(traffic.out[video].empty());
  ASSERT_FALSE(traffic.out[audio].empty());
  const GstClockTime cut = traffic.out[video].front().pts;
  EXPECT_TRUE(traffic.out[video].front().keyframe);
  const auto first_picture = static_cast<std::size_t>(
      std::find_if(pictures.begin(), pictures.end(), [&](const Unit &u) { return u.pts == cut; }) -
      pictures.begin());
  const auto first_sound = static_cast<std::size_t>(
      std::find_if(sound.begin(), sound.end(), [&](const Unit &u) { return u.pts >= cut; }) -
      sound.begin());
  EXPECT_EQ(traffic.out[video].size(), pictures.size() - first_picture);
  EXPECT_EQ(traffic.out[audio].size(), sound.size() - first_sound);
  guint64 window = 0;
  for (std::size_t i = first_picture; i < in_before[video]; i++)
    window += pictures[i].size;
  for (std::size_t i = first_sound; i < in_before[audio]; i++)
    window += sound[i].size;
  EXPECT_GE(window, kDisk / 2) << "the recording's window is less than half the disk";
  EXPECT_LT(first_sound, in_before[audio]) << "no audio in the recording's window";
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  return run_with_plugins(&argc, &argv, "spoolqueue-full-disk-e2e",
                          {"coreelements", "videotestsrc", "vpx", "audiotestsrc", "opus"},
                          SPOOL_SYSTEM_PLUGIN_DIR, SPOOL_PLUGIN_DIR);
}
