// GstMiniObject: registration of the fundamental type, creation, reference counting, copy.
#include <gst/gstminiobject.h>

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
// The 0.10 layout on x86_64 and i386, which clients compiled against the real core rely on.
static_assert(sizeof(GstMiniObject) == (GLIB_SIZEOF_VOID_P == 8 ? 24 : 16));
// GTypeInstance is a single class pointer, so refcount follows at 8 or 4. With two 4-byte integers
// and one reserved pointer the record comes to 8 + 4 + 4 + 8 = 24, or 16 with 4-byte pointers.
static_assert(offsetof(GstMiniObject, refcount) == GLIB_SIZEOF_VOID_P);
static_assert(sizeof(GstMiniObjectClass) == (GLIB_SIZEOF_VOID_P == 8 ? 32 : 16));
static_assert(offsetof(GstMiniObjectClass, finalize) == 2 * GLIB_SIZEOF_VOID_P);
#endif

namespace {

// 0 means not registered yet; g_once_init_leave stores the type id here, which is never 0.
constinit gsize mini_object_type = 0;

// Reports a refused precondition as g_return_val_if_fail does, but with the bare function
// name, which G_STRFUNC does not give in C++. Returns whether the check passed.
bool check(bool passed, const char *function, const char *expression) noexcept {
  if (G_LIKELY(passed))
    return true;
  // Logs a critical message and returns, so each caller has to leave by itself when check gives
  // false.
  g_return_if_fail_warning(nullptr, function, expression);
  return false;
}

// Inherited by subtypes that set no copy of their own. The name is read from the instance's class,
// so the warning shows the actual subtype.
GstMiniObject *default_copy(const GstMiniObject *mini_object) {
  g_warning("GstMiniObject classes must implement GstMiniObject::copy; %s does not",
            g_type_name(G_TYPE_FROM_CLASS(mini_object->instance.g_class)));
  return nullptr;
}

// Ends the finalize chain: a subtype can call its parent's finalize without testing for NULL.
void default_finalize(GstMiniObject *) {}

void class_init(gpointer klass, gpointer) {
  GstMiniObjectClass *mini_object_class = GST_MINI_OBJECT_CLASS(klass);

  mini_object_class->copy = default_copy;
  mini_object_class->finalize = default_finalize;
}

// Done here rather than in gst_mini_object_new so that subtypes' instance_init see it already.
void instance_init(GTypeInstance *instance, gpointer) {
  GstMiniObject *mini_object = GST_MINI_OBJECT_CAST(instance);

  // The creator owns this first reference and gives it up with gst_mini_object_unref.
  mini_object->refcount = 1;
  mini_object->flags = 0;
}

constexpr GTypeInfo mini_object_info = {
    .class_size = sizeof(GstMiniObjectClass),
    .base_init = nullptr,
    .base_finalize = nullptr,
    .class_init = class_init,
    .class_finalize = nullptr,
    .class_data = nullptr,
    .instance_size = sizeof(GstMiniObject),
    .n_preallocs = 0,
    .instance_init = instance_init,
    .value_table = nullptr,
};

constexpr GTypeFundamentalInfo mini_object_fundamental_info = {
    .type_flags =
        static_cast<GTypeFundamentalFlags>(G_TYPE_FLAG_CLASSED | G_TYPE_FLAG_INSTANTIATABLE |
                                           G_TYPE_FLAG_DERIVABLE | G_TYPE_FLAG_DEEP_DERIVABLE),
};

} // namespace

GType gst_mini_object_get_type(void) {
  // One thread gets TRUE and registers; others arriving meanwhile wait until g_once_init_leave
  // publishes the id. Later calls just read it.
  if (g_once_init_enter(&mini_object_type)) {
    const GType type =
        g_type_register_fundamental(g_type_fundamental_next(), "GstMiniObject", &mini_object_info,
                                    &mini_object_fundamental_info, G_TYPE_FLAG_ABSTRACT);
    g_once_init_leave(&mini_object_type, type);
  }
  return mini_object_type;
}

GstMiniObject *gst_mini_object_new(GType type) {
  // GST_TYPE_MINI_OBJECT calls the get_type function, so the base type is registered by the time
  // of the test. Unrelated types are refused before any memory is allocated.
  if (!check(g_type_is_a(type, GST_TYPE_MINI_OBJECT), "gst_mini_object_new",
             "g_type_is_a (type, GST_TYPE_MINI_OBJECT)"))
    return nullptr;
  return GST_MINI_OBJECT_CAST(g_type_create_instance(type));
}

GstMiniObject *gst_mini_object_copy(const GstMiniObject *mini_object) {
  if (!check(mini_object != nullptr, "gst_mini_object_copy", "mini_object != NULL"))
    return nullptr;
  // Dispatches on the instance's class; a GstBuffer ends up in the copy function of gstbuffer.cpp.
  // The source's reference count is left alone.
  return GST_MINI_OBJECT_GET_CLASS(mini_object)->copy(mini_object);
}

GstMiniObject *gst_mini_object_ref(GstMiniObject *mini_object) {
  if (!check(mini_object != nullptr, "gst_mini_object_ref", "mini_object != NULL"))
    return nullptr;
  // The caller must already hold a reference, or be lent one, since an increment cannot revive an
  // object whose count has reached 0.
  g_atomic_int_inc(&mini_object->refcount);
  return mini_object;
}

void gst_mini_object_unref(GstMiniObject *mini_object) {
  if (!check(mini_object != nullptr, "gst_mini_object_unref", "mini_object != NULL"))
    return;
  if (!check(GST_MINI_OBJECT_REFCOUNT_VALUE(mini_object) > 0, "gst_mini_object_unref",
             "mini_object->refcount > 0"))
    return;
  // Decrement and test are one atomic step, so just one thread sees the count reach 0. With a
  // count of 2, the first unref leaves 1 and returns here; the second goes on to finalise.
  if (!g_atomic_int_dec_and_test(&mini_object->refcount))
    return;
  // Must come before the instance is freed, because finalize still reads the object's fields.
  GST_MINI_OBJECT_GET_CLASS(mini_object)->finalize(mini_object);
  g_type_free_instance(&mini_object->instance);
}
