#include "crc32c.h"

namespace spoolchunk {

namespace {

// The polynomial 0x1EDC6F41, bits reversed, as the CRC is computed least significant bit first.
constexpr guint32 castagnoli_reversed = 0x82F63B78u;

struct Table {
  guint32 words[256];
};

constexpr Table make_table() {
  Table table{};
  for (guint32 byte = 0; byte < 256; byte++) {
    guint32 crc = byte;
    for (int bit = 0; bit < 8; bit++)
      crc = (crc >> 1) ^ ((crc & 1u) != 0 ? castagnoli_reversed : 0u);
    table.words[byte] = crc;
  }
  return table;
}

// Constant-initialised: no constructor runs for it, and no guard.
constexpr Table table = make_table();

} // namespace

guint32 crc32c(guint32 crc, const void *bytes, gsize length) noexcept {
  // The register holds the complement between calls, so that continuing from a CRC equals
  // computing over the bytes joined.
  guint32 state = ~crc;
  const auto *at = static_cast<const guint8 *>(bytes);
  for (gsize i = 0; i < length; i++)
    state = (state >> 8) ^ table.words[(state ^ at[i]) & 0xFFu];
  return ~state;
}

} // namespace spoolchunk
