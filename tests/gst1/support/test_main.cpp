#include <gst/gst.h>
#include <gtest/gtest.h>

#include "debug_capture.h"

int main(int argc, char **argv) {
  // What gst_init allocates is GStreamer's: its first list of debug log functions, for one, is
  // dropped on purpose when a test changes the log functions (see debug_capture.h).
  {
    spoolchunk::test::LeaksIgnored ignored;
    gst_init(&argc, &argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
