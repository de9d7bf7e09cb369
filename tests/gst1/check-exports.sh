#!/bin/sh
# Checks what a built libgstspoolchunk-1.0 shows the dynamic linker: it defines only the
# gst_spool_* names and gst_is_spool_memory, and needs no C++ runtime.
#   check-exports.sh LIBRARY
set -eu
library=$1
exports=$(nm -D --defined-only "$library" | awk '{ print $3 }')
[ -n "$exports" ] || { echo "no exports in $library"; exit 1; }
stray=$(printf '%s\n' "$exports" | grep -Ev '^(gst_spool_[a-z_]+|gst_is_spool_memory)$' || true)
if [ -n "$stray" ]; then
  echo "exported beyond the API:"
  echo "$stray"
  exit 1
fi
for name in gst_spool_allocator_get_type gst_spool_allocator_new gst_is_spool_memory \
  gst_spool_memory_park gst_spool_memory_is_parked gst_spool_memory_get_path \
  gst_spool_buffer_park gst_spool_buffer_copy gst_spool_log_get_type gst_spool_log_new \
  gst_spool_log_append gst_spool_log_write gst_spool_log_segment_take_memory \
  gst_spool_log_segment_share_memory gst_spool_log_punch_pending \
  gst_spool_log_segment_get_path gst_spool_log_flush gst_spool_log_keep_files \
  gst_spool_log_adopt_segment; do
  printf '%s\n' "$exports" | grep -qx "$name" || { echo "not exported: $name"; exit 1; }
done
if readelf -d "$library" | grep NEEDED | grep -E 'libstdc\+\+|libgcc_s'; then
  echo "needs the C++ runtime"
  exit 1
fi
echo "exports: $(printf '%s\n' "$exports" | wc -l) names, no C++ runtime"
