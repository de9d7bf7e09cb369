/*
 * Runs a spoolqueue element in a GstHarness over a scratch directory and gives tests the means to
 * feed it, hold it up, watch it and check what it leaves. Test buffers carry their number in the
 * offset and in their bytes, so that pulling them back checks both order and content. Gate and
 * Recorder are pad probes: they run on the streaming thread and pass what they see to the test
 * thread under a mutex and a condition. SetUp makes the directory, start or start_streams builds
 * the element on it, and TearDown takes the streams down before it checks for leftover files and
 * descriptors.
 */
#include "element_harness.h"
#include "private_mount.h"

#include <glib/gstdio.h>
#include <gst/spoolchunk/gstspoolmemory.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace spool::test {

namespace {
// In microseconds, the unit of g_get_monotonic_time, to which it is added for a deadline.
constexpr gint64 wait_limit = 60 * G_TIME_SPAN_SECOND;
}

// A directory that cannot be opened gives an empty list, the same as an empty one. The names are
// sorted because readdir promises no order and callers compare whole lists.
std::vector<std::string> directory_entries(const std::string &directory) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(directory.c_str())) {
    while (dirent *entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int open_descriptor_count() {
  // Less the descriptor that opendir holds while it reads.
  return static_cast<int>(directory_entries("/proc/self/fd").size()) - 1;
}

// Counts the places in the process's memory map that name a file below `directory`; -1 when the
// map cannot be read, so that a failure is not taken for no mappings.
int mapping_count(const std::string &directory) {
  gchar *maps = nullptr;
  if (!g_file_get_contents("/proc/self/maps", &maps, nullptr, nullptr))
    return -1;
  int count = 0;
  // The space ties the match to the start of the path column, and the slash keeps out siblings:
  // "/tmp/a" does not count files of "/tmp/ab".
  std::string prefix = " " + directory + "/";
  for (const gchar *at = maps; (at = std::strstr(at, prefix.c_str())) != nullptr; at++)
    count++;
  g_free(maps);
  return count;
}

// The number goes in whole into the offset and by its low byte into all the data, which is what
// holds_pattern compares: number 300 fills the buffer with 44. The caller owns the buffer.
GstBuffer *numbered_buffer(guint64 id, gsize size, GstClockTime pts, GstClockTime duration,
                           GstBufferFlags flags) {
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  gst_buffer_memset(buffer, 0, static_cast<guint8>(id), size);
  GST_BUFFER_OFFSET(buffer) = id;
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  GST_BUFFER_FLAG_SET(buffer, flags);
  return buffer;
}

GstBuffer *spool_numbered_buffer(const std::string &directory, guint64 id, gsize size,
                                 GstClockTime pts, GstClockTime duration) {
  GstAllocator *allocator = gst_spool_allocator_new(directory.c_str());
  GstBuffer *buffer = gst_buffer_new_allocate(allocator, size, nullptr);
  // Released before the null check, so that the failing path drops the allocator too.
  gst_object_unref(allocator);
  if (buffer == nullptr)
    return nullptr;
  gst_buffer_memset(buffer, 0, static_cast<guint8>(id), size);
  GST_BUFFER_OFFSET(buffer) = id;
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  return buffer;
}

// Checks the data against the low byte of the offset, so it suits buffers whose offset is still
// the number they were made with. An empty buffer passes.
testing::AssertionResult holds_pattern(GstBuffer *buffer) {
  GstMapInfo info;
  if (!gst_buffer_map(buffer, &info, GST_MAP_READ))
    return testing::AssertionFailure() << "buffer " << GST_BUFFER_OFFSET(buffer) << " does not map";
  auto expected = static_cast<guint8>(GST_BUFFER_OFFSET(buffer));
  gsize wrong = 0;
  for (gsize i = 0; i < info.size; i++)
    wrong += info.data[i] != expected;
  gst_buffer_unmap(buffer, &info);
  if (wrong != 0)
    return testing::AssertionFailure()
           << wrong << " wrong bytes in buffer " << GST_BUFFER_OFFSET(buffer);
  return testing::AssertionSuccess();
}

// Gives an enum by its nick and a string as it stands, since gst_value_serialize may put quotes
// and escapes around a string; other types are serialized. A null string reads "(null)". The
// element must have the property.
std::string property_text(GstElement *element, const char *name) {
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element), name, &value);
  gchar *text = G_VALUE_HOLDS_ENUM(&value)
                    ? g_strdup(g_enum_get_value(
                                   static_cast<GEnumClass *>(g_type_class_peek(spec->value_type)),
                                   g_value_get_enum(&value))
                                   ->value_nick)
                : G_VALUE_HOLDS_STRING(&value) ? g_value_dup_string(&value)
                                               : gst_value_serialize(&value);
  std::string result = text != nullptr ? text : "(null)";
  g_free(text);
  g_value_unset(&value);
  return result;
}

// Asks the element for a pool the way an upstream element would, by an allocation query from the
// harness's source pad to its peer, and returns the first one offered, configured and active. The
// caller owns the reference; nullptr comes with a test failure.
GstBufferPool *offered_pool(GstHarness *harness, guint size, guint min_buffers) {
  GstCaps *caps = gst_caps_from_string("application/x-test");
  GstQuery *query = gst_query_new_allocation(caps, TRUE);
  GstBufferPool *pool = nullptr;
  EXPECT_TRUE(gst_pad_peer_query(harness->srcpad, query));
  if (gst_query_get_n_allocation_pools(query) > 0)
    gst_query_parse_nth_allocation_pool(query, 0, &pool, nullptr, nullptr, nullptr);
  gst_query_unref(query);
  EXPECT_NE(pool, nullptr) << "no pool offered";
  if (pool != nullptr) {
    // The config is a copy that set_config takes over, so it is not freed here. It must be set
    // before activation, as an active pool refuses a new one. The maximum of 0 means no upper
    // limit.
    GstStructure *config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, size, min_buffers, 0);
    EXPECT_TRUE(gst_buffer_pool_set_config(pool, config));
    EXPECT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
  }
  gst_caps_unref(caps);
  return pool;
}

// Leaves the process without a free descriptor for as long as the object lives. The soft limit is
// lowered first, so that a few dups use it up instead of thousands.
DescriptorExhaustion::DescriptorExhaustion() {
  getrlimit(RLIMIT_NOFILE, &saved_);
  int highest = 0;
  for (const std::string &name : directory_entries("/proc/self/fd"))
    highest = std::max(highest, std::atoi(name.c_str()));
  rlimit lowered = saved_;
  // The limit is one above the highest number allowed: with 9 the highest in use, it becomes 25
  // and dup can hand out numbers up to 24, gaps below 9 included.
  lowered.rlim_cur = highest + 16;
  setrlimit(RLIMIT_NOFILE, &lowered);
  for (int fd; (fd = dup(0)) >= 0;)
    taken_.push_back(fd);
}

DescriptorExhaustion::~DescriptorExhaustion() {
  for (int fd : taken_)
    close(fd);
  setrlimit(RLIMIT_NOFILE, &saved_);
}

// Tries a real open. EMFILE tells the process's own limit from other failures, such as a missing
// file or a full system table; errno counts only when the open failed.
bool DescriptorExhaustion::exhausted() const {
  const int fd = open("/", O_RDONLY | O_CLOEXEC);
  if (fd >= 0)
    close(fd);
  return fd < 0 && errno == EMFILE;
}

// Blocks the pad for the given kind of data: the streaming thread stops at the first such item
// until open() removes the probe.
Gate::Gate(GstPad *pad, GstPadProbeType data) : pad_(GST_PAD(gst_object_ref(pad))) {
  g_mutex_init(&lock_);
  g_cond_init(&cond_);
  probe_ = gst_pad_add_probe(pad_, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | data),
                             held, this, nullptr);
}

// Opens the gate first, so that a streaming thread still blocked there can go on.
Gate::~Gate() {
  open();
  gst_object_unref(pad_);
  g_mutex_clear(&lock_);
  g_cond_clear(&cond_);
}

GstPadProbeReturn Gate::held(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *self = static_cast<Gate *>(data);
  g_mutex_lock(&self->lock_);
  self->held_ = true;
  g_cond_broadcast(&self->cond_);
  g_mutex_unlock(&self->lock_);
  // For a blocking probe, OK keeps the pad blocked; PASS would let the item through.
  return GST_PAD_PROBE_OK;
}

// Returns at once if the thread has already come to the gate, since held_ is not reset. The loop
// is needed because a condition may wake without cause.
testing::AssertionResult Gate::wait_held() {
  gint64 deadline = g_get_monotonic_time() + wait_limit;
  g_mutex_lock(&lock_);
  while (!held_ && g_cond_wait_until(&cond_, &lock_, deadline)) {
  }
  bool held = held_;
  g_mutex_unlock(&lock_);
  if (!held)
    return testing::AssertionFailure() << "the streaming thread never reached the gate";
  return testing::AssertionSuccess();
}

void Gate::open() {
  if (probe_ != 0)
    gst_pad_remove_probe(pad_, probe_);
  // Makes a second call do nothing, as when the destructor follows a test's own open().
  probe_ = 0;
}

// Flush events are not recorded: GStreamer leaves them out of the downstream types unless a probe
// asks for them by their own flag.
Recorder::Recorder(GstPad *pad) : pad_(GST_PAD(gst_object_ref(pad))) {
  g_mutex_init(&lock_);
  g_cond_init(&changed_);
  probe_ = gst_pad_add_probe(pad_,
                             static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM |
                                                          GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM),
                             record, this, nullptr);
}

Recorder::~Recorder() {
  gst_pad_remove_probe(pad_, probe_);
  gst_object_unref(pad_);
  g_mutex_clear(&lock_);
  g_cond_clear(&changed_);
}

GstPadProbeReturn Recorder::record(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *self = static_cast<Recorder *>(data);
  std::string entry;
  // The INFO macros merely cast the same data pointer, so the GST_IS_ checks decide what the item
  // is. Entries read like "buffer 7 discont" or "event eos".
  if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info); GST_IS_BUFFER(buffer)) {
    entry = "buffer " + std::to_string(GST_BUFFER_OFFSET(buffer));
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT))
      entry += " discont";
  } else if (GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info); GST_IS_EVENT(event)) {
    entry = std::string("event ") + GST_EVENT_TYPE_NAME(event);
    if (const GstStructure *s = gst_event_get_structure(event);
        s != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM) {
      entry += std::string(" ") + gst_structure_get_name(s);
      // The marks of a recording's start and stop tell which they are.
      gboolean recording = FALSE;
      if (gst_structure_has_name(s, "spoolqueue-recording") &&
          gst_structure_get_boolean(s, "recording", &recording))
        entry += recording ? " on" : " off";
    }
  } else if (GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info); GST_IS_QUERY(query)) {
    // Serialized queries only, once each (not their answers on the way back).
    if (!GST_QUERY_IS_SERIALIZED(query) ||
        (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_PULL))
      return GST_PAD_PROBE_OK;
    entry = std::string("query ") + GST_QUERY_TYPE_NAME(query);
  }
  self->note(entry);
  return GST_PAD_PROBE_OK;
}

void Recorder::note(const std::string &entry) {
  g_mutex_lock(&lock_);
  seen_.push_back(entry);
  g_cond_broadcast(&changed_);
  g_mutex_unlock(&lock_);
}

// `done` sees what was recorded since the last take(). It runs with the lock held, so it must not
// call note(), take() or wait_until() on this recorder. It is asked once more after the deadline,
// and a failure lists the entries.
testing::AssertionResult
Recorder::wait_until(const std::function<bool(const std::vector<std::string> &)> &done) {
  gint64 deadline = g_get_monotonic_time() + wait_limit;
  g_mutex_lock(&lock_);
  while (!done(seen_) && g_cond_wait_until(&changed_, &lock_, deadline)) {
  }
  bool reached = done(seen_);
  std::vector<std::string> seen = seen_;
  g_mutex_unlock(&lock_);
  if (reached)
    return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure() << "waited in vain; recorded:";
  for (const std::string &entry : seen)
    failure << " [" << entry << "]";
  return failure;
}

// Empties the record as it hands it over, so that a later wait_until sees new entries alone.
std::vector<std::string> Recorder::take() {
  g_mutex_lock(&lock_);
  std::vector<std::string> seen;
  seen.swap(seen_);
  g_mutex_unlock(&lock_);
  return seen;
}

// Each pull waits for a limited time. When one runs out, the list stays short, so a caller's
// comparison fails as well as the check here.
std::vector<guint64> pull_ids(GstHarness *harness, guint n) {
  std::vector<guint64> ids;
  for (guint i = 0; i < n; i++) {
    GstBuffer *buffer = gst_harness_pull(harness);
    if (buffer == nullptr) {
      ADD_FAILURE() << "no buffer " << i << " of " << n;
      break;
    }
    EXPECT_TRUE(holds_pattern(buffer));
    ids.push_back(GST_BUFFER_OFFSET(buffer));
    gst_buffer_unref(buffer);
  }
  return ids;
}

// Takes events off the harness's queue up to and including EOS; those before it are dropped and
// cannot be pulled afterwards.
testing::AssertionResult wait_eos(GstHarness *harness) {
  while (GstEvent *event = gst_harness_pull_event(harness)) {
    bool eos = GST_EVENT_TYPE(event) == GST_EVENT_EOS;
    gst_event_unref(event);
    if (eos)
      return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "no EOS reached the harness";
}

Stream::Stream(GstElement *element, const char *sink, const char *caps) {
  GstPad *sinkpad = gst_element_get_static_pad(element, sink);
  // An existing pad is taken first; a name that has none is requested from the element, which may
  // also be given a template name such as "sink_%u".
  if (sinkpad == nullptr)
    sinkpad = gst_element_request_pad_simple(element, sink);
  if (sinkpad == nullptr) {
    ADD_FAILURE() << "no sink pad " << sink;
    return;
  }
  sink_name_ = GST_PAD_NAME(sinkpad);
  // "sink" goes with "src", "sink_N" with "src_N".
  src_name_ = "src" + sink_name_.substr(std::strlen("sink"));
  GstPad *srcpad = gst_element_get_static_pad(element, src_name_.c_str());
  if (srcpad == nullptr) {
    ADD_FAILURE() << "no source pad " << src_name_ << " came with " << sink_name_;
    // A pad that was requested has to be given back to the element; one that is always there must
    // not be.
    if (GST_PAD_TEMPLATE(sinkpad) != nullptr &&
        GST_PAD_TEMPLATE_PRESENCE(GST_PAD_TEMPLATE(sinkpad)) == GST_PAD_REQUEST)
      gst_element_release_request_pad(element, sinkpad);
    gst_object_unref(sinkpad);
    return;
  }
  // Attached before the harness starts the element, so that the record begins with the first event
  // on the pad.
  recorder_ = std::make_unique<Recorder>(srcpad);
  gst_object_unref(srcpad);
  harness_ = gst_harness_new_with_element(element, sink_name_.c_str(), src_name_.c_str());
  gst_object_unref(sinkpad);
  gst_harness_set_src_caps_str(harness_, caps);
}

Stream::~Stream() {
  release();
}

// May be called more than once, by a test and then by the destructor: both members are null
// afterwards.
void Stream::release() {
  recorder_.reset();
  if (harness_ != nullptr)
    gst_harness_teardown(harness_);
  harness_ = nullptr;
}

void Stream::push(GstBuffer *buffer, GstFlowReturn expected) {
  // Read before the push, which takes over the buffer and may free it.
  guint64 id = GST_BUFFER_OFFSET(buffer);
  EXPECT_EQ(gst_harness_push(harness_, buffer), expected)
      << "pushing buffer " << id << " into " << sink_name_;
}

void SpoolQueueTest::SetUp() {
  // Counted before the test opens anything, as the figure that TearDown compares with.
  descriptors_before_ = open_descriptor_count();
  gchar *parent = g_build_filename(g_get_tmp_dir(), "spoolqueue-test-XXXXXX", nullptr);
  ASSERT_NE(g_mkdtemp(parent), nullptr) << g_strerror(errno);
  parent_ = parent;
  g_free(parent);
}

void SpoolQueueTest::TearDown() {
  // The last of the streams takes the element to NULL.
  while (!streams_.empty())
    streams_.pop_back();
  recorder_.reset();
  if (harness_ != nullptr)
    gst_harness_teardown(harness_);
  harness_ = nullptr;
  // Checked while a mounted tmpfs is still in place, since unmounting would take any leftover out
  // of sight.
  EXPECT_EQ(directory_entries(parent_), std::vector<std::string>{})
      << "the element left its spool subdirectory behind";
  if (mounted_) {
    EXPECT_EQ(umount(parent_.c_str()), 0) << g_strerror(errno);
  }
  // Clears what a failed test left, one level of subdirectories deep. It follows the unmount
  // because a mount point cannot be removed.
  for (const std::string &name : directory_entries(parent_)) {
    std::string sub = parent_ + "/" + name;
    for (const std::string &file : directory_entries(sub))
      g_remove((sub + "/" + file).c_str());
    g_rmdir(sub.c_str());
  }
  g_rmdir(parent_.c_str());
  // Comes last, when the element and its harness are gone and their descriptors should be closed.
  EXPECT_EQ(open_descriptor_count(), descriptors_before_) << "a descriptor leaked";
}

// Must be called before the element starts, since the mount covers whatever parent_ already holds.
// Where a private namespace is refused, the test is skipped.
void SpoolQueueTest::mount_private_tmpfs(const char *size) {
  const std::string refusal = spoolchunk::test::enter_private_mount_namespace();
  if (!refusal.empty())
    GTEST_SKIP() << refusal;
  const std::string options = std::string("size=") + size + ",mode=0700";
  ASSERT_EQ(mount("tmpfs", parent_.c_str(), "tmpfs", 0, options.c_str()), 0) << g_strerror(errno);
  // Set after the mount succeeds, so that TearDown unmounts nothing that was not mounted.
  mounted_ = true;
}

GstElement *
SpoolQueueTest::new_element(const std::vector<std::pair<const char *, std::string>> &properties) {
  GstElement *queue = gst_element_factory_make("spoolqueue", nullptr);
  if (queue == nullptr) {
    ADD_FAILURE() << "no spoolqueue element: is GST_PLUGIN_PATH the build tree's?";
    return nullptr;
  }
  g_object_set(queue, "directory", parent_.c_str(), nullptr);
  // Values are given as text and parsed for the property's type, so an enum takes its nick, as in
  // "pre-record". A "directory" in the list replaces the one set above.
  for (const auto &[name, value] : properties)
    gst_util_set_object_arg(G_OBJECT(queue), name, value.c_str());
  return queue;
}

GstHarness *
SpoolQueueTest::start(const std::vector<std::pair<const char *, std::string>> &properties,
                      bool record, const std::function<void(GstElement *)> &prepare) {
  GstElement *queue = new_element(properties);
  if (queue == nullptr)
    return nullptr;
  element_ = queue;
  // The recorder and `prepare` come before the harness, which sets the element playing as it is
  // made; later they could miss the first events or find the state already changed.
  if (record) {
    GstPad *pad = gst_element_get_static_pad(queue, "src");
    recorder_ = std::make_unique<Recorder>(pad);
    gst_object_unref(pad);
  }
  if (prepare)
    prepare(queue);
  harness_ = gst_harness_new_with_element(queue, "sink", "src");
  // The harness holds its own reference, so element_ stays valid until the harness is torn down.
  gst_object_unref(queue);
  gst_harness_set_src_caps_str(harness_, "application/x-test");
  return harness_;
}

GstPad *SpoolQueueTest::src_pad() const {
  GstPad *pad = gst_element_get_static_pad(harness_->element, "src");
  gst_object_unref(pad); // the element keeps its pad alive
  return pad;
}

// For properties of type uint or uint64 alone; the smaller type is widened.
guint64 SpoolQueueTest::uint_property(const char *name) const {
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element()), name);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element()), name, &value);
  guint64 result =
      G_VALUE_HOLDS_UINT(&value) ? g_value_get_uint(&value) : g_value_get_uint64(&value);
  g_value_unset(&value);
  return result;
}

// The element's own subdirectory, found as the single entry of parent_. With none or several there
// the result is an empty string.
std::string SpoolQueueTest::spool_directory() const {
  std::vector<std::string> entries = directory_entries(parent_);
  return entries.size() == 1 ? parent_ + "/" + entries[0] : std::string();
}

void SpoolQueueTest::start_streams(
    const std::vector<std::pair<const char *, std::string>> &properties,
    const std::vector<std::pair<const char *, const char *>> &pads) {
  GstElement *queue = new_element(properties);
  if (queue == nullptr)
    return;
  element_ = queue;
  // The streams share one element, each with a harness and a recorder for its own pair of pads.
  for (const auto &[sink, caps] : pads)
    streams_.push_back(std::make_unique<Stream>(queue, sink, caps));
  gst_object_unref(queue);
}

void SpoolQueueTest::push(GstBuffer *buffer, GstFlowReturn expected) {
  guint64 id = GST_BUFFER_OFFSET(buffer);
  EXPECT_EQ(gst_harness_push(harness_, buffer), expected) << "pushing buffer " << id;
}

std::vector<guint64> SpoolQueueTest::pull_ids(guint n) {
  // Qualified, because the member function hides the free one of the same name.
  return test::pull_ids(harness_, n);
}

testing::AssertionResult SpoolQueueTest::wait_eos() {
  return test::wait_eos(harness_);
}

} // namespace spool::test
