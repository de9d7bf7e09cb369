// Memory and descriptors of parked spool memories, printed as a report (not a Google Benchmark
// program):
//
//   parked [COUNT]   COUNT parked memories alive (default 100,000): the descriptors and the
//                    mappings they hold, from /proc/self/fd and /proc/self/maps, and the heap
//                    per parked memory against its GstMemory record, its name and 64 bytes
//   resident [SIZE]  SIZE of payload (default 4G; K, M, G suffixes) in 16 MiB memories, each
//                    written in full and parked at once: the resident set before and after,
//                    against 1 % of SIZE
//
// Usage: spoolmemory-footprint [parked [COUNT]] [resident [SIZE]]   (both without arguments)
// Reports run in the order given; give resident first, or run it alone, for a resident set that
// the parked report's freed heap does not inflate.
// The spool directory is a fresh one under $TMPDIR or /tmp, removed at the end. The program
// exits with 1 when a parked memory holds a descriptor or a mapping, when a step fails, or when
// a file is left in the spool directory after the memories are freed; the heap and resident
// figures are reported, not judged.
#include "support.h"
#include "../process.h"

#include <fstream>
#include <string_view>
#include <vector>

using namespace spoolbench;

namespace {

bool failed;

void fail(const char *what) {
  std::printf("FAIL %s\n", what);
  failed = true;
}

// Memories held by the report, freed when it goes.
class Memories {
public:
  Memories() = default;
  Memories(const Memories &) = delete;
  Memories &operator=(const Memories &) = delete;
  ~Memories() { clear(); }

  void add(GstMemory *mem) { memories_.push_back(mem); }
  void reserve(std::size_t count) { memories_.reserve(count); }
  void clear() {
    for (GstMemory *mem : memories_)
      gst_memory_unref(mem);
    memories_.clear();
  }

private:
  std::vector<GstMemory *> memories_;
};

// The descriptors open in this process, the listing's own left out.
int open_descriptors() {
  return count_entries("/proc/self/fd") - 1;
}

// The mappings of this process, and those of them whose path lies in a directory.
int mappings(const std::string &directory = "") {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line))
    count += directory.empty() || line.find(directory) != std::string::npos;
  return count;
}

void print_resident(const char *when) {
  std::printf("  %-30s VmRSS %8ld KiB  (anon %7ld, file %7ld, shmem %5ld)  VmHWM %8ld KiB\n", when,
              status_kib("VmRSS"), status_kib("RssAnon"), status_kib("RssFile"),
              status_kib("RssShmem"), status_kib("VmHWM"));
}

// Allocates a memory of `size`, writes every page, unmaps and parks it; NULL on failure.
GstMemory *written_and_parked(GstAllocator *spool, gsize size) {
  GstMemory *mem = gst_allocator_alloc(spool, size, nullptr);
  GstMapInfo info;
  if (mem == nullptr)
    return nullptr;
  if (!gst_memory_map(mem, &info, GST_MAP_WRITE)) {
    gst_memory_unref(mem);
    return nullptr;
  }
  touch_pages(info.data, size);
  gst_memory_unmap(mem, &info);
  if (!gst_spool_memory_park(mem)) {
    gst_memory_unref(mem);
    return nullptr;
  }
  return mem;
}

void report_parked(GstAllocator *spool, const SpoolDirectory &directory, int count) {
  Memories memories;
  // One memory first, so that the type's class and the allocators' first blocks are made.
  memories.add(written_and_parked(spool, 1));
  memories.clear();
  memories.reserve(static_cast<std::size_t>(count));

  const int descriptors_before = open_descriptors();
  const int mappings_before = mappings();
  const std::size_t heap_before = heap_in_use();
  std::size_t name_bytes = 0;
  for (int i = 0; i < count; ++i) {
    GstMemory *mem = written_and_parked(spool, 1);
    if (mem == nullptr)
      return fail("parked: allocating, writing or parking a memory");
    name_bytes = std::strlen(gst_spool_memory_get_path(mem)) + 1;
    memories.add(mem);
  }
  const std::size_t heap_after = heap_in_use();
  const int descriptors = open_descriptors() - descriptors_before;
  const int mapped = mappings() - mappings_before;
  const int spool_mappings = mappings(directory.path());
  const double per_memory = static_cast<double>(heap_after - heap_before) / count;
  const std::size_t bound = sizeof(GstMemory) + name_bytes + 64;

  std::printf("parked: %d memories of 1 byte alive, written and parked\n", count);
  std::printf("  descriptors held                 %d\n", descriptors);
  std::printf("  mappings held                    %d (%d in the spool directory)\n", mapped,
              spool_mappings);
  std::printf("  files in the spool directory     %d\n", directory.entry_count());
  std::printf("  record sizeof(GstMemory)         %zu bytes\n", sizeof(GstMemory));
  std::printf("  name (strlen + 1)                %zu bytes\n", name_bytes);
  std::printf("  bound: record + name + 64        %zu bytes\n", bound);
  std::printf("  heap in use per parked memory    %.1f bytes (%s the bound by %+.1f)\n", per_memory,
              per_memory <= static_cast<double>(bound) ? "within" : "over",
              per_memory - static_cast<double>(bound));
  if (descriptors != 0 || spool_mappings != 0)
    fail("parked: parked memories hold descriptors or mappings");
  memories.clear();
  if (directory.entry_count() != 0)
    fail("parked: files left in the spool directory after the memories were freed");
}

void report_resident(GstAllocator *spool, const SpoolDirectory &directory, guint64 total) {
  constexpr gsize chunk = 16 << 20;
  const guint64 count = (total + chunk - 1) / chunk;
  std::printf("resident: %llu memories of 16 MiB (%llu MiB), each written in full and parked\n",
              static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(count * chunk >> 20));
  print_resident("at start");
  const long start = status_kib("VmRSS");
  const int descriptors_before = open_descriptors();
  {
    Memories memories;
    for (guint64 i = 0; i < count; ++i) {
      GstMemory *mem = written_and_parked(spool, chunk);
      if (mem == nullptr)
        return fail("resident: allocating, writing or parking a memory");
      memories.add(mem);
    }
    print_resident("all written and parked");
    const long parked = status_kib("VmRSS");
    const double payload_kib = static_cast<double>(count * chunk) / 1024;
    std::printf("  resident after parking: %ld KiB, %.3f %% of the payload (%.3f %% above the "
                "start); target below 1 %%\n",
                parked, 100.0 * static_cast<double>(parked) / payload_kib,
                100.0 * static_cast<double>(parked - start) / payload_kib);
    if (mappings(directory.path()) != 0 || open_descriptors() != descriptors_before)
      fail("resident: parked memories hold descriptors or mappings");
  }
  print_resident("all freed");
  if (directory.entry_count() != 0)
    fail("resident: files left in the spool directory after the memories were freed");
}

// "4G", "64M", "100000": a count or a size with an optional K, M or G suffix.
guint64 parse_size(const char *text) {
  char *end = nullptr;
  guint64 value = g_ascii_strtoull(text, &end, 10);
  switch (*end) {
  case 'G':
    value <<= 10;
    [[fallthrough]];
  case 'M':
    value <<= 10;
    [[fallthrough]];
  case 'K':
    value <<= 10;
    ++end;
    break;
  default:
    break;
  }
  if (end == text || *end != '\0' || value == 0) {
    std::fprintf(stderr, "spoolmemory-footprint: \"%s\" is not a count or size\n", text);
    std::exit(2);
  }
  return value;
}

} // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  SpoolDirectory directory("spoolmemory-footprint");
  GstAllocator *spool = gst_spool_allocator_new(directory.path().c_str());

  bool any = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view report = argv[i];
    const char *value = i + 1 < argc && g_ascii_isdigit(argv[i + 1][0]) ? argv[++i] : nullptr;
    any = true;
    if (report == "parked") {
      report_parked(spool, directory, value ? static_cast<int>(parse_size(value)) : 100000);
    } else if (report == "resident") {
      report_resident(spool, directory, value ? parse_size(value) : guint64{4} << 30);
    } else {
      std::fprintf(stderr, "usage: %s [parked [COUNT]] [resident [SIZE]]\n", argv[0]);
      return 2;
    }
  }
  // Resident first: the heap that the parked report leaves to the C library would count in it.
  if (!any) {
    report_resident(spool, directory, guint64{4} << 30);
    report_parked(spool, directory, 100000);
  }
  gst_object_unref(spool);
  return failed ? 1 : 0;
}
