// Internals shared by the 0.10 library's sources: the class-wide state, the page round-up, the
// file-length rule and the checks that open every function taking a buffer.
#pragma once

#include <gst/spoolchunk/gstspoolchunk.h>

#include <cstdint>

#include "holders.h"
#include "precondition.h"
#include "system.h"

static_assert(offsetof(GstSpoolChunk, buffer) == 0,
              "a GstSpoolChunk must be usable wherever a GstBuffer is expected");

namespace spoolchunk {

// The registered type id, or 0 while no call has registered the type yet.
extern GType chunk_type;

// The page size that the class initialiser read; valid once the first buffer exists.
guint page_size() noexcept;

// ((n - 1) / page + 1) * page in 32-bit unsigned arithmetic: the smallest multiple of the page
// size that is not less than n, or 0 where that wraps (n == 0, n > 2^32 - page).
inline guint round_up_to_page(guint n) noexcept {
  const guint page = page_size();
  return ((n - 1) / page + 1) * page;
}

// Whether buf is a GstSpoolChunk, or of a subtype. Buffers of other types come from anywhere in
// a pipeline, and nothing of their record past the GstBuffer may be read. While the type is not
// registered no instance can be of it, so the test registers nothing.
inline bool is_spool_chunk(const GstSpoolChunk *buf) noexcept {
  const GType type = chunk_type;
  return type != 0 && G_TYPE_CHECK_INSTANCE_TYPE(buf, type);
}

// The first two checks of every function that takes a buffer, in their order: it is there, and
// it is one of ours.
inline bool check_buffer(const GstSpoolChunk *buf, const char *function) noexcept {
  return check(buf != nullptr, function, "buf != NULL") &&
         check(is_spool_chunk(buf), function, "GST_IS_SPOOL_CHUNK (buf)");
}

// File lengths reach the system as signed 32-bit values on every ABI, as they do on the 32-bit
// target, so a length of 2^31 or more arrives negative and the system refuses it (EINVAL).
inline bool set_chunk_file_length(int fd, guint length) noexcept {
  return sys::set_file_length(fd, static_cast<std::int32_t>(length));
}

// The spool directory and its name template.
bool spool_defaults_exist() noexcept;
void create_spool_defaults() noexcept;

// The unmap shared by gst_spool_chunk_unmap and gst_spool_chunk_resize_and_unmap; it reports its
// refusals under "gst_spool_chunk_unmap" whoever calls it. Once the mapping is released,
// mapped_size becomes next_mapped_size, whether or not the close that follows succeeds.
bool unmap_chunk(GstSpoolChunk *buf, guint next_mapped_size) noexcept;

// A copy of the current name template, for mkstemp to fill in.
SliceBlock copy_name_template() noexcept;

} // namespace spoolchunk
