// The store of a stream's window: its items with their serial numbers, its groups and headers.
#include "store.h"

namespace spool {

namespace {

Item *item_at(const Store *store, guint i) {
  return static_cast<Item *>(gst_queue_array_peek_nth_struct(store->items, i));
}

Item *head_item(const Store *store) {
  return static_cast<Item *>(gst_queue_array_peek_head_struct(store->items));
}

bool is_picture(guint64 flags) {
  return !(flags & GST_BUFFER_FLAG_HEADER);
}

// Indexes the entry about to be added where it starts a group.
void index_entry(Store *store, guint64 flags, GstClockTimeDiff start, GstClockTime timestamp,
                 GstCaps *caps) {
  if (!flags_start_group(flags)) {
    if (is_picture(flags))
      store->delta_since_group = true;
    return;
  }
  auto *newest = static_cast<Group *>(gst_queue_array_peek_tail_struct(store->groups));
  if (newest != nullptr && !store->delta_since_group && newest->caps == caps) {
    // A keyframe after keyframes joins the newest group, but for one the shortest group apart.
    const bool apart =
        store->shortest_group > 0 &&
        (!GST_CLOCK_STIME_IS_VALID(newest->start) || !GST_CLOCK_STIME_IS_VALID(start) ||
         start - newest->start >= store->shortest_group);
    if (!apart) {
      newest->keyframes_follow = true;
      return;
    }
  }
  Group group{store->next_serial, start, timestamp, caps != nullptr ? gst_caps_ref(caps) : nullptr,
              false};
  gst_queue_array_push_tail_struct(store->groups, &group);
  store->delta_since_group = false;
}

// The oldest picture and the next after it, by serial, where the store holds them.
struct Picture {
  bool held;
  guint64 serial;
  Entry entry;
};

void oldest_pictures(const Store *store, Picture *first, Picture *second) {
  *first = *second = {};
  guint64 serial = store->first_serial;
  store_visit(store, [&](const Entry &entry) {
    const guint64 at = serial++;
    if (!entry.buffer || !is_picture(entry.flags))
      return true;
    *(first->held ? second : first) = {true, at, entry};
    return !second->held;
  });
}

// The oldest group whose keyframe comes after the entry of `serial`; nullptr for none.
const Group *group_after(const Store *store, guint64 serial) {
  for (guint i = 0; i < MIN(store_groups(store), 2u); ++i)
    if (store_group(store, i)->serial > serial)
      return store_group(store, i);
  return nullptr;
}

// The last of `count` places in order of `key` whose key is at or before `value`; the first where
// none is.
template <typename Key> guint last_at_or_before(guint count, guint64 value, Key key) {
  guint low = 0;
  guint high = count;
  while (high - low > 1) {
    const guint middle = low + (high - low) / 2;
    if (key(middle) <= value)
      low = middle;
    else
      high = middle;
  }
  return low;
}

void push_item(Store *store, Item item) {
  gst_queue_array_push_tail_struct(store->items, &item);
  store->next_serial++;
}

} // namespace

void store_init(Store *store, GstClockTimeDiff shortest_group) {
  store->items = gst_queue_array_new_for_struct(sizeof(Item), 64);
  store->groups = gst_queue_array_new_for_struct(sizeof(Group), 64);
  store->shortest_group = shortest_group;
  store->delta_since_group = false;
  store->first_serial = store->next_serial = 0;
  store->buffers = 0;
  store->bytes = 0;
  store->headers = {
      g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(gst_buffer_unref)), false};
}

void store_release(Store *store) {
  gst_queue_array_free(store->items);
  gst_queue_array_free(store->groups);
  g_ptr_array_unref(store->headers.buffers);
}

void place_in_time(GstSegment *segment, GstBuffer *buffer, GstClockTimeDiff *start,
                   GstClockTimeDiff *end) {
  GstClockTime timestamp = GST_BUFFER_DTS_OR_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(timestamp))
    timestamp = segment->position;
  GstClockTime stop = timestamp;
  if (GST_CLOCK_TIME_IS_VALID(timestamp) && GST_BUFFER_DURATION_IS_VALID(buffer))
    stop += GST_BUFFER_DURATION(buffer);
  if (GST_CLOCK_TIME_IS_VALID(stop))
    segment->position = stop;
  *start = to_running_time(segment, timestamp);
  *end = to_running_time(segment, stop);
}

void store_push_object(Store *store, GstMiniObject *object, GstClockTimeDiff end) {
  push_item(store, {object, nullptr, 0, GST_CLOCK_STIME_NONE, end, FALSE, store->next_serial});
}

void store_push_buffer(Store *store, GstBuffer *buffer, GstClockTimeDiff start,
                       GstClockTimeDiff end, GstCaps *caps) {
  const gsize size = gst_buffer_get_size(buffer);
  index_entry(store, GST_BUFFER_FLAGS(buffer), start, timestamp_of(buffer), caps);
  push_item(store,
            {GST_MINI_OBJECT_CAST(buffer), nullptr, size, start, end, FALSE, store->next_serial});
  store->buffers++;
  store->bytes += size;
}

void store_push_record(Store *store, GstSpoolLogSegment *segment, const Record &record,
                       GstClockTime timestamp, GstCaps *caps) {
  index_entry(store, record.flags, record.start, timestamp, caps);
  Item *tail = static_cast<Item *>(gst_queue_array_peek_tail_struct(store->items));
  if (Run *run = run_append(tail != nullptr ? tail->run : nullptr, segment, record)) {
    Item item{};
    item.run = run;
    item.start = item.end = GST_CLOCK_STIME_NONE;
    item.parked = TRUE; // the buffers of records are in the log, cold
    item.first = store->next_serial;
    gst_queue_array_push_tail_struct(store->items, &item);
  }
  store->next_serial++;
  store->buffers++;
  store->bytes += record.size;
}

bool store_peek(const Store *store, Entry *entry) {
  const Item *head = head_item(store);
  if (head == nullptr)
    return false;
  if (head->run == nullptr) {
    *entry = detail::entry_of(head);
    return true;
  }
  Record record;
  run_peek(head->run, &record);
  *entry = detail::entry_of(record);
  return true;
}

GstSpoolLogSegment *store_head_segment(const Store *store) {
  const Item *head = head_item(store);
  return head != nullptr && head->run != nullptr ? head->run->segment : nullptr;
}

bool store_take(Store *store, Taken *taken) {
  Item *head = head_item(store);
  if (head == nullptr)
    return false;
  *taken = {head->object, head->size, head->end, head->parked};
  if (head->run != nullptr) {
    Record record;
    taken->object = GST_MINI_OBJECT_CAST(run_take(head->run, &record));
    taken->size = static_cast<gsize>(record.size);
    taken->end = record.end;
    head->first++;
    if (head->run->count == 0) {
      run_free(head->run);
      gst_queue_array_pop_head_struct(store->items);
    }
  } else {
    gst_queue_array_pop_head_struct(store->items);
  }
  if (GST_IS_BUFFER(taken->object)) {
    store->buffers--;
    store->bytes -= taken->size;
  }
  auto *oldest = static_cast<Group *>(gst_queue_array_peek_head_struct(store->groups));
  if (oldest != nullptr && oldest->serial == store->first_serial) {
    gst_clear_caps(&oldest->caps);
    gst_queue_array_pop_head_struct(store->groups);
  }
  store->first_serial++;
  return true;
}

void store_drop_until(Store *store, guint64 end) {
  Taken taken;
  while (store->first_serial < end && store_take(store, &taken))
    gst_mini_object_unref(taken.object);
}

guint store_group_before(const Store *store, GstClockTime target) {
  return last_at_or_before(store_groups(store), target,
                           [&](guint i) { return store_group(store, i)->timestamp; });
}

guint store_group_index_of(const Store *store, guint64 serial) {
  return last_at_or_before(store_groups(store), serial,
                           [&](guint i) { return store_group(store, i)->serial; });
}

const Group *store_group_of(const Store *store, guint64 serial) {
  if (store_groups(store) == 0)
    return nullptr;
  const Group *group = store_group(store, store_group_index_of(store, serial));
  return group->serial <= serial ? group : nullptr;
}

const Group *store_group_starting(const Store *store, guint64 serial) {
  const Group *group = store_group_of(store, serial);
  return group != nullptr && group->serial == serial ? group : nullptr;
}

// Whether the oldest entry is the oldest group's keyframe: nothing is left of a group before it.
bool starts_at_group(const Store *store) {
  return store_groups(store) > 0 && store_group(store, 0)->serial == store->first_serial;
}

const Group *store_next_group(const Store *store) {
  if (store_groups(store) == 0)
    return nullptr;
  if (starts_at_group(store))
    return store_groups(store) > 1 ? store_group(store, 1) : nullptr;
  // Whatever comes before the oldest keyframe is mostly events and headers: a picture there (the
  // rest of a group whose keyframe left) makes that keyframe the end of the oldest group.
  Picture first, second;
  oldest_pictures(store, &first, &second);
  return group_after(store, first.serial);
}

bool store_first_keyframe(const Store *store, Keyframe *keyframe) {
  if (starts_at_group(store)) {
    *keyframe = {store->first_serial, store_group(store, 0)->start};
    return true;
  }
  Picture first, second;
  oldest_pictures(store, &first, &second);
  if (first.held && flags_start_group(first.entry.flags)) {
    *keyframe = {first.serial, first.entry.start};
    return true;
  }
  // After a delta unit, the next keyframe is in the index.
  if (store_groups(store) == 0)
    return false;
  *keyframe = {store_group(store, 0)->serial, store_group(store, 0)->start};
  return true;
}

bool store_next_keyframe(const Store *store, Keyframe *keyframe) {
  const Group *next = nullptr;
  if (starts_at_group(store) && !store_group(store, 0)->keyframes_follow) {
    // The group's keyframe alone: the next keyframe starts the next group.
    next = store_groups(store) > 1 ? store_group(store, 1) : nullptr;
  } else {
    Picture first, second;
    oldest_pictures(store, &first, &second);
    if (!first.held)
      return false;
    if (second.held && flags_start_group(second.entry.flags)) {
      *keyframe = {second.serial, second.entry.start};
      return true;
    }
    // A delta unit, or nothing, follows: the next keyframe is in the index.
    next = group_after(store, first.serial);
  }
  if (next == nullptr)
    return false;
  *keyframe = {next->serial, next->start};
  return true;
}

const Item *store_item_of(const Store *store, guint64 serial) {
  const guint index = last_at_or_before(gst_queue_array_get_length(store->items), serial,
                                        [&](guint i) { return item_at(store, i)->first; });
  return item_at(store, index);
}

StorePosition store_position(const Store *store, guint64 serial) {
  const Item *item = store_item_of(store, serial);
  StorePosition position{item->first, {}};
  if (item->run == nullptr)
    return {serial, {}};
  // Records are coded each against the one before: the place of one is found by reading its run
  // from the oldest record held, at most a run's 64 KiB.
  position.run = {item->run->head, item->run->taken};
  Record record;
  while (position.serial < serial && run_read(item->run, &position.run, &record))
    position.serial++;
  return position;
}

GstBuffer *store_read(const Store *store, StorePosition *position) {
  const Item *item = store_item_of(store, position->serial);
  if (item->run == nullptr) {
    // Of buffers kept as they came, the time-shift window holds its zero-size ones alone, without
    // memory: each reader gets a copy of its own, whose flags it may set.
    position->serial++;
    return gst_buffer_copy(GST_BUFFER_CAST(item->object));
  }
  if (item->first == position->serial)
    position->run = {item->run->head, item->run->taken};
  Record record;
  run_read(item->run, &position->run, &record);
  position->serial++;
  return run_share(item->run, record);
}

void header_set_add(HeaderSet *headers, GstBuffer *buffer) {
  if (!headers->header_last)
    g_ptr_array_set_size(headers->buffers, 0);
  g_ptr_array_add(headers->buffers, gst_buffer_ref(buffer));
  headers->header_last = true;
}

void header_set_clear(HeaderSet *headers) {
  g_ptr_array_set_size(headers->buffers, 0);
  headers->header_last = false;
}

} // namespace spool
