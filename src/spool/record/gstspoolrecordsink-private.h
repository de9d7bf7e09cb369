// Internals shared by the spoolrecordsink element's sources: the instance record, the streams,
// the files being written, and the functions that one concern calls in another.
#pragma once

#include "gstspoolrecordsink.h"

GST_DEBUG_CATEGORY_EXTERN(spool_record_sink_debug);
#define GST_CAT_DEFAULT spool_record_sink_debug

namespace spool::record {

struct RecordingFile;

// One stream of the bin: a requested sink_N, a ghost pad whose target is the muxer pad of the
// file that the stream's part of the current recording goes to, and no target in between.
struct Stream {
  GstSpoolRecordSink *element;
  guint id;         // the N of sink_N
  GstPad *pad;      // the ghost pad, held as long as the stream lives
  GstPad *internal; // its proxy pad inside the bin, which the muxer pad is linked to; held
  // Written by the pad's streaming thread, under the element's lock; read there without it.
  RecordingFile *file; // the file its data goes to now; nullptr between recordings
  gboolean eos;
};

// What a stream's muxer pad in a file has seen.
enum class SlotState {
  waiting, // requested with the file; the stream's start has not come yet
  linked,  // the stream's data goes to it
  ended,   // EOS sent: the stream's part of the recording is in the muxer
};

// A stream's part of a file: the muxer pad requested for it as the file opened, so that the
// muxer knows every stream before it writes its headers.
struct Slot {
  Stream *stream; // nullptr once the stream's pad is released
  GstPad *muxer_pad;
  SlotState state;
};

// One recording's file: its muxer and sink in the bin, from the recording's first start mark
// until the sink has the muxer's EOS, when they go, off the streaming threads.
struct RecordingFile {
  guint serial; // unique in the element's life: how the asynchronous close finds the file
  guint index;  // the number in the location pattern
  gchar *location;
  GstClockTime start; // running times of the recording's start and stop marks
  GstClockTime stop;
  GstClockTime utc_time; // of the start, nanoseconds since the Unix epoch
  GstElement *muxer;     // held, children of the bin
  GstElement *sink;
  GArray *slots;     // of Slot
  gboolean complete; // the sink has EOS: the file is finished, the elements go
};

// The files (recording_file.cpp). Each is called without the element's lock.
// Makes the file of a recording that starts at `start`: its muxer with a pad for each of
// `streams` (of Stream), its file sink, playing in the bin, and posts the opened message.
// nullptr, with an element error posted, where the muxer cannot be made, takes no stream, or the
// file cannot be opened.
RecordingFile *file_open(GstSpoolRecordSink *self, guint index, GPtrArray *streams,
                         GstClockTime start, GstClockTime utc_time);
// The elements go, and the closed message is posted where the file is `complete`.
void file_close(GstSpoolRecordSink *self, RecordingFile *file);
Slot *file_slot(RecordingFile *file, const Stream *stream);
// Ends a muxer pad that no data reached: the stream's sticky events, then EOS, so that the
// muxer writes the stream as an empty track rather than waiting for it.
void end_unstarted_slot(GstPad *muxer_pad, GstPad *internal);

// The location pattern (location.cpp): a printf pattern with at most one integer conversion.
bool location_pattern_valid(const gchar *pattern);
gchar *location_format(const gchar *pattern, guint index);

// The sink pads (sinkpad.cpp).
Stream *stream_new(GstSpoolRecordSink *self, guint id, GstPadTemplate *templ);
void stream_free(Stream *stream);
Stream *stream_of(GstPad *pad);
// The file a stream's data goes to is ended on the element's way to READY.
void stream_reset(Stream *stream);

// The element (gstspoolrecordsink.cpp).
// The file of the recording that starts at `start` (opened by the first stream to start it),
// with the stream's waiting slots in older files ended. Called from the stream's thread.
RecordingFile *file_for_start(Stream *stream, GstClockTime start, GstClockTime utc_time);
// Marks the stream's slot in `file` as linked or ended (with the stop's running time), under
// the lock; ending the last linked slot ends the waiting ones too (their streams had nothing in
// the recording), and those are sent their EOS here.
void slot_linked(Stream *stream, RecordingFile *file);
void slot_ended(Stream *stream, RecordingFile *file, GstClockTime stop);
// Ends the stream's waiting slots in every file: it is at EOS, or stopped outside any file.
void end_waiting_slots(Stream *stream);
// The stream is at EOS: its waiting slots end, and the element posts its own EOS once every
// stream is and every file closed.
void stream_at_eos(Stream *stream, guint32 seqnum);
void maybe_post_eos(GstSpoolRecordSink *self);

} // namespace spool::record

struct _GstSpoolRecordSink {
  GstBin parent;

  // Under the object lock: the properties.
  gchar *location;
  gchar *muxer_factory;
  GstStructure *muxer_properties;
  guint start_index;

  // Serialises the opening of files, so that the first stream to start a recording opens its
  // file and the others find it; taken before `lock`, and never in a message handler.
  GMutex open_lock;
  // Under `lock`: the streams, the files and their slots, and the numbers.
  GMutex lock;
  GPtrArray *streams;  // of spool::record::Stream
  GQueue files;        // of spool::record::RecordingFile, oldest first
  guint closing_files; // complete files taken out of `files`, their closed message not yet posted
  guint next_index;
  guint next_serial;
  guint next_stream_id;
  gboolean eos_posted;
  guint32 eos_seqnum;
};
