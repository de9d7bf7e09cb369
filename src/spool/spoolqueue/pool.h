// Spool memory for the window on a full disk: the one rule that makes room for an allocation,
// shared by the copy path and the buffer pool that the element offers upstream.
#pragma once

#include "gstspoolqueue-private.h"

namespace spool {

// What an allocation for the window does after it failed.
enum class Room {
  retry,    // the oldest data went: allocate again
  drop_new, // leaky upstream on a full disk: the new buffer is the one to go
  fail,     // nothing may go: the element posts the error
};

// Under the lock. After an allocation failed with `error`, drops the oldest data where the
// mode and `leaky` allow it for a full disk (a whole group while collecting, the head buffer
// when leaky downstream) and says what the allocation does next.
Room make_room_for_allocation(GstSpoolQueue *self, int error);

// Posts the error for an allocation of `size` bytes that failed with `error`:
// RESOURCE/NO_SPACE_LEFT on a full disk, RESOURCE/WRITE otherwise, the cause in the debug text.
void post_allocation_error(GstSpoolQueue *self, int error, gsize size);

// The pool offered in the answer to an allocation query: buffers of spool memory from
// `allocator` (or a spool allocator that the configuration names), with the full-disk rule
// applied in upstream's thread before an allocation fails.
GstBufferPool *pool_new(GstSpoolQueue *self, GstAllocator *allocator);

} // namespace spool
