#include <gst/gst.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char **argv) {
  // What gst_init allocates is GStreamer's: its first list of debug log functions, for one, is
  // dropped on purpose when a test changes the log functions (see memory_lifecycle_test.cpp).
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  gst_init(&argc, &argv);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
