// The held places of a spool log's segment: the readers' holds and who frees a place's bytes.
#include "held_places.h"

#include <cstring>

namespace spoolchunk {

namespace {

// The block's first size, in places: a reader or two with a few buffers in flight each.
constexpr guint first_capacity = 16;

} // namespace

guint HeldPlaces::lower_bound(guint64 offset) const noexcept {
  guint low = 0, high = count_;
  while (low < high) {
    const guint middle = low + (high - low) / 2;
    if (places_[middle].offset < offset)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

HeldPlace *HeldPlaces::find(guint64 offset) noexcept {
  const guint i = lower_bound(offset);
  return i < count_ && places_[i].offset == offset ? &places_[i] : nullptr;
}

void HeldPlaces::remove(const HeldPlace *place) noexcept {
  const auto i = static_cast<guint>(place - places_);
  std::memmove(&places_[i], &places_[i + 1], (count_ - i - 1) * sizeof(HeldPlace));
  --count_;
}

void HeldPlaces::hold(guint64 offset, guint64 end) noexcept {
  // 1. A second reader of a held place counts on it.
  const guint i = lower_bound(offset);
  if (i < count_ && places_[i].offset == offset) {
    places_[i].readers++;
    places_[i].end = MAX(places_[i].end, end);
    return;
  }
  // 2. Otherwise the place joins the table at its offset, the block grown where it is full.
  if (count_ == capacity_) {
    capacity_ = capacity_ == 0 ? first_capacity : capacity_ * 2;
    places_ = g_renew(HeldPlace, places_, capacity_);
  }
  std::memmove(&places_[i + 1], &places_[i], (count_ - i) * sizeof(HeldPlace));
  places_[i] = {offset, end, 1, FALSE};
  ++count_;
}

bool HeldPlaces::owner_freed(guint64 offset, guint64 end) noexcept {
  HeldPlace *place = count_ > 0 ? find(offset) : nullptr;
  if (place == nullptr)
    return true;
  place->end = MAX(place->end, end);
  place->owner_gone = TRUE;
  return false;
}

bool HeldPlaces::reader_freed(guint64 offset, guint64 *end) noexcept {
  HeldPlace *place = find(offset);
  // Every reader's memory held its place from its making on: it is in the table.
  if (place == nullptr || --place->readers > 0)
    return false;
  const bool freed = place->owner_gone;
  *end = MAX(place->end, *end);
  remove(place);
  return freed;
}

void HeldPlaces::release() noexcept {
  g_free(places_);
  places_ = nullptr;
  count_ = capacity_ = 0;
}

} // namespace spoolchunk
