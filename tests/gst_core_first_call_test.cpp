// The stand-in for the GStreamer 0.10 core registers its types on their first use, from any
// thread: many threads asking at once still get one registration. The program does not call
// gst_init, so that the threads below make the first calls of the process.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(GstCoreFirstCall, ManyThreadsRegisterTheTypesOnce) {
  ASSERT_EQ(g_type_from_name("GstMiniObject"), 0u) << "the types were registered already";
  ASSERT_EQ(g_type_from_name("GstBuffer"), 0u);

  constexpr int kThreads = 16;
  std::atomic<int> waiting{kThreads};
  std::vector<GType> buffer_types(kThreads), mini_object_types(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      --waiting;
      while (waiting.load() > 0)
        std::this_thread::yield();
      // Half the threads come in through the buffer type, half through its parent.
      if (t % 2 == 0) {
        buffer_types[t] = gst_buffer_get_type();
        mini_object_types[t] = gst_mini_object_get_type();
      } else {
        mini_object_types[t] = gst_mini_object_get_type();
        buffer_types[t] = gst_buffer_get_type();
      }
      GstBuffer *buf = gst_buffer_new_and_alloc(16);
      if (buf != nullptr)
        gst_buffer_unref(buf);
    });
  for (std::thread &thread : threads)
    thread.join();

  const GType buffer_type = g_type_from_name("GstBuffer");
  const GType mini_object_type = g_type_from_name("GstMiniObject");
  ASSERT_NE(buffer_type, 0u);
  ASSERT_NE(mini_object_type, 0u);
  EXPECT_EQ(g_type_parent(buffer_type), mini_object_type);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(buffer_types[t], buffer_type) << "thread " << t;
    EXPECT_EQ(mini_object_types[t], mini_object_type) << "thread " << t;
  }
}

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
