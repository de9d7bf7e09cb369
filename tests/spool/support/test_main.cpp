// GStreamer first, then the tests. CTest gives the programs the build tree's plug-in through
// their environment; run by hand (or under valgrind), they fall back to the same settings.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "debug_capture.h"

int main(int argc, char **argv) {
  g_setenv("GST_PLUGIN_PATH", SPOOL_PLUGIN_DIR, FALSE);
  g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", SPOOL_PLUGIN_DIR, FALSE);
  g_setenv("GST_REGISTRY_1_0", SPOOL_REGISTRY, FALSE);
  g_setenv("GST_REGISTRY_FORK", "no", FALSE);
  // What gst_init allocates is GStreamer's: its first list of debug log functions, for one, is
  // dropped on purpose when a test changes the log functions (see debug_capture.h).
  {
    spoolchunk::test::LeaksIgnored ignored;
    gst_init(&argc, &argv);
  }
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  gst_deinit();
  return result;
}
