// The window's records of log buffers: their coding, their runs, and the buffers made of them.
#include "records.h"

#include <cstring>

namespace spool {

namespace {

// The log starts each buffer on this boundary: the place that follows a record is predicted so.
constexpr guint64 place_alignment = 8;
// The longest record: its mask, eleven 64-bit changes and the numbers of its metas, as varints.
constexpr gsize longest_record = 2 + (RecordCoding::fields + MetaValues::most) * 10;
// Doubling from here lands exactly on the largest capacity (256 * 2^8 = 65536), which the equality
// test in run_add relies on.
constexpr gsize first_capacity = 256;
constexpr gsize largest_capacity = 64 * 1024;

// Seven bits a byte, lowest first, the top bit set on each byte but the last: 300 becomes 0xAC
// 0x02. A 64-bit value takes at most ten bytes.
guint8 *put_varint(guint8 *to, guint64 value) noexcept {
  while (value >= 0x80) {
    *to++ = static_cast<guint8>(value | 0x80);
    value >>= 7;
  }
  *to++ = static_cast<guint8>(value);
  return to;
}

// Takes no end pointer: the clear top bit of the last byte stops it, so callers must start at a
// value that put_varint wrote, and keep count of the records themselves.
const guint8 *get_varint(const guint8 *from, guint64 *value) noexcept {
  guint64 result = 0;
  for (int shift = 0;; shift += 7) {
    const guint8 byte = *from++;
    result |= static_cast<guint64>(byte & 0x7f) << shift;
    if (!(byte & 0x80))
      break;
  }
  *value = result;
  return from;
}

// Small changes either way as small numbers.
guint64 zigzag(guint64 change) noexcept {
  // The sign moves to the lowest bit: 0, -1, 1, -2 become 0, 1, 2, 3. Without it a small negative
  // change would take ten bytes.
  return (change << 1) ^ static_cast<guint64>(static_cast<gint64>(change) >> 63);
}

guint64 unzigzag(guint64 coded) noexcept {
  // The second operand is 0 for an even code and all ones for an odd one: 3 gives 1 ^ ~0, which is
  // -2.
  return (coded >> 1) ^ (~(coded & 1) + 1);
}

// A record's fields as they are coded: the place as its distance from where the log would put
// it, the start as its distance from the last end, the end as its distance from the start. The
// arithmetic is modulo 2^64 both ways, so that every value, GST_CLOCK_TIME_NONE included, comes
// back as it was.
void to_fields(const Record &record, const RecordCoding &coding, guint64 *fields) noexcept {
  fields[0] = record.flags;
  fields[1] = record.size;
  fields[2] = record.place - coding.next_place;
  fields[3] = record.pts;
  fields[4] = record.dts;
  fields[5] = record.duration;
  fields[6] = record.offset;
  fields[7] = record.offset_end;
  fields[8] = static_cast<guint64>(record.start) - static_cast<guint64>(coding.last_end);
  fields[9] = static_cast<guint64>(record.end) - static_cast<guint64>(record.start);
  // The carrier is coded as its bare address, so the bytes mean something only within this
  // process, and coding it takes no reference.
  fields[10] = reinterpret_cast<guintptr>(record.metas);
}

// Needs the coding as it was before this record, thus before follow(); the start must be set
// before the end, which is counted from it.
void from_fields(const guint64 *fields, const RecordCoding &coding, Record *record) noexcept {
  record->flags = fields[0];
  record->size = fields[1];
  record->place = fields[2] + coding.next_place;
  record->pts = fields[3];
  record->dts = fields[4];
  record->duration = fields[5];
  record->offset = fields[6];
  record->offset_end = fields[7];
  record->start = static_cast<GstClockTimeDiff>(fields[8] + static_cast<guint64>(coding.last_end));
  record->end = static_cast<GstClockTimeDiff>(fields[9] + static_cast<guint64>(record->start));
  record->metas = reinterpret_cast<GstBuffer *>(static_cast<guintptr>(fields[10]));
}

void follow(const Record &record, RecordCoding *coding) noexcept {
  // Rounds up to the boundary: a record at place 0 of 13 bytes predicts 16, and if the next one is
  // there its place field is 0.
  coding->next_place =
      (record.place + record.size + place_alignment - 1) / place_alignment * place_alignment;
  coding->last_end = record.end;
}

guint8 *encode(const Record &record, RecordCoding *coding, guint8 *to) noexcept {
  guint64 fields[RecordCoding::fields];
  to_fields(record, *coding, fields);
  guint64 mask = 0;
  for (int i = 0; i < RecordCoding::fields; ++i) {
    // Timestamps 0, 40, 80 change by 0, 40, 40 from a zeroed coding: only the second differs from
    // the change before it and sets its bit.
    const guint64 change = fields[i] - coding->last[i];
    if (change != coding->change[i])
      mask |= G_GUINT64_CONSTANT(1) << i;
    coding->change[i] = change;
    coding->last[i] = fields[i];
  }
  to = put_varint(to, mask);
  for (int i = 0; i < RecordCoding::fields; ++i)
    if (mask & (G_GUINT64_CONSTANT(1) << i))
      to = put_varint(to, zigzag(coding->change[i]));
  // Their count is not written: decode asks the carrier for it, so it must equal
  // carried_value_count() of the record's metas, or all later records would be misread.
  for (guint i = 0; i < record.meta_values.count; i++)
    to = put_varint(to, zigzag(record.meta_values.value[i]));
  follow(record, coding);
  return to;
}

const guint8 *decode(const guint8 *from, RecordCoding *coding, Record *record) noexcept {
  guint64 mask = 0;
  from = get_varint(from, &mask);
  guint64 fields[RecordCoding::fields];
  for (int i = 0; i < RecordCoding::fields; ++i) {
    if (mask & (G_GUINT64_CONSTANT(1) << i)) {
      guint64 coded = 0;
      from = get_varint(from, &coded);
      coding->change[i] = unzigzag(coded);
    }
    // A field without a bit repeats its previous change; last moves on in either case, just as in
    // encode.
    fields[i] = coding->last[i] += coding->change[i];
  }
  from_fields(fields, *coding, record);
  // Reads the carrier itself, which must therefore still be alive whenever its record is decoded.
  record->meta_values.count = record->metas != nullptr ? carried_value_count(record->metas) : 0;
  for (guint i = 0; i < record->meta_values.count; i++) {
    guint64 coded = 0;
    from = get_varint(from, &coded);
    record->meta_values.value[i] = unzigzag(coded);
  }
  follow(*record, coding);
  return from;
}

} // namespace

bool record_is_keyframe(const Record &record) noexcept {
  return flags_start_group(record.flags);
}

bool RunCursor::next(Record *record) noexcept {
  if (left_ == 0)
    return false;
  // Only the cursor's own copy of the coding advances. Records added after it was made are not
  // seen, as left_ was fixed then.
  at_ = static_cast<gsize>(decode(run_->bytes + at_, &coding_, record) - run_->bytes);
  --left_;
  return true;
}

Run *run_new(GstSpoolLogSegment *segment) noexcept {
  // Zeroed memory gives the written and taken codings the same start, without which the first
  // record would not decode.
  auto *run = g_new0(Run, 1);
  run->segment = segment;
  return run;
}

// Drops no references on the segment or the carriers; run_take has handed those on by then.
void run_free(Run *run) noexcept {
  g_free(run->bytes);
  g_free(run);
}

bool run_add(Run *run, const Record &record) noexcept {
  // Room for the longest record is ensured before encoding, since encode changes the written
  // coding as it goes and could not be undone halfway. A full run may thus leave a few bytes
  // unused.
  if (run->length + longest_record > run->capacity) {
    if (run->capacity == largest_capacity)
      return false;
    run->capacity = run->capacity == 0 ? first_capacity : run->capacity * 2;
    run->bytes = static_cast<guint8 *>(g_realloc(run->bytes, run->capacity));
  }
  run->length =
      static_cast<gsize>(encode(record, &run->written, run->bytes + run->length) - run->bytes);
  run->count++;
  return true;
}

// Decodes with a copy of the coding, so the head stays put. The run must hold a record, and the
// carrier returned is still the run's.
void run_peek(const Run *run, Record *record) noexcept {
  RecordCoding coding = run->taken;
  decode(run->bytes + run->head, &coding, record);
}

namespace {

// As gst_spool_log_append() makes it, of a memory over the record's place: the flags of the
// buffer that came, and the memory's tag.
GstBuffer *record_buffer(GstMemory *memory, const Record &record) noexcept {
  GstBuffer *buffer = gst_buffer_new();
  gst_buffer_append_memory(buffer, memory);
  GST_MINI_OBJECT_FLAGS(buffer) =
      (static_cast<guint>(record.flags) & ~GST_BUFFER_FLAG_TAG_MEMORY) | GST_BUFFER_FLAG_TAG_MEMORY;
  GST_BUFFER_PTS(buffer) = record.pts;
  GST_BUFFER_DTS(buffer) = record.dts;
  GST_BUFFER_DURATION(buffer) = record.duration;
  GST_BUFFER_OFFSET(buffer) = record.offset;
  GST_BUFFER_OFFSET_END(buffer) = record.offset_end;
  return buffer;
}

} // namespace

GstBuffer *run_take(Run *run, Record *record) noexcept {
  // Offset and coding move together, as each record decodes only from the state its predecessor
  // left. The count must not be 0 on entry.
  run->head = static_cast<gsize>(decode(run->bytes + run->head, &run->taken, record) - run->bytes);
  run->count--;
  GstBuffer *buffer =
      record_buffer(gst_spool_log_segment_take_memory(run->segment, record->place,
                                                      static_cast<gsize>(record->size)),
                    *record);
  // The metas are added before the run's reference on the carrier goes. Afterwards record->metas
  // is only an address, with no reference behind it.
  if (record->metas != nullptr) {
    add_carried_metas(record->metas, record->meta_values, buffer);
    gst_buffer_unref(record->metas);
  }
  return buffer;
}

bool run_read(const Run *run, RunPosition *position, Record *record) noexcept {
  // Bounded by the bytes written, not by the count, so a reader at the end gets false now and the
  // next record after a later run_add.
  if (position->at >= run->length)
    return false;
  position->at =
      static_cast<gsize>(decode(run->bytes + position->at, &position->coding, record) - run->bytes);
  return true;
}

GstBuffer *run_share(const Run *run, const Record &record) noexcept {
  GstBuffer *buffer =
      record_buffer(gst_spool_log_segment_share_memory(run->segment, record.place,
                                                       static_cast<gsize>(record.size)),
                    record);
  // Unlike run_take, leaves the carrier's reference with the run, because the record stays there
  // to be read or taken again.
  if (record.metas != nullptr)
    add_carried_metas(record.metas, record.meta_values, buffer);
  return buffer;
}

} // namespace spool
