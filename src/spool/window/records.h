// Buffers of the element's log kept in the window as records of a few bytes: a window of a
// million small buffers would otherwise hold a million GstBuffers and GstMemorys, about 500
// bytes of heap each, where the record of an encoded packet takes three or four.
#pragma once

#include <gst/gst.h>
#include <gst/spoolchunk/gstspoollog.h>

#include "meta_carrier.h"

namespace spool {

// All that makes a buffer of the log again, and what the window's rules ask of it.
struct Record {
  guint64 flags;
  guint64 size;
  guint64 place; // the offset of its bytes in the run's segment
  GstClockTime pts;
  GstClockTime dts;
  GstClockTime duration;
  guint64 offset;
  guint64 offset_end;
  GstClockTimeDiff start; // running time of the start and the end, as for every item
  GstClockTimeDiff end;
  GstBuffer *metas = nullptr; // the carrier of its metas
  MetaValues meta_values{};   // and the numbers of them that the record holds
};

// Each field of a record is written as its change from the record before, and only where that
// change differs from the change before: a stream of constant rate writes its timestamps,
// durations, offsets and places not at all, and its sizes in a byte or two.
struct RecordCoding {
  static constexpr int fields = 11;
  guint64 last[fields];
  guint64 change[fields];
  guint64 next_place;        // where the log puts the bytes that follow the last record's
  GstClockTimeDiff last_end; // the last record's end
};

// Records in one segment, written at the tail and taken at the head, in one growing block.
// The run holds one reference on its segment for each record not yet taken, and hands it on
// to the memory made for the record; the same for the record's carrier of metas, whose
// reference goes with the record's buffer made.
struct Run {
  GstSpoolLogSegment *segment;
  guint8 *bytes;
  gsize length;   // bytes written
  gsize capacity; // bytes allocated
  gsize head;     // where the next record to take starts
  guint count;    // records not yet taken
  RecordCoding written;
  RecordCoding taken;
};

// Reads the records of a run from its head on, leaving the run as it is.
class RunCursor {
public:
  explicit RunCursor(const Run *run) noexcept
      : run_(run), at_(run->head), left_(run->count), coding_(run->taken) {}
  // The next record; false after the last.
  bool next(Record *record) noexcept;

private:
  const Run *run_;
  gsize at_;
  guint left_;
  RecordCoding coding_;
};

// The record of a buffer whose bytes the log holds at `place`; its start and end are left unset
// (GST_CLOCK_STIME_NONE), for the window to place it in time by its own rule, and its metas
// (`metas`, nullptr: none) for the window to carry.
inline Record record_of(GstBuffer *buffer, guint64 place) noexcept {
  return {GST_BUFFER_FLAGS(buffer),  gst_buffer_get_size(buffer),   place,
          GST_BUFFER_PTS(buffer),    GST_BUFFER_DTS(buffer),        GST_BUFFER_DURATION(buffer),
          GST_BUFFER_OFFSET(buffer), GST_BUFFER_OFFSET_END(buffer), GST_CLOCK_STIME_NONE,
          GST_CLOCK_STIME_NONE};
}

Run *run_new(GstSpoolLogSegment *segment) noexcept;
// Frees a run whose records have all been taken.
void run_free(Run *run) noexcept;
// Adds a record, taking over its place's reference on the segment; false, with nothing
// changed, when the run is full.
bool run_add(Run *run, const Record &record) noexcept;
// Adds a record to `newest` (nullptr: none yet) where it is a run of the record's segment and
// has room; otherwise makes a run of the segment with the record and returns it, for the window
// to keep after `newest`. Either way the run takes over the record's reference on the segment.
// Inline, as record_of: both are on the path of every buffer into a window.
inline Run *run_append(Run *newest, GstSpoolLogSegment *segment, const Record &record) noexcept {
  if (newest != nullptr && newest->segment == segment && run_add(newest, record))
    return nullptr;
  Run *run = run_new(segment);
  run_add(run, record); // a new run has room for a record
  return run;
}

// The record at the head.
void run_peek(const Run *run, Record *record) noexcept;
// Takes the record at the head and makes its buffer, which holds the record's reference.
GstBuffer *run_take(Run *run, Record *record) noexcept;

// Whether a buffer of these flags starts a decodable group: neither a delta unit nor a header.
constexpr bool flags_start_group(guint64 flags) noexcept {
  return !(flags & (GST_BUFFER_FLAG_DELTA_UNIT | GST_BUFFER_FLAG_HEADER));
}

bool record_is_keyframe(const Record &record) noexcept;

// The running time of `time` in a TIME segment, negative before the segment's base; NONE for no
// time or one the segment does not reach.
inline GstClockTimeDiff to_running_time(const GstSegment *segment, GstClockTime time) noexcept {
  if (!GST_CLOCK_TIME_IS_VALID(time))
    return GST_CLOCK_STIME_NONE;
  guint64 running = 0;
  const int sign = gst_segment_to_running_time_full(segment, GST_FORMAT_TIME, time, &running);
  if (sign == 0)
    return GST_CLOCK_STIME_NONE;
  return sign > 0 ? static_cast<GstClockTimeDiff>(running)
                  : -static_cast<GstClockTimeDiff>(running);
}

// A reader's own place among a run's records, for windows that several readers read without
// taking: where its next record starts, and the coding before it. A run's tail position (its
// length and its written coding, taken before a run_add) is the place of the record added.
struct RunPosition {
  gsize at;
  RecordCoding coding;
};

// Reads the record at `position` and moves past it; false at the end of what is written.
bool run_read(const Run *run, RunPosition *position, Record *record) noexcept;
// Makes a reader's buffer of a record still in the run, whose memory holds a reference of its own
// on the segment and the record's place (gst_spool_log_segment_share_memory): the bytes stay for
// it when the window drops the record, and go with it.
GstBuffer *run_share(const Run *run, const Record &record) noexcept;

} // namespace spool
