// The journal of a persistent window, format 1.0: what its bytes mean, and the coding of its
// header, its blocks and its entries, shared by the writer and the reader. The format is
// written down in docs/persistent-windows.md; this file and that page change together.
//
// All numbers are little-endian. A journal is a header, then blocks back to back; each block
// carries a sequence number, the journal's salt, its length and a checksum that continues the
// checksum of the block before it (of the header, for the first), so that a block only checks
// in its own place of its own journal. A block's payload is a run of entries, each a kind, a
// length and a body.
#pragma once

#include <gst/gst.h>

namespace spool::journal {

constexpr char journal_file_name[] = "journal";

constexpr guint8 magic[8] = {'G', 'S', 'T', 'S', 'P', 'J', 'N', 'L'};
constexpr guint16 major_version = 1;
constexpr guint16 minor_version = 0;

// The header: magic, major and minor version (u16 each), the header's size (u32), the block
// size (u32), the salt (u64), the creation time (u64, ns since the epoch), reserved zeros, and
// the CRC-32C of all the bytes before it in its last four bytes. A later minor version may grow
// it; the checksum stays last.
constexpr gsize header_size = 64;
// The most that a reader of this version takes a header to hold.
constexpr gsize largest_header = 4096;

// A block: sequence (u64, from 1), salt (u64), payload length (u32), checksum (u32), then the
// payload. The checksum is the CRC-32C of the block's first 20 bytes and its payload, continued
// from the checksum of the block before.
constexpr gsize block_header_size = 24;
// Blocks are filled to about this much payload before a new one starts; an entry larger than
// it has a block of its own.
constexpr guint32 default_block_size = 64 * 1024;
// No block is longer, whatever its header says: what a reader allocates stays bounded.
constexpr guint32 largest_block = 16 * 1024 * 1024;
// No journal is read whole past this length (EFBIG).
constexpr guint64 largest_journal = G_GUINT64_CONSTANT(1) << 30;

// An entry: kind (u16), reserved (u16, zero), body length (u32), then the body. A reader skips
// an entry of a kind that it does not know by its length, and the fields past the ones it knows
// at the end of a known kind's body: a later minor version may add both.
constexpr gsize entry_header_size = 8;

enum class EntryKind : guint16 {
  writer_start = 1, // a writer began: its time line joins the window's here
  segment = 2,      // a segment file was made
  stream = 3,       // a stream's caps, segment and tags, from here on
  header = 4,       // a header buffer of a stream, bytes inline
  group = 5,        // the stream's next record starts a group
  record = 6,       // a buffer whose bytes lie in a segment file
  drop = 7,         // a stream's records before a serial are gone
  end = 8,          // the stream ended (EOS)
};

// A string in a body: its length with the terminating NUL (u32), then the bytes; length 0 is no
// string. A reader refuses one without the NUL at its end or with a NUL before it.

// The fields of a GstSegment, as the stream entry keeps them.
struct SegmentFields {
  guint32 flags;
  gdouble rate;
  gdouble applied_rate;
  guint32 format;
  guint64 base;
  guint64 offset;
  guint64 start;
  guint64 stop;
  guint64 time;
  guint64 position;
  guint64 duration;
};

struct WriterStart {
  GstClockTimeDiff junction; // the window's running time at which this writer's first buffer goes
  guint64 wall_clock;        // the writer's start, ns since the epoch
};

struct SegmentFile {
  guint32 segment;
  const gchar *name; // the file's name in the window's subdirectory
};

struct Stream {
  guint32 stream;
  const gchar *caps; // gst_caps_to_string, or nullptr
  SegmentFields segment;
  const gchar *stream_tags; // gst_tag_list_to_string of each scope's list, or nullptr
  const gchar *global_tags;
};

struct HeaderBuffer {
  guint32 stream;
  guint64 flags;
  GstClockTime pts;
  GstClockTime dts;
  GstClockTime duration;
  const guint8 *bytes;
  guint32 size;
};

struct GroupStart {
  guint32 stream;
  GstClockTimeDiff start; // the running time of its keyframe
  GstClockTime timestamp; // and the keyframe's timestamp, where seeks land
};

struct RecordEntry {
  guint32 stream;
  guint32 segment; // the segment file that holds its bytes
  guint64 place;   // their offset there
  guint64 size;
  guint64 flags;
  GstClockTime pts;
  GstClockTime dts;
  GstClockTime duration;
  guint64 offset;
  guint64 offset_end;
  GstClockTimeDiff start; // its running time in the window's time line, start and end
  GstClockTimeDiff end;
  guint64 wall_clock; // when it was made, ns since the epoch
};

// The records of the whole journal are numbered in its order from 0, all streams together: a
// drop names the first serial of its stream that stays.
struct Drop {
  guint32 stream;
  guint64 until;
};

struct End {
  guint32 stream;
};

// One entry as the reader gives it; its strings and bytes point into the journal's bytes that
// the reader holds.
struct Entry {
  EntryKind kind;
  guint64 serial; // of a record
  union {
    WriterStart writer_start;
    SegmentFile segment;
    Stream stream;
    HeaderBuffer header;
    GroupStart group;
    RecordEntry record;
    Drop drop;
    End end;
  };
};

} // namespace spool::journal
