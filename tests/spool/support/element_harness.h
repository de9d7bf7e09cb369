// What the tests of the plug-in's elements share: a fixture with a private parent directory for
// the element's spool subdirectory, which checks after each test that nothing is left in it and
// that no descriptor leaked; buffers numbered through their offset; a gate that holds the
// element's streaming thread at its first push; a record of everything that leaves the element;
// and the streams of an element that carries several, each in a harness of its own.
#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace spool::test {

std::vector<std::string> directory_entries(const std::string &directory);
int open_descriptor_count();
// The mappings of this process whose file lies in `directory`.
int mapping_count(const std::string &directory);

// A buffer of `size` bytes, each equal to the low byte of `id`; its offset is `id`.
GstBuffer *numbered_buffer(guint64 id, gsize size = 64, GstClockTime pts = GST_CLOCK_TIME_NONE,
                           GstClockTime duration = GST_CLOCK_TIME_NONE,
                           GstBufferFlags flags = static_cast<GstBufferFlags>(0));

// The same in spool memory of a file of its own in `directory` (the element's subdirectory, for
// a buffer that the element keeps as it is, as it keeps one written into its pool).
GstBuffer *spool_numbered_buffer(const std::string &directory, guint64 id, gsize size = 64,
                                 GstClockTime pts = GST_CLOCK_TIME_NONE,
                                 GstClockTime duration = GST_CLOCK_TIME_NONE);

// Whether every byte of the buffer is what numbered_buffer wrote.
testing::AssertionResult holds_pattern(GstBuffer *buffer);

// A property's value as text: an enum's nick, a string as it is ("(null)" for none), anything
// else as gst_value_serialize writes it.
std::string property_text(GstElement *element, const char *name);

// The pool that the element offers in its answer to an allocation query, configured for
// buffers of `size` bytes, `min_buffers` of them made at once, and active, as upstream uses it;
// nullptr, with a failure recorded, where none is offered.
GstBufferPool *offered_pool(GstHarness *harness, guint size, guint min_buffers = 0);

// Takes every descriptor the process may still open, until destroyed.
class DescriptorExhaustion {
public:
  DescriptorExhaustion();
  ~DescriptorExhaustion();
  DescriptorExhaustion(const DescriptorExhaustion &) = delete;
  DescriptorExhaustion &operator=(const DescriptorExhaustion &) = delete;

  // Whether opening a file now fails with EMFILE.
  bool exhausted() const;

private:
  rlimit saved_;
  std::vector<int> taken_;
};

// Holds the element's streaming thread inside its first push of a buffer (or of what `data`
// says) until opened.
class Gate {
public:
  explicit Gate(GstPad *pad, GstPadProbeType data = GST_PAD_PROBE_TYPE_BUFFER);
  ~Gate();
  Gate(const Gate &) = delete;
  Gate &operator=(const Gate &) = delete;

  // Waits (bounded) until the streaming thread is held.
  testing::AssertionResult wait_held();
  void open();

private:
  static GstPadProbeReturn held(GstPad *pad, GstPadProbeInfo *info, gpointer self);

  GstPad *pad_;
  gulong probe_ = 0;
  GMutex lock_;
  GCond cond_;
  bool held_ = false;
};

// Records, in order, every buffer, event and serialized query that leaves through a pad: "buffer
// 7", "buffer 7 discont", "event caps", "query drain"...
class Recorder {
public:
  explicit Recorder(GstPad *pad);
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  std::vector<std::string> take();
  // Adds an entry of the test's own ("signal underrun") where it happens among the pad's.
  void note(const std::string &entry);
  // Waits (bounded) until what was recorded since the last take satisfies `done`.
  testing::AssertionResult
  wait_until(const std::function<bool(const std::vector<std::string> &)> &done);

private:
  static GstPadProbeReturn record(GstPad *pad, GstPadProbeInfo *info, gpointer self);

  GstPad *pad_;
  gulong probe_ = 0;
  GMutex lock_;
  GCond changed_;
  std::vector<std::string> seen_;
};

// Pulls n buffers from the harness (bounded waits), checks their bytes, and returns their ids.
std::vector<guint64> pull_ids(GstHarness *harness, guint n);
// Waits (bounded) for EOS at the harness' sink.
testing::AssertionResult wait_eos(GstHarness *harness);

// One stream of an element that carries several: a harness on one of its sink pads and the
// source pad of the same number, playing, with its caps set (stream-start, caps and segment
// sent) and what leaves through the source pad recorded from the start. Harnesses of one
// element share it: the last to go takes it to NULL, and each releases its requested pad.
class Stream {
public:
  // `sink` is the always pad "sink" (with "src"), "sink_%u" for the first free number, or
  // "sink_N"; the element adds the source pad "src_N" when the sink pad is requested.
  Stream(GstElement *element, const char *sink, const char *caps);
  ~Stream();
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  // The harness goes, which releases a requested pad while the element plays on.
  void release();

  GstHarness *harness() const { return harness_; }
  Recorder &recorder() { return *recorder_; }
  const std::string &sink_name() const { return sink_name_; }
  const std::string &src_name() const { return src_name_; }

  void push(GstBuffer *buffer, GstFlowReturn expected = GST_FLOW_OK);
  std::vector<guint64> pull_ids(guint n) { return test::pull_ids(harness_, n); }
  testing::AssertionResult wait_eos() { return test::wait_eos(harness_); }

private:
  GstHarness *harness_ = nullptr;
  std::unique_ptr<Recorder> recorder_;
  std::string sink_name_;
  std::string src_name_;
};

class SpoolQueueTest : public testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // A spoolqueue in a harness, spooling under parent_, playing, with caps set (stream-start,
  // caps and segment sent). Properties are set before it starts; with `record`, recorder_
  // records its output from the start; `prepare` sees the element (and recorder_) before it
  // starts, to connect to its signals.
  GstHarness *start(const std::vector<std::pair<const char *, std::string>> &properties = {},
                    bool record = false,
                    const std::function<void(GstElement *)> &prepare = nullptr);
  // A spoolqueue that carries a stream for each (sink pad, caps), in streams_ in that order,
  // spooling under parent_, playing; properties are set before it starts.
  void start_streams(const std::vector<std::pair<const char *, std::string>> &properties,
                     const std::vector<std::pair<const char *, const char *>> &pads);
  GstElement *element() const { return element_; }
  GstPad *src_pad() const;
  guint64 uint_property(const char *name) const;
  // The element's spool subdirectory: the one entry of parent_.
  std::string spool_directory() const;
  // From SetUp: parent_ on a tmpfs of `size` (mount's size option) in a mount namespace of this
  // process alone, or the test skipped, saying why, where the system refuses one. TearDown
  // finds it empty and unmounts it.
  void mount_private_tmpfs(const char *size);

  void push(GstBuffer *buffer, GstFlowReturn expected = GST_FLOW_OK);
  // Pulls n buffers (bounded waits) and returns their ids.
  std::vector<guint64> pull_ids(guint n);
  // Waits (bounded) for EOS at the harness' sink.
  testing::AssertionResult wait_eos();

  std::string parent_;
  GstHarness *harness_ = nullptr;
  std::unique_ptr<Recorder> recorder_;
  // The streams of start_streams; they go before harness_.
  std::vector<std::unique_ptr<Stream>> streams_;

private:
  GstElement *new_element(const std::vector<std::pair<const char *, std::string>> &properties);

  GstElement *element_ = nullptr; // held by the harnesses
  int descriptors_before_ = 0;
  bool mounted_ = false;
};

} // namespace spool::test
