// What the 1.x benchmark programs share: a private spool directory, the page round-up, page
// touching, and the floor's file, made with the system calls the spool allocator makes.
#pragma once

#include <gst/spoolchunk/gstspoolmemory.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace spoolbench {

inline std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

inline std::size_t round_up_to_page(std::size_t n) {
  return (n + page_size() - 1) / page_size() * page_size();
}

// Writes one byte in every page of the range, so that each page is faulted in and dirtied.
inline void touch_pages(void *data, std::size_t length) {
  auto *bytes = static_cast<volatile std::uint8_t *>(data);
  for (std::size_t offset = 0; offset < length; offset += page_size())
    bytes[offset] = 1;
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything left in it when the
// holder goes.
class SpoolDirectory {
public:
  explicit SpoolDirectory(const char *tag) {
    const char *base = getenv("TMPDIR");
    path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + tag + ".XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    name_template_ = path_ + "/gstspool.XXXXXX";
  }
  SpoolDirectory(const SpoolDirectory &) = delete;
  SpoolDirectory &operator=(const SpoolDirectory &) = delete;
  ~SpoolDirectory() {
    if (DIR *dir = opendir(path_.c_str())) {
      while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
          unlink((path_ + "/" + entry->d_name).c_str());
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }

  const std::string &path() const { return path_; }

  // The number of entries in the directory.
  int entry_count() const {
    int count = 0;
    if (DIR *dir = opendir(path_.c_str())) {
      while (const dirent *entry = readdir(dir))
        count += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
      closedir(dir);
    }
    return count;
  }

  // Creates a file as the allocator does: mkostemp with O_CLOEXEC on a copy of the template.
  // The name is written to `name`, which must hold template_size() bytes.
  int create_file(char *name) const {
    std::memcpy(name, name_template_.c_str(), name_template_.size() + 1);
    return mkostemp(name, O_CLOEXEC);
  }
  std::size_t template_size() const { return name_template_.size() + 1; }

private:
  std::string path_;
  std::string name_template_;
};

// The floor of a spool memory: a file of whole pages made with posix_fallocate and mapped
// shared read-write; parked by cutting the file and releasing mapping and descriptor; mapped
// again by opening it by name.
struct FloorFile {
  char name[4096] = {};
  int fd = -1;
  void *data = nullptr;
  std::size_t length = 0;

  bool create(const SpoolDirectory &spool, std::size_t size) {
    length = round_up_to_page(size);
    fd = spool.create_file(name);
    if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(length)) != 0)
      return false;
    data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return data != MAP_FAILED;
  }
  // In the allocator's order: unmapped first, so that the cut has no mapped page to zap; a file
  // that already ends at the payload's end is not cut.
  bool park(std::size_t size) {
    munmap(data, length);
    const bool cut = size == length || ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    length = size;
    data = nullptr;
    fd = -1;
    return cut;
  }
  // The file is opened read-write whatever the map, as the allocator opens it.
  bool map_cold(bool writable) {
    fd = open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0)
      return false;
    data = mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    return data != MAP_FAILED;
  }
  void unmap_cold() {
    munmap(data, length);
    close(fd);
    data = nullptr;
    fd = -1;
  }
  // Frees a hot file: mapping, descriptor and name.
  void free_hot() {
    munmap(data, length);
    close(fd);
    unlink(name);
  }
  // Frees a parked file: its name only.
  void free_cold() { unlink(name); }
};

} // namespace spoolbench
