// Long random sequences of operations, calls in the wrong state and changes of the payload
// length included, checked after every step against a small model of the buffer's states.
//
// A failure names the seed and the step; replay it with
//   lifecycle_model_test --seed=SEED --steps=STEPS
// and ask for a longer run with, for instance, --seeds=200 --steps=20000.
#include "log_capture.h"
#include "spool_fixture.h"

#include <gst/gst.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

namespace spoolchunk::test {
namespace {

// What the command line asked for; by default a fixed set of seeds.
struct RunPlan {
  std::vector<unsigned> seeds{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  int steps = 400;
};
RunPlan plan;

enum class State { MappedWritable, MappedReadOnly, Unmapped };

// The model: what the buffer and its file must look like.
struct Model {
  State state = State::MappedWritable;
  guint size = 0;           // GST_BUFFER_SIZE
  guint mapped_size = 0;    // the live mapping, or the next map's length
  std::vector<guint8> file; // the file's bytes; its size is the file's length
  guint flags = 0;          // the buffer's flags: the caller's alone, the library sets none

  bool mapped() const { return state != State::Unmapped; }
};

// What one call is expected to do.
struct Expectation {
  gboolean result;
  std::string critical;          // "" for no message
  bool may_fail_to_grow = false; // growing in place depends on the address space around
};

class LifecycleModel : public SpoolTest {
protected:
  guint round_up(guint n) const { return ((n - 1) / page_ + 1) * page_; }

  // A payload length: mostly small and near page boundaries, sometimes one that no file can
  // have.
  guint pick_size() {
    const guint pages = std::uniform_int_distribution<guint>(0, 6)(random_);
    switch (std::uniform_int_distribution<int>(0, 9)(random_)) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return pages * page_;
    case 3:
      return pages * page_ + 1;
    case 4:
      return pages * page_ - 1;
    case 5: {
      const guint huge[] = {1u << 31, (1u << 31) + 1, G_MAXUINT - page_, G_MAXUINT};
      return huge[std::uniform_int_distribution<int>(0, 3)(random_)];
    }
    case 6:
      return model_.mapped_size;
    default:
      return std::uniform_int_distribution<guint>(1, 6 * page_)(random_);
    }
  }

  void allocate() {
    const guint size = std::uniform_int_distribution<guint>(1, 5 * page_)(random_);
    buf_ = gst_spool_chunk_new_and_alloc(size);
    ASSERT_NE(buf_, nullptr);
    model_ =
        Model{State::MappedWritable, size, round_up(size), std::vector<guint8>(round_up(size), 0)};
  }

  void drop() {
    const std::string path = buf_->filename;
    EXPECT_SILENT(unref(buf_));
    buf_ = nullptr;
    EXPECT_EQ(file_length(path), -1);
  }

  // Writes random bytes into the part of the mapping that the file backs.
  void write_payload() {
    const size_t backed = std::min<size_t>(model_.file.size(), model_.mapped_size);
    if (backed == 0)
      return;
    const size_t offset = std::uniform_int_distribution<size_t>(0, backed - 1)(random_);
    const size_t length = std::uniform_int_distribution<size_t>(1, backed - offset)(random_);
    const auto byte = static_cast<guint8>(random_());
    memset(GST_BUFFER_DATA(buf_) + offset, byte, length);
    memset(model_.file.data() + offset, byte, length);
  }

  Expectation expect_unmap() {
    if (!model_.mapped())
      return {FALSE, "gst_spool_chunk_unmap: assertion 'data != NULL' failed"};
    model_.state = State::Unmapped;
    return {TRUE, ""};
  }

  Expectation expect_map() {
    if (model_.mapped())
      return {FALSE, "gst_spool_chunk_map: assertion 'data == NULL' failed"};
    if (model_.mapped_size == 0)
      return {FALSE, ""}; // the system refuses a mapping of length 0
    model_.state = State::MappedReadOnly;
    return {TRUE, ""};
  }

  Expectation expect_resize_and_unmap() {
    if (!model_.mapped())
      return {FALSE, "gst_spool_chunk_resize_and_unmap: assertion 'fd != -1' failed"};
    if (model_.size >= 1u << 31)
      return {FALSE, ""};
    model_.file.resize(model_.size, 0);
    model_.mapped_size = round_up(model_.size);
    model_.state = State::Unmapped;
    return {TRUE, ""};
  }

  Expectation expect_remap() {
    if (!model_.mapped())
      return {FALSE, "gst_spool_chunk_remap: assertion 'buf->data != NULL' failed"};
    const guint new_size = round_up(model_.size);
    if (new_size == 0 || model_.size >= 1u << 31)
      return {FALSE, ""};
    const bool grows = new_size > model_.mapped_size;
    model_.file.resize(model_.size, 0);
    model_.mapped_size = new_size;
    return {TRUE, "", grows};
  }

  // Makes one random step; returns its name for the trace.
  std::string step() {
    const int choice = std::uniform_int_distribution<int>(0, 9)(random_);
    if (choice <= 1) {
      GST_BUFFER_SIZE(buf_) = model_.size = pick_size();
      return "set GST_BUFFER_SIZE " + std::to_string(model_.size);
    }
    if (choice == 2) {
      if (model_.state == State::MappedWritable)
        write_payload();
      return "write";
    }
    if (choice == 3 && std::uniform_int_distribution<int>(0, 3)(random_) == 0) {
      // The flags a caller might set, GST_BUFFER_FLAG_READONLY (bit 0) among them, or none.
      model_.flags = random_() & std::uniform_int_distribution<guint>(0, 1)(random_) * 0xffffu;
      GST_MINI_OBJECT_FLAGS(buf_) = model_.flags;
      return "set flags " + std::to_string(model_.flags);
    }
    if (choice == 3 && std::uniform_int_distribution<int>(0, 7)(random_) == 0) {
      drop();
      allocate();
      return "drop and allocate " + std::to_string(model_.size);
    }
    using Operation = gboolean (*)(GstSpoolChunk *);
    struct Candidate {
      const char *name;
      Operation operation;
      Expectation (LifecycleModel::*expect)();
    };
    static constexpr Candidate candidates[] = {
        {"unmap", gst_spool_chunk_unmap, &LifecycleModel::expect_unmap},
        {"map", gst_spool_chunk_map, &LifecycleModel::expect_map},
        {"resize_and_unmap", gst_spool_chunk_resize_and_unmap,
         &LifecycleModel::expect_resize_and_unmap},
        {"remap", gst_spool_chunk_remap, &LifecycleModel::expect_remap},
    };
    const Candidate &c = candidates[std::uniform_int_distribution<int>(0, 3)(random_)];
    const Model before = model_;
    const Expectation expected = (this->*c.expect)();

    gboolean result;
    LogCapture capture;
    result = c.operation(buf_);
    if (expected.may_fail_to_grow && !result && capture.messages().empty()) {
      model_ = before; // the range behind the mapping was taken: refused, nothing changed
      return std::string(c.name) + " (could not grow)";
    }
    EXPECT_EQ(result, expected.result) << c.name;
    if (expected.critical.empty())
      EXPECT_TRUE(is_silent(capture.messages())) << c.name;
    else
      EXPECT_TRUE(is_one_critical(capture.messages(), expected.critical)) << c.name;
    return c.name;
  }

  // The buffer, its file and its mapping against the model.
  void compare() {
    ASSERT_EQ(GST_MINI_OBJECT_FLAGS(buf_), model_.flags) << "the library changed a flag";
    ASSERT_EQ(GST_BUFFER_SIZE(buf_), model_.size);
    ASSERT_EQ(buf_->mapped_size, model_.mapped_size);
    struct stat st;
    if (!model_.mapped()) {
      ASSERT_EQ(GST_BUFFER_DATA(buf_), nullptr);
      ASSERT_EQ(buf_->fd, -1);
      ASSERT_EQ(stat(buf_->filename, &st), 0);
      ASSERT_EQ(static_cast<size_t>(st.st_size), model_.file.size());
      return;
    }
    ASSERT_NE(GST_BUFFER_DATA(buf_), nullptr);
    ASSERT_GE(buf_->fd, 0);
    ASSERT_EQ(fstat(buf_->fd, &st), 0);
    ASSERT_EQ(static_cast<size_t>(st.st_size), model_.file.size());
    const std::optional<MappingInfo> mapping = find_mapping(GST_BUFFER_DATA(buf_));
    ASSERT_TRUE(mapping.has_value());
    ASSERT_EQ(mapping->end - mapping->start, model_.mapped_size);
    ASSERT_EQ(mapping->protection, model_.state == State::MappedWritable ? "rw" : "r-");

    // Every page of the mapping is backed by the file: its bytes, then zeros to the end of
    // the last page.
    const size_t backed = std::min<size_t>(model_.file.size(), model_.mapped_size);
    ASSERT_EQ(memcmp(GST_BUFFER_DATA(buf_), model_.file.data(), backed), 0);
    for (size_t i = backed; i < model_.mapped_size; ++i)
      ASSERT_EQ(GST_BUFFER_DATA(buf_)[i], 0) << "offset " << i;
  }

  void run(unsigned seed) {
    random_.seed(seed);
    allocate();
    std::vector<std::string> history;
    for (int i = 0; i < plan.steps && !HasFatalFailure(); ++i) {
      history.push_back(step());
      std::ostringstream where;
      where << "seed " << seed << ", step " << i << ": " << history.back();
      SCOPED_TRACE(where.str());
      compare();
      if (HasFailure()) {
        std::ostringstream trail;
        for (size_t k = history.size() > 12 ? history.size() - 12 : 0; k < history.size(); ++k)
          trail << "\n  " << k << ": " << history[k];
        ADD_FAILURE() << "replay: --seed=" << seed << " --steps=" << i + 1
                      << "; last steps:" << trail.str();
        break;
      }
    }
    drop();
  }

  std::mt19937 random_;
  Model model_;
  GstSpoolChunk *buf_ = nullptr;
};

TEST_F(LifecycleModel, RandomSequencesMatchTheModel) {
  for (unsigned seed : plan.seeds) {
    run(seed);
    if (HasFailure())
      break;
  }
}

bool parse_flag(const char *arg, const char *name, long *value) {
  const size_t length = strlen(name);
  if (strncmp(arg, name, length) != 0 || arg[length] != '=')
    return false;
  *value = strtol(arg + length + 1, nullptr, 10);
  return true;
}

} // namespace
} // namespace spoolchunk::test

int main(int argc, char **argv) {
  using spoolchunk::test::plan;
  gst_init(&argc, &argv);
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    long value = 0;
    if (spoolchunk::test::parse_flag(argv[i], "--seed", &value)) {
      plan.seeds = {static_cast<unsigned>(value)};
    } else if (spoolchunk::test::parse_flag(argv[i], "--seeds", &value)) {
      plan.seeds.clear();
      for (long s = 1; s <= value; ++s)
        plan.seeds.push_back(static_cast<unsigned>(s));
    } else if (spoolchunk::test::parse_flag(argv[i], "--steps", &value)) {
      plan.steps = static_cast<int>(value);
    } else {
      fprintf(stderr, "unknown argument %s (use --seed=N, --seeds=N, --steps=N)\n", argv[i]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
