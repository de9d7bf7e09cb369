// What the footprint reports of both faces read about their own process: the heap in use and
// the fields of /proc/self/status. Header-only and without GStreamer, as scratch_directory.h.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace spoolbench {

inline std::size_t heap_in_use() {
  return mallinfo2().uordblks;
}

// A field of /proc/self/status in KiB, such as "VmRSS" or "RssFile".
inline long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

} // namespace spoolbench
