// The metas of buffers kept as records. A record holds no GstBuffer, so what the metas of its
// buffer say is kept on a carrier: a buffer without memory that holds copies of them, shared by
// the records whose metas are alike: custom metas whose fields have the same names and types and
// equal values but for their numbers (vp8enc's GstVP8Meta, whose picture index counts up frame by
// frame). The numbers go in the record, a few bytes, so that a window of an hour holds a few
// carriers where it would hold a whole buffer a frame. A buffer with any other meta has a carrier
// of its own.
#pragma once

#include <gst/gst.h>

namespace spool {

// The numbers of a buffer's custom metas that its record holds, in the order of the metas on
// the buffer and of the fields in each structure; the carrier says how many.
struct MetaValues {
  static constexpr guint most = 8;
  guint64 value[most];
  guint count;
};

// The carriers made last for one stream, for the next buffers to share. Used by the one thread
// that brings the stream's buffers into its window.
struct MetaCarriers {
  static constexpr int kept = 4; // a cycle of temporal layers' metas shares as well
  GstBuffer *recent[kept];
  guint next;
};

// A reference on a carrier of the buffer's metas, nullptr when it has none, with the numbers
// that its record keeps in *values. As in any copy of a buffer, a meta of a kind without a
// transform is not copied.
GstBuffer *carry_metas(MetaCarriers *carriers, GstBuffer *buffer, MetaValues *values);

// How many numbers a record of metas on this carrier holds.
guint carried_value_count(GstBuffer *carrier);

// Adds copies of the carrier's metas with the record's numbers to a buffer made of the record,
// in the order that the buffer came with.
void add_carried_metas(GstBuffer *carrier, const MetaValues &values, GstBuffer *buffer);

void meta_carriers_clear(MetaCarriers *carriers);

} // namespace spool
