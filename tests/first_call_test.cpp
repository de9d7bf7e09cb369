// The first call into the library registers the type and creates the default spool directory.
// Each case needs a process in which the library has not been used yet; CTest runs every test
// in a process of its own.
#include "log_capture.h"
#include "spool_fixture.h"

#include <unistd.h>

namespace spoolchunk::test {
namespace {

class FirstCall : public testing::Test {
protected:
  void SetUp() override {
    if (g_type_from_name("GstSpoolChunk") != 0)
      GTEST_SKIP() << "needs a fresh process: run one test per process, as CTest does";
  }
};

std::string current_directory() {
  gchar *directory = gst_spool_chunk_get_directory();
  std::string copy = directory;
  g_free(directory);
  return copy;
}

TEST_F(FirstCall, GetDirectoryRegistersTypeWithDefault) {
  EXPECT_EQ(current_directory(), "/tmp");
  const GType type = g_type_from_name("GstSpoolChunk");
  EXPECT_NE(type, 0u);
  EXPECT_EQ(gst_spool_chunk_get_type(), type);
}

TEST_F(FirstCall, SetDirectoryRegistersTypeAndReplacesDefault) {
  gst_spool_chunk_set_directory("/var/tmp");
  EXPECT_NE(g_type_from_name("GstSpoolChunk"), 0u);
  EXPECT_EQ(current_directory(), "/var/tmp");
}

TEST_F(FirstCall, ClassIsInitialisedByFirstInstance) {
  const GType type = gst_spool_chunk_get_type();
  EXPECT_EQ(g_type_class_peek(type), nullptr);
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
  ASSERT_NE(buf, nullptr);
  EXPECT_NE(g_type_class_peek(type), nullptr);
  EXPECT_EQ(buf->mapped_size, system_page_size());
  unref(buf);
}

// A type named "GstSpoolChunk" that is not the library's makes the registration fail.
void register_rival_type() {
  g_type_register_static_simple(G_TYPE_OBJECT, "GstSpoolChunk", sizeof(GObjectClass), nullptr,
                                sizeof(GObject), nullptr, static_cast<GTypeFlags>(0));
}

TEST_F(FirstCall, RefusedRegistrationKeepsDefaultsAndFailsAllocation) {
  register_rival_type();
  {
    LogCapture capture; // GLib's own complaint about the existing name
    EXPECT_EQ(gst_spool_chunk_get_type(), 0u);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_NE(capture.messages()[0].text.find("GstSpoolChunk"), std::string::npos);
  }

  LogCapture capture;
  EXPECT_EQ(current_directory(), "/tmp");
  char pattern[] = "/tmp/spoolchunk-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  gst_spool_chunk_set_directory(pattern);
  EXPECT_EQ(gst_spool_chunk_get_type(), 0u) << "every call tries again";
  EXPECT_EQ(current_directory(), pattern) << "the defaults are created only once";
  EXPECT_EQ(gst_spool_chunk_new_and_alloc(100), nullptr);
  EXPECT_EQ(directory_entries(pattern), std::vector<std::string>{});
  for (const LogMessage &message : capture.messages())
    EXPECT_NE(message.text.find("GstSpoolChunk"), std::string::npos)
        << "only GLib's refusals: " << message.text;
  rmdir(pattern);
}

} // namespace
} // namespace spoolchunk::test
