// The behaviour of the GStreamer 0.10 core stand-in that the library and its clients rely on:
// buffer defaults, payload ownership, reference counting, copies and the type hierarchy.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

#include "support/log_capture.h"

namespace {

// What finalisations did, in order, for the tests that watch them.
enum class Event { subclass_finalize, free_func };

// A fixed array with no constructor, so that recording allocates nothing and `trace = {}` clears
// it.
struct Trace {
  Event events[8];
  gpointer pointers[8];
  int count;

  void record(Event event, gpointer pointer) {
    if (count < 8) {
      events[count] = event;
      pointers[count] = pointer;
    }
    // Counts on even when the arrays are full, so surplus events still show up in a check of the
    // count.
    ++count;
  }
};

// Global because a free function receives only the payload pointer and has no way to be handed a
// trace. Every finalised test buffer writes here, so a test that reads it must clear it first.
constinit Trace trace{};

// Records first, then really frees, so it fits only payloads that came from g_malloc.
void recording_free(gpointer data) {
  trace.record(Event::free_func, data);
  g_free(data);
}

// A buffer subtype whose finalize records the call and chains up, as a client's would.
constinit gsize test_buffer_type = 0;
// Set by the class initialiser, which GObject runs before the first instance of the type exists,
// so it is valid in every finalize.
constinit GstMiniObjectClass *test_buffer_parent_class = nullptr;

// The subtype's event is recorded before chaining up. Without the call to the parent, the buffer's
// own cleanup would not run and the free function would never be reached.
void test_buffer_finalize(GstMiniObject *object) {
  trace.record(Event::subclass_finalize, object);
  test_buffer_parent_class->finalize(object);
}

// Runs once, when the class is first needed, and replaces only the finalize entry; the other
// entries stay as inherited from the buffer class.
void test_buffer_class_init(gpointer klass, gpointer) {
  test_buffer_parent_class = static_cast<GstMiniObjectClass *>(g_type_class_peek_parent(klass));
  GST_MINI_OBJECT_CLASS(klass)->finalize = test_buffer_finalize;
}

// One thread wins g_once_init_enter and registers; others wait until g_once_init_leave publishes
// the type, which must not be 0. Later calls just return the stored value.
GType test_buffer_get_type() {
  if (g_once_init_enter(&test_buffer_type)) {
    GTypeInfo info{};
    // The subtype adds no fields, so both sizes equal the parent's. GObject refuses a derived type
    // whose sizes are smaller than its parent's.
    info.class_size = sizeof(GstBufferClass);
    info.class_init = test_buffer_class_init;
    info.instance_size = sizeof(GstBuffer);
    const GType type = g_type_register_static(GST_TYPE_BUFFER, "GstCoreTestBuffer", &info,
                                              static_cast<GTypeFlags>(0));
    g_once_init_leave(&test_buffer_type, type);
  }
  return test_buffer_type;
}

GstBuffer *new_test_buffer() {
  return GST_BUFFER(gst_mini_object_new(test_buffer_get_type()));
}

// Shared by both payload sources and by CopyTest, which compares against it once the source buffer
// is gone.
const guint8 payload_bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x7f, 0x80, 0xff};

// The buffer owns this payload: the bytes are copied into its own allocation.
GstBuffer *heap_source() {
  GstBuffer *buf = gst_buffer_new_and_alloc(sizeof payload_bytes);
  memcpy(GST_BUFFER_DATA(buf), payload_bytes, sizeof payload_bytes);
  return buf;
}

// GST_BUFFER_MALLOCDATA stays null, which marks the data as not owned, so finalisation leaves the
// static array alone. The cast only satisfies the field's type; writing through this buffer would
// hit constant data.
GstBuffer *borrowed_source() {
  GstBuffer *buf = new_test_buffer();
  GST_BUFFER_DATA(buf) = const_cast<guint8 *>(payload_bytes);
  GST_BUFFER_SIZE(buf) = sizeof payload_bytes;
  return buf;
}

// The name becomes part of the test's name, so it must be unique in its suite and made of letters,
// digits and underscores only.
struct BufferMaker {
  const char *name;
  GstBuffer *(*make)();
};

// The call is a plain function pointer, so the lambdas that fill it cannot capture anything.
// `critical` is the whole expected message.
struct RefusedCall {
  const char *name;
  gpointer (*call)();
  const char *critical;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of the
// type it prints. Without it a failure would show the struct's raw bytes.
void PrintTo(const BufferMaker &maker, std::ostream *os) {
  *os << maker.name;
}
void PrintTo(const RefusedCall &call, std::ostream *os) {
  *os << call.name;
}

template <typename Param> std::string param_name(const testing::TestParamInfo<Param> &info) {
  return info.param.name;
}

} // namespace

class NewBufferTest : public testing::TestWithParam<BufferMaker> {};

// Runs for a plain buffer and for one made through the generic constructor with a subtype, so the
// defaults must not depend on gst_buffer_new being the way in.
TEST_P(NewBufferTest, StartsEmptyWithUnsetTimesAndOffsets) {
  GstBuffer *buf = GetParam().make();
  ASSERT_TRUE(GST_IS_BUFFER(buf));

  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buf), 1);
  EXPECT_EQ(GST_MINI_OBJECT_FLAGS(buf), 0u);
  EXPECT_EQ(GST_BUFFER_DATA(buf), nullptr);
  EXPECT_EQ(GST_BUFFER_SIZE(buf), 0u);
  EXPECT_EQ(GST_BUFFER_MALLOCDATA(buf), nullptr);
  EXPECT_EQ(GST_BUFFER_FREE_FUNC(buf), nullptr);
  EXPECT_EQ(buf->caps, nullptr);
  EXPECT_EQ(buf->parent, nullptr);
  // All bits set is the "unset" value for times and offsets alike; 0 would be a valid time.
  EXPECT_EQ(GST_BUFFER_TIMESTAMP(buf), G_MAXUINT64);
  EXPECT_EQ(GST_BUFFER_DURATION(buf), G_MAXUINT64);
  EXPECT_EQ(GST_BUFFER_OFFSET(buf), G_MAXUINT64);
  EXPECT_EQ(GST_BUFFER_OFFSET_END(buf), G_MAXUINT64);
  EXPECT_FALSE(GST_CLOCK_TIME_IS_VALID(GST_BUFFER_TIMESTAMP(buf)));
  gst_buffer_unref(buf);
}

INSTANTIATE_TEST_SUITE_P(GstCore, NewBufferTest,
                         testing::Values(BufferMaker{"gst_buffer_new", gst_buffer_new},
                                         BufferMaker{"subtype_from_gst_mini_object_new",
                                                     new_test_buffer}),
                         param_name<BufferMaker>);

class NewAndAllocTest : public testing::TestWithParam<guint> {};

// Writes every byte before reading any back, so that a payload shorter than its stated size is
// likely to be noticed, above all under a memory checker.
TEST_P(NewAndAllocTest, OwnsAWritableHeapPayloadOfTheSize) {
  const guint size = GetParam();
  GstBuffer *buf = gst_buffer_new_and_alloc(size);

  ASSERT_NE(GST_BUFFER_DATA(buf), nullptr);
  EXPECT_EQ(GST_BUFFER_DATA(buf), GST_BUFFER_MALLOCDATA(buf));
  EXPECT_EQ(GST_BUFFER_FREE_FUNC(buf), nullptr);
  EXPECT_EQ(GST_BUFFER_SIZE(buf), size);
  for (guint i = 0; i < size; ++i)
    GST_BUFFER_DATA(buf)[i] = static_cast<guint8>(i * 7 + 1);
  // The fatal assertion stops at the first wrong byte instead of reporting up to a million of
  // them.
  for (guint i = 0; i < size; ++i)
    ASSERT_EQ(GST_BUFFER_DATA(buf)[i], static_cast<guint8>(i * 7 + 1)) << "at " << i;
  gst_buffer_unref(buf);
}

INSTANTIATE_TEST_SUITE_P(GstCore, NewAndAllocTest, testing::Values(1u, 13u, 4096u, 1u << 20));

// Takes `extra` references and drops them one by one; nothing may be finalised until the count
// is back at zero, and then the subtype's finalize runs once, before the buffer frees its data.
class RefCountTest : public testing::TestWithParam<int> {};

// With extra = 5 the count climbs from 1 to 6, falls back to 1 with nothing recorded, and the last
// unref finalises. With extra = 0 both loops are skipped and the single unref does it.
TEST_P(RefCountTest, FinalizesExactlyAtZero) {
  const int extra = GetParam();
  // Other tests finalise buffers of this subtype too and leave their events behind.
  trace = {};
  GstBuffer *buf = new_test_buffer();
  gpointer payload = g_malloc(16);
  // Only the owned pointer is set and GST_BUFFER_DATA stays null, so the trace shows which of the
  // two the free function is given.
  GST_BUFFER_MALLOCDATA(buf) = static_cast<guint8 *>(payload);
  GST_BUFFER_FREE_FUNC(buf) = recording_free;

  for (int i = 0; i < extra; ++i) {
    ASSERT_EQ(gst_buffer_ref(buf), buf);
    ASSERT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buf), i + 2);
  }
  for (int i = extra; i > 0; --i) {
    gst_buffer_unref(buf);
    ASSERT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buf), i);
    ASSERT_EQ(trace.count, 0);
  }
  gst_buffer_unref(buf);

  ASSERT_EQ(trace.count, 2);
  EXPECT_EQ(trace.events[0], Event::subclass_finalize);
  // The buffer is gone by now; only its address is compared, nothing is read through it.
  EXPECT_EQ(trace.pointers[0], buf);
  EXPECT_EQ(trace.events[1], Event::free_func);
  EXPECT_EQ(trace.pointers[1], payload);
}

INSTANTIATE_TEST_SUITE_P(GstCore, RefCountTest, testing::Values(0, 1, 5));

TEST(GstCoreTest, FinalizeDropsTheParentAndLeavesBorrowedDataAlone) {
  GstBuffer *parent = gst_buffer_new_and_alloc(8);
  GstBuffer *child = gst_buffer_new();
  // The child takes a reference of its own because its finalisation drops one: the parent goes
  // from 2 back to 1.
  child->parent = gst_buffer_ref(parent);
  // Points two bytes into the parent's payload with no owned pointer set. Freeing it would pass
  // the heap an address it never gave out.
  GST_BUFFER_DATA(child) = GST_BUFFER_DATA(parent) + 2;
  GST_BUFFER_SIZE(child) = 4;
  ASSERT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(parent), 2);

  gst_buffer_unref(child);

  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(parent), 1);
  gst_buffer_unref(parent);
}

// The clock constants of the 0.10 core, with its types and values: a program that stamps its
// buffers compiles and means the same against either core.
TEST(GstCoreTest, ClockConstantsHaveTheCoresTypesAndValues) {
  // Checked at compile time, so a wrong type or value stops the build instead of failing a run.
  static_assert(std::is_same_v<GstClockTimeDiff, gint64>);
  static_assert(std::is_same_v<decltype(GST_SECOND), GstClockTimeDiff>);
  static_assert(std::is_same_v<decltype(GST_NSECOND), GstClockTimeDiff>);
  static_assert(std::is_same_v<decltype(GST_CLOCK_TIME_NONE), GstClockTime>);
  static_assert(GST_SECOND == 1000000000 && GST_MSECOND == 1000000 && GST_USECOND == 1000 &&
                GST_NSECOND == 1);
  EXPECT_EQ(GST_CLOCK_TIME_NONE, G_MAXUINT64);
  EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(0));
  EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(GST_SECOND));
  EXPECT_FALSE(GST_CLOCK_TIME_IS_VALID(GST_CLOCK_TIME_NONE));
  // The constants are signed, so 1 - 2 is -1; converted to the unsigned clock time it has all bits
  // set, which is GST_CLOCK_TIME_NONE.
  EXPECT_FALSE(GST_CLOCK_TIME_IS_VALID(GST_NSECOND - 2 * GST_NSECOND)) << "-1 is no time";

  // Frame 50 of a 25 frames per second stream.
  GstBuffer *buf = gst_buffer_new();
  // Multiplying first keeps the division exact: 50 * 1000000000 / 25 = 2000000000 ns. The product
  // does not fit in 32 bits, so it relies on the constant's 64-bit type. One frame lasts 1/25 s,
  // or 40 ms.
  GST_BUFFER_TIMESTAMP(buf) = 50 * GST_SECOND / 25;
  GST_BUFFER_DURATION(buf) = 40 * GST_MSECOND;
  EXPECT_EQ(GST_BUFFER_TIMESTAMP(buf), G_GUINT64_CONSTANT(2000000000));
  EXPECT_EQ(GST_BUFFER_DURATION(buf), 40000 * GST_USECOND);
  EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(GST_BUFFER_TIMESTAMP(buf)));
  gst_buffer_unref(buf);
}

class CopyTest : public testing::TestWithParam<BufferMaker> {};

// Every metadata field gets a different value, so a copy that swaps two of them fails.
TEST_P(CopyTest, IsAPlainBufferWithItsOwnPayloadAndTheSameMetadata) {
  GstBuffer *source = GetParam().make();
  GST_BUFFER_TIMESTAMP(source) = G_GUINT64_CONSTANT(40) * 1000000000;
  GST_BUFFER_DURATION(source) = 3;
  GST_BUFFER_OFFSET(source) = 1000;
  // 2^40 needs more than 32 bits; a copy through a narrower field would turn it into 0.
  GST_BUFFER_OFFSET_END(source) = G_GUINT64_CONSTANT(1) << 40;
  const guint8 *source_data = GST_BUFFER_DATA(source);
  // Read now because the size is still needed after the source has been released.
  const guint size = GST_BUFFER_SIZE(source);

  GstBuffer *copy = gst_buffer_copy(source);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy, source);
  // Holds for a source of a subtype as well: the copy has the plain buffer type and so does not
  // run the subtype's finalize.
  EXPECT_EQ(G_TYPE_FROM_INSTANCE(copy), GST_TYPE_BUFFER);
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(copy), 1);
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(source), 1);
  EXPECT_EQ(GST_BUFFER_SIZE(copy), size);
  EXPECT_EQ(GST_BUFFER_TIMESTAMP(copy), GST_BUFFER_TIMESTAMP(source));
  EXPECT_EQ(GST_BUFFER_DURATION(copy), GST_BUFFER_DURATION(source));
  EXPECT_EQ(GST_BUFFER_OFFSET(copy), GST_BUFFER_OFFSET(source));
  EXPECT_EQ(GST_BUFFER_OFFSET_END(copy), GST_BUFFER_OFFSET_END(source));
  EXPECT_EQ(copy->parent, nullptr);
  EXPECT_EQ(GST_BUFFER_FREE_FUNC(copy), nullptr);
  // The copy owns what it points to, even where the source only borrowed its data. Without a
  // payload both pointers are null.
  EXPECT_EQ(GST_BUFFER_MALLOCDATA(copy), GST_BUFFER_DATA(copy));
  if (source_data == nullptr) {
    EXPECT_EQ(GST_BUFFER_DATA(copy), nullptr);
  } else {
    ASSERT_NE(GST_BUFFER_DATA(copy), nullptr);
    EXPECT_NE(GST_BUFFER_DATA(copy), source_data);
    EXPECT_EQ(memcmp(GST_BUFFER_DATA(copy), source_data, size), 0);
  }

  // The copy must not depend on the source's memory.
  gst_buffer_unref(source);
  // Compares with the static bytes, not source_data, which for the heap source was freed with its
  // buffer. A payload still shared with the source would show here.
  if (GST_BUFFER_DATA(copy) != nullptr) {
    EXPECT_EQ(memcmp(GST_BUFFER_DATA(copy), payload_bytes, size), 0);
  }
  gst_buffer_unref(copy);
}

INSTANTIATE_TEST_SUITE_P(GstCore, CopyTest,
                         testing::Values(BufferMaker{"heap_payload", heap_source},
                                         BufferMaker{"borrowed_payload_of_a_subtype",
                                                     borrowed_source},
                                         BufferMaker{"no_payload", gst_buffer_new}),
                         param_name<BufferMaker>);

// The types are fetched before gst_init and again after it, since a client may keep a type from
// before initialisation and it has to stay the same.
TEST(GstCoreTest, TypeHierarchy) {
  const GType mini_object_type = GST_TYPE_MINI_OBJECT;
  const GType buffer_type = GST_TYPE_BUFFER;
  gst_init(nullptr, nullptr);

  EXPECT_EQ(GST_TYPE_MINI_OBJECT, mini_object_type);
  EXPECT_EQ(GST_TYPE_BUFFER, buffer_type);
  EXPECT_STREQ(g_type_name(mini_object_type), "GstMiniObject");
  EXPECT_STREQ(g_type_name(buffer_type), "GstBuffer");
  EXPECT_TRUE(G_TYPE_IS_FUNDAMENTAL(mini_object_type));
  EXPECT_TRUE(G_TYPE_IS_ABSTRACT(mini_object_type));
  EXPECT_TRUE(G_TYPE_IS_DEEP_DERIVABLE(mini_object_type));
  EXPECT_FALSE(G_TYPE_IS_ABSTRACT(buffer_type));
  EXPECT_EQ(g_type_parent(buffer_type), mini_object_type);
  EXPECT_TRUE(g_type_is_a(buffer_type, mini_object_type));
  EXPECT_FALSE(g_type_is_a(mini_object_type, buffer_type));
  // Mini objects form a fundamental type of their own outside GObject, so the GObject reference
  // functions do not apply to buffers.
  EXPECT_FALSE(g_type_is_a(buffer_type, G_TYPE_OBJECT));

  GstBuffer *buf = new_test_buffer();
  EXPECT_TRUE(GST_IS_BUFFER(buf));
  EXPECT_TRUE(GST_IS_MINI_OBJECT(buf));
  // Shows that the class initialiser's override, not the inherited finalize, is what instances of
  // the subtype see.
  EXPECT_EQ(GST_MINI_OBJECT_GET_CLASS(buf)->finalize, test_buffer_finalize);
  gst_buffer_unref(buf);
}

class RefusedCallTest : public testing::TestWithParam<RefusedCall> {};

TEST_P(RefusedCallTest, WarnsUnderTheBareFunctionName) {
  // Starts as its own address, which is not null, so the check at the end can pass only if the
  // call ran and its result was stored.
  gpointer result = &result;
  EXPECT_CRITICAL(result = GetParam().call(), GetParam().critical);
  EXPECT_EQ(result, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    GstCore, RefusedCallTest,
    testing::Values(RefusedCall{"ref_null", [] { return gpointer(gst_mini_object_ref(nullptr)); },
                                "gst_mini_object_ref: assertion 'mini_object != NULL' failed"},
                    RefusedCall{"unref_null",
                                [] {
                                  // This function returns nothing, so the null is supplied here;
                                  // for this case the message is the real check.
                                  gst_mini_object_unref(nullptr);
                                  return gpointer(nullptr);
                                },
                                "gst_mini_object_unref: assertion 'mini_object != NULL' failed"},
                    RefusedCall{"copy_null", [] { return gpointer(gst_mini_object_copy(nullptr)); },
                                "gst_mini_object_copy: assertion 'mini_object != NULL' failed"},
                    RefusedCall{
                        "new_of_a_foreign_type",
                        [] { return gpointer(gst_mini_object_new(G_TYPE_OBJECT)); },
                        "gst_mini_object_new: assertion 'g_type_is_a (type, GST_TYPE_MINI_OBJECT)' "
                        "failed"}),
    param_name<RefusedCall>);
