// The writer of a persistent window's journal: entries are appended in memory, and a sync makes
// them durable in the order that a power cut needs: first the data that they name (the segment
// files that records named since the last sync, then the window's directory where files were
// made), then the blocks of the entries, then the journal. A journal entry therefore never
// names bytes that are not on disk, whatever crashes when: what was not synced is lost whole,
// and nothing else.
//
// One writer at a time: the caller holds the lock of the window's subdirectory. Not thread-safe:
// the window calls it under its own lock.
#pragma once

#include "window/persistent/journal_reader.h"

namespace spool::journal {

struct JournalWriter;

// Opens the journal of the window whose subdirectory is open on `directory_fd` (not taken
// over), or creates it there (a header with a new salt, synced, and the directory with it).
// An existing journal is read first, into *recovery, for the window to rebuild itself from,
// and continued after its last block that checks: what follows it is cut off. Blocks are filled
// to about `block_size` bytes (0: default_block_size). Returns nullptr, with *error and errno,
// where the journal cannot be read (a journal of a newer major version is left as it is) or a
// system call fails.
JournalWriter *journal_writer_open(int directory_fd, guint32 block_size, Recovery *recovery,
                                   ReadError *error);
// Closes the journal: what was not synced is lost, as after a kill.
void journal_writer_free(JournalWriter *writer);

// Appends an entry to the block in memory (strings and bytes are copied). A record must name a
// segment that a segment entry named before, in this journal; a segment's name must be a plain
// file name. Sets *serial (where not nullptr) to the serial of a record. False, with errno EFBIG
// and nothing appended, for an entry larger than any block may be.
bool journal_append(JournalWriter *writer, const Entry &entry, guint64 *serial);

// The bytes appended since the last sync: a caller syncs at least when they reach the block
// size, so that the memory that they take stays bounded.
gsize journal_unsynced(const JournalWriter *writer);
guint32 journal_block_size(const JournalWriter *writer);

// Makes everything appended durable, data first (see above). False, with errno, when a step
// fails: then nothing of what was appended since the last sync is in the journal, unless the
// failing step was the journal's own sync. A failed sync of data or of the journal leaves the
// writer failed (the kernel may have dropped the pages that it could not write, and a second
// sync would report success without them): every later sync fails with the same errno. A
// failed write of the blocks (ENOSPC) is tried again by the next sync.
bool journal_sync(JournalWriter *writer);

} // namespace spool::journal
