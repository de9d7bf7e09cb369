// Calls in the wrong state, with a NULL argument or with a buffer of another type: exactly one
// critical in the NULL domain naming the operation and the failed expression, FALSE, nothing
// changed and no system call made.
#include "log_capture.h"
#include "spool_fixture.h"
#include "system_call_injector.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

namespace spoolchunk::test {
namespace {

// The state a buffer is put in before the call. The two "inconsistent" states cannot arise
// through the API; they reach the checks that come after the first.
enum class State {
  Null,           // no buffer at all
  Fresh,          // created with gst_mini_object_new, never allocated
  Mapped,         // as allocated
  Unmapped,       // after gst_spool_chunk_unmap
  MappedNoFd,     // mapped, fd set to -1
  UnmappedWithFd, // unmapped, fd set to an open descriptor
};

struct PreconditionCase {
  const char *label;
  gboolean (*operation)(GstSpoolChunk *);
  State state;
  const char *message;
};

void PrintTo(const PreconditionCase &c, std::ostream *os) {
  *os << c.label;
}

// Everything a refused call must leave as it was.
struct Snapshot {
  guint8 *data = nullptr;
  gint fd = -1;
  guint mapped_size = 0;
  gchar *filename = nullptr;
  guint size = 0;
  long long length = -1; // of the file

  static Snapshot of(GstSpoolChunk *buf) {
    return {GST_BUFFER_DATA(buf), buf->fd,
            buf->mapped_size,     buf->filename,
            GST_BUFFER_SIZE(buf), buf->filename ? file_length(buf->filename) : -1};
  }
  bool operator==(const Snapshot &) const = default;
};

class Preconditions : public SpoolTest, public testing::WithParamInterface<PreconditionCase> {
protected:
  GstSpoolChunk *make(State state) {
    if (state == State::Null)
      return nullptr;
    if (state == State::Fresh)
      return GST_SPOOL_CHUNK_CAST(gst_mini_object_new(GST_TYPE_SPOOL_CHUNK));
    GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(page_ + 1);
    GST_BUFFER_SIZE(buf) = 10; // a resize that got past its checks would show in the file
    if (state == State::Unmapped || state == State::UnmappedWithFd) {
      EXPECT_TRUE(gst_spool_chunk_unmap(buf));
    }
    if (state == State::MappedNoFd) {
      borrowed_fd_ = buf->fd;
      buf->fd = -1;
    }
    if (state == State::UnmappedWithFd) {
      borrowed_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      buf->fd = borrowed_fd_;
    }
    return buf;
  }

  // Puts the record back the way the library left it, so that it finalises cleanly.
  void restore(GstSpoolChunk *buf, State state) {
    if (state == State::MappedNoFd)
      buf->fd = borrowed_fd_;
    if (state == State::UnmappedWithFd) {
      buf->fd = -1;
      close(borrowed_fd_);
    }
  }

  int borrowed_fd_ = -1;
};

TEST_P(Preconditions, RefusedWithOneCriticalAndNothingChanged) {
  const PreconditionCase &c = GetParam();
  GstSpoolChunk *buf = make(c.state);
  ASSERT_TRUE(buf != nullptr || c.state == State::Null);
  const Snapshot before = buf ? Snapshot::of(buf) : Snapshot{};

  gboolean result = TRUE;
  arm({});
  errno = E2BIG;
  EXPECT_CRITICAL(result = c.operation(buf), c.message);
  EXPECT_EQ(errno, E2BIG) << "a refused call changed errno";
  EXPECT_EQ(disarm().calls, std::vector<CallSite>{}) << "a refused call made a system call";
  EXPECT_FALSE(result);

  if (buf != nullptr) {
    EXPECT_TRUE(Snapshot::of(buf) == before);
    restore(buf, c.state);
    unref(buf);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, Preconditions,
    testing::Values(
        PreconditionCase{"UnmapNull", gst_spool_chunk_unmap, State::Null,
                         "gst_spool_chunk_unmap: assertion 'buf != NULL' failed"},
        PreconditionCase{"UnmapUnmapped", gst_spool_chunk_unmap, State::Unmapped,
                         "gst_spool_chunk_unmap: assertion 'data != NULL' failed"},
        PreconditionCase{"UnmapFresh", gst_spool_chunk_unmap, State::Fresh,
                         "gst_spool_chunk_unmap: assertion 'data != NULL' failed"},
        PreconditionCase{"UnmapWithoutFd", gst_spool_chunk_unmap, State::MappedNoFd,
                         "gst_spool_chunk_unmap: assertion 'fd != -1' failed"},
        PreconditionCase{"MapNull", gst_spool_chunk_map, State::Null,
                         "gst_spool_chunk_map: assertion 'buf != NULL' failed"},
        PreconditionCase{"MapMapped", gst_spool_chunk_map, State::Mapped,
                         "gst_spool_chunk_map: assertion 'data == NULL' failed"},
        PreconditionCase{"MapMappedWithoutFd", gst_spool_chunk_map, State::MappedNoFd,
                         "gst_spool_chunk_map: assertion 'data == NULL' failed"},
        PreconditionCase{"MapWithFd", gst_spool_chunk_map, State::UnmappedWithFd,
                         "gst_spool_chunk_map: assertion 'fd == -1' failed"},
        PreconditionCase{"MapFresh", gst_spool_chunk_map, State::Fresh,
                         "gst_spool_chunk_map: assertion 'filename != NULL' failed"},
        PreconditionCase{"ResizeAndUnmapNull", gst_spool_chunk_resize_and_unmap, State::Null,
                         "gst_spool_chunk_resize_and_unmap: assertion 'buf != NULL' failed"},
        PreconditionCase{"ResizeAndUnmapUnmapped", gst_spool_chunk_resize_and_unmap,
                         State::Unmapped,
                         "gst_spool_chunk_resize_and_unmap: assertion 'fd != -1' failed"},
        PreconditionCase{"ResizeAndUnmapFresh", gst_spool_chunk_resize_and_unmap, State::Fresh,
                         "gst_spool_chunk_resize_and_unmap: assertion 'fd != -1' failed"},
        PreconditionCase{"ResizeAndUnmapWithoutFd", gst_spool_chunk_resize_and_unmap,
                         State::MappedNoFd,
                         "gst_spool_chunk_resize_and_unmap: assertion 'fd != -1' failed"},
        PreconditionCase{"RemapNull", gst_spool_chunk_remap, State::Null,
                         "gst_spool_chunk_remap: assertion 'buf != NULL' failed"},
        PreconditionCase{"RemapUnmapped", gst_spool_chunk_remap, State::Unmapped,
                         "gst_spool_chunk_remap: assertion 'buf->data != NULL' failed"},
        PreconditionCase{"RemapUnmappedWithFd", gst_spool_chunk_remap, State::UnmappedWithFd,
                         "gst_spool_chunk_remap: assertion 'buf->data != NULL' failed"},
        PreconditionCase{"RemapWithoutFd", gst_spool_chunk_remap, State::MappedNoFd,
                         "gst_spool_chunk_remap: assertion 'fd != -1' failed"}),
    [](const testing::TestParamInfo<PreconditionCase> &info) { return info.param.label; });

using OtherPreconditions = SpoolTest;

// The truncation comes before the unmap, so a refusal of the unmap leaves the file at its new
// length; the refusal is reported under the unmap's own name.
TEST_F(OtherPreconditions, ResizeAndUnmapReportsTheUnmapsRefusal) {
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(2 * page_);
  ASSERT_NE(buf, nullptr);
  ASSERT_TRUE(gst_spool_chunk_unmap(buf));
  buf->fd = open(buf->filename, O_RDWR | O_CLOEXEC);
  ASSERT_GE(buf->fd, 0);
  GST_BUFFER_SIZE(buf) = 10;

  gboolean result = TRUE;
  EXPECT_CRITICAL(result = gst_spool_chunk_resize_and_unmap(buf),
                  "gst_spool_chunk_unmap: assertion 'data != NULL' failed");
  EXPECT_FALSE(result);
  EXPECT_EQ(file_length(buf->filename), 10);
  EXPECT_EQ(buf->mapped_size, 2 * page_);
  EXPECT_EQ(GST_BUFFER_DATA(buf), nullptr);

  close(buf->fd);
  buf->fd = -1;
  unref(buf);
}

// NULL, and the empty directory, which would put every spool file in the root directory.
TEST_F(OtherPreconditions, SetDirectoryRefusesNullAndEmpty) {
  const struct {
    const gchar *directory;
    const char *message;
  } cases[] = {
      {nullptr, "gst_spool_chunk_set_directory: assertion 'directory != NULL' failed"},
      {"", "gst_spool_chunk_set_directory: assertion '*directory != '\\0'' failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_CRITICAL(gst_spool_chunk_set_directory(c.directory), c.message);
    gchar *directory = gst_spool_chunk_get_directory();
    EXPECT_EQ(directory, spool_dir_);
    g_free(directory);
    // The name template is unchanged too: new files still go to the directory set before.
    GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string(buf->filename).rfind(spool_dir_ + "/gstspoolchunk.", 0), 0u)
        << buf->filename;
    unref(buf);
  }
}

TEST_F(OtherPreconditions, SetDestroyNotifyRefusesNull) {
  EXPECT_CRITICAL(gst_spool_chunk_set_destroy_notify(nullptr, nullptr, nullptr),
                  "gst_spool_chunk_set_destroy_notify: assertion 'buf != NULL' failed");
}

// Buffers of other types, as they arrive from other elements of a pipeline, and an object that is
// no buffer at all. None of them may be taken for a spool buffer: its record ends with the
// GstBuffer, or, for the look-alikes, holds whatever its own type keeps there, here the
// descriptor, mapping and name of a file that is none of the library's business.
enum class Foreign {
  EmptyBuffer,       // gst_buffer_new
  BufferWithPayload, // gst_buffer_new_and_alloc
  LookAlikeMapped,   // another subtype of GstBuffer, laid out like a mapped spool buffer
  LookAlikeUnmapped, // the same, laid out like an unmapped one
  NotABuffer,        // a GObject: not even a GstBuffer
};

const char *name_of(Foreign foreign) {
  switch (foreign) {
  case Foreign::EmptyBuffer:
    return "EmptyBuffer";
  case Foreign::BufferWithPayload:
    return "BufferWithPayload";
  case Foreign::LookAlikeMapped:
    return "LookAlikeMapped";
  case Foreign::LookAlikeUnmapped:
    return "LookAlikeUnmapped";
  case Foreign::NotABuffer:
    return "NotABuffer";
  }
  return "?";
}

void PrintTo(Foreign foreign, std::ostream *os) {
  *os << name_of(foreign);
}

GType look_alike_get_type() {
  static GType type = g_type_register_static_simple(
      GST_TYPE_BUFFER, "SpoolChunkLookAlike", sizeof(GstBufferClass), nullptr,
      sizeof(GstSpoolChunk), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// Each function that takes a buffer, called as a client would; set_destroy_notify has no result
// and is taken to return FALSE.
struct BufferFunction {
  const char *name;
  gboolean (*call)(GstSpoolChunk *);
};

void PrintTo(const BufferFunction &function, std::ostream *os) {
  *os << function.name;
}

const BufferFunction buffer_functions[] = {
    {"gst_spool_chunk_unmap", gst_spool_chunk_unmap},
    {"gst_spool_chunk_map", gst_spool_chunk_map},
    {"gst_spool_chunk_resize_and_unmap", gst_spool_chunk_resize_and_unmap},
    {"gst_spool_chunk_remap", gst_spool_chunk_remap},
    {"gst_spool_chunk_set_destroy_notify",
     [](GstSpoolChunk *buf) {
       gst_spool_chunk_set_destroy_notify(
           buf, [](GstSpoolChunk *, gpointer) {}, buf);
       return FALSE;
     }},
};

// A foreign buffer and a bystander file: a file of three pages that the look-alikes describe as
// their own, open and, for the mapped look-alike, mapped read-write. Checks that a refused call
// left the record, the payload, the file, its descriptor and its mapping as they were.
class ForeignBuffer {
public:
  explicit ForeignBuffer(Foreign kind) {
    char pattern[] = "/tmp/spoolchunk-bystander-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    path_ = directory_ + "/bystander";
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    page_ = system_page_size();
    contents_.resize(3 * page_);
    for (size_t i = 0; i < contents_.size(); ++i)
      contents_[i] = static_cast<char>(i * 13 + 5);
    EXPECT_EQ(write(fd_, contents_.data(), contents_.size()),
              static_cast<ssize_t>(contents_.size()));

    switch (kind) {
    case Foreign::EmptyBuffer:
      buf_ = GST_SPOOL_CHUNK_CAST(gst_buffer_new());
      break;
    case Foreign::BufferWithPayload:
      buf_ = GST_SPOOL_CHUNK_CAST(gst_buffer_new_and_alloc(2 * page_));
      memset(GST_BUFFER_DATA(buf_), 0x3c, 2 * page_);
      GST_BUFFER_SIZE(buf_) = 10;
      break;
    case Foreign::LookAlikeMapped:
    case Foreign::LookAlikeUnmapped:
      buf_ = GST_SPOOL_CHUNK_CAST(gst_mini_object_new(look_alike_get_type()));
      buf_->mapped_size = 3 * page_;
      buf_->filename = const_cast<gchar *>(path_.c_str());
      GST_BUFFER_SIZE(buf_) = 10; // what a resize would cut the file to
      if (kind == Foreign::LookAlikeMapped) {
        mapping_ = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        EXPECT_NE(mapping_, MAP_FAILED);
        GST_BUFFER_DATA(buf_) = static_cast<guint8 *>(mapping_);
        buf_->fd = fd_;
      } else {
        buf_->fd = -1;
      }
      break;
    case Foreign::NotABuffer:
      buf_ = static_cast<GstSpoolChunk *>(g_object_new(G_TYPE_OBJECT, nullptr));
      break;
    }
    GTypeQuery query;
    g_type_query(G_TYPE_FROM_INSTANCE(buf_), &query);
    record_.assign(reinterpret_cast<const char *>(buf_),
                   reinterpret_cast<const char *>(buf_) + query.instance_size);
    if (kind != Foreign::NotABuffer && GST_BUFFER_MALLOCDATA(buf_) != nullptr)
      payload_.assign(GST_BUFFER_MALLOCDATA(buf_), GST_BUFFER_MALLOCDATA(buf_) + 2 * page_);
  }

  ~ForeignBuffer() {
    if (mapping_ != MAP_FAILED)
      munmap(mapping_, 3 * page_);
    if (G_IS_OBJECT(buf_))
      g_object_unref(buf_);
    else
      gst_buffer_unref(GST_BUFFER_CAST(buf_));
    close(fd_);
    unlink(path_.c_str());
    rmdir(directory_.c_str());
  }

  ForeignBuffer(const ForeignBuffer &) = delete;
  ForeignBuffer &operator=(const ForeignBuffer &) = delete;

  GstSpoolChunk *get() const { return buf_; }

  void expect_untouched() const {
    EXPECT_EQ(memcmp(buf_, record_.data(), record_.size()), 0) << "the record was written";
    if (!payload_.empty()) {
      EXPECT_EQ(memcmp(GST_BUFFER_MALLOCDATA(buf_), payload_.data(), payload_.size()), 0);
    }
    EXPECT_NE(fcntl(fd_, F_GETFD), -1) << "the bystander's descriptor was closed";
    std::string now(contents_.size() + 1, '\0');
    EXPECT_EQ(pread(fd_, now.data(), now.size(), 0), static_cast<ssize_t>(contents_.size()))
        << "the bystander file changed its length";
    now.pop_back();
    EXPECT_EQ(now, contents_) << "the bystander file was written";
    if (mapping_ != MAP_FAILED) {
      const std::optional<MappingInfo> mapping = find_mapping(mapping_);
      ASSERT_TRUE(mapping.has_value()) << "the bystander's mapping is gone";
      EXPECT_EQ(mapping->start, reinterpret_cast<guintptr>(mapping_));
      EXPECT_EQ(mapping->end - mapping->start, 3 * page_);
      EXPECT_EQ(mapping->protection, "rw");
    }
  }

private:
  std::string directory_, path_, contents_;
  int fd_ = -1;
  guint page_ = 0;
  void *mapping_ = MAP_FAILED;
  GstSpoolChunk *buf_ = nullptr;
  std::string record_;
  std::vector<guint8> payload_;
};

using ForeignCase = std::tuple<BufferFunction, Foreign>;

std::string foreign_case_name(const testing::TestParamInfo<ForeignCase> &info) {
  std::string name = std::get<0>(info.param).name + strlen("gst_spool_chunk_");
  return name + "_" + name_of(std::get<1>(info.param));
}

// Hands the foreign buffer to the function: one critical under the function's own name, FALSE,
// no system call and nothing changed.
void expect_refused(const BufferFunction &function, Foreign kind) {
  ForeignBuffer foreign(kind);
  if (testing::Test::HasFatalFailure())
    return;
  const std::string message =
      std::string(function.name) + ": assertion 'GST_IS_SPOOL_CHUNK (buf)' failed";
  gboolean result = TRUE;
  arm({});
  EXPECT_CRITICAL(result = function.call(foreign.get()), message);
  EXPECT_EQ(disarm().calls, std::vector<CallSite>{}) << "a refused call made a system call";
  EXPECT_FALSE(result);
  foreign.expect_untouched();
}

// With the library in use: the type registered, its class initialised, the page size known.
class ForeignBuffers : public SpoolTest, public testing::WithParamInterface<ForeignCase> {
protected:
  void SetUp() override {
    SpoolTest::SetUp();
    GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(1);
    ASSERT_NE(buf, nullptr);
    unref(buf);
  }
};

TEST_P(ForeignBuffers, AreRefused) {
  expect_refused(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    EveryFunction, ForeignBuffers,
    testing::Combine(testing::ValuesIn(buffer_functions),
                     testing::Values(Foreign::EmptyBuffer, Foreign::BufferWithPayload,
                                     Foreign::LookAlikeMapped, Foreign::LookAlikeUnmapped,
                                     Foreign::NotABuffer)),
    foreign_case_name);

// As the very first call into the library, before anything has registered the type or read the
// page size. Each case needs a process of its own, as CTest runs them.
class ForeignBuffersFirst : public testing::TestWithParam<ForeignCase> {
protected:
  void SetUp() override {
    if (g_type_from_name("GstSpoolChunk") != 0)
      GTEST_SKIP() << "needs a fresh process: run one test per process, as CTest does";
  }
};

TEST_P(ForeignBuffersFirst, AreRefused) {
  expect_refused(std::get<0>(GetParam()), std::get<1>(GetParam()));

  // The library works as usual afterwards.
  char pattern[] = "/tmp/spoolchunk-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  gst_spool_chunk_set_directory(pattern);
  const guint page = system_page_size();
  GstSpoolChunk *buf = gst_spool_chunk_new_and_alloc(2 * page + 1);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->mapped_size, 3 * page);
  GST_BUFFER_SIZE(buf) = 1;
  EXPECT_TRUE(gst_spool_chunk_remap(buf));
  EXPECT_EQ(buf->mapped_size, page);
  unref(buf);
  EXPECT_EQ(rmdir(pattern), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryFunction, ForeignBuffersFirst,
    testing::Combine(testing::ValuesIn(buffer_functions),
                     testing::Values(Foreign::EmptyBuffer, Foreign::BufferWithPayload,
                                     Foreign::LookAlikeMapped, Foreign::LookAlikeUnmapped,
                                     Foreign::NotABuffer)),
    foreign_case_name);

} // namespace
} // namespace spoolchunk::test
