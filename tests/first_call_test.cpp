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

// Runs `call` and expects exactly one message: GLib refusing to register the name again.
template <typename Call> void expect_registration_attempt(Call call, const char *what) {
  LogCapture capture;
  call();
  ASSERT_EQ(capture.messages().size(), 1u) << what << " made no attempt, or more than one";
  EXPECT_NE(capture.messages()[0].text.find("GstSpoolChunk"), std::string::npos)
      << what << ": " << capture.messages()[0].text;
}

TEST_F(FirstCall, RefusedRegistrationKeepsDefaultsAndFailsAllocation) {
  register_rival_type();
  GType type = 1;
  expect_registration_attempt([&] { type = gst_spool_chunk_get_type(); }, "get_type");
  EXPECT_EQ(type, 0u);

  // Every later call that needs the type tries again, and is refused again.
  std::string directory;
  expect_registration_attempt([&] { directory = current_directory(); }, "get_directory");
  EXPECT_EQ(directory, "/tmp");
  char pattern[] = "/tmp/spoolchunk-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  expect_registration_attempt([&] { gst_spool_chunk_set_directory(pattern); }, "set_directory");
  expect_registration_attempt([&] { type = gst_spool_chunk_get_type(); }, "get_type again");
  EXPECT_EQ(type, 0u);
  expect_registration_attempt([&] { directory = current_directory(); }, "get_directory again");
  EXPECT_EQ(directory, pattern) << "the defaults are created only once";
  GstSpoolChunk *buf = reinterpret_cast<GstSpoolChunk *>(1);
  expect_registration_attempt([&] { buf = gst_spool_chunk_new_and_alloc(100); }, "new_and_alloc");
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(directory_entries(pattern), std::vector<std::string>{});
  rmdir(pattern);
}

} // namespace
} // namespace spoolchunk::test
