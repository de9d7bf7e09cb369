// What the end-to-end tests share: their scratch directories (each test's spool directory and
// output file live in a directory of its own, listed while the test runs and removed after it)
// and the pipelines they launch from descriptions.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace spool::e2e {

// Removes a directory tree made by a test (spool files left by a fault included).
inline void remove_tree(const std::string &path) {
  if (DIR *dir = opendir(path.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
        continue;
      std::string child = path + "/" + entry->d_name;
      struct stat status;
      if (lstat(child.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        remove_tree(child);
      else
        unlink(child.c_str());
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

// The names in a directory, "." and ".." left out.
inline std::vector<std::string> entries(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(path.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

// What the probes of a test write from the streaming threads, under `lock`, broadcasting
// `changed` after each change, so that the test waits for a condition on it.
struct Watched {
  Watched() {
    g_mutex_init(&lock);
    g_cond_init(&changed);
  }
  ~Watched() {
    g_mutex_clear(&lock);
    g_cond_clear(&changed);
  }
  Watched(const Watched &) = delete;
  Watched &operator=(const Watched &) = delete;

  // Waits up to `limit` until `done` holds; it runs with the lock held, once for each change,
  // and once more after the limit.
  template <typename Done> bool wait_until(Done done, GstClockTime limit) {
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(limit / GST_USECOND);
    g_mutex_lock(&lock);
    bool reached = done();
    while (!reached && g_cond_wait_until(&changed, &lock, deadline))
      reached = done();
    reached = reached || done();
    g_mutex_unlock(&lock);
    return reached;
  }

  GMutex lock;
  GCond changed;
};

// A pipeline from its gst-launch description; nullptr, with a failure, where it does not parse.
inline GstElement *launch(const std::string &description) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    ADD_FAILURE() << "gst_parse_launch: " << error->message << "\n" << description;
    g_error_free(error);
    if (pipeline != nullptr)
      gst_object_unref(pipeline);
    return nullptr;
  }
  return pipeline;
}

// The element of a pipeline by its name, with a failure where there is none.
inline GstElement *child(GstElement *pipeline, const char *name) {
  GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), name);
  EXPECT_NE(element, nullptr) << "no element named " << name;
  return element;
}

// Waits (up to two minutes) for EOS or an error on the pipeline's bus; the error's text, with its
// element's name and the debug text, or "" at EOS. Warnings stay on the bus.
inline std::string wait_for_eos(GstElement *pipeline) {
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered(
      bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  if (message == nullptr)
    return "no EOS within the limit";
  std::string result;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    result = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + error->message + " (" +
             (debug != nullptr ? debug : "") + ")";
    g_error_free(error);
    g_free(debug);
  }
  gst_message_unref(message);
  return result;
}

// Runs the tests (gtest has taken its options from argc and argv) with a registry of their own:
// the plug-in as built, and of the system's plug-ins only those named, linked into a scratch
// directory named after `name` that goes afterwards, so that nothing else installed on the
// machine takes part.
inline int run_with_plugins(int *argc, char ***argv, const char *name,
                            std::initializer_list<const char *> system_plugins,
                            const std::string &system_dir, const char *plugin_dir) {
  std::string scratch = std::string(g_get_tmp_dir()) + "/" + name + "-plugins.XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  for (const char *plugin : system_plugins) {
    const std::string file = std::string("/libgst") + plugin + ".so";
    if (symlink((system_dir + file).c_str(), (scratch + file).c_str()) != 0) {
      perror("symlink");
      remove_tree(scratch);
      return 1;
    }
  }
  g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", scratch.c_str(), TRUE);
  g_setenv("GST_PLUGIN_PATH_1_0", plugin_dir, TRUE);
  g_setenv("GST_REGISTRY_1_0", (scratch + "/registry.bin").c_str(), TRUE);
  g_setenv("GST_REGISTRY_FORK", "no", TRUE);
  gst_init(argc, argv);
  const int status = RUN_ALL_TESTS();
  gst_deinit();
  remove_tree(scratch);
  return status;
}

} // namespace spool::e2e
