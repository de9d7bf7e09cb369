// The journal's writer: blocks sealed in memory, written and synced after the data they name.
#include "window/persistent/journal_writer.h"

#include "window/persistent/names.h"

#include <holders.h>
#include <precondition.h>
#include <system.h>

#include <errno.h>
#include <string.h>
#include <sys/uio.h>

namespace sys = spoolchunk::sys;

namespace spool::journal {

// No block is open when open_block is this.
constexpr guint no_block = G_MAXUINT;

struct JournalWriter {
  int directory_fd; // the window's subdirectory, not owned
  int fd;           // the journal's
  guint64 salt;
  guint32 block_size;
  guint64 end;               // where the unwritten blocks go in the file
  guint64 sequence;          // of the next block sealed
  guint32 chain;             // the checksum of the last block sealed, or of the header
  guint64 records;           // the serial of the next record
  GByteArray *unwritten;     // sealed blocks, then the open one: a header's room and its entries
  guint open_block;          // where the open block starts in unwritten, or no_block
  GHashTable *segment_names; // segment id -> its file's name (owned)
  GArray *touched;           // the ids of the segments that records named since the last sync
  bool directory_changed;    // a file was made in the directory since the last sync
  int failure;               // the errno of a sync that left the writer failed, or 0
};

namespace {

// -----------------------------------------------------------------------------------------------
// Blocks in memory

void open_block(JournalWriter *writer) {
  writer->open_block = writer->unwritten->len;
  g_byte_array_set_size(writer->unwritten, writer->unwritten->len + block_header_size);
  memset(writer->unwritten->data + writer->open_block, 0, block_header_size);
}

guint32 open_payload(const JournalWriter *writer) {
  return writer->unwritten->len - writer->open_block - block_header_size;
}

// Seals the open block at its first `length` bytes of payload.
void seal_open_block(JournalWriter *writer, guint32 length) {
  writer->chain = seal_block(writer->unwritten->data + writer->open_block, length,
                             writer->sequence++, writer->salt, writer->chain);
  writer->open_block = no_block;
}

// Seals the open block, or drops its room where it holds no entry.
void close_open_block(JournalWriter *writer) {
  if (writer->open_block == no_block)
    return;
  if (open_payload(writer) == 0) {
    g_byte_array_set_size(writer->unwritten, writer->open_block);
    writer->open_block = no_block;
    return;
  }
  seal_open_block(writer, open_payload(writer));
}

// The entry that was just encoded from `entry_start` on made the open block pass the block size:
// the block is sealed without it, and the entry opens the next one.
void move_to_next_block(JournalWriter *writer, guint entry_start) {
  const guint entry_length = writer->unwritten->len - entry_start;
  seal_open_block(writer, entry_start - writer->open_block - block_header_size);
  g_byte_array_set_size(writer->unwritten, writer->unwritten->len + block_header_size);
  guint8 *entry = writer->unwritten->data + entry_start;
  memmove(entry + block_header_size, entry, entry_length);
  memset(entry, 0, block_header_size);
  writer->open_block = entry_start;
}

// -----------------------------------------------------------------------------------------------
// Appending

void note_touched(JournalWriter *writer, guint32 segment) {
  // Records come in the order of their segments: the newest id is nearly always the last.
  for (guint i = writer->touched->len; i > 0; i--)
    if (g_array_index(writer->touched, guint32, i - 1) == segment)
      return;
  g_array_append_val(writer->touched, segment);
}

bool knows_segment(const JournalWriter *writer, guint32 segment) {
  return g_hash_table_contains(writer->segment_names, GUINT_TO_POINTER(segment));
}

bool is_plain(const gchar *name) {
  return name != nullptr && is_plain_file_name(name, strlen(name));
}

// The checks of journal_append, in their order.
bool may_append(const JournalWriter *writer, const Entry &entry) {
  constexpr char function[] = "journal_append";
  if (!spoolchunk::check(writer != nullptr, function, "writer != NULL"))
    return false;
  if (entry.kind == EntryKind::segment)
    return spoolchunk::check(is_plain(entry.segment.name), function,
                             "is_plain_file_name (entry.segment.name)");
  if (entry.kind == EntryKind::record)
    return spoolchunk::check(knows_segment(writer, entry.record.segment), function,
                             "the record's segment was named before");
  return true;
}

void take_effect(JournalWriter *writer, const Entry &entry, guint64 *serial) {
  switch (entry.kind) {
  case EntryKind::segment:
    g_hash_table_replace(writer->segment_names, GUINT_TO_POINTER(entry.segment.segment),
                         g_strdup(entry.segment.name));
    writer->directory_changed = true;
    break;
  case EntryKind::record:
    note_touched(writer, entry.record.segment);
    if (serial != nullptr)
      *serial = writer->records;
    writer->records++;
    break;
  default:
    break;
  }
}

// -----------------------------------------------------------------------------------------------
// Opening

void name_recovered_segments(JournalWriter *writer, const Recovery &recovery) {
  for (guint i = 0; i < recovery.entries->len; i++) {
    const Entry &entry = g_array_index(recovery.entries, Entry, i);
    if (entry.kind == EntryKind::segment)
      g_hash_table_replace(writer->segment_names, GUINT_TO_POINTER(entry.segment.segment),
                           g_strdup(entry.segment.name));
  }
}

JournalWriter *writer_new(int directory_fd, int fd, guint32 block_size) {
  auto *writer = g_new0(JournalWriter, 1);
  writer->directory_fd = directory_fd;
  writer->fd = fd;
  writer->block_size = block_size != 0 ? MIN(block_size, largest_block) : default_block_size;
  writer->unwritten = g_byte_array_new();
  writer->open_block = no_block;
  writer->segment_names = g_hash_table_new_full(nullptr, nullptr, nullptr, g_free);
  writer->touched = g_array_new(FALSE, FALSE, sizeof(guint32));
  return writer;
}

// Writes a new header at the start of the journal open on `fd` and makes it durable, before
// any block can follow it.
bool write_header(int fd, guint32 block_size, Header *header) {
  *header = {};
  header->major = major_version;
  header->minor = minor_version;
  header->size = header_size;
  header->block_size = block_size;
  header->salt = (static_cast<guint64>(g_random_int()) << 32) | g_random_int();
  header->created = static_cast<guint64>(g_get_real_time()) * 1000;
  guint8 bytes[header_size];
  encode_header(header, bytes);
  struct iovec vector = {bytes, sizeof bytes};
  return sys::write_all_at(fd, &vector, 1, 0) && sys::sync_data(fd);
}

void continue_after(JournalWriter *writer, const Header &header, guint64 end, guint64 sequence,
                    guint32 chain, guint64 records) {
  writer->salt = header.salt;
  writer->end = end;
  writer->sequence = sequence;
  writer->chain = chain;
  writer->records = records;
}

// A new journal in the directory: its header synced, then the directory, so that the journal's
// name survives a power cut before anything depends on it. A creation that fails removes the
// file again.
JournalWriter *create_journal(int directory_fd, guint32 block_size, Recovery *recovery,
                              ReadError *error) {
  spoolchunk::UniqueFd fd{
      sys::open_file_at(directory_fd, journal_file_name, sys::OpenMode::create_new)};
  if (!fd) {
    *error = ReadError::io;
    return nullptr;
  }
  spoolchunk::ScopeGuard remove{[&] { sys::remove_file_at(directory_fd, journal_file_name); }};
  JournalWriter *writer = writer_new(directory_fd, fd.get(), block_size);
  spoolchunk::ScopeGuard free{[&] {
    writer->fd = -1;
    journal_writer_free(writer);
  }};
  if (!write_header(fd.get(), writer->block_size, &recovery->header) ||
      !sys::sync_file(directory_fd)) {
    *error = ReadError::io;
    return nullptr;
  }
  continue_after(writer, recovery->header, header_size, 1, recovery->header.checksum, 0);
  recovery->blank = true;
  fd.release();
  remove.dismiss();
  free.dismiss();
  return writer;
}

// The journal that is there: read, then continued after its last valid block, the rest cut
// off. The cut needs no sync: a stale block that a power cut brings back after new ones never
// continues their checksums.
JournalWriter *continue_journal(int directory_fd, int journal_fd, guint32 block_size,
                                Recovery *recovery, ReadError *error) {
  spoolchunk::UniqueFd fd{journal_fd};
  if (!recover_file(fd.get(), recovery, error))
    return nullptr;
  JournalWriter *writer = writer_new(directory_fd, fd.get(), block_size);
  spoolchunk::ScopeGuard free{[&] {
    writer->fd = -1;
    journal_writer_free(writer);
  }};
  if (recovery->blank) {
    if (!sys::set_file_length(fd.get(), 0) ||
        !write_header(fd.get(), writer->block_size, &recovery->header)) {
      *error = ReadError::io;
      return nullptr;
    }
    continue_after(writer, recovery->header, header_size, 1, recovery->header.checksum, 0);
  } else {
    if (recovery->valid_end < recovery->length &&
        !sys::set_file_length(fd.get(), static_cast<gint64>(recovery->valid_end))) {
      *error = ReadError::io;
      return nullptr;
    }
    continue_after(writer, recovery->header, recovery->valid_end, recovery->next_sequence,
                   recovery->chain, recovery->records);
    name_recovered_segments(writer, *recovery);
  }
  fd.release();
  free.dismiss();
  return writer;
}

// -----------------------------------------------------------------------------------------------
// Syncing

// Syncs the data of the segment files that records named since the last sync. A segment whose
// file is gone (the window dropped it) has nothing left to sync.
bool sync_touched_segments(JournalWriter *writer) {
  for (guint i = 0; i < writer->touched->len; i++) {
    const guint32 segment = g_array_index(writer->touched, guint32, i);
    const auto *name = static_cast<const gchar *>(
        g_hash_table_lookup(writer->segment_names, GUINT_TO_POINTER(segment)));
    spoolchunk::UniqueFd fd{
        sys::open_file_at(writer->directory_fd, name, sys::OpenMode::read_only)};
    if (!fd && errno == ENOENT)
      continue;
    if (!fd || !sys::sync_data(fd.get()))
      return false;
  }
  return true;
}

bool fail(JournalWriter *writer) {
  writer->failure = errno;
  return false;
}

} // namespace

// -----------------------------------------------------------------------------------------------

JournalWriter *journal_writer_open(int directory_fd, guint32 block_size, Recovery *recovery,
                                   ReadError *error) {
  recovery_release(recovery);
  *error = ReadError::none;
  const int fd = sys::open_file_at(directory_fd, journal_file_name, sys::OpenMode::read_write);
  if (fd >= 0)
    return continue_journal(directory_fd, fd, block_size, recovery, error);
  if (errno != ENOENT) {
    *error = ReadError::io;
    return nullptr;
  }
  return create_journal(directory_fd, block_size, recovery, error);
}

void journal_writer_free(JournalWriter *writer) {
  if (writer == nullptr)
    return;
  if (writer->fd >= 0)
    sys::close_file(writer->fd);
  g_byte_array_unref(writer->unwritten);
  g_hash_table_unref(writer->segment_names);
  g_array_unref(writer->touched);
  g_free(writer);
}

bool journal_append(JournalWriter *writer, const Entry &entry, guint64 *serial) {
  if (!may_append(writer, entry))
    return false;
  if (writer->open_block == no_block)
    open_block(writer);
  const guint entry_start = writer->unwritten->len;
  encode_entry(writer->unwritten, entry);
  if (writer->unwritten->len - entry_start > largest_block) {
    g_byte_array_set_size(writer->unwritten, entry_start);
    if (open_payload(writer) == 0)
      close_open_block(writer);
    errno = EFBIG;
    return false;
  }
  if (open_payload(writer) > writer->block_size &&
      entry_start > writer->open_block + block_header_size)
    move_to_next_block(writer, entry_start);
  take_effect(writer, entry, serial);
  return true;
}

gsize journal_unsynced(const JournalWriter *writer) {
  return writer->unwritten->len;
}

guint32 journal_block_size(const JournalWriter *writer) {
  return writer->block_size;
}

bool journal_sync(JournalWriter *writer) {
  if (writer->failure != 0) {
    errno = writer->failure;
    return false;
  }
  close_open_block(writer);
  if (writer->unwritten->len == 0)
    return true;
  // 1. The data that the records name, and the names of the files made.
  if (!sync_touched_segments(writer))
    return fail(writer);
  if (writer->directory_changed && !sys::sync_file(writer->directory_fd))
    return fail(writer);
  // 2. The blocks that name it: only now may they reach the file, since the kernel may write
  // them back at any time once they are there.
  struct iovec vector = {writer->unwritten->data, writer->unwritten->len};
  if (!sys::write_all_at(writer->fd, &vector, 1, writer->end))
    return false;
  // 3. The journal.
  if (!sys::sync_data(writer->fd))
    return fail(writer);
  writer->end += writer->unwritten->len;
  g_byte_array_set_size(writer->unwritten, 0);
  g_array_set_size(writer->touched, 0);
  writer->directory_changed = false;
  return true;
}

} // namespace spool::journal
