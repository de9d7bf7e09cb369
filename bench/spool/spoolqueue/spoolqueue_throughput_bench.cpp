// Buffers per second through spoolqueue, against queue and against the system-call floor.
//
// A small source element writes every byte of each buffer (memset) and pushes it through the
// element under test into fakesink, which drops it. With zero copy the source writes straight
// into spool memory, either a new memory per buffer from the allocator spoolqueue offers in the
// ALLOCATION query (a new file each, the floor's work) or the buffers of the pool it offers,
// which come back to the pool and are written again; with copy the source writes heap buffers
// and spoolqueue copies each into spool memory. queue carries the heap buffers as they are. The
// floor writes the same bytes into new files with the same system calls as spool memory, in one
// thread: create, allocate the file's blocks, map, write, unmap, close, remove.
//
// One iteration is one pipeline run of 256 MiB of buffers; items are buffers.
#include "spoolqueue_bench_source.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace spoolqueue_bench;

namespace {

constexpr std::size_t kRunBytes = 256u << 20;

struct SpoolDir {
  std::string path;
  SpoolDir() {
    path = std::string(g_get_tmp_dir()) + "/spoolqueue-bench.XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
  }
  ~SpoolDir() { rmdir(path.c_str()); }
};

SpoolDir &spool_dir() {
  static SpoolDir dir;
  return dir;
}

void run_pipeline(benchmark::State &state, const std::string &middle, Allocation allocation) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t count = kRunBytes / size;
  const std::string description =
      "spoolqueuebenchsrc name=src allocation=" + std::to_string(allocation) +
      " blocksize=" + std::to_string(size) + " num-buffers=" + std::to_string(count) + " ! " +
      middle + " ! fakesink name=sink";
  guint64 copied = 0;
  for (auto _ : state) {
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
      state.SkipWithError(error->message);
      g_error_free(error);
      return;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus, 600 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    const bool ok = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message != nullptr)
      gst_message_unref(message);
    if (GstElement *queue = gst_bin_get_by_name(GST_BIN(pipeline), "q")) {
      g_object_get(queue, "copied-buffers", &copied, nullptr);
      gst_object_unref(queue);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!ok) {
      state.SkipWithError("the pipeline failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * size);
  state.counters["copied_per_run"] = static_cast<double>(copied);
}

// Both queues hold up to 64 buffers, whatever their size.
constexpr const char *kLimits = " max-size-buffers=64 max-size-bytes=0 max-size-time=0";
const std::string kSpoolQueue = std::string("spoolqueue name=q") + kLimits + " directory=";

void BM_SpoolQueueZeroCopyPool(benchmark::State &state) {
  run_pipeline(state, kSpoolQueue + spool_dir().path, kDownstreamPool);
}

void BM_SpoolQueueZeroCopyNewFiles(benchmark::State &state) {
  run_pipeline(state, kSpoolQueue + spool_dir().path, kDownstreamAllocator);
}

void BM_SpoolQueueCopy(benchmark::State &state) {
  run_pipeline(state, kSpoolQueue + spool_dir().path, kHeap);
}

void BM_Queue(benchmark::State &state) {
  run_pipeline(state, std::string("queue") + kLimits, kHeap);
}

// The floor: the same bytes into new files, the system calls of a spool memory's life.
void BM_Floor(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t count = kRunBytes / size;
  const std::string name_template = spool_dir().path + "/gstspool.XXXXXX";
  std::string name;
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; i++) {
      name = name_template;
      int fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) {
        state.SkipWithError("file creation failed");
        return;
      }
      void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (data == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
      }
      std::memset(data, 0x5a, size);
      munmap(data, size);
      close(fd);
      unlink(name.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * size);
}

void sizes(benchmark::internal::Benchmark *benchmark) {
  benchmark->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Floor)->Apply(sizes);
BENCHMARK(BM_SpoolQueueZeroCopyNewFiles)->Apply(sizes);
BENCHMARK(BM_SpoolQueueZeroCopyPool)->Apply(sizes);
BENCHMARK(BM_SpoolQueueCopy)->Apply(sizes);
BENCHMARK(BM_Queue)->Apply(sizes);

} // namespace

// The element comes from the build tree unless GST_PLUGIN_PATH says otherwise.
int main(int argc, char **argv) {
  g_setenv("GST_PLUGIN_PATH", SPOOL_PLUGIN_DIR, FALSE);
  gst_init(&argc, &argv);
  register_source();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
