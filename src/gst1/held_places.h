// The places of a spool log's segment that readers' memories hold: a place's bytes are freed with
// the last memory over them, its own or a reader's, and never before.
#pragma once

#include <glib.h>

namespace spoolchunk {

// A place over which readers' memories are alive.
struct HeldPlace {
  guint64 offset;      // the place's first byte, which names it in its segment
  guint64 end;         // past its last byte, as far as any memory over it reached
  guint readers;       // the readers' memories alive over it
  gboolean owner_gone; // its own memory has been freed, and left its bytes to the readers'
};

// The held places of a segment, in order of their offsets, in a block that grows as readers
// hold more of them at once (a few per reader, the buffers between its source and its sink) and
// that its segment gives back as it goes. Zeroed, it holds none and no block. A place that no
// reader holds costs nothing here: its own memory's free finds the table empty, or misses it in
// a search of a few steps. The caller serialises the calls.
class HeldPlaces {
public:
  // A reader's memory over the place at `offset`, to `end`, whose own memory or place is alive.
  void hold(guint64 offset, guint64 end) noexcept;

  // The place's own memory, to `end`, is freed: true where no reader's memory holds the place,
  // whose bytes are then free; otherwise they wait for the last reader's.
  bool owner_freed(guint64 offset, guint64 end) noexcept;

  // A reader's memory over the place at `offset` is freed: true where it was the last memory
  // of the place, its own freed before it, with the end of the freed bytes in *end.
  bool reader_freed(guint64 offset, guint64 *end) noexcept;

  // The places held; for the tests.
  guint count() const noexcept { return count_; }

  // Gives back the block: the segment goes, and with it every memory that held a place.
  void release() noexcept;

private:
  // The index of the first place at `offset` or after it.
  guint lower_bound(guint64 offset) const noexcept;
  // The place at `offset`, or nullptr.
  HeldPlace *find(guint64 offset) noexcept;
  void remove(const HeldPlace *place) noexcept;

  HeldPlace *places_;
  guint count_;
  guint capacity_;
};

} // namespace spoolchunk
