// Memory and limits of live buffers, printed as a report (not a Google Benchmark program):
//
//   heap      heap bytes per live, unmapped buffer, against the record and its name
//   resident  the resident set of 1 GiB of payload in 16 MiB buffers, mapped and written, then
//             unmapped, beside the same payload in heap buffers (gst_buffer_new_and_alloc)
//   limits    how many buffers one process holds mapped, and unmapped, before an allocation or
//             a map fails, and why
//
// Usage: spoolchunk-footprint [heap|resident|limits]...   (all three without arguments)
// The spool directory is a fresh one under $TMPDIR or /tmp, removed at the end.
#include "support.h"
#include "process.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <string_view>
#include <vector>

using namespace spoolbench;

namespace {

// Buffers held by the report, dropped when it goes.
class Buffers {
public:
  Buffers() = default;
  Buffers(const Buffers &) = delete;
  Buffers &operator=(const Buffers &) = delete;
  ~Buffers() { clear(); }

  void add(GstBuffer *buf) { buffers_.push_back(buf); }
  void clear() {
    for (GstBuffer *buf : buffers_)
      gst_buffer_unref(buf);
    buffers_.clear();
  }
  std::vector<GstBuffer *> &all() { return buffers_; }

private:
  std::vector<GstBuffer *> buffers_;
};

void print_resident(const char *when) {
  std::printf("  %-34s VmRSS %8ld KiB  (anon %8ld, file %8ld, shmem %8ld)\n", when,
              status_kib("VmRSS"), status_kib("RssAnon"), status_kib("RssFile"),
              status_kib("RssShmem"));
}

void report_heap() {
  constexpr int count = 10000;
  Buffers buffers;
  // One buffer first, so that the type's class and the allocators' first blocks are made.
  buffers.add(GST_BUFFER_CAST(gst_spool_chunk_new_and_alloc(1)));
  buffers.clear();
  buffers.all().reserve(count);

  const std::size_t before = heap_in_use();
  std::size_t name_bytes = 0;
  for (int i = 0; i < count; ++i) {
    GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
    if (buf == nullptr || !gst_spool_chunk_unmap(buf)) {
      std::printf("heap: allocation %d failed\n", i);
      return;
    }
    name_bytes = std::strlen(buf->filename) + 1;
    buffers.add(GST_BUFFER_CAST(buf));
  }
  const std::size_t after = heap_in_use();
  const double per_buffer = static_cast<double>(after - before) / count;
  std::printf("heap: %d live unmapped buffers\n", count);
  std::printf("  record sizeof(GstSpoolChunk)     %zu bytes\n", sizeof(GstSpoolChunk));
  std::printf("  name (strlen + 1)                %zu bytes\n", name_bytes);
  std::printf("  record + name                    %zu bytes\n", sizeof(GstSpoolChunk) + name_bytes);
  std::printf("  heap in use per buffer (malloc)  %.1f bytes\n", per_buffer);
}

void report_resident() {
  constexpr guint chunk = 16 << 20;
  constexpr int count = 64; // 1 GiB
  std::printf("resident: %d buffers of 16 MiB (1 GiB), every page written\n", count);
  print_resident("at start");
  {
    Buffers buffers;
    for (int i = 0; i < count; ++i) {
      GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(chunk);
      if (buf == nullptr) {
        std::printf("resident: allocation %d failed\n", i);
        return;
      }
      touch_pages(GST_BUFFER_DATA(buf), chunk);
      buffers.add(GST_BUFFER_CAST(buf));
    }
    print_resident("library, mapped");
    for (GstBuffer *buf : buffers.all())
      gst_spool_chunk_unmap(reinterpret_cast<GstSpoolChunk *>(buf));
    print_resident("library, all unmapped");
  }
  print_resident("library, all dropped");
  {
    Buffers buffers;
    for (int i = 0; i < count; ++i) {
      GstBuffer *buf = gst_buffer_new_and_alloc(chunk);
      touch_pages(GST_BUFFER_DATA(buf), chunk);
      buffers.add(buf);
    }
    print_resident("heap buffers, written");
  }
  print_resident("heap buffers, all dropped");
}

// Allocates one-page buffers until an allocation (or, for unmapped buffers, an unmap) fails or
// `cap` is reached; returns how many it held.
int hold_until_failure(bool keep_mapped, int cap, int *error) {
  Buffers buffers;
  *error = 0;
  for (int i = 0; i < cap; ++i) {
    GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
    if (buf == nullptr) {
      *error = errno;
      return i;
    }
    buffers.add(GST_BUFFER_CAST(buf));
    if (!keep_mapped && !gst_spool_chunk_unmap(buf)) {
      *error = errno;
      return i;
    }
  }
  return cap;
}

void report_limits() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  std::ifstream max_map_count_file("/proc/sys/vm/max_map_count");
  long max_map_count = -1;
  max_map_count_file >> max_map_count;
  std::printf("limits: RLIMIT_NOFILE soft %llu hard %llu, vm.max_map_count %ld\n",
              static_cast<unsigned long long>(files.rlim_cur),
              static_cast<unsigned long long>(files.rlim_max), max_map_count);

  constexpr int cap = 200000;
  int error = 0;
  const int mapped = hold_until_failure(true, cap, &error);
  std::printf("  mapped:   %d buffers held, then %s\n", mapped,
              mapped == cap ? "stopped at the cap" : std::strerror(error));
  const int unmapped = hold_until_failure(false, cap, &error);
  std::printf("  unmapped: %d buffers held, then %s\n", unmapped,
              unmapped == cap ? "stopped at the cap (no limit reached)" : std::strerror(error));
}

} // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  SpoolDirectory spool("spoolchunk-footprint");
  const bool all = argc == 1;
  auto wanted = [&](std::string_view name) {
    for (int i = 1; i < argc; ++i) {
      if (name == argv[i])
        return true;
    }
    return all;
  };
  if (wanted("heap"))
    report_heap();
  if (wanted("resident"))
    report_resident();
  if (wanted("limits"))
    report_limits();
  return 0;
}
