// What the benchmark programs of both faces share: a private directory for the spool files,
// the page round-up, page touching, and the floor's file creation, made exactly as the library
// makes it. Header-only and without GStreamer: the 1.x programs must not link the 0.10 library.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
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

// The number of entries in a directory, "." and ".." left out.
inline int count_entries(const char *path) {
  int count = 0;
  if (DIR *dir = opendir(path)) {
    while (const dirent *entry = readdir(dir))
      count += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
    closedir(dir);
  }
  return count;
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything left in it when the
// holder goes; its files are named as the library names them, `prefix` and six random
// characters.
class ScratchDirectory {
public:
  ScratchDirectory(const char *tag, const char *prefix) {
    const char *base = getenv("TMPDIR");
    path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + tag + ".XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    name_template_ = path_ + "/" + prefix + "XXXXXX";
  }
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;
  ~ScratchDirectory() {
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
  int entry_count() const { return count_entries(path_.c_str()); }

  // Creates a file as the library does: mkostemp with O_CLOEXEC on a copy of the template.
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

} // namespace spoolbench
