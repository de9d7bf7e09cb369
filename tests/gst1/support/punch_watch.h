// Watches a spool log's punch thread through the library's debug messages: which thread punches,
// how many holes at a time, and, on request, holds the punch thread at its first punch, so that a
// test can free, append or drop the log while a punch is in hand and others are queued.
#pragma once

#include <gst/gst.h>

#include <sys/prctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "debug_capture.h"

namespace spoolchunk::test {

// The name of the log's punch thread, as the kernel has it.
inline const std::string punch_thread_name = "spool-punch";

// Records the "spoolmemory" category's messages down to DEBUG while alive, as DebugCapture does,
// and each "punching N holes in PATH" with the name of the thread that logs it. Made with a
// `release` text, it holds the first punch of any thread but the test's until the test's thread
// logs a message that contains it (the library logs one where it waits for the batch in hand, or
// stops the thread), or for 20 s at most, so that a fault fails the test rather than hanging it.
class PunchWatch {
public:
  struct Punch {
    std::string thread;
    std::string text;
  };

  explicit PunchWatch(const char *release = nullptr) : release_(release) {
    g_mutex_init(&lock_);
    g_cond_init(&changed_);
    test_thread_ = g_thread_self();
    threshold_ = gst_debug_get_default_threshold();
    GSList *categories = gst_debug_get_all_categories();
    for (GSList *item = categories; item != nullptr; item = item->next) {
      auto *category = static_cast<GstDebugCategory *>(item->data);
      if (std::strcmp(gst_debug_category_get_name(category), "spoolmemory") == 0)
        threshold_ = gst_debug_category_get_threshold(category);
    }
    g_slist_free(categories);
    gst_debug_set_active(TRUE);
    gst_debug_set_threshold_for_name("spoolmemory", GST_LEVEL_DEBUG);
    LeaksIgnored ignored;
    removed_default_ = gst_debug_remove_log_function(gst_debug_log_default) > 0;
    gst_debug_add_log_function(record, this, nullptr);
  }
  ~PunchWatch() {
    g_mutex_lock(&lock_);
    released_ = true;
    g_cond_broadcast(&changed_);
    g_mutex_unlock(&lock_);
    {
      LeaksIgnored ignored;
      gst_debug_remove_log_function(record);
      if (removed_default_)
        gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    }
    gst_debug_unset_threshold_for_name("spoolmemory");
    if (threshold_ != gst_debug_get_default_threshold())
      gst_debug_set_threshold_for_name("spoolmemory", threshold_);
    g_cond_clear(&changed_);
    g_mutex_clear(&lock_);
  }
  PunchWatch(const PunchWatch &) = delete;
  PunchWatch &operator=(const PunchWatch &) = delete;

  // Waits until another thread is held at its punch; false after 20 s.
  bool wait_until_held() {
    const gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
    g_mutex_lock(&lock_);
    bool in_time = true;
    while (!held_ && in_time)
      in_time = g_cond_wait_until(&changed_, &lock_, deadline);
    const bool held = held_;
    g_mutex_unlock(&lock_);
    return held;
  }

  std::vector<Punch> punches() {
    g_mutex_lock(&lock_);
    std::vector<Punch> punches = punches_;
    g_mutex_unlock(&lock_);
    return punches;
  }

  // Whether a message of the category contained `text`.
  bool logged(const std::string &text) {
    g_mutex_lock(&lock_);
    bool found = false;
    for (const std::string &message : messages_)
      found = found || message.find(text) != std::string::npos;
    g_mutex_unlock(&lock_);
    return found;
  }

  // The name of the calling thread, as the kernel has it.
  static std::string thread_name() {
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    return name;
  }

private:
  static void record(GstDebugCategory *category, GstDebugLevel, const gchar *, const gchar *, gint,
                     GObject *, GstDebugMessage *message, gpointer data) {
    auto *self = static_cast<PunchWatch *>(data);
    if (std::strcmp(gst_debug_category_get_name(category), "spoolmemory") != 0)
      return;
    const std::string text = gst_debug_message_get(message);
    const bool ours = g_thread_self() == self->test_thread_;
    g_mutex_lock(&self->lock_);
    self->messages_.push_back(text);
    if (text.rfind("punching ", 0) == 0) {
      self->punches_.push_back({thread_name(), text});
      if (self->release_ != nullptr && !ours && !self->held_) {
        self->held_ = true;
        g_cond_broadcast(&self->changed_);
        const gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
        bool in_time = true;
        while (!self->released_ && in_time)
          in_time = g_cond_wait_until(&self->changed_, &self->lock_, deadline);
      }
    }
    if (self->release_ != nullptr && ours && text.find(self->release_) != std::string::npos) {
      self->released_ = true;
      g_cond_broadcast(&self->changed_);
    }
    g_mutex_unlock(&self->lock_);
  }

  const char *release_;
  GThread *test_thread_ = nullptr;
  GstDebugLevel threshold_ = GST_LEVEL_NONE;
  bool removed_default_ = false;
  GMutex lock_;
  GCond changed_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::string> messages_;
  std::vector<Punch> punches_;
};

} // namespace spoolchunk::test
