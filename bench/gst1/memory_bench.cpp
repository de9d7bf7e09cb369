// The cost of each operation of a spool memory's life, side by side with its floor (the same
// system calls made directly, in this binary) and with the memories a 1.x program would use
// instead: GstFdAllocator over memfd (gst/allocators/gstfdmemory.h), the closest peer, and
// system memory (gst_allocator_alloc with the default allocator).
//
// Benchmarks are named operation/implementation/size; bench/ratios.py turns the JSON output
// into ratios to the floor and to each peer.
#include "support.h"

#include <benchmark/benchmark.h>
#include <gst/allocators/gstfdmemory.h>

#include <sys/mman.h>

#include <memory>
#include <span>

using namespace spoolbench;

namespace {

constexpr std::int64_t all_sizes[] = {4 << 10, 64 << 10, 1 << 20, 16 << 20};

std::unique_ptr<SpoolDirectory> spool;
GstAllocator *spool_allocator;
GstAllocator *fd_allocator;

gsize payload_size(const benchmark::State &state) {
  return static_cast<gsize>(state.range(0));
}

// The part of a life after the allocation, the same for every memory: map for writing, write
// every page if asked, unmap, free. False when the memory is missing or cannot be mapped.
template <bool touch> bool write_and_free(GstMemory *mem, gsize size) {
  GstMapInfo info;
  if (mem == nullptr || !gst_memory_map(mem, &info, GST_MAP_WRITE))
    return false;
  if constexpr (touch)
    touch_pages(info.data, size);
  benchmark::DoNotOptimize(info.data);
  gst_memory_unmap(mem, &info);
  gst_memory_unref(mem);
  return true;
}

// Whole life: allocate, map for writing (optionally writing every page), unmap, free. A hot
// spool memory is mapped from its allocation; the fd memory maps at its first gst_memory_map.

template <bool touch> void life_library(benchmark::State &state) {
  const gsize size = payload_size(state);
  for (auto _ : state) {
    GstMemory *mem = gst_allocator_alloc(spool_allocator, size, nullptr);
    if (!write_and_free<touch>(mem, size))
      return state.SkipWithError("spool memory");
  }
}

template <bool touch> void life_floor(benchmark::State &state) {
  const gsize size = payload_size(state);
  FloorFile file;
  for (auto _ : state) {
    if (!file.create(*spool, size))
      return state.SkipWithError("floor create");
    if constexpr (touch)
      touch_pages(file.data, size);
    file.free_hot();
  }
}

template <bool touch> void life_fdmemfd(benchmark::State &state) {
  const gsize size = payload_size(state);
  for (auto _ : state) {
    const int fd = memfd_create("spoolbench", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
      return state.SkipWithError("memfd");
    GstMemory *mem = gst_fd_allocator_alloc(fd_allocator, fd, size, GST_FD_MEMORY_FLAG_NONE);
    if (!write_and_free<touch>(mem, size))
      return state.SkipWithError("fd memory");
  }
}

template <bool touch> void life_system(benchmark::State &state) {
  const gsize size = payload_size(state);
  for (auto _ : state) {
    GstMemory *mem = gst_allocator_alloc(nullptr, size, nullptr);
    if (!write_and_free<touch>(mem, size))
      return state.SkipWithError("system memory");
  }
}

// Park: release the mapping and cut the file to the payload. A parked memory stays
// cold, so each iteration allocates and writes a fresh one, and frees it, outside the timing.
// With whole-page sizes the file already ends at the payload and is not cut; `halved` lowers
// the payload to half the memory first (a frame shorter than its pool's buffers), so that park
// cuts half the file's blocks.

template <bool halved> void park_library(benchmark::State &state) {
  const gsize size = payload_size(state);
  for (auto _ : state) {
    state.PauseTiming();
    GstMemory *mem = gst_allocator_alloc(spool_allocator, size, nullptr);
    GstMapInfo info;
    if (mem == nullptr || !gst_memory_map(mem, &info, GST_MAP_WRITE))
      return state.SkipWithError("spool memory");
    touch_pages(info.data, size);
    gst_memory_unmap(mem, &info);
    if constexpr (halved)
      gst_memory_resize(mem, 0, size / 2);
    state.ResumeTiming();
    const bool parked = gst_spool_memory_park(mem);
    state.PauseTiming();
    gst_memory_unref(mem);
    if (!parked)
      return state.SkipWithError("gst_spool_memory_park");
    state.ResumeTiming();
  }
}

template <bool halved> void park_floor(benchmark::State &state) {
  const gsize size = payload_size(state);
  FloorFile file;
  for (auto _ : state) {
    state.PauseTiming();
    if (!file.create(*spool, size))
      return state.SkipWithError("floor create");
    touch_pages(file.data, size);
    state.ResumeTiming();
    const bool parked = file.park(halved ? size / 2 : size);
    state.PauseTiming();
    file.free_cold();
    if (!parked)
      return state.SkipWithError("floor park");
    state.ResumeTiming();
  }
}

// Cold map and unmap of a written memory: open, map and close, then unmap. The peers cannot
// park; their map and unmap are shown for comparison: the fd memory maps and unmaps its
// descriptor each time, system memory does nothing.

void cold_map_library(benchmark::State &state) {
  const gsize size = payload_size(state);
  GstMemory *mem = gst_allocator_alloc(spool_allocator, size, nullptr);
  GstMapInfo info;
  if (mem == nullptr || !gst_memory_map(mem, &info, GST_MAP_WRITE))
    return state.SkipWithError("spool memory");
  touch_pages(info.data, size);
  gst_memory_unmap(mem, &info);
  if (!gst_spool_memory_park(mem))
    return state.SkipWithError("gst_spool_memory_park");
  for (auto _ : state) {
    if (!gst_memory_map(mem, &info, GST_MAP_READ))
      return state.SkipWithError("cold map");
    benchmark::DoNotOptimize(info.data);
    gst_memory_unmap(mem, &info);
  }
  gst_memory_unref(mem);
}

void cold_map_floor(benchmark::State &state) {
  const gsize size = payload_size(state);
  FloorFile file;
  if (!file.create(*spool, size))
    return state.SkipWithError("floor create");
  touch_pages(file.data, size);
  file.park(size);
  for (auto _ : state) {
    if (!file.map_cold(false))
      return state.SkipWithError("floor map");
    benchmark::DoNotOptimize(file.data);
    file.unmap_cold();
  }
  file.free_cold();
}

void cold_map_fdmemfd(benchmark::State &state) {
  const gsize size = payload_size(state);
  const int fd = memfd_create("spoolbench", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
    return state.SkipWithError("memfd");
  GstMemory *mem = gst_fd_allocator_alloc(fd_allocator, fd, size, GST_FD_MEMORY_FLAG_NONE);
  GstMapInfo info;
  if (mem == nullptr || !gst_memory_map(mem, &info, GST_MAP_WRITE))
    return state.SkipWithError("fd memory");
  touch_pages(info.data, size);
  gst_memory_unmap(mem, &info);
  for (auto _ : state) {
    if (!gst_memory_map(mem, &info, GST_MAP_READ))
      return state.SkipWithError("fd memory map");
    benchmark::DoNotOptimize(info.data);
    gst_memory_unmap(mem, &info);
  }
  gst_memory_unref(mem);
}

void cold_map_system(benchmark::State &state) {
  const gsize size = payload_size(state);
  GstMemory *mem = gst_allocator_alloc(nullptr, size, nullptr);
  GstMapInfo info;
  if (mem == nullptr || !gst_memory_map(mem, &info, GST_MAP_WRITE))
    return state.SkipWithError("system memory");
  touch_pages(info.data, size);
  gst_memory_unmap(mem, &info);
  for (auto _ : state) {
    if (!gst_memory_map(mem, &info, GST_MAP_READ))
      return state.SkipWithError("system memory map");
    benchmark::DoNotOptimize(info.data);
    gst_memory_unmap(mem, &info);
  }
  gst_memory_unref(mem);
}

using Function = void (*)(benchmark::State &);

void add(const char *name, Function function) {
  benchmark::internal::Benchmark *bench = benchmark::RegisterBenchmark(name, function);
  for (const std::int64_t size : all_sizes)
    bench->Arg(size);
  bench->UseRealTime();
}

void register_all() {
  add("life/library", life_library<false>);
  add("life/floor", life_floor<false>);
  add("life/fdmemfd", life_fdmemfd<false>);
  add("life/system", life_system<false>);

  add("life-touched/library", life_library<true>);
  add("life-touched/floor", life_floor<true>);
  add("life-touched/fdmemfd", life_fdmemfd<true>);
  add("life-touched/system", life_system<true>);

  add("park/library", park_library<false>);
  add("park/floor", park_floor<false>);
  add("park-halved/library", park_library<true>);
  add("park-halved/floor", park_floor<true>);

  add("cold-map/library", cold_map_library);
  add("cold-map/floor", cold_map_floor);
  add("cold-map/fdmemfd", cold_map_fdmemfd);
  add("cold-map/system", cold_map_system);
}

} // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  spool = std::make_unique<SpoolDirectory>("spoolmemory-bench");
  spool_allocator = gst_spool_allocator_new(spool->path().c_str());
  fd_allocator = gst_fd_allocator_new();
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gst_object_unref(fd_allocator);
  gst_object_unref(spool_allocator);
  spool.reset();
  return 0;
}
