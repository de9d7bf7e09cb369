/*
 * Gives each test a fresh directory with an allocator over it, and compares the state after the
 * test with the state before. The pattern helpers go through GStreamer maps, so they see a memory
 * as its users do. The mapping and descriptor helpers ask the kernel through /proc/self instead,
 * independently of what the library reports.
 */
#include "spool_memory_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace spoolchunk::test {

void SpoolMemoryTest::SetUp() {
  char pattern[] = "/tmp/spoolmemory-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  spool_dir_ = pattern;
  page_ = system_page_size();
  // Counted before the allocator exists, so a descriptor that it opens and still holds after
  // TearDown's unref shows up as a difference.
  descriptors_before_ = open_descriptor_count();
  allocator_ = gst_spool_allocator_new(spool_dir_.c_str());
  ASSERT_NE(allocator_, nullptr);
}

void SpoolMemoryTest::TearDown() {
  if (allocator_ != nullptr)
    gst_object_unref(allocator_);
  EXPECT_EQ(open_descriptor_count(), descriptors_before_) << "a descriptor leaked or was closed";
  EXPECT_EQ(spool_files(), std::vector<std::string>{}) << "files left in " << spool_dir_;
  // The leftovers have been reported by now; they are removed because rmdir takes only an empty
  // directory.
  for (const std::string &name : spool_files())
    unlink((spool_dir_ + "/" + name).c_str());
  rmdir(spool_dir_.c_str());
}

void SpoolMemoryTest::fill(GstMemory *mem) {
  ScopedMap map(mem, GST_MAP_WRITE);
  ASSERT_TRUE(map);
  for (gsize i = 0; i < map.info().size; ++i)
    map.data()[i] = pattern(i);
}

bool SpoolMemoryTest::holds_pattern(GstMemory *mem, gsize from) {
  ScopedMap map(mem, GST_MAP_READ);
  if (!map)
    return false;
  // With `from` 100, byte 0 must equal pattern(100): 700 + 0 + 1 = 701, which is 189 as a guint8.
  for (gsize i = 0; i < map.info().size; ++i)
    if (map.data()[i] != pattern(i + from))
      return false;
  return true;
}

std::vector<MappingInfo> SpoolMemoryTest::mappings_of(const std::string &path) {
  struct stat file;
  // A removed file has no path to stat and gives an empty list, so its inode must be taken
  // beforehand for mappings_of_inode.
  if (stat(path.c_str(), &file) != 0)
    return {};
  return mappings_of_inode(file.st_ino, path);
}

std::vector<MappingInfo> SpoolMemoryTest::mappings_of_inode(unsigned long inode,
                                                            const std::string &name) {
  std::vector<MappingInfo> found;
  FILE *maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr)
    return found;
  char line[4096];
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long start, end, offset;
    unsigned long found_inode;
    char perms[8], device[16];
    // Inode numbers are unique only within one file system, hence the name check too. Of
    // permissions such as "rw-s" only "rw" is kept.
    if (sscanf(line, "%llx-%llx %7s %llx %15s %lu", &start, &end, perms, &offset, device,
               &found_inode) == 6 &&
        found_inode == inode && strstr(line, name.c_str()) != nullptr)
      found.push_back(MappingInfo{static_cast<guintptr>(start), static_cast<guintptr>(end),
                                  std::string(perms, 2), found_inode});
  }
  fclose(maps);
  return found;
}

int SpoolMemoryTest::descriptors_on(const std::string &path) {
  int count = 0;
  for (const std::string &name : directory_entries("/proc/self/fd")) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + name;
    // readlink adds no terminator, so the length bounds the string; a descriptor closed since the
    // listing gives -1 and is skipped.
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && path == std::string(target, static_cast<size_t>(length)))
      ++count;
  }
  return count;
}

} // namespace spoolchunk::test
