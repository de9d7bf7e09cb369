// Captures what the 1.x library and the element log to a GStreamer debug category, from any
// thread, for tests that check a warning's exact text.
#pragma once

#include <gst/gst.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <string>
#include <utility>
#include <vector>

namespace spoolchunk::test {

// GStreamer replaces its list of log functions with a copy at every change and leaks the old
// list on purpose (another thread may still walk it); LeakSanitizer is told to ignore what the
// changes allocate, as tools/valgrind-gstreamer.supp tells memcheck.
class LeaksIgnored {
public:
  LeaksIgnored() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
  }
  ~LeaksIgnored() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
  LeaksIgnored(const LeaksIgnored &) = delete;
  LeaksIgnored &operator=(const LeaksIgnored &) = delete;
};

// Records the messages of one debug category at WARNING and above while alive, in place of the
// default log function, whichever thread logs them.
class DebugCapture {
public:
  struct Message {
    std::string category;
    GstDebugLevel level;
    std::string text;
  };

  explicit DebugCapture(const char *category) : category_(category) {
    g_mutex_init(&lock_);
    gst_debug_set_active(TRUE);
    gst_debug_set_threshold_for_name(category, GST_LEVEL_WARNING);
    LeaksIgnored ignored;
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(record, this, nullptr);
  }
  ~DebugCapture() {
    {
      LeaksIgnored ignored;
      gst_debug_remove_log_function(record);
      gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    }
    gst_debug_unset_threshold_for_name(category_.c_str());
    g_mutex_clear(&lock_);
  }
  DebugCapture(const DebugCapture &) = delete;
  DebugCapture &operator=(const DebugCapture &) = delete;

  // The messages recorded since the last call.
  std::vector<Message> take() {
    g_mutex_lock(&lock_);
    std::vector<Message> taken = std::exchange(messages_, {});
    g_mutex_unlock(&lock_);
    return taken;
  }

  // The texts of the warnings recorded since the last call.
  std::vector<std::string> take_warnings() {
    std::vector<std::string> texts;
    for (Message &message : take())
      if (message.level == GST_LEVEL_WARNING)
        texts.push_back(std::move(message.text));
    return texts;
  }

private:
  static void record(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *,
                     gint, GObject *, GstDebugMessage *message, gpointer data) {
    auto *self = static_cast<DebugCapture *>(data);
    const gchar *name = gst_debug_category_get_name(category);
    if (self->category_ != name)
      return;
    g_mutex_lock(&self->lock_);
    self->messages_.push_back({name, level, gst_debug_message_get(message)});
    g_mutex_unlock(&self->lock_);
  }

  std::string category_;
  GMutex lock_;
  std::vector<Message> messages_;
};

} // namespace spoolchunk::test
