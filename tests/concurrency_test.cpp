// Buffers used from several threads, within the library's rules: the first call made before any
// thread starts, each buffer used by one thread at a time. Run under ThreadSanitizer by
// tools/check; the plain build checks the results.
#include "spool_fixture.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace spoolchunk::test {
namespace {

struct Notified {
  std::atomic<int> calls{0};
  pthread_t thread{};
};

void on_destroy(GstSpoolChunk *, gpointer user_data) {
  auto *notified = static_cast<Notified *>(user_data);
  notified->thread = pthread_self();
  ++notified->calls;
}

// Starts every waiting thread at once, so that their calls overlap as much as they can.
class StartLine {
public:
  explicit StartLine(int threads) : waiting_(threads) {}
  void wait() {
    --waiting_;
    while (waiting_.load() > 0)
      std::this_thread::yield();
  }

private:
  std::atomic<int> waiting_;
};

// Hands buffers from one thread to the next, as the queues of a pipeline do.
class HandOver {
public:
  void put(GstSpoolChunk *buf) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(buf);
    }
    ready_.notify_one();
  }
  // nullptr marks the end of the stream.
  GstSpoolChunk *take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    GstSpoolChunk *buf = queue_.front();
    queue_.pop_front();
    return buf;
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<GstSpoolChunk *> queue_;
};

using Concurrency = SpoolTest;

// One buffer's whole life in one thread; returns whether every step did what it should.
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
  return ok && notified.calls == 1;
}

TEST_F(Concurrency, ThreadsRunWholeLivesAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kBuffersPerThread = 150;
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

// A producer fills buffers and lets them go cold, a reader maps each one again and reads it
// back, a sink drops it: the buffer crosses two threads, and its finalisation, destroy-notify
// included, runs in the sink, the thread that drops the last reference.
TEST_F(Concurrency, BuffersCrossThreadsAndFinaliseInTheDroppingOne) {
  constexpr int kBuffers = 300;
  ASSERT_NE(gst_spool_chunk_get_type(), 0u);
  std::vector<Notified> notified(kBuffers);
  std::vector<std::string> paths(kBuffers);
  HandOver to_reader, to_sink;
  std::atomic<int> failures{0};
  pthread_t sink_thread{};

  std::thread producer([&, page = page_] {
    for (int i = 0; i < kBuffers; ++i) {
      const guint size = 1 + static_cast<guint>(i * 104729 % (3 * page));
      GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(size);
      if (buf == nullptr) {
        ++failures;
        continue;
      }
      memset(GST_BUFFER_DATA(buf), i + 1, size);
      gst_spool_chunk_set_destroy_notify(buf, on_destroy, &notified[i]);
      paths[i] = buf->filename;
      GST_BUFFER_OFFSET(buf) = static_cast<guint64>(i);
      if (!gst_spool_chunk_resize_and_unmap(buf))
        ++failures;
      to_reader.put(buf);
    }
    to_reader.put(nullptr);
  });
  std::thread reader([&] {
    while (GstSpoolChunk *buf = to_reader.take()) {
      const auto fill = static_cast<guint8>(GST_BUFFER_OFFSET(buf) + 1);
      if (!gst_spool_chunk_map(buf) || GST_BUFFER_DATA(buf)[GST_BUFFER_SIZE(buf) - 1] != fill ||
          !gst_spool_chunk_unmap(buf))
        ++failures;
      to_sink.put(buf);
    }
    to_sink.put(nullptr);
  });
  std::thread sink([&] {
    sink_thread = pthread_self();
    while (GstSpoolChunk *buf = to_sink.take())
      unref(buf);
  });
  producer.join();
  reader.join();
  sink.join();

  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kBuffers; ++i) {
    ASSERT_EQ(notified[i].calls.load(), 1) << "buffer " << i;
    EXPECT_TRUE(pthread_equal(notified[i].thread, sink_thread))
        << "buffer " << i << " was finalised in another thread than the one that dropped it";
    EXPECT_EQ(file_length(paths[i]), -1) << paths[i];
  }
}

// Many threads hold a reference to the same buffer and drop it at the same moment: the
// reference count is atomic, so the buffer is finalised exactly once, in one of them.
TEST_F(Concurrency, SharedBufferIsFinalisedExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  constexpr int kRefsPerThread = 20;
  ASSERT_NE(gst_spool_chunk_get_type(), 0u);

  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
    ASSERT_NE(buf, nullptr);
    const std::string path = buf->filename;
    Notified notified;
    gst_spool_chunk_set_destroy_notify(buf, on_destroy, &notified);
    // Each thread's references are taken here, before the buffer is shared.
    for (int i = 1; i < kThreads * kRefsPerThread; ++i)
      gst_mini_object_ref(GST_MINI_OBJECT_CAST(buf));

    StartLine start(kThreads);
    std::vector<std::thread> threads;
    std::vector<pthread_t> ids(kThreads);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ids[t] = pthread_self();
        start.wait();
        for (int i = 0; i < kRefsPerThread; ++i) {
          // A passing reference, as an element's pad function takes and drops one.
          gst_mini_object_ref(GST_MINI_OBJECT_CAST(buf));
          unref(buf);
          unref(buf);
        }
      });
    for (std::thread &thread : threads)
      thread.join();

    ASSERT_EQ(notified.calls.load(), 1) << "round " << round;
    bool in_a_dropping_thread = false;
    for (const pthread_t id : ids)
      in_a_dropping_thread = in_a_dropping_thread || pthread_equal(id, notified.thread);
    EXPECT_TRUE(in_a_dropping_thread) << "round " << round;
    EXPECT_EQ(file_length(path), -1) << "round " << round;
  }
}

} // namespace
} // namespace spoolchunk::test
