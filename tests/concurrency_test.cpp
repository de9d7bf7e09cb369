// Several threads each run many buffers through their whole life at once. Run under
// ThreadSanitizer by tools/check; the plain build checks the results.
#include "spool_fixture.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace spoolchunk::test {
namespace {

constexpr int kThreads = 6;
constexpr int kBuffersPerThread = 150;

struct Notified {
  int calls = 0;
  pthread_t thread{};
};

void on_destroy(GstSpoolChunk *, gpointer user_data) {
  auto *notified = static_cast<Notified *>(user_data);
  ++notified->calls;
  notified->thread = pthread_self();
}

// One buffer's life; returns whether every step did what it should.
bool live_one_buffer(guint size, guint8 fill) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(size);
  if (buf == nullptr)
    return false;
  memset(GST_BUFFER_DATA(buf), fill, size);
  bool ok = gst_spool_chunk_unmap(buf) && gst_spool_chunk_map(buf) &&
            GST_BUFFER_DATA(buf)[size - 1] == fill;
  GST_BUFFER_SIZE(buf) = size / 2 + 1;
  ok = ok && gst_spool_chunk_remap(buf) && gst_spool_chunk_resize_and_unmap(buf) &&
       gst_spool_chunk_map(buf) && GST_BUFFER_DATA(buf)[size / 2] == fill;

  Notified notified;
  gst_spool_chunk_set_destroy_notify(buf, on_destroy, &notified);
  unref(buf);
  return ok && notified.calls == 1 && pthread_equal(notified.thread, pthread_self());
}

using Concurrency = SpoolTest;

TEST_F(Concurrency, ThreadsRunWholeLivesAtOnce) {
  // The first call into the library is made here, before any thread starts (the fixture has
  // set the spool directory already).
  ASSERT_NE(gst_spool_chunk_get_type(), 0u);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures, page = page_] {
      for (int i = 0; i < kBuffersPerThread; ++i) {
        const guint size = 1 + static_cast<guint>((t * 7919 + i * 104729) % (4 * page));
        if (!live_one_buffer(size, static_cast<guint8>(t * 31 + i + 1)))
          ++failures;
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace spoolchunk::test
