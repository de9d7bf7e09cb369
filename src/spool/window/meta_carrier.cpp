// Carriers of metas: made by each meta's own copy transform, shared where the metas are alike.
#include "meta_carrier.h"

#include <cstring>

namespace spool {

namespace {

// The metas of one buffer, as many as a carrier is compared for; more go on a carrier of their
// own.
constexpr guint compared_metas = 8;

bool is_copied(const GstMeta *meta) {
  return meta->info->transform_func != nullptr;
}

// A buffer's metas that a copy keeps, in their order on it; false when there are more than a
// carrier is compared for.
bool metas_in_order(GstBuffer *buffer, GstMeta **metas, guint *count) {
  *count = 0;
  gpointer state = nullptr;
  while (GstMeta *meta = gst_buffer_iterate_meta(buffer, &state)) {
    if (!is_copied(meta))
      continue;
    if (*count == compared_metas)
      return false;
    metas[(*count)++] = meta;
  }
  return true;
}

// Copies every meta of `from` to `to` through its transform, as gst_buffer_copy_into() does for
// a copy of the whole buffer. That prepends each copy: the order comes out reversed, and a copy
// of a copy has the order of the original. Memory metas are copied too, since the buffer made of
// the record has the bytes that they describe.
void copy_metas(GstBuffer *from, GstBuffer *to) {
  GstMetaTransformCopy copy = {FALSE, 0, static_cast<gsize>(-1)};
  gpointer state = nullptr;
  while (GstMeta *meta = gst_buffer_iterate_meta(from, &state))
    if (is_copied(meta))
      meta->info->transform_func(to, meta, from, _gst_meta_transform_copy, &copy);
}

bool is_number(GType type) {
  return type == G_TYPE_BOOLEAN || type == G_TYPE_INT || type == G_TYPE_UINT ||
         type == G_TYPE_INT64 || type == G_TYPE_UINT64;
}

GstStructure *structure_of(GstMeta *meta) {
  return gst_custom_meta_get_structure(reinterpret_cast<GstCustomMeta *>(meta));
}

bool is_number_field(const GstStructure *structure, guint i) {
  return is_number(
      gst_structure_get_field_type(structure, gst_structure_nth_field_name(structure, i)));
}

// How many numbers of the meta its record holds, with `taken` held already: the number fields of
// a custom meta, where they fit; none of any other.
guint numbers_of(GstMeta *meta, guint taken) {
  if (!gst_meta_info_is_custom(meta->info))
    return 0;
  const GstStructure *structure = structure_of(meta);
  guint numbers = 0;
  for (guint i = 0; i < static_cast<guint>(gst_structure_n_fields(structure)); i++)
    numbers += is_number_field(structure, i);
  return taken + numbers <= MetaValues::most ? numbers : 0;
}

// Whether two custom metas have the same fields, by name and type, in the same order, and equal
// values in those that are not numbers.
bool same_fields(const GstStructure *a, const GstStructure *b) {
  const gint fields = gst_structure_n_fields(a);
  if (fields != gst_structure_n_fields(b) || !gst_structure_has_name(b, gst_structure_get_name(a)))
    return false;
  for (gint i = 0; i < fields; i++) {
    const gchar *name = gst_structure_nth_field_name(a, static_cast<guint>(i));
    if (std::strcmp(name, gst_structure_nth_field_name(b, static_cast<guint>(i))) != 0)
      return false;
    const GValue *value = gst_structure_get_value(a, name);
    const GValue *other = gst_structure_get_value(b, name);
    if (G_VALUE_TYPE(value) != G_VALUE_TYPE(other) ||
        (!is_number(G_VALUE_TYPE(value)) && gst_value_compare(value, other) != GST_VALUE_EQUAL))
      return false;
  }
  return true;
}

// Whether a meta is alike another of the same kind, of which its record holds `numbers`. A custom
// meta's values are its structure, which each copy copies. Any other meta is a C structure whose
// fields only its own code knows: bytes of padding between them are left as they were allocated,
// so that neither its bytes nor anything else can tell two of them equal; it is alike no other.
bool alike(GstMeta *a, GstMeta *b, guint numbers) {
  if (a->info != b->info || !gst_meta_info_is_custom(a->info))
    return false;
  if (numbers > 0)
    return same_fields(structure_of(a), structure_of(b));
  return gst_structure_is_equal(structure_of(a), structure_of(b));
}

// Whether a carrier, whose metas are in reverse order, holds metas alike the buffer's.
bool carries(GstBuffer *carrier, GstMeta *const *metas, guint count) {
  GstMeta *carried[compared_metas];
  guint carried_count = 0;
  if (!metas_in_order(carrier, carried, &carried_count) || carried_count != count)
    return false;
  guint taken = 0;
  for (guint i = 0; i < count; i++) {
    const guint numbers = numbers_of(metas[i], taken);
    if (!alike(carried[count - 1 - i], metas[i], numbers))
      return false;
    taken += numbers;
  }
  return true;
}

guint64 number_of(const GValue *value) {
  switch (G_VALUE_TYPE(value)) {
  case G_TYPE_BOOLEAN:
    return g_value_get_boolean(value) ? 1 : 0;
  case G_TYPE_INT:
    return static_cast<guint64>(static_cast<gint64>(g_value_get_int(value)));
  case G_TYPE_UINT:
    return g_value_get_uint(value);
  case G_TYPE_INT64:
    return static_cast<guint64>(g_value_get_int64(value));
  default:
    return g_value_get_uint64(value);
  }
}

void set_number(GstStructure *structure, const gchar *name, guint64 number) {
  switch (gst_structure_get_field_type(structure, name)) {
  case G_TYPE_BOOLEAN:
    gst_structure_set(structure, name, G_TYPE_BOOLEAN, number != 0, nullptr);
    break;
  case G_TYPE_INT:
    gst_structure_set(structure, name, G_TYPE_INT, static_cast<gint>(number), nullptr);
    break;
  case G_TYPE_UINT:
    gst_structure_set(structure, name, G_TYPE_UINT, static_cast<guint>(number), nullptr);
    break;
  case G_TYPE_INT64:
    gst_structure_set(structure, name, G_TYPE_INT64, static_cast<gint64>(number), nullptr);
    break;
  default:
    gst_structure_set(structure, name, G_TYPE_UINT64, number, nullptr);
    break;
  }
}

// Calls `each(structure, field name, index of its number)` for the numbers of the metas, in order.
template <typename Each> guint for_each_number(GstMeta *const *metas, guint count, Each each) {
  guint taken = 0;
  for (guint i = 0; i < count; i++) {
    if (numbers_of(metas[i], taken) == 0)
      continue;
    GstStructure *structure = structure_of(metas[i]);
    for (guint field = 0; field < static_cast<guint>(gst_structure_n_fields(structure)); field++)
      if (is_number_field(structure, field))
        each(structure, gst_structure_nth_field_name(structure, field), taken++);
  }
  return taken;
}

} // namespace

GstBuffer *carry_metas(MetaCarriers *carriers, GstBuffer *buffer, MetaValues *values) {
  values->count = 0;
  // 1. The metas that a copy keeps, and the numbers that the record holds of them.
  GstMeta *metas[compared_metas];
  guint count = 0;
  const bool compared = metas_in_order(buffer, metas, &count);
  if (compared && count == 0)
    return nullptr;
  if (compared)
    values->count =
        for_each_number(metas, count, [&](GstStructure *structure, const gchar *name, guint index) {
          values->value[index] = number_of(gst_structure_get_value(structure, name));
        });
  // 2. A recent carrier of alike metas.
  if (compared)
    for (GstBuffer *recent : carriers->recent)
      if (recent != nullptr && carries(recent, metas, count))
        return gst_buffer_ref(recent);
  // 3. A new one, kept for the buffers that follow in place of the oldest; a buffer of more metas
  // than are compared has them on its carrier as they are.
  GstBuffer *made = gst_buffer_new();
  copy_metas(buffer, made);
  if (!compared)
    return made;
  GstBuffer *&slot = carriers->recent[carriers->next];
  carriers->next = (carriers->next + 1) % MetaCarriers::kept;
  if (slot != nullptr)
    gst_buffer_unref(slot);
  slot = gst_buffer_ref(made);
  return made;
}

guint carried_value_count(GstBuffer *carrier) {
  GstMeta *carried[compared_metas];
  guint count = 0;
  if (!metas_in_order(carrier, carried, &count))
    return 0;
  GstMeta *metas[compared_metas];
  for (guint i = 0; i < count; i++)
    metas[i] = carried[count - 1 - i];
  return for_each_number(metas, count, [](GstStructure *, const gchar *, guint) {});
}

void add_carried_metas(GstBuffer *carrier, const MetaValues &values, GstBuffer *buffer) {
  copy_metas(carrier, buffer);
  if (values.count == 0)
    return;
  GstMeta *metas[compared_metas];
  guint count = 0;
  metas_in_order(buffer, metas, &count);
  for_each_number(metas, count, [&](GstStructure *structure, const gchar *name, guint index) {
    set_number(structure, name, values.value[index]);
  });
}

void meta_carriers_clear(MetaCarriers *carriers) {
  for (GstBuffer *&recent : carriers->recent)
    gst_clear_buffer(&recent);
  carriers->next = 0;
}

} // namespace spool
