// The cost of a buffer's whole life (allocate one page, drop) while many other buffers are
// alive, unmapped, in the same spool directory, beside its floor under the same crowd.
//
// Benchmarks are named life-among/implementation/other-buffers. Run them without random
// interleaving: the crowd is grown once for each count, in the order registered.
#include "support.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <memory>
#include <vector>

using namespace spoolbench;

namespace {

constexpr std::int64_t crowd_sizes[] = {1000, 100000};
constexpr guint payload = 4096;

std::unique_ptr<SpoolDirectory> spool;

// Buffers kept alive, unmapped, to crowd the spool directory; resized on demand.
class Crowd {
public:
  Crowd() = default;
  Crowd(const Crowd &) = delete;
  Crowd &operator=(const Crowd &) = delete;
  ~Crowd() { resize(0); }

  bool resize(std::size_t count) {
    while (buffers_.size() > count) {
      gst_buffer_unref(GST_BUFFER_CAST(buffers_.back()));
      buffers_.pop_back();
    }
    buffers_.reserve(count);
    while (buffers_.size() < count) {
      GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(payload);
      if (buf == nullptr || !gst_spool_chunk_unmap(buf))
        return false;
      buffers_.push_back(buf);
    }
    return true;
  }

private:
  std::vector<GstSpoolChunk *> buffers_;
};

std::unique_ptr<Crowd> crowd;

bool gather(benchmark::State &state) {
  if (crowd->resize(static_cast<std::size_t>(state.range(0))))
    return true;
  state.SkipWithError("could not allocate the other buffers");
  return false;
}

void life_among_library(benchmark::State &state) {
  if (!gather(state))
    return;
  for (auto _ : state) {
    GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(payload);
    if (buf == nullptr)
      return state.SkipWithError("gst_spool_chunk_new_and_alloc");
    gst_buffer_unref(GST_BUFFER_CAST(buf));
  }
}

void life_among_floor(benchmark::State &state) {
  if (!gather(state))
    return;
  std::vector<char> name(spool->template_size());
  for (auto _ : state) {
    const int fd = spool->create_file(name.data());
    if (fd < 0 || ftruncate(fd, payload) != 0)
      return state.SkipWithError("floor create");
    void *data = mmap(nullptr, payload, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED)
      return state.SkipWithError("floor mmap");
    munmap(data, payload);
    close(fd);
    unlink(name.data());
  }
}

void register_all() {
  for (const std::int64_t count : crowd_sizes) {
    benchmark::RegisterBenchmark("life-among/library", life_among_library)
        ->Arg(count)
        ->UseRealTime();
    benchmark::RegisterBenchmark("life-among/floor", life_among_floor)->Arg(count)->UseRealTime();
  }
}

} // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  spool = std::make_unique<SpoolDirectory>("spoolchunk-scale");
  crowd = std::make_unique<Crowd>();
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  crowd.reset();
  spool.reset();
  return 0;
}
