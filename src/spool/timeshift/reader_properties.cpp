// The properties that every reader of a time-shift window has, installed with their blurbs so
// that gst-inspect-1.0 documents them alike for spoolsrc and spoolsrcbin, and their URI.
#include "reader_properties.h"
#include "gstspoolsrc.h"

#include <cstring>

namespace spool {

namespace {

// uri_protocols offers this scheme, uri_get writes it and uri_set compares against it, so a change
// here keeps the three in step.
constexpr char uri_scheme[] = "spool";

// The mutable-ready flag only documents when a property may change; GObject does not refuse a
// later set by itself. With static strings GObject keeps the pointers it is given, so names, nicks
// and blurbs must be literals or live as long as the class.
constexpr GParamFlags read_write_ready =
    static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY | G_PARAM_STATIC_STRINGS);

GstURIType uri_type(GType) {
  return GST_URI_SRC;
}

const gchar *const *uri_protocols(GType) {
  // The caller gets the array itself, not a copy, so it has to be static, and it needs the nullptr
  // that ends it.
  static const gchar *const protocols[] = {uri_scheme, nullptr};
  return protocols;
}

gchar *uri_get(GstURIHandler *handler) {
  gchar *name = nullptr;
  g_object_get(handler, "window", &name, nullptr);
  gchar *uri = name != nullptr ? g_strdup_printf("%s://%s", uri_scheme, name) : nullptr;
  g_free(name);
  return uri;
}

gboolean uri_set(GstURIHandler *handler, const gchar *uri, GError **error) {
  gchar *scheme = gst_uri_get_protocol(uri);
  const bool ours = scheme != nullptr && g_ascii_strcasecmp(scheme, uri_scheme) == 0;
  g_free(scheme);
  const gchar *name = ours ? strstr(uri, "://") + 3 : nullptr;
  if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI,
                "not a time-shift window URI, spool://NAME: %s", uri);
    return FALSE;
  }
  // Tested before the property is touched, so that a refused URI leaves the earlier window name in
  // place.
  const GstState state = GST_STATE(GST_ELEMENT(handler));
  if (state != GST_STATE_NULL && state != GST_STATE_READY) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE,
                "the window can only change in the NULL or READY state");
    return FALSE;
  }
  g_object_set(handler, "window", name, nullptr);
  return TRUE;
}

} // namespace

void reader_uri_handler_init(gpointer iface, gpointer) {
  auto *handler = static_cast<GstURIHandlerInterface *>(iface);
  handler->get_type = uri_type;
  handler->get_protocols = uri_protocols;
  handler->get_uri = uri_get;
  handler->set_uri = uri_set;
}

// GObject needs the class's set_property and get_property in place before this call. None of these
// is a construct property, so the defaults given here are not applied to new instances: each class
// has to initialise its own fields to the same values.
void install_reader_properties(GObjectClass *object_class) {
  g_object_class_install_property(
      object_class, READER_PROP_WINDOW,
      g_param_spec_string("window", "Window",
                          "Name of the time-shift window of a spoolsink in the same process",
                          nullptr, read_write_ready));
  g_object_class_install_property(
      object_class, READER_PROP_START,
      g_param_spec_enum("start", "Start",
                        "Where reading starts: at the newest keyframe (live) or the oldest",
                        GST_TYPE_SPOOL_SRC_START, GST_SPOOL_SRC_START_LIVE, read_write_ready));
  // GST_CLOCK_TIME_NONE is the largest guint64, so the range must reach G_MAXUINT64 for the
  // default to be valid.
  g_object_class_install_property(
      object_class, READER_PROP_START_TIME,
      g_param_spec_uint64(
          "start-time", "Start time (ns)",
          "Where reading starts, in the window's stream time (in ns; overrides start): at the "
          "keyframe at or before it, at the oldest keyframe when older than the window, and once "
          "the window reaches it when newer than the live edge (18446744073709551615=by start)",
          0, G_MAXUINT64, GST_CLOCK_TIME_NONE, read_write_ready));
  g_object_class_install_property(
      object_class, READER_PROP_STOP_TIME,
      g_param_spec_uint64(
          "stop-time", "Stop time (ns)",
          "Where reading stops, in the window's stream time (in ns): EOS before the first "
          "buffer at or after it (by DTS, else PTS), the segment's stop for downstream to clip; "
          "a seek's stop replaces it (18446744073709551615=none)",
          0, G_MAXUINT64, GST_CLOCK_TIME_NONE, read_write_ready));
  g_object_class_install_property(
      object_class, READER_PROP_END,
      g_param_spec_enum("end", "End",
                        "Where the stream ends: it follows the live edge, or it ends (EOS) at "
                        "the live edge as it was when the element started reading (edge)",
                        GST_TYPE_SPOOL_SRC_END, GST_SPOOL_SRC_END_FOLLOW, read_write_ready));
  g_object_class_install_property(
      object_class, READER_PROP_WRITER_TIMEOUT,
      g_param_spec_uint64(
          "writer-timeout", "Writer timeout (ns)",
          "How long a reader at the live edge waits for a writer (in ns, 0=for ever): after a "
          "spoolsink that left without EOS, for a new one of the window, then EOS; on a window "
          "that no spoolsink writes, it waits on and posts a warning each time this passes",
          0, G_MAXUINT64, default_writer_timeout, read_write_ready));
}

SeekFields seek_fields(GstEvent *seek) {
  SeekFields fields{
      1.0, GST_FORMAT_UNDEFINED, GST_SEEK_FLAG_NONE, GST_SEEK_TYPE_NONE, 0, GST_SEEK_TYPE_NONE, 0};
  gst_event_parse_seek(seek, &fields.rate, &fields.format, &fields.flags, &fields.start_type,
                       &fields.start, &fields.stop_type, &fields.stop);
  return fields;
}

// The start type becomes SET whatever it was, while rate, format, flags and stop are kept.
GstEvent *seek_from(GstEvent *seek, const SeekFields &fields, gint64 start) {
  GstEvent *moved = gst_event_new_seek(fields.rate, fields.format, fields.flags, GST_SEEK_TYPE_SET,
                                       start, fields.stop_type, fields.stop);
  // The seqnum ties the new event to the seek it replaces, and has to be read before the unref,
  // which may free that seek.
  gst_event_set_seqnum(moved, gst_event_get_seqnum(seek));
  gst_event_unref(seek);
  return moved;
}

} // namespace spool
