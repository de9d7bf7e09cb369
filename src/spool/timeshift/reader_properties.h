// What spoolsrc and spoolsrcbin share as readers of a time-shift window: their properties
// (the bin hands its own to the spoolsrc of each stream it reads), the spool://NAME URI, and how
// they look at seeks.
#pragma once

#include <gst/gst.h>

namespace spool {

// Their ids, the same in both classes, from 1 on.
enum ReaderProperty : guint {
  READER_PROP_WINDOW = 1,
  READER_PROP_START,
  READER_PROP_WRITER_TIMEOUT,
  READER_PROP_START_TIME,
  READER_PROP_STOP_TIME,
  READER_PROP_END,
  READER_PROP_COUNT = READER_PROP_END
};

// The default writer-timeout, in ns.
constexpr guint64 default_writer_timeout = 10 * G_GUINT64_CONSTANT(1000000000);

// Installs the reader's properties on `klass`, with the ids above.
void install_reader_properties(GObjectClass *klass);

// The GstURIHandler of spool://NAME, for G_IMPLEMENT_INTERFACE: NAME is the element's window
// property.
void reader_uri_handler_init(gpointer iface, gpointer);

// A seek's fields, as gst_event_parse_seek gives them.
struct SeekFields {
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type;
  gint64 start;
  GstSeekType stop_type;
  gint64 stop;
};
SeekFields seek_fields(GstEvent *seek);
// The same seek from `start` (GST_SEEK_TYPE_SET), with its seqnum. Takes `seek`.
GstEvent *seek_from(GstEvent *seek, const SeekFields &fields, gint64 start);

} // namespace spool
