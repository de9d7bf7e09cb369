// What the benchmark programs share: a private spool directory, the page round-up, page
// touching, and the floor's file creation, made exactly as the library makes it.
#pragma once

#include <gst/spoolchunk/gstspoolchunk.h>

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

// A fresh directory under $TMPDIR (or /tmp), made the library's spool directory and removed
// with everything left in it when the holder goes.
class SpoolDirectory {
public:
  explicit SpoolDirectory(const char *tag) {
    const char *base = getenv("TMPDIR");
    path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + tag + ".XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    gst_spool_chunk_set_directory(path_.c_str());
    name_template_ = path_ + "/gstspoolchunk.XXXXXX";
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
