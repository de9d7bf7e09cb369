// The coding of the journal's header, blocks and entries (journal_format.h), to bytes and back.
// The decoders trust no byte: every length is checked against what is left before it is used.
#pragma once

#include "window/persistent/journal_format.h"

namespace spool::journal {

// What a header holds.
struct Header {
  guint16 major;
  guint16 minor;
  guint32 size;
  guint32 block_size;
  guint64 salt;
  guint64 created;
  guint32 checksum;
};

// Why a header does not open: it is not a journal's, it is of a major version this reader does
// not know, or its bytes are damaged.
enum class HeaderProblem { none, not_a_journal, unknown_version, damaged };

// Writes the header of version 1.0 in its `header_size` bytes; sets header->checksum.
void encode_header(Header *header, guint8 bytes[header_size]);
// Reads the header at the start of `length` bytes: the magic first, then the major version, then
// the rest and the checksum. A journal shorter than the magic is not one.
HeaderProblem decode_header(const guint8 *bytes, gsize length, Header *header);

// Appends an entry, its header and its body, to `bytes`. An entry of an unknown kind (for
// tests and later versions) is written as `body`.
void encode_entry(GByteArray *bytes, const Entry &entry);
void encode_raw_entry(GByteArray *bytes, guint16 kind, const guint8 *body, guint32 length);

// The block header of a block whose payload follows it in `block` (block_header_size + length
// bytes): fills in the sequence, salt and length, and the checksum continued from `chain`, and
// returns that checksum.
guint32 seal_block(guint8 *block, guint32 length, guint64 sequence, guint64 salt, guint32 chain);

// Reads the entries of a block's payload, giving each of a known kind to `take` (entries of
// unknown kinds are skipped); false at the first that does not decode (a length past the
// payload's end, a string without its NUL), after those before it were given: a caller that
// takes a block whole or not at all undoes them.
struct EntryVisitor {
  void (*take)(void *data, const Entry &entry);
  void *data;
};
bool decode_entries(const guint8 *payload, gsize length, const EntryVisitor &visitor);

} // namespace spool::journal
