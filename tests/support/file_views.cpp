/*
 * Answers questions about files and this process by asking the kernel afresh on each call, through
 * stat, readdir and the text of /proc/self/maps; no state is kept in between. A test takes a
 * file's device and inode with identity_of, then hands them to mapped_bytes_of, which looks for
 * them in the maps. A failed open or stat shows as an empty, zero or negative result.
 */
#include "file_views.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace spoolchunk::test {

std::vector<std::string> directory_entries(const std::string &directory) {
  std::vector<std::string> names;
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr)
    return names;
  while (const dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

long long file_length(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int open_descriptor_count() {
  // The listing holds a descriptor of its own while it reads, and /proc shows it: with 0, 1 and 2
  // open it finds four names, and the result is 3.
  return static_cast<int>(directory_entries("/proc/self/fd").size()) - 1;
}

std::optional<MappingInfo> find_mapping(const void *address) {
  FILE *maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr)
    return std::nullopt;
  const auto target = reinterpret_cast<guintptr>(address);
  std::optional<MappingInfo> found;
  char line[4096];
  while (!found && fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long start, end, offset;
    unsigned long inode;
    char perms[8], device[16];
    // The end address is exclusive. Only the first two permission characters are kept, so "r-xp"
    // becomes "r-".
    if (sscanf(line, "%llx-%llx %7s %llx %15s %lu", &start, &end, perms, &offset, device, &inode) ==
            6 &&
        start <= target && target < end)
      found = MappingInfo{static_cast<guintptr>(start), static_cast<guintptr>(end),
                          std::string(perms, 2), inode};
  }
  fclose(maps);
  return found;
}

std::string mapping_protection(const void *address) {
  const std::optional<MappingInfo> mapping = find_mapping(address);
  return mapping ? mapping->protection : "";
}

std::optional<FileIdentity> identity_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return FileIdentity{major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino)};
}

size_t mapped_bytes_of(const FileIdentity &file) {
  FILE *maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr)
    return 0;
  size_t bytes = 0;
  char line[4096];
  // A file mapped in pieces has several lines, so the loop reads them all: pieces of 0x1000 and
  // 0x2000 bytes give 0x3000.
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long start, end, offset;
    unsigned int device_major, device_minor;
    unsigned long inode;
    char perms[8];
    // The maps print the device in hexadecimal, hence %x.
    if (sscanf(line, "%llx-%llx %7s %llx %x:%x %lu", &start, &end, perms, &offset, &device_major,
               &device_minor, &inode) == 7 &&
        device_major == file.device_major && device_minor == file.device_minor &&
        inode == file.inode)
      bytes += static_cast<size_t>(end - start);
  }
  fclose(maps);
  return bytes;
}

guint system_page_size() {
  return static_cast<guint>(sysconf(_SC_PAGESIZE));
}

} // namespace spoolchunk::test
