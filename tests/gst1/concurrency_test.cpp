// Maps, unmaps and parks of memories over one file from several threads at once, under the
// root's lock: every map sees the bytes, and when all is done the memory is cold with nothing
// held. ThreadSanitizer runs this program too.
#include "spool_memory_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace spoolchunk::test {
namespace {

class SpoolMemoryConcurrency : public SpoolMemoryTest {
protected:
  static constexpr int threads = 8;
  static constexpr int rounds = 300;

  // Runs `work(thread_index)` in `threads` threads started together.
  template <typename Work> static void run_together(Work work) {
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        ++ready;
        while (ready.load() < threads)
          std::this_thread::yield();
        work(t);
      });
    for (std::thread &thread : pool)
      thread.join();
  }
};

TEST_F(SpoolMemoryConcurrency, ColdMapsFromManyThreadsShareOneMappingAndEndCold) {
  GstMemory *mem = allocate(3 * page_ + 5);
  ASSERT_NE(mem, nullptr);
  fill(mem);
  ASSERT_TRUE(gst_spool_memory_park(mem));
  // Half the threads map the memory itself, half a share of it, which maps the same file.
  GstMemory *share = gst_memory_share(mem, 100, 2 * page_);
  ASSERT_NE(share, nullptr);
  std::atomic<int> bad_reads{0}, failed_maps{0};
  run_together([&](int t) {
    GstMemory *target = t % 2 == 0 ? mem : share;
    const gsize from = t % 2 == 0 ? 0 : 100;
    for (int round = 0; round < rounds; ++round) {
      GstMapInfo info;
      if (!gst_memory_map(target, &info, GST_MAP_READ)) {
        ++failed_maps;
        continue;
      }
      // A byte per page and the last one.
      for (gsize i = 0; i < info.size; i += page_ / 2)
        if (info.data[i] != pattern(from + i))
          ++bad_reads;
      if (info.data[info.size - 1] != pattern(from + info.size - 1))
        ++bad_reads;
      gst_memory_unmap(target, &info);
      // Parking a cold memory: refused while another thread maps it, TRUE otherwise; which
      // of the two depends on the timing, and neither may disturb the maps.
      if (t == 0)
        gst_spool_memory_park(mem);
    }
  });
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(failed_maps.load(), 0);
  EXPECT_TRUE(gst_spool_memory_park(mem));
  const std::string path = gst_spool_memory_get_path(mem);
  EXPECT_EQ(descriptors_on(path), 0);
  EXPECT_EQ(mappings_of(path).size(), 0u);
  EXPECT_TRUE(gst_spool_memory_is_parked(mem));
  gst_memory_unref(share);
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryConcurrency, ParksRaceMapsOfAHotMemoryWithoutLosingAByte) {
  GstMemory *mem = allocate(2 * page_);
  ASSERT_NE(mem, nullptr);
  fill(mem);
  std::atomic<int> bad_reads{0}, failed_maps{0};
  run_together([&](int t) {
    for (int round = 0; round < rounds; ++round) {
      if (t == 0) {
        gst_spool_memory_park(mem);
        continue;
      }
      GstMapInfo info;
      if (!gst_memory_map(mem, &info, GST_MAP_READ)) {
        ++failed_maps;
        continue;
      }
      if (info.data[round % info.size] != pattern(round % info.size))
        ++bad_reads;
      gst_memory_unmap(mem, &info);
    }
  });
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(failed_maps.load(), 0);
  EXPECT_TRUE(gst_spool_memory_park(mem));
  EXPECT_EQ(descriptors_on(gst_spool_memory_get_path(mem)), 0);
  EXPECT_TRUE(holds_pattern(mem));
  gst_memory_unref(mem);
}

TEST_F(SpoolMemoryConcurrency, ThreadsAllocateParkAndFreeTheirOwnMemories) {
  std::atomic<int> failures{0};
  run_together([&](int t) {
    for (int round = 0; round < rounds / 10; ++round) {
      GstMemory *mem = allocate(static_cast<gsize>(t * 100 + round + 1));
      if (mem == nullptr) {
        ++failures;
        continue;
      }
      GstMemory *share = gst_memory_share(mem, 0, 1);
      if (!gst_spool_memory_park(mem))
        ++failures;
      gst_memory_unref(mem);
      gst_memory_unref(share); // the last reference, in this thread
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace spoolchunk::test
