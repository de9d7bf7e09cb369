// Recovery reads blocks in order and stops at the first that does not check, as SQLite reads
// its write-ahead log: what follows a torn or stale block is never taken, even where it checks
// by itself, since it may name what the torn one would have dropped.
#include "window/persistent/journal_reader.h"

#include <crc32c.h>
#include <system.h>

#include <errno.h>
#include <string.h>

namespace sys = spoolchunk::sys;

namespace spool::journal {

namespace {

// Copying with memcpy allows a read at any alignment: payloads have no padding, so a block can
// start at any offset. The bytes 01 02 00 00 give 513 on every host.
guint32 u32_at(const guint8 *at) {
  guint32 little;
  memcpy(&little, at, sizeof little);
  return GUINT32_FROM_LE(little);
}

guint64 u64_at(const guint8 *at) {
  guint64 little;
  memcpy(&little, at, sizeof little);
  return GUINT64_FROM_LE(little);
}

bool all_zero(const guint8 *bytes, gsize length) {
  for (gsize i = 0; i < length; i++)
    if (bytes[i] != 0)
      return false;
  return true;
}

// The serial is counted here, not read from the journal: after 5 records the next one gets serial
// 5 and the counter becomes 6. Entries of other kinds leave the counter alone.
void take_entry(void *data, const Entry &entry) {
  auto *recovery = static_cast<Recovery *>(data);
  Entry taken = entry;
  if (taken.kind == EntryKind::record)
    taken.serial = recovery->records++;
  g_array_append_val(recovery->entries, taken);
}

// Checks the block at recovery->valid_end and takes its entries; false, with the reason, where
// the valid journal ends before it.
bool read_block(Recovery *recovery) {
  const guint8 *block = recovery->bytes + recovery->valid_end;
  // Cannot wrap: the loop in recover_bytes calls this only while valid_end is below length.
  const gsize left = recovery->length - recovery->valid_end;
  if (left < block_header_size) {
    recovery->stop = StopReason::torn;
    return false;
  }
  const guint64 sequence = u64_at(block);
  const guint64 salt = u64_at(block + 8);
  const guint32 length = u32_at(block + 16);
  const guint32 checksum = u32_at(block + 20);
  // The salt is compared before the sequence, so a leftover of an earlier journal is reported as
  // that even when its number is also wrong.
  if (salt != recovery->header.salt) {
    recovery->stop = StopReason::salt;
    return false;
  }
  if (sequence != recovery->next_sequence) {
    recovery->stop = StopReason::sequence;
    return false;
  }
  if (length > largest_block) {
    recovery->stop = StopReason::too_long;
    return false;
  }
  // The header's size is taken from what is left, which is at least 24 by now, so nothing wraps.
  // With 100 bytes left, a payload of 76 fits and one of 77 is torn. This must come before the
  // checksum, which reads the whole payload.
  if (length > left - block_header_size) {
    recovery->stop = StopReason::torn;
    return false;
  }
  // The 20 bytes stop just before the stored checksum, which cannot cover itself.
  guint32 computed = spoolchunk::crc32c(recovery->chain, block, 20);
  computed = spoolchunk::crc32c(computed, block + block_header_size, length);
  if (computed != checksum) {
    recovery->stop = StopReason::checksum;
    return false;
  }
  const guint before = recovery->entries->len;
  const guint64 records_before = recovery->records;
  if (!decode_entries(block + block_header_size, length, {take_entry, recovery})) {
    // Undoes what take_entry did for this block, array and counter together, or later serials
    // would be off. Cutting the array is enough, since its entries own no memory.
    g_array_set_size(recovery->entries, before);
    recovery->records = records_before;
    recovery->stop = StopReason::entry;
    return false;
  }
  // The position, sequence and chain move only once the whole block is taken, so after a failure
  // they still describe the last good block, where a writer continues. A first block with 100
  // bytes of payload after a 64-byte header moves valid_end to 188.
  recovery->valid_end += block_header_size + length;
  recovery->next_sequence++;
  recovery->chain = checksum;
  recovery->blocks++;
  return true;
}

} // namespace

// Overwrites the pointers without freeing them, so it is for a recovery that holds nothing yet.
void recovery_init(Recovery *recovery) {
  *recovery = {};
  recovery->entries = g_array_new(FALSE, TRUE, sizeof(Entry));
}

// The recovery must have been initialised, as its pointers are read here. It ends with a new empty
// array, ready to be filled again.
void recovery_release(Recovery *recovery) {
  if (recovery->entries != nullptr)
    g_array_unref(recovery->entries);
  g_free(recovery->bytes);
  recovery_init(recovery);
}

// The bytes belong to the recovery even when this returns false. True does not mean that every
// block checked: recovery->stop tells where reading ended.
bool recover_bytes(guint8 *bytes, gsize length, Recovery *recovery, ReadError *error) {
  recovery_release(recovery);
  recovery->bytes = bytes;
  recovery->length = length;
  *error = ReadError::none;
  // A creation writes its header whole and syncs it before any block: a journal shorter than a
  // header, or with nothing in it, never held an entry.
  if (length < header_size || all_zero(bytes, header_size)) {
    recovery->blank = true;
    return true;
  }
  switch (decode_header(bytes, length, &recovery->header)) {
  case HeaderProblem::none:
    break;
  case HeaderProblem::not_a_journal:
    *error = ReadError::not_a_journal;
    return false;
  case HeaderProblem::unknown_version:
    *error = ReadError::unknown_version;
    return false;
  case HeaderProblem::damaged:
    *error = ReadError::damaged_header;
    return false;
  }
  // The size comes from the header itself, since a later minor version may have a longer one.
  recovery->valid_end = recovery->header.size;
  recovery->next_sequence = 1;
  recovery->chain = recovery->header.checksum;
  // The body is empty because read_block advances valid_end. If the blocks end exactly at length,
  // stop keeps its zero value, end_of_journal.
  while (recovery->valid_end < length && read_block(recovery)) {
  }
  return true;
}

// The descriptor stays open and remains the caller's.
bool recover_file(int fd, Recovery *recovery, ReadError *error) {
  guint64 length;
  if (!sys::file_length(fd, &length)) {
    *error = ReadError::io;
    return false;
  }
  if (length > largest_journal) {
    *error = ReadError::too_large;
    errno = EFBIG;
    return false;
  }
  // g_malloc gives NULL for 0 bytes, so an empty file still gets a real buffer.
  auto *bytes = static_cast<guint8 *>(g_malloc(length > 0 ? length : 1));
  gsize read;
  if (!sys::read_all_at(fd, bytes, length, 0, &read)) {
    // Freeing may change errno, which the caller needs for the message.
    const int saved = errno;
    g_free(bytes);
    errno = saved;
    *error = ReadError::io;
    return false;
  }
  // A file that shrank meanwhile is read as far as it goes.
  return recover_bytes(bytes, read, recovery, error);
}

// Only an io error uses saved_errno. The version message reads recovery.header, so describe the
// error before releasing the recovery.
gchar *describe_read_error(ReadError error, const Recovery &recovery, int saved_errno) {
  switch (error) {
  case ReadError::none:
    return g_strdup("no error");
  case ReadError::io:
    return g_strdup_printf("cannot read the journal: %s", g_strerror(saved_errno));
  case ReadError::too_large:
    return g_strdup_printf("the journal is longer than %" G_GUINT64_FORMAT " bytes",
                           largest_journal);
  case ReadError::not_a_journal:
    return g_strdup("not a journal of a persistent window");
  case ReadError::unknown_version:
    return g_strdup_printf("a journal of format version %u.%u, and this library reads version %u",
                           recovery.header.major, recovery.header.minor, major_version);
  case ReadError::damaged_header:
    return g_strdup("the journal's header is damaged");
  }
  return g_strdup("unknown error");
}

// These strings are constants and must not be freed, unlike those of describe_read_error.
const gchar *describe_stop(StopReason stop) {
  switch (stop) {
  case StopReason::end_of_journal:
    return "the end of the journal";
  case StopReason::torn:
    return "a block cut short";
  case StopReason::too_long:
    return "a block longer than any journal holds";
  case StopReason::salt:
    return "a block of an earlier journal";
  case StopReason::sequence:
    return "a block out of sequence";
  case StopReason::checksum:
    return "a block whose checksum does not match";
  case StopReason::entry:
    return "a block with an entry that does not decode";
  }
  return "an unknown reason";
}

} // namespace spool::journal
