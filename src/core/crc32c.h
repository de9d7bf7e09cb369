// CRC-32C (Castagnoli, the iSCSI and ext4 polynomial), for the checksums of what the plug-in
// keeps on disk. GLib has none and zlib's is the other polynomial; a table of 256 words made at
// compile time is fast enough for a journal of a few KiB a second.
#pragma once

#include <glib.h>

namespace spoolchunk {

// The CRC-32C of `length` bytes, continued from `crc`, the CRC of the bytes before them (0 for
// none): crc32c(crc32c(0, a), b) is the CRC of a followed by b.
guint32 crc32c(guint32 crc, const void *bytes, gsize length) noexcept;

} // namespace spoolchunk
