// Reading a persistent window's journal back, after its writer stopped or died, or while it
// writes: the blocks in order, up to the first that does not check. What the reader gives is a
// plain list of entries in the journal's order, for the window to rebuild itself from.
#pragma once

#include "window/persistent/journal_coding.h"

namespace spool::journal {

// Why the valid journal ends where it ends.
enum class StopReason {
  end_of_journal, // the last block ends the file
  torn,           // a block's header or payload runs past the end of the file
  too_long,       // a block claims more than largest_block
  salt,           // a block of another journal (an earlier use of the file)
  sequence,       // a block out of its place
  checksum,       // a block whose bytes are not the ones it was sealed with
  entry,          // a block that checks, with an entry that does not decode
};

// Why a journal cannot be read at all.
enum class ReadError {
  none,
  io,              // a system call failed: errno says why
  too_large,       // longer than largest_journal (errno EFBIG)
  not_a_journal,   // not this format's magic
  unknown_version, // a major version that this reader does not know: header.major says which
  damaged_header,  // the magic and version, but a header that does not check
};

struct Recovery {
  Header header;
  bool blank;      // a journal whose creation never completed: no header, no entries
  GArray *entries; // Entry, in the journal's order
  guint8 *bytes;   // the journal's bytes, which the entries' strings and bytes point into
  gsize length;
  guint64 valid_end;     // the offset past the last block that checks, where the next goes
  guint64 next_sequence; // the sequence number of that next block
  guint32 chain;         // the checksum that the next block continues
  guint64 blocks;        // the blocks read
  guint64 records;       // the records read: the serial of the next one
  StopReason stop;
};

void recovery_init(Recovery *recovery);
// Frees the entries and the bytes, and makes the recovery empty again.
void recovery_release(Recovery *recovery);

// Reads the journal from `length` bytes (from g_malloc; the recovery takes them over). False
// where the header does not open, with *error saying why.
bool recover_bytes(guint8 *bytes, gsize length, Recovery *recovery, ReadError *error);
// Reads the journal open on `fd` whole, from its start.
bool recover_file(int fd, Recovery *recovery, ReadError *error);

// A sentence for a log or an element's error (free it with g_free).
gchar *describe_read_error(ReadError error, const Recovery &recovery, int saved_errno);
const gchar *describe_stop(StopReason stop);

} // namespace spool::journal
