// The store of one stream's window, for every element that holds one: a spoolqueue stream's part
// of its window, and the time-shift window that spoolsink writes and spoolsrc reads.
//
// Its entries come in order, the oldest first, each with a serial number: buffers, events and
// queries as objects, and buffers whose bytes the element's log holds as records of a few bytes,
// in runs of one segment each (records.h). Beside them the store keeps the stream's header
// buffers, and an index of its groups, so that finding a keyframe, dropping the oldest group or
// seeking costs no scan of a group's entries. A group starts at a keyframe and runs up to the
// next group. The index holds every keyframe that comes after a delta unit (a group of pictures
// of video) or with new caps, but of the keyframes that follow keyframes (audio, intra-only
// video) only those `shortest_group` apart, 40 bytes each: spoolqueue, which cuts its window at
// any keyframe, finds those between by looking at the next entry, and a window of a million
// audio packets keeps the records alone; the time-shift window seeks to its groups, one each
// tenth of a second at most.
//
// Nothing here locks: the element's lock or the window's guards the store.
#pragma once

#include "records.h"

#include <gst/base/gstqueuearray.h>
#include <gst/gst.h>

namespace spool {

// One item of the store: a buffer or a serialized event (owned), a serialized query (its thread's),
// or a run of records (owned; object nullptr). `first` is the serial of its oldest entry not yet
// taken.
struct Item {
  GstMiniObject *object;
  Run *run;
  gsize size;
  GstClockTimeDiff start; // running time of a buffer's start and end, if known
  GstClockTimeDiff end;
  gboolean parked;
  guint64 first;
};

// What the window's rules see of an entry: a buffer's flags and start, an object (nullptr for a
// record).
struct Entry {
  GstMiniObject *object;
  guint64 flags;
  GstClockTimeDiff start;
  bool buffer;
};

// A group: the serial of its keyframe, the keyframe's running time and timestamp (its PTS where
// it has one, what a seek targets), the caps its buffers have (a reference, or nullptr), and
// whether keyframes that the index leaves out follow its own.
struct Group {
  guint64 serial;
  GstClockTimeDiff start;
  GstClockTime timestamp;
  GstCaps *caps;
  bool keyframes_follow;
};

static_assert(sizeof(Group) == 40 || sizeof(void *) != 8, "the size the comments give");

// A stream's header buffers (references): the newest of them that came in a row, since a header
// after other buffers starts the headers of a new stream.
struct HeaderSet {
  GPtrArray *buffers;
  bool header_last;
};

struct Store {
  GstQueueArray *items;  // Item, oldest first
  GstQueueArray *groups; // Group, oldest first
  // A keyframe after keyframes starts a group this long after the newest group's start, or at
  // once where either has no running time (0: never).
  GstClockTimeDiff shortest_group;
  bool delta_since_group; // a delta unit came after the newest group's keyframe
  guint64 first_serial;   // the oldest entry held, and the one added next
  guint64 next_serial;
  guint buffers; // the buffers and records held, and their bytes
  guint64 bytes;
  HeaderSet headers;
};

void store_init(Store *store, GstClockTimeDiff shortest_group);
// Frees what the store holds; its items must all have been taken.
void store_release(Store *store);

inline guint store_entries(const Store *store) {
  return static_cast<guint>(store->next_serial - store->first_serial);
}
inline bool store_is_empty(const Store *store) {
  return store->next_serial == store->first_serial;
}

// The running times of a buffer's start and end in `segment`, by its DTS or else its PTS, as
// queue measures its level; a buffer without a timestamp starts where the last one ended (the
// segment's position, which the buffer's end moves on).
void place_in_time(GstSegment *segment, GstBuffer *buffer, GstClockTimeDiff *start,
                   GstClockTimeDiff *end);
// What a seek targets of a buffer: its PTS, or else its DTS.
inline GstClockTime timestamp_of(GstBuffer *buffer) {
  return GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
}

// Whether caps are video's: a stream of them cuts a window of several streams at its
// keyframes, as one with delta units does. Pictures of an intra-only codec are video too,
// whose every buffer is a keyframe: a camera's motion JPEG is "image/jpeg".
inline bool caps_are_video(const GstCaps *caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0)
    return false;
  const gchar *name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  return g_str_has_prefix(name, "video/") || g_str_has_prefix(name, "image/");
}

// Adds an event (owned) or a query (not owned), ending at running time `end` (a gap's) or NONE.
void store_push_object(Store *store, GstMiniObject *object, GstClockTimeDiff end);
// Adds a buffer (owned) kept as it is, placed at `start`..`end`; `caps` (not a reference) are
// those of its group where it starts one.
void store_push_buffer(Store *store, GstBuffer *buffer, GstClockTimeDiff start,
                       GstClockTimeDiff end, GstCaps *caps);
// Adds the record of a buffer, placed in time, whose bytes the log holds in `segment` (a
// reference that the store takes over): in the newest run where it is of the same segment and
// has room, otherwise in a new one. `timestamp` and `caps` are as for store_push_buffer.
void store_push_record(Store *store, GstSpoolLogSegment *segment, const Record &record,
                       GstClockTime timestamp, GstCaps *caps);

// The oldest entry; false for an empty store.
bool store_peek(const Store *store, Entry *entry);
// The segment of the oldest entry, where it is a record; nullptr otherwise.
GstSpoolLogSegment *store_head_segment(const Store *store);
// What taking the oldest entry gives: the object (a buffer made of a record holds the record's
// reference on its segment), its size, its end and whether it was parked (records always are).
struct Taken {
  GstMiniObject *object;
  gsize size;
  GstClockTimeDiff end;
  gboolean parked;
};
// Takes the oldest entry off; false for an empty store.
bool store_take(Store *store, Taken *taken);
// Takes off and drops every entry before the one of serial `end`, in a store of buffers and
// events alone (a query belongs to its thread).
void store_drop_until(Store *store, guint64 end);

// Calls visit on every entry from the oldest on, until it returns false.
template <typename Visit> void store_visit(const Store *store, Visit visit);

inline guint store_groups(const Store *store) {
  return gst_queue_array_get_length(store->groups);
}
inline const Group *store_group(const Store *store, guint i) {
  return static_cast<const Group *>(gst_queue_array_peek_nth_struct(store->groups, i));
}
// The newest group whose keyframe's timestamp is at or before `target`, or the oldest when none
// is; the store holds a group.
guint store_group_before(const Store *store, GstClockTime target);
// The index of the newest group whose keyframe is the entry of `serial` or one before it, or 0
// where none is; the store holds a group.
guint store_group_index_of(const Store *store, guint64 serial);
// The group that holds the entry of `serial`: the newest whose keyframe is at or before it, or
// nullptr.
const Group *store_group_of(const Store *store, guint64 serial);
// The group whose keyframe is the entry of `serial`, or nullptr.
const Group *store_group_starting(const Store *store, guint64 serial);
// The group that the oldest group ends at: the first group from which on whatever goes before
// holds a picture (a buffer that is no header). nullptr where the store holds no such group:
// its oldest group is its newest.
const Group *store_next_group(const Store *store);

// A keyframe that the store holds, whether the index has it or not.
struct Keyframe {
  guint64 serial;
  GstClockTimeDiff start;
};
// The oldest keyframe; false where the store holds none.
bool store_first_keyframe(const Store *store, Keyframe *keyframe);
// The first keyframe after the oldest picture, where a cut of the oldest data at any keyframe
// ends: the oldest picture's group is dropped up to there. False where the store holds none.
bool store_next_keyframe(const Store *store, Keyframe *keyframe);

// The item that holds the entry of `serial`, which the store holds.
const Item *store_item_of(const Store *store, guint64 serial);
// A reader's place in the store: the serial of the entry it reads next, and where that entry
// lies in its run where it is a record.
struct StorePosition {
  guint64 serial;
  RunPosition run;
};
// The position of the entry of `serial`, a record or a buffer that the store holds.
StorePosition store_position(const Store *store, guint64 serial);
// The buffer of the record at `position` (a reference of its own on the segment), or a copy of
// the buffer there, which holds no memory, moving the position past it; the store holds it.
GstBuffer *store_read(const Store *store, StorePosition *position);

// Adds a header buffer (a reference is taken); a header after other buffers starts them again.
void header_set_add(HeaderSet *headers, GstBuffer *buffer);
// A buffer that is no header passed: the next header starts the headers again.
inline void header_set_pass(HeaderSet *headers) {
  headers->header_last = false;
}
void header_set_clear(HeaderSet *headers);

// -----------------------------------------------------------------------------------------------

namespace detail {
inline Entry entry_of(const Item *item) {
  const bool buffer = GST_IS_BUFFER(item->object);
  return {item->object, buffer ? GST_BUFFER_FLAGS(item->object) : 0, item->start, buffer};
}
inline Entry entry_of(const Record &record) {
  return {nullptr, record.flags, record.start, true};
}
} // namespace detail

template <typename Visit> void store_visit(const Store *store, Visit visit) {
  const guint length = gst_queue_array_get_length(store->items);
  for (guint i = 0; i < length; i++) {
    auto *item = static_cast<const Item *>(gst_queue_array_peek_nth_struct(store->items, i));
    if (item->run == nullptr) {
      if (!visit(detail::entry_of(item)))
        return;
      continue;
    }
    RunCursor records{item->run};
    Record record;
    while (records.next(&record))
      if (!visit(detail::entry_of(record)))
        return;
  }
}

} // namespace spool
