// The cost of each operation of a buffer's life, side by side with its floor (the same system
// calls made directly, in this binary) and with the peers a user would pick instead.
//
// Benchmarks are named operation/implementation/payload-size; bench/ratios.py turns the JSON
// output into ratios to the floor and to each peer.
#include "support.h"

#include <benchmark/benchmark.h>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include <sys/mman.h>

#include <memory>
#include <span>
#include <vector>

using namespace spoolbench;

namespace {

// The payloads run from 1 byte to 16 MiB. With 4 KiB pages, the first two both occupy a single
// page once rounded up, so the pair shows whether a payload below one page costs the same as a
// full page.
constexpr std::int64_t all_sizes[] = {1, 4 << 10, 64 << 10, 1 << 20, 16 << 20};
// Sizes of at least two pages, so that the mapping can shrink by one.
constexpr std::int64_t remap_sizes[] = {64 << 10, 1 << 20, 16 << 20};

// Created in main before any benchmark runs and reset before main returns. The benchmarks that
// create files dereference it without a check, so it must exist by then.
std::unique_ptr<SpoolDirectory> spool;

guint payload_size(const benchmark::State &state) {
  // The benchmark argument is 64-bit and is narrowed to guint here. The largest registered value,
  // 16 << 20 = 16777216, fits; a size of 4 GiB or more would be cut.
  return static_cast<guint>(state.range(0));
}

// The floor's mapped file: created, sized, mapped shared and read-write.
struct FloorFile {
  std::vector<char> name;
  int fd = -1;
  void *data = nullptr;
  std::size_t length = 0;

  bool create(std::size_t size) {
    // Only the first call allocates. Later calls on the same object find the vector already at
    // this size, so life_floor reuses one name buffer across its iterations.
    name.resize(spool->template_size());
    // Kept rounded to whole pages because every later map, unmap and resize works from it. With 4
    // KiB pages a payload of 1 gives 4096.
    length = round_up_to_page(size);
    fd = spool->create_file(name.data());
    // The file must be extended before it is used through the mapping: touching a mapped page that
    // lies wholly past the end of the file raises SIGBUS.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(length)) != 0)
      return false;
    data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return data != MAP_FAILED;
  }
  // Leaves name and length in place, which is what lets map_read_only reopen the same file. Call
  // it once for each successful create or map_read_only, since data and fd keep their old values
  // afterwards.
  void unmap() {
    munmap(data, length);
    close(fd);
  }
  // Needs the name and length from an earlier create, and an unmap since then, because fd and data
  // are overwritten. The descriptor is opened for writing although the mapping is read-only, as
  // resize_and_unmap_floor calls ftruncate on it in its next iteration.
  bool map_read_only() {
    fd = open(name.data(), O_RDWR | O_CLOEXEC);
    data = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    // Checking fd after the mmap is enough: with fd at -1 the mmap itself fails, and no mapping is
    // left behind.
    return fd >= 0 && data != MAP_FAILED;
  }
  void drop() {
    unmap();
    unlink(name.data());
  }
};

// Whole life: allocate, optionally write every page, drop.

template <bool touch> void life_library(benchmark::State &state) {
  const guint size = payload_size(state);
  for (auto _ : state) {
    GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(size);
    // SkipWithError only marks the run as failed, so the function must also leave the loop itself.
    // The return does both, as SkipWithError returns void.
    if (buf == nullptr)
      return state.SkipWithError("gst_spool_chunk_new_and_alloc");
    // Decided at compile time, so the untouched variant carries neither the call nor a branch
    // inside the timed loop.
    if constexpr (touch)
      touch_pages(GST_BUFFER_DATA(buf), size);
    gst_buffer_unref(GST_BUFFER_CAST(buf));
  }
}

template <bool touch> void life_floor(benchmark::State &state) {
  const guint size = payload_size(state);
  FloorFile file;
  for (auto _ : state) {
    if (!file.create(size))
      return state.SkipWithError("floor create");
    if constexpr (touch)
      touch_pages(file.data, size);
    file.drop();
  }
}

template <bool touch> void life_heap(benchmark::State &state) {
  const guint size = payload_size(state);
  for (auto _ : state) {
    GstBuffer *buf = gst_buffer_new_and_alloc(size);
    if constexpr (touch)
      touch_pages(GST_BUFFER_DATA(buf), size);
    // Makes the data pointer count as used, so the compiler cannot treat the allocation as dead in
    // the variant that never writes to it.
    benchmark::DoNotOptimize(GST_BUFFER_DATA(buf));
    gst_buffer_unref(buf);
  }
}

template <bool touch> void life_memfd(benchmark::State &state) {
  const std::size_t length = round_up_to_page(payload_size(state));
  for (auto _ : state) {
    // A memfd has no name in any directory, so no unlink is needed: its memory goes once the
    // mapping and the descriptor are both gone.
    const int fd = memfd_create("spoolbench", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(length)) != 0)
      return state.SkipWithError("memfd");
    void *data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED)
      return state.SkipWithError("memfd mmap");
    if constexpr (touch)
      touch_pages(data, payload_size(state));
    munmap(data, length);
    close(fd);
  }
}

// Boost.Interprocess maps an existing file by name: the file is made with the library's
// template and flags and sized, then handed to file_mapping, which opens it again.
template <bool touch> void life_boost(benchmark::State &state) {
  namespace ipc = boost::interprocess;
  const std::size_t length = round_up_to_page(payload_size(state));
  std::vector<char> name(spool->template_size());
  for (auto _ : state) {
    const int fd = spool->create_file(name.data());
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(length)) != 0)
      return state.SkipWithError("boost create");
    close(fd);
    {
      // The inner scope ends both objects before the file is removed. They are destroyed in
      // reverse order, region first, so the unmapping falls inside the timed iteration.
      ipc::file_mapping file(name.data(), ipc::read_write);
      ipc::mapped_region region(file, ipc::read_write, 0, length);
      if constexpr (touch)
        touch_pages(region.get_address(), payload_size(state));
    }
    ipc::file_mapping::remove(name.data());
  }
}

// Unmap, then map again read-only.

void remap_read_only_library(benchmark::State &state) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(payload_size(state));
  if (buf == nullptr)
    return state.SkipWithError("gst_spool_chunk_new_and_alloc");
  // Done once, outside the timed loop, so that the remapping works on a file whose pages have been
  // written.
  touch_pages(GST_BUFFER_DATA(buf), payload_size(state));
  for (auto _ : state) {
    if (!gst_spool_chunk_unmap(buf) || !gst_spool_chunk_map(buf))
      return state.SkipWithError("unmap or map");
  }
  gst_buffer_unref(GST_BUFFER_CAST(buf));
}

void remap_read_only_floor(benchmark::State &state) {
  FloorFile file;
  if (!file.create(payload_size(state)))
    return state.SkipWithError("floor create");
  touch_pages(file.data, payload_size(state));
  for (auto _ : state) {
    // The first iteration drops the read-write mapping left by create, and later ones drop the
    // read-only mapping of the iteration before. Both have the same length.
    file.unmap();
    if (!file.map_read_only())
      return state.SkipWithError("floor map");
  }
  file.drop();
}

// GMappedFile maps an existing file read-only; dropping the old mapping and making a new one is
// its way of unmapping and mapping again.
void remap_read_only_gmappedfile(benchmark::State &state) {
  FloorFile file;
  if (!file.create(payload_size(state)))
    return state.SkipWithError("create");
  touch_pages(file.data, payload_size(state));
  // From here on FloorFile supplies only the name. Its mapping and descriptor are already gone, so
  // the cleanup below unlinks directly, as drop would unmap a second time.
  file.unmap();
  GMappedFile *mapped = g_mapped_file_new(file.name.data(), FALSE, nullptr);
  for (auto _ : state) {
    g_mapped_file_unref(mapped);
    mapped = g_mapped_file_new(file.name.data(), FALSE, nullptr);
    if (mapped == nullptr)
      return state.SkipWithError("g_mapped_file_new");
  }
  g_mapped_file_unref(mapped);
  unlink(file.name.data());
}

// gst_spool_chunk_remap shrinking by one page, then growing back into the range it freed.

void resize_in_place_library(benchmark::State &state) {
  const guint size = payload_size(state);
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(size);
  if (buf == nullptr)
    return state.SkipWithError("gst_spool_chunk_new_and_alloc");
  for (auto _ : state) {
    // The wanted size is passed through the buffer's size field, which is set before each remap.
    // With 4 KiB pages, 65536 becomes 61440. The subtraction is unsigned, so a payload below one
    // page would wrap around; hence remap_sizes.
    GST_BUFFER_SIZE(buf) = size - static_cast<guint>(page_size());
    const bool shrunk = gst_spool_chunk_remap(buf);
    GST_BUFFER_SIZE(buf) = size;
    if (!shrunk || !gst_spool_chunk_remap(buf))
      return state.SkipWithError("gst_spool_chunk_remap");
  }
  gst_buffer_unref(GST_BUFFER_CAST(buf));
}

void resize_in_place_floor(benchmark::State &state) {
  FloorFile file;
  if (!file.create(payload_size(state)))
    return state.SkipWithError("floor create");
  const std::size_t shrunk = file.length - page_size();
  for (auto _ : state) {
    // Flags of 0 forbid moving the mapping, so file.data stays valid and the returned address is
    // needed only to detect failure. Growing works only while the range just freed is still
    // vacant. A full pass ends at file.length again, ready for the next iteration and for drop.
    const bool ok = mremap(file.data, file.length, shrunk, 0) != MAP_FAILED &&
                    ftruncate(file.fd, static_cast<off_t>(shrunk)) == 0 &&
                    mremap(file.data, shrunk, file.length, 0) != MAP_FAILED &&
                    ftruncate(file.fd, static_cast<off_t>(file.length)) == 0;
    if (!ok)
      return state.SkipWithError("floor remap");
  }
  file.drop();
}

// gst_spool_chunk_resize_and_unmap, then map read-only.

void resize_and_unmap_library(benchmark::State &state) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(payload_size(state));
  if (buf == nullptr)
    return state.SkipWithError("gst_spool_chunk_new_and_alloc");
  for (auto _ : state) {
    if (!gst_spool_chunk_resize_and_unmap(buf) || !gst_spool_chunk_map(buf))
      return state.SkipWithError("resize_and_unmap or map");
  }
  gst_buffer_unref(GST_BUFFER_CAST(buf));
}

void resize_and_unmap_floor(benchmark::State &state) {
  const guint size = payload_size(state);
  FloorFile file;
  if (!file.create(size))
    return state.SkipWithError("floor create");
  for (auto _ : state) {
    // Cuts the file to the exact payload while the mapping length stays rounded: for a payload of
    // 1, the first pass goes from 4096 bytes to 1 and later passes leave the size unchanged. It
    // must precede unmap, which closes the descriptor.
    if (ftruncate(file.fd, size) != 0)
      return state.SkipWithError("floor truncate");
    file.unmap();
    if (!file.map_read_only())
      return state.SkipWithError("floor map");
  }
  file.drop();
}

using Function = void (*)(benchmark::State &);

// Taking a span lets one function serve both size arrays. Each size becomes state.range(0) and is
// appended to the name, as in life/library/65536.
void add(const char *name, Function function, std::span<const std::int64_t> sizes) {
  benchmark::internal::Benchmark *bench = benchmark::RegisterBenchmark(name, function);
  for (const std::int64_t size : sizes)
    bench->Arg(size);
  // Measures by wall clock instead of CPU time, so time spent waiting in system calls counts too.
  bench->UseRealTime();
}

void register_all() {
  add("life/library", life_library<false>, all_sizes);
  add("life/floor", life_floor<false>, all_sizes);
  add("life/heap", life_heap<false>, all_sizes);
  add("life/memfd", life_memfd<false>, all_sizes);
  add("life/boost", life_boost<false>, all_sizes);

  add("life-touched/library", life_library<true>, all_sizes);
  add("life-touched/floor", life_floor<true>, all_sizes);
  add("life-touched/heap", life_heap<true>, all_sizes);
  add("life-touched/memfd", life_memfd<true>, all_sizes);
  add("life-touched/boost", life_boost<true>, all_sizes);

  add("unmap-map/library", remap_read_only_library, all_sizes);
  add("unmap-map/floor", remap_read_only_floor, all_sizes);
  add("unmap-map/gmappedfile", remap_read_only_gmappedfile, all_sizes);

  add("remap/library", resize_in_place_library, remap_sizes);
  add("remap/floor", resize_in_place_floor, remap_sizes);

  add("resize-and-unmap-map/library", resize_and_unmap_library, all_sizes);
  add("resize-and-unmap-map/floor", resize_and_unmap_floor, all_sizes);
}

} // namespace

int main(int argc, char **argv) {
  // GStreamer takes its own options out of argv first and the benchmark library takes its own
  // next, so whatever remains is unknown to both and ends the run with 1.
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  spool = std::make_unique<SpoolDirectory>("spoolchunk-bench");
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  spool.reset();
  return 0;
}
