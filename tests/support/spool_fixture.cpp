/*
 * Points the spool library at a fresh mkdtemp directory, takes the descriptor count as a baseline
 * once that is done, and compares against it in TearDown.
 */
#include "spool_fixture.h"

#include <unistd.h>

#include <cstdlib>

namespace spoolchunk::test {

void SpoolTest::SetUp() {
  char pattern[] = "/tmp/spoolchunk-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  spool_dir_ = pattern;
  gst_spool_chunk_set_directory(spool_dir_.c_str());
  page_ = system_page_size();
  descriptors_before_ = open_descriptor_count();
}

void SpoolTest::TearDown() {
  EXPECT_EQ(open_descriptor_count(), descriptors_before_) << "a descriptor leaked or was closed";
  EXPECT_EQ(spool_files(), std::vector<std::string>{}) << "files left in " << spool_dir_;
  // Leftovers are removed only after being reported, and before rmdir, which needs an empty
  // directory.
  for (const std::string &name : spool_files())
    unlink((spool_dir_ + "/" + name).c_str());
  rmdir(spool_dir_.c_str());
}

} // namespace spoolchunk::test
