// The life of spoolqueue's subdirectory beyond one clean run: removed when the process has no
// descriptor left, swept by the next element when its process died, never swept while its
// element lives; where it goes by default, and the warning when that is a tmpfs.
#include "debug_capture.h"
#include "element_harness.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <linux/magic.h>

namespace spool::test {
namespace {

// The element's warnings, from any thread.
class WarningCapture {
public:
  std::vector<std::string> take() { return capture_.take_warnings(); }

private:
  spoolchunk::test::DebugCapture capture_{"spoolqueue"};
};

void write_file(const std::string &path, gsize size) {
  std::string content(size, 'x');
  ASSERT_TRUE(g_file_set_contents(path.c_str(), content.data(), size, nullptr)) << path;
}

// ---------------------------------------------------------------------------------------------
// Removal

using SpoolLifecycleTest = SpoolQueueTest;

// Upstream's pool still holds two files when the element goes to READY, and the process has no
// descriptor left when it goes to NULL: the subdirectory goes all the same, and nothing is left
// once the pool lets its buffers go.
TEST_F(SpoolLifecycleTest, IsRemovedWithItsFilesWhenNoDescriptorIsFree) {
  start();
  GstBufferPool *pool = offered_pool(harness_, 4096, 2);
  ASSERT_NE(pool, nullptr);
  const std::string directory = spool_directory();
  ASSERT_EQ(gst_element_set_state(element(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  ASSERT_EQ(directory_entries(directory).size(), 2u);
  {
    DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    ASSERT_EQ(gst_element_set_state(element(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  }
  EXPECT_FALSE(g_file_test(directory.c_str(), G_FILE_TEST_EXISTS));
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, FALSE));
  gst_object_unref(pool);
  EXPECT_EQ(directory_entries(parent_), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// The sweep

// What a killed element leaves: its subdirectory with spool files, and a lock nobody holds.
std::string leave_dead_spool(const std::string &parent, const char *name, int files) {
  std::string path = parent + "/" + name;
  EXPECT_EQ(g_mkdir(path.c_str(), 0700), 0) << path;
  for (int i = 0; i < files; i++)
    write_file(path + "/gstspool." + std::to_string(100000 + i), 1000);
  return path;
}

TEST_F(SpoolLifecycleTest, GoingToPausedRemovesWhatAKilledElementLeftAndSaysSo) {
  const std::string dead = leave_dead_spool(parent_, "spoolqueue-Dead01", 3);
  WarningCapture warnings;
  start();
  EXPECT_FALSE(g_file_test(dead.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_NE(spool_directory(), ""); // its own, alone
  EXPECT_EQ(warnings.take(), std::vector<std::string>{"removed " + dead +
                                                      ", left by an element whose process died: "
                                                      "3 files, 3000 bytes"});
}

// A live element's subdirectory is locked by its element: another element's sweep leaves it,
// whether its lock is taken through another open file description of this process or another.
TEST_F(SpoolLifecycleTest, LeavesTheSubdirectoryOfALiveElementAlone) {
  start({{"max-size-time", "0"}, {"min-threshold-time", "3600000000000"}});
  const std::string live = spool_directory();
  push(spool_numbered_buffer(live, 1, 1000, 0, GST_SECOND));
  push(spool_numbered_buffer(live, 2, 1000, GST_SECOND, GST_SECOND));
  ASSERT_EQ(directory_entries(live).size(), 2u);

  GstElement *other = gst_element_factory_make("spoolqueue", nullptr);
  g_object_set(other, "directory", parent_.c_str(), nullptr);
  ASSERT_EQ(gst_element_set_state(other, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(directory_entries(parent_).size(), 2u);
  EXPECT_EQ(directory_entries(live).size(), 2u);
  ASSERT_EQ(gst_element_set_state(other, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_object_unref(other);

  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  EXPECT_EQ(pull_ids(2), (std::vector<guint64>{1, 2}));
}

// Only names that the element makes are swept, and a symbolic link is never followed.
TEST_F(SpoolLifecycleTest, SweepsOnlyItsOwnNamesAndFollowsNoLink) {
  const std::string elsewhere = parent_ + "-elsewhere";
  ASSERT_EQ(g_mkdir(elsewhere.c_str(), 0700), 0);
  write_file(elsewhere + "/precious", 10);
  const std::vector<std::string> kept = {"spoolqueue-Link01", "spoolqueue-long123", "spoolqueue-ab",
                                         "spoolqueue-test-abcdef", "xspoolqueue-abcdef"};
  ASSERT_EQ(symlink(elsewhere.c_str(), (parent_ + "/" + kept[0]).c_str()), 0);
  for (std::size_t i = 1; i < kept.size(); i++)
    leave_dead_spool(parent_, kept[i].c_str(), 1);
  write_file(parent_ + "/spoolqueue-File01", 10); // a file, not a directory

  start();
  const std::vector<std::string> left = directory_entries(parent_);
  EXPECT_EQ(directory_entries(elsewhere), std::vector<std::string>{"precious"});
  for (const std::string &name : kept)
    EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name;
  EXPECT_NE(std::find(left.begin(), left.end(), "spoolqueue-File01"), left.end());
  EXPECT_EQ(left.size(), kept.size() + 2); // and the element's own

  gst_harness_teardown(harness_);
  harness_ = nullptr;
  g_remove((parent_ + "/" + kept[0]).c_str());
  g_remove((parent_ + "/spoolqueue-File01").c_str());
  for (std::size_t i = 1; i < kept.size(); i++) {
    for (const std::string &file : directory_entries(parent_ + "/" + kept[i]))
      g_remove((parent_ + "/" + kept[i] + "/" + file).c_str());
    g_rmdir((parent_ + "/" + kept[i]).c_str());
  }
  g_remove((elsewhere + "/precious").c_str());
  g_rmdir(elsewhere.c_str());
}

// A subdirectory whose lock someone holds, here the test through a descriptor of its own, is
// live whoever holds it.
TEST_F(SpoolLifecycleTest, LeavesASubdirectoryWhoseLockIsHeld) {
  const std::string held = leave_dead_spool(parent_, "spoolqueue-Held01", 1);
  int fd = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  start();
  EXPECT_EQ(directory_entries(held).size(), 1u);
  gst_harness_teardown(harness_);
  harness_ = nullptr;
  close(fd);
  // Its holder gone, the next element removes it.
  start();
  EXPECT_FALSE(g_file_test(held.c_str(), G_FILE_TEST_EXISTS));
}

// ---------------------------------------------------------------------------------------------
// Where the subdirectory goes

// Sets or unsets an environment variable for the life of the holder.
class ScopedEnvironment {
public:
  ScopedEnvironment(const char *name, const char *value) : name_(name) {
    const char *old = g_getenv(name);
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    if (value != nullptr)
      g_setenv(name, value, TRUE);
    else
      g_unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (had_)
      g_setenv(name_, old_.c_str(), TRUE);
    else
      g_unsetenv(name_);
  }

private:
  const char *name_;
  bool had_;
  std::string old_;
};

struct DefaultCase {
  const char *name;
  const char *tmpdir; // nullptr: unset
  const char *expected;
};

const DefaultCase default_cases[] = {{"TmpdirUnset", nullptr, "/var/tmp"},
                                     {"TmpdirEmpty", "", "/var/tmp"},
                                     {"TmpdirSet", "/srv/spool", "/srv/spool"}};

void PrintTo(const DefaultCase &c, std::ostream *os) {
  *os << c.name;
}

class DefaultDirectory : public SpoolQueueTest, public testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultDirectory, IsTmpdirOrVarTmpAndNullRestoresIt) {
  ScopedEnvironment tmpdir("TMPDIR", GetParam().tmpdir);
  GstElement *queue = gst_element_factory_make("spoolqueue", nullptr);
  ASSERT_NE(queue, nullptr);
  gchar *directory = nullptr;
  g_object_get(queue, "directory", &directory, nullptr);
  EXPECT_STREQ(directory, GetParam().expected);
  g_free(directory);
  g_object_set(queue, "directory", "/elsewhere", nullptr);
  g_object_set(queue, "directory", nullptr, nullptr);
  g_object_get(queue, "directory", &directory, nullptr);
  EXPECT_STREQ(directory, GetParam().expected);
  g_free(directory);
  gst_object_unref(queue);
}

INSTANTIATE_TEST_SUITE_P(Spool, DefaultDirectory, testing::ValuesIn(default_cases),
                         [](const testing::TestParamInfo<DefaultCase> &info) {
                           return std::string(info.param.name);
                         });

// The default is where the subdirectory is really made.
TEST_F(SpoolLifecycleTest, WithoutADirectoryTheSubdirectoryGoesInTmpdir) {
  ScopedEnvironment tmpdir("TMPDIR", parent_.c_str());
  GstElement *queue = gst_element_factory_make("spoolqueue", nullptr);
  ASSERT_EQ(gst_element_set_state(queue, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  EXPECT_NE(spool_directory(), "");
  ASSERT_EQ(gst_element_set_state(queue, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_object_unref(queue);
}

bool is_tmpfs(const std::string &path) {
  struct statfs file_system;
  return statfs(path.c_str(), &file_system) == 0 && file_system.f_type == TMPFS_MAGIC;
}

std::string tmpfs_warning(const std::string &directory) {
  return "spool directory " + directory +
         " is on a tmpfs: the window takes memory, not disk space; set directory to a "
         "disk-backed file system";
}

// /dev/shm is a tmpfs on every ordinary Linux system: no mount is needed.
TEST_F(SpoolLifecycleTest, WarnsOnceOnATmpfs) {
  if (!is_tmpfs("/dev/shm"))
    GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  gchar *shm = g_strdup("/dev/shm/spoolqueue-test-XXXXXX");
  ASSERT_NE(g_mkdtemp(shm), nullptr) << g_strerror(errno);
  const std::string directory = shm;
  g_free(shm);
  WarningCapture warnings;
  GstElement *queue = gst_element_factory_make("spoolqueue", nullptr);
  g_object_set(queue, "directory", directory.c_str(), nullptr);
  for (int cycle = 0; cycle < 2; cycle++) {
    ASSERT_EQ(gst_element_set_state(queue, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(gst_element_set_state(queue, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  }
  EXPECT_EQ(warnings.take(), std::vector<std::string>{tmpfs_warning(directory)});
  // Set again, the directory is checked again.
  g_object_set(queue, "directory", directory.c_str(), nullptr);
  ASSERT_EQ(gst_element_set_state(queue, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  ASSERT_EQ(gst_element_set_state(queue, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(warnings.take(), std::vector<std::string>{tmpfs_warning(directory)});
  gst_object_unref(queue);
  EXPECT_EQ(directory_entries(directory), std::vector<std::string>{});
  g_rmdir(directory.c_str());
}

TEST_F(SpoolLifecycleTest, DoesNotWarnOnADisk) {
  if (is_tmpfs(parent_))
    GTEST_SKIP() << parent_ << " is a tmpfs here: no disk-backed directory to try";
  WarningCapture warnings;
  start();
  ASSERT_EQ(gst_element_set_state(element(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(warnings.take(), std::vector<std::string>{});
}

} // namespace
} // namespace spool::test
