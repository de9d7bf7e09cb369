// The spool directory, the file names built from it, and what a change of directory leaves
// alone.
#include "log_capture.h"
#include "spool_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace spoolchunk::test {
namespace {

constexpr char kPrefix[] = "gstspoolchunk.";
constexpr size_t kUniqueChars = 6;

std::string current_directory() {
  gchar *directory = gst_spool_chunk_get_directory();
  std::string copy = directory;
  g_free(directory);
  return copy;
}

using SpoolDirectory = SpoolTest;

TEST_F(SpoolDirectory, GetReturnsAFreshCopy) {
  gchar *first = gst_spool_chunk_get_directory();
  EXPECT_EQ(first, spool_dir_);
  first[0] = 'X';
  gchar *second = gst_spool_chunk_get_directory();
  EXPECT_EQ(second, spool_dir_);
  EXPECT_NE(first, second);
  g_free(first);
  g_free(second);
}

TEST_F(SpoolDirectory, SetKeepsItsOwnCopy) {
  std::string argument = spool_dir_;
  gst_spool_chunk_set_directory(argument.c_str());
  argument[1] = 'X';
  EXPECT_EQ(current_directory(), spool_dir_);
}

// How the directory as given turns into the name of a new file.
struct NameCase {
  const char *label;
  std::string suffix;    // appended to the private directory
  std::string separator; // what stands between the directory as given and the name
};

void PrintTo(const NameCase &c, std::ostream *os) {
  *os << c.label;
}

class FileNames : public SpoolTest, public testing::WithParamInterface<NameCase> {};

TEST_P(FileNames, DirectoryIsTakenUnchanged) {
  const std::string directory = spool_dir_ + GetParam().suffix;
  gst_spool_chunk_set_directory(directory.c_str());
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
  ASSERT_NE(buf, nullptr);

  const std::string name = buf->filename;
  const std::string stem = directory + GetParam().separator + kPrefix;
  ASSERT_EQ(name.size(), stem.size() + kUniqueChars) << name;
  EXPECT_EQ(name.compare(0, stem.size(), stem), 0) << name;
  EXPECT_NE(name.substr(stem.size()), "XXXXXX") << "mkstemp fills in the unique part";
  EXPECT_EQ(file_length(name), static_cast<long long>(page_));
  unref(buf);
}

INSTANTIATE_TEST_SUITE_P(Directories, FileNames,
                         testing::Values(NameCase{"Plain", "", "/"},
                                         NameCase{"TrailingSeparator", "/", "/"},
                                         NameCase{"DotSegment", "/.", "/"}),
                         [](const testing::TestParamInfo<NameCase> &info) {
                           return info.param.label;
                         });

TEST_F(SpoolDirectory, BufferKeepsItsFileAcrossAChange) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
  ASSERT_NE(buf, nullptr);
  const std::string path = buf->filename;

  // A longer directory makes a larger template: the old name must still be freed with its
  // own size (G_SLICE=debug-blocks aborts otherwise).
  const std::string other = spool_dir_ + "/a-much-longer-spool-directory-name";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  gst_spool_chunk_set_directory(other.c_str());
  GstSpoolChunk *later = gst_spool_chunk_new_and_alloc(1);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(std::string(later->filename).rfind(other + "/", 0), 0u);
  EXPECT_EQ(buf->filename, path);

  unref(buf);
  EXPECT_EQ(file_length(path), -1) << "removed from the directory it was created in";
  unref(later);
  EXPECT_EQ(directory_entries(other), std::vector<std::string>{});
  rmdir(other.c_str());
}

TEST_F(SpoolDirectory, RelativeDirectoryFollowsTheWorkingDirectory) {
  char *saved_cwd = getcwd(nullptr, 0);
  ASSERT_NE(saved_cwd, nullptr);
  const std::string first = spool_dir_ + "/first", second = spool_dir_ + "/second";
  for (const std::string &dir : {first, second, first + "/spool", second + "/spool"})
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);

  gst_spool_chunk_set_directory("spool");
  ASSERT_EQ(chdir(first.c_str()), 0);
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
  ASSERT_NE(buf, nullptr);
  const std::string name = buf->filename;
  EXPECT_EQ(name.rfind("spool/gstspoolchunk.", 0), 0u) << name;
  EXPECT_EQ(directory_entries(first + "/spool").size(), 1u);

  // Removal resolves the same relative name against the working directory of that moment.
  ASSERT_EQ(chdir(second.c_str()), 0);
  unref(buf);
  EXPECT_EQ(directory_entries(first + "/spool").size(), 1u);
  ASSERT_EQ(chdir(first.c_str()), 0);
  EXPECT_EQ(unlink(name.c_str()), 0);

  ASSERT_EQ(chdir(saved_cwd), 0);
  free(saved_cwd);
  for (const std::string &dir : {first + "/spool", second + "/spool", first, second})
    rmdir(dir.c_str());
}

} // namespace
} // namespace spoolchunk::test
