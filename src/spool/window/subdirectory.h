// The spool subdirectory of an element that writes a window: "spoolqueue-XXXXXX" in the spool
// directory, made and flocked while the element writes, and the sweep that removes the ones
// whose process died; or a persistent window's own, named for the window, which stays. Every
// element of the plug-in shares the name, so that each one's sweep finds what any of them left.
#pragma once

#include <gst/gst.h>

namespace spool {

// A subdirectory, once made and locked: the descriptor holds the lock.
struct Spool {
  gchar *path;
  int fd;
};

// Makes a subdirectory in `parent` and locks it; posts the element's error when it cannot. Both
// log to `category`, the element's debug category.
bool make_spool(GstElement *element, GstDebugCategory *category, const gchar *parent, Spool *spool);
// Opens the subdirectory of the persistent window `window` in `parent` (names.h), making it
// (mode 0700) where it is not there yet, and locks it; posts the element's error when it cannot,
// RESOURCE/BUSY where another writer holds its lock. A window's subdirectory outlives its
// writer: the sweep never takes it.
bool open_window_spool(GstElement *element, GstDebugCategory *category, const gchar *parent,
                       const gchar *window, Spool *spool);
// Removes every temporary subdirectory ("spoolqueue-XXXXXX") of `parent` but `own_path` whose
// lock is free; a persistent window's is left alone.
void sweep(GstElement *element, GstDebugCategory *category, const gchar *parent,
           const gchar *own_path);

} // namespace spool
