// The process-wide spool directory and the mkstemp name template built from it.
#include "gstspoolchunk-private.h"

#include <cstring>

namespace spoolchunk {
namespace {

constexpr char name_pattern[] = "/gstspoolchunk.XXXXXX";

// These three change together: template_block_size must match the block behind name_template,
// since the slice allocator needs it to free.
constinit gchar *spool_directory = nullptr;
constinit gchar *name_template = nullptr;
constinit guint template_block_size = 0;

void build_template() noexcept {
  // sizeof counts the pattern's terminating zero: /tmp gives 4 + 22 = 26 bytes.
  template_block_size = static_cast<guint>(strlen(spool_directory)) + sizeof name_pattern;
  name_template = static_cast<gchar *>(g_slice_alloc(template_block_size));
  stpcpy(stpcpy(name_template, spool_directory), name_pattern);
}

} // namespace

bool spool_defaults_exist() noexcept {
  return spool_directory != nullptr;
}

// Overwrites the pointers without freeing them, so call it only while spool_defaults_exist() is
// false.
void create_spool_defaults() noexcept {
  spool_directory = g_strdup("/tmp");
  build_template();
}

// Each caller gets its own block because mkostemp writes over the six X characters.
SliceBlock copy_name_template() noexcept {
  return SliceBlock{g_slice_copy(template_block_size, name_template), template_block_size};
}

} // namespace spoolchunk

using namespace spoolchunk;

void gst_spool_chunk_set_directory(const gchar *directory) {
  constexpr const char *self = "gst_spool_chunk_set_directory";
  // The empty directory would put every spool file in the root directory.
  if (!check(directory != nullptr, self, "directory != NULL") ||
      !check(*directory != '\0', self, "*directory != '\\0'"))
    return;
  gst_spool_chunk_get_type();

  g_free(spool_directory);
  spool_directory = g_strdup(directory);
  // Must come before build_template(), which overwrites the size this block was allocated with.
  g_slice_free1(template_block_size, name_template);
  build_template();
}

gchar *gst_spool_chunk_get_directory(void) {
  gst_spool_chunk_get_type();
  // The caller frees this copy with g_free; the original goes at the next directory change.
  return g_strdup(spool_directory);
}
