// The coding of the journal, field by field, little-endian whatever the machine.
#include "window/persistent/journal_coding.h"

#include "window/persistent/names.h"

#include <crc32c.h>

#include <string.h>

namespace spool::journal {

namespace {

// -----------------------------------------------------------------------------------------------
// Writing

void put_u16(GByteArray *bytes, guint16 value) {
  // Swapped on big-endian machines alone, so 0x0102 is stored as the bytes 02 01 everywhere.
  const guint16 little = GUINT16_TO_LE(value);
  g_byte_array_append(bytes, reinterpret_cast<const guint8 *>(&little), sizeof little);
}

void put_u32(GByteArray *bytes, guint32 value) {
  const guint32 little = GUINT32_TO_LE(value);
  g_byte_array_append(bytes, reinterpret_cast<const guint8 *>(&little), sizeof little);
}

void put_u64(GByteArray *bytes, guint64 value) {
  const guint64 little = GUINT64_TO_LE(value);
  g_byte_array_append(bytes, reinterpret_cast<const guint8 *>(&little), sizeof little);
}

void put_i64(GByteArray *bytes, gint64 value) {
  put_u64(bytes, static_cast<guint64>(value));
}

// Stores the bit pattern, not a converted number, so that a rate comes back exactly: 1.0 goes out
// as 0x3FF0000000000000.
void put_f64(GByteArray *bytes, gdouble value) {
  guint64 bits;
  memcpy(&bits, &value, sizeof bits);
  put_u64(bytes, bits);
}

void put_string(GByteArray *bytes, const gchar *text) {
  if (text == nullptr) {
    put_u32(bytes, 0);
    return;
  }
  // The length counts the NUL, which keeps an empty string (length 1) apart from nullptr (length
  // 0). For abc that is a length of 4 and 4 bytes, 8 in all.
  const gsize length = strlen(text) + 1;
  put_u32(bytes, static_cast<guint32>(length));
  g_byte_array_append(bytes, reinterpret_cast<const guint8 *>(text), static_cast<guint>(length));
}

// Written field by field, so that no padding of the structure gets into the journal: 80 bytes in
// the order that take_segment reads.
void put_segment(GByteArray *bytes, const SegmentFields &segment) {
  put_u32(bytes, segment.flags);
  put_f64(bytes, segment.rate);
  put_f64(bytes, segment.applied_rate);
  put_u32(bytes, segment.format);
  const guint64 fields[] = {segment.base, segment.offset,   segment.start,   segment.stop,
                            segment.time, segment.position, segment.duration};
  for (guint64 field : fields)
    put_u64(bytes, field);
}

// The order of the puts is the format itself: take_body must read the same fields in the same
// order and widths. Kind and length are left to encode_entry.
void put_body(GByteArray *bytes, const Entry &entry) {
  switch (entry.kind) {
  case EntryKind::writer_start:
    put_i64(bytes, entry.writer_start.junction);
    put_u64(bytes, entry.writer_start.wall_clock);
    break;
  case EntryKind::segment:
    put_u32(bytes, entry.segment.segment);
    put_string(bytes, entry.segment.name);
    break;
  case EntryKind::stream:
    put_u32(bytes, entry.stream.stream);
    put_string(bytes, entry.stream.caps);
    put_segment(bytes, entry.stream.segment);
    put_string(bytes, entry.stream.stream_tags);
    put_string(bytes, entry.stream.global_tags);
    break;
  case EntryKind::header:
    put_u32(bytes, entry.header.stream);
    put_u64(bytes, entry.header.flags);
    put_u64(bytes, entry.header.pts);
    put_u64(bytes, entry.header.dts);
    put_u64(bytes, entry.header.duration);
    put_u32(bytes, entry.header.size);
    g_byte_array_append(bytes, entry.header.bytes, entry.header.size);
    break;
  case EntryKind::group:
    put_u32(bytes, entry.group.stream);
    put_i64(bytes, entry.group.start);
    put_u64(bytes, entry.group.timestamp);
    break;
  case EntryKind::record: {
    // A record's body has a fixed size: two 32-bit ids, eight 64-bit fields, then start, end and
    // wall clock, 8 + 64 + 24 = 96 bytes.
    const RecordEntry &record = entry.record;
    put_u32(bytes, record.stream);
    put_u32(bytes, record.segment);
    const guint64 fields[] = {record.place, record.size,     record.flags,  record.pts,
                              record.dts,   record.duration, record.offset, record.offset_end};
    for (guint64 field : fields)
      put_u64(bytes, field);
    put_i64(bytes, record.start);
    put_i64(bytes, record.end);
    put_u64(bytes, record.wall_clock);
    break;
  }
  case EntryKind::drop:
    put_u32(bytes, entry.drop.stream);
    put_u64(bytes, entry.drop.until);
    break;
  case EntryKind::end:
    put_u32(bytes, entry.end.stream);
    break;
  }
}

// -----------------------------------------------------------------------------------------------
// Reading: a cursor over bytes that refuses to step past their end. Once a read fails, every
// later one fails too, so that a decoder checks once, at its end.

class Cursor {
public:
  // Borrows the bytes: what take() and string() return points into them and lasts no longer than
  // they do.
  Cursor(const guint8 *bytes, gsize length) : at_(bytes), left_(length) {}

  bool ok() const { return ok_; }
  gsize left() const { return left_; }

  const guint8 *take(gsize length) {
    // Comparing with what is left, instead of advancing the pointer first, keeps a huge length
    // read from the journal from overflowing it. A failed take does not move the cursor, so left()
    // can stay above 0 and a loop on it must check ok() as well.
    if (!ok_ || length > left_) {
      ok_ = false;
      return nullptr;
    }
    const guint8 *start = at_;
    at_ += length;
    left_ -= length;
    return start;
  }

  guint16 u16() {
    // Starts at 0 because copy() leaves its target untouched on failure: a failed read gives 0, as
    // in u32() and u64().
    guint16 little = 0;
    copy(&little, sizeof little);
    return GUINT16_FROM_LE(little);
  }
  guint32 u32() {
    guint32 little = 0;
    copy(&little, sizeof little);
    return GUINT32_FROM_LE(little);
  }
  guint64 u64() {
    guint64 little = 0;
    copy(&little, sizeof little);
    return GUINT64_FROM_LE(little);
  }
  gint64 i64() { return static_cast<gint64>(u64()); }
  gdouble f64() {
    const guint64 bits = u64();
    gdouble value;
    memcpy(&value, &bits, sizeof value);
    return value;
  }

  // A string that ends in its only NUL, or nullptr for length 0 (and for a bad one, which
  // fails the cursor).
  const gchar *string() {
    const guint32 length = u32();
    if (length == 0)
      return nullptr;
    const guint8 *bytes = take(length);
    // The first NUL must be the last byte. With length 5, the bytes a b NUL c NUL are refused,
    // since the first NUL is at index 2 and not 4; so strlen on the result stays inside the entry.
    if (bytes == nullptr || memchr(bytes, '\0', length) != bytes + length - 1) {
      ok_ = false;
      return nullptr;
    }
    return reinterpret_cast<const gchar *>(bytes);
  }

private:
  void copy(void *to, gsize length) {
    if (const guint8 *from = take(length))
      memcpy(to, from, length);
  }

  const guint8 *at_;
  gsize left_;
  bool ok_ = true;
};

// Checks nothing itself: past the end the fields come out as 0, and take_body's final ok() reports
// it.
SegmentFields take_segment(Cursor &cursor) {
  SegmentFields segment{};
  segment.flags = cursor.u32();
  segment.rate = cursor.f64();
  segment.applied_rate = cursor.f64();
  segment.format = cursor.u32();
  guint64 *fields[] = {&segment.base, &segment.offset,   &segment.start,   &segment.stop,
                       &segment.time, &segment.position, &segment.duration};
  for (guint64 *field : fields)
    *field = cursor.u64();
  return segment;
}

// Decodes the body of an entry of a known kind; false where it is shorter than its fields.
bool take_body(Cursor &cursor, Entry *entry) {
  // Bytes left over after the known fields are not an error, so a body may be longer than this
  // decoder knows. Stream and segment ids are passed on as read, without a check that they were
  // declared.
  switch (entry->kind) {
  case EntryKind::writer_start:
    entry->writer_start.junction = cursor.i64();
    entry->writer_start.wall_clock = cursor.u64();
    break;
  case EntryKind::segment:
    entry->segment.segment = cursor.u32();
    entry->segment.name = cursor.string();
    // The name is opened in the window's directory: it must name a file there and nowhere else.
    return cursor.ok() && entry->segment.name != nullptr &&
           is_plain_file_name(entry->segment.name, strlen(entry->segment.name));
  case EntryKind::stream:
    entry->stream.stream = cursor.u32();
    entry->stream.caps = cursor.string();
    entry->stream.segment = take_segment(cursor);
    entry->stream.stream_tags = cursor.string();
    entry->stream.global_tags = cursor.string();
    break;
  case EntryKind::header:
    entry->header.stream = cursor.u32();
    entry->header.flags = cursor.u64();
    entry->header.pts = cursor.u64();
    entry->header.dts = cursor.u64();
    entry->header.duration = cursor.u64();
    entry->header.size = cursor.u32();
    // Points into the payload, not at a copy. A size larger than the rest of the body gives
    // nullptr and fails the cursor.
    entry->header.bytes = cursor.take(entry->header.size);
    break;
  case EntryKind::group:
    entry->group.stream = cursor.u32();
    entry->group.start = cursor.i64();
    entry->group.timestamp = cursor.u64();
    break;
  case EntryKind::record: {
    RecordEntry &record = entry->record;
    record.stream = cursor.u32();
    record.segment = cursor.u32();
    guint64 *fields[] = {&record.place, &record.size,     &record.flags,  &record.pts,
                         &record.dts,   &record.duration, &record.offset, &record.offset_end};
    for (guint64 *field : fields)
      *field = cursor.u64();
    record.start = cursor.i64();
    record.end = cursor.i64();
    record.wall_clock = cursor.u64();
    break;
  }
  case EntryKind::drop:
    entry->drop.stream = cursor.u32();
    entry->drop.until = cursor.u64();
    break;
  case EntryKind::end:
    entry->end.stream = cursor.u32();
    break;
  }
  return cursor.ok();
}

// A range test, which relies on the kinds being numbered without gaps from writer_start to end. A
// kind added after end needs this bound moved, or decode_entries skips its entries.
bool is_known(guint16 kind) {
  return kind >= static_cast<guint16>(EntryKind::writer_start) &&
         kind <= static_cast<guint16>(EntryKind::end);
}

// Overwrites four bytes that must exist already. The memcpy lets the address be unaligned, as it
// is when an earlier body has an odd length.
void put_u32_at(guint8 *at, guint32 value) {
  const guint32 little = GUINT32_TO_LE(value);
  memcpy(at, &little, sizeof little);
}

void put_u64_at(guint8 *at, guint64 value) {
  const guint64 little = GUINT64_TO_LE(value);
  memcpy(at, &little, sizeof little);
}

} // namespace

// -----------------------------------------------------------------------------------------------

void encode_header(Header *header, guint8 bytes[header_size]) {
  // The layout is the magic, 28 bytes of fields, zeros, and the checksum in the last four bytes.
  // decode_header looks for the checksum by the stored size, so header->size must be header_size
  // on entry.
  GByteArray *fields = g_byte_array_sized_new(header_size);
  g_byte_array_append(fields, magic, sizeof magic);
  put_u16(fields, header->major);
  put_u16(fields, header->minor);
  put_u32(fields, header->size);
  put_u32(fields, header->block_size);
  put_u64(fields, header->salt);
  put_u64(fields, header->created);
  const guint8 zeros[header_size] = {};
  // Pads up to the checksum's place. Fields added above must still leave those four bytes free, or
  // this unsigned length wraps.
  g_byte_array_append(fields, zeros, static_cast<guint>(header_size - 4 - fields->len));
  // Covers the padding too, and is kept in the caller's header as well as in the bytes.
  header->checksum = spoolchunk::crc32c(0, fields->data, fields->len);
  put_u32(fields, header->checksum);
  memcpy(bytes, fields->data, header_size);
  g_byte_array_unref(fields);
}

// Signature and major version are judged before size and checksum, so that a journal of another
// major version is reported as such even where the rest of its header is laid out differently. The
// minor version is read but not judged. On a problem the header may be partly filled.
HeaderProblem decode_header(const guint8 *bytes, gsize length, Header *header) {
  Cursor cursor{bytes, length};
  const guint8 *signature = cursor.take(sizeof magic);
  if (signature == nullptr || memcmp(signature, magic, sizeof magic) != 0)
    return HeaderProblem::not_a_journal;
  header->major = cursor.u16();
  header->minor = cursor.u16();
  if (!cursor.ok())
    return HeaderProblem::damaged;
  if (header->major != major_version)
    return HeaderProblem::unknown_version;
  header->size = cursor.u32();
  header->block_size = cursor.u32();
  header->salt = cursor.u64();
  header->created = cursor.u64();
  // The lower bound keeps size - 4 from wrapping below, and the bound by length keeps the checksum
  // inside the bytes. A header larger than header_size is accepted: its extra bytes count in the
  // checksum but are not decoded.
  if (!cursor.ok() || header->size < header_size || header->size > largest_header ||
      header->size > length)
    return HeaderProblem::damaged;
  guint32 stored;
  memcpy(&stored, bytes + header->size - 4, sizeof stored);
  header->checksum = GUINT32_FROM_LE(stored);
  if (spoolchunk::crc32c(0, bytes, header->size - 4) != header->checksum)
    return HeaderProblem::damaged;
  return HeaderProblem::none;
}

void encode_entry(GByteArray *bytes, const Entry &entry) {
  // An offset rather than a pointer, since appending may move the array's data.
  const guint at = bytes->len;
  put_u16(bytes, static_cast<guint16>(entry.kind));
  put_u16(bytes, 0);
  put_u32(bytes, 0);
  put_body(bytes, entry);
  // The body's length is known only now, so it replaces the zero put above. A drop entry begun at
  // offset 100 has 8 header bytes and a body of 12: the array ends at 120, and 120 - 100 - 8 = 12
  // is written at 104.
  put_u32_at(bytes->data + at + 4, static_cast<guint32>(bytes->len - at - entry_header_size));
}

// Takes a body that is coded already and checks neither it nor the kind. The body must not lie in
// the same array, whose data may move as it grows.
void encode_raw_entry(GByteArray *bytes, guint16 kind, const guint8 *body, guint32 length) {
  put_u16(bytes, kind);
  put_u16(bytes, 0);
  put_u32(bytes, length);
  g_byte_array_append(bytes, body, length);
}

// The payload must be in place behind the block header before this call, since the checksum covers
// it. The header holds the sequence at 0, the salt at 8, the length at 16 and the checksum at 20.
guint32 seal_block(guint8 *block, guint32 length, guint64 sequence, guint64 salt, guint32 chain) {
  put_u64_at(block, sequence);
  put_u64_at(block + 8, salt);
  put_u32_at(block + 16, length);
  // Takes in the 20 bytes before the checksum's own place. Starting from chain makes the result
  // depend on that value too: the same block sealed with another chain gets another checksum. The
  // result is returned so that it can serve as the chain of a following block.
  guint32 checksum = spoolchunk::crc32c(chain, block, 20);
  checksum = spoolchunk::crc32c(checksum, block + block_header_size, length);
  put_u32_at(block + 20, checksum);
  return checksum;
}

// Entries reach the visitor as they are decoded, so a false result can come after some were
// already taken. Their strings and bytes point into the payload and must be copied to outlive it.
// An empty payload is valid.
bool decode_entries(const guint8 *payload, gsize length, const EntryVisitor &visitor) {
  Cursor entries{payload, length};
  while (entries.left() > 0) {
    const guint16 kind = entries.u16();
    entries.u16(); // reserved
    const guint32 body_length = entries.u32();
    const guint8 *body = entries.take(body_length);
    // One check covers the four reads above. With 3 stray bytes at the end, the kind takes two and
    // the reserved field fails on the last one.
    if (!entries.ok())
      return false;
    // The body was stepped over by its length already, so an unknown kind costs nothing but its
    // entry, and the next one is found in its place.
    if (!is_known(kind))
      continue;
    Entry entry{};
    entry.kind = static_cast<EntryKind>(kind);
    // A cursor of its own over the body keeps a field that claims too much from reading on into
    // the next entry.
    Cursor fields{body, body_length};
    if (!take_body(fields, &entry))
      return false;
    visitor.take(visitor.data, entry);
  }
  return true;
}

} // namespace spool::journal
