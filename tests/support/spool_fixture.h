// A fixture that gives each test a private spool directory and checks afterwards that the test
// left no file in it and no descriptor open.
#pragma once

#include <gst/spoolchunk/gstspoolchunk.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_views.h"

namespace spoolchunk::test {

// Drops a reference to a buffer.
inline void unref(GstSpoolChunk *buf) {
  gst_mini_object_unref(GST_MINI_OBJECT_CAST(buf));
}

class SpoolTest : public testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // The files in the private spool directory.
  std::vector<std::string> spool_files() const { return directory_entries(spool_dir_); }

  std::string spool_dir_;
  guint page_ = 0;

private:
  int descriptors_before_ = 0;
};

} // namespace spoolchunk::test
