// The spool subdirectory of an element that writes a window, and the sweep that removes the
// subdirectories of elements whose process died.
#include "subdirectory.h"
#include "window/persistent/names.h"

#include <holders.h>
#include <system.h>

#include <errno.h>
#include <glib/gstdio.h>
#include <string.h>

namespace sys = spoolchunk::sys;

// Every function here logs to the debug category of the element that calls it, its parameter
// `category`, so that what an element's spool directory went through shows in the element's own
// log; GST_ELEMENT_ERROR logs there too.
#define GST_CAT_DEFAULT category

namespace spool {

namespace {

constexpr char spool_prefix[] = "spoolqueue-";
// A sweep may remove a subdirectory between its mkdtemp and its lock (it is empty then): the
// element makes another. Each sweep removes only what it listed, so a few tries are plenty.
constexpr int spool_attempts = 8;

// Whether a name is one that mkdtemp makes from "spoolqueue-XXXXXX".
bool is_spool_name(const gchar *name) {
  if (strncmp(name, spool_prefix, sizeof spool_prefix - 1) != 0)
    return false;
  const gchar *suffix = name + sizeof spool_prefix - 1;
  for (int i = 0; i < 6; i++) {
    if (!g_ascii_isalnum(suffix[i]))
      return false;
  }
  return suffix[6] == '\0';
}

// Locks a subdirectory just made. A sweep in another element removes a subdirectory whose lock
// is free, holding the lock until it is gone; so once this element holds the lock and the name
// still names the subdirectory it opened, no sweep can have it or take it. Returns the
// descriptor, or -1 with errno ENOENT when a sweep got there first (the name is gone, or goes
// now). On a file system without flock the subdirectory is used unlocked, which every sweep
// leaves alone too, since it cannot lock it either.
int lock_spool(GstElement *self, GstDebugCategory *category, const gchar *path) {
  spoolchunk::UniqueFd fd{sys::open_directory(path)};
  if (!fd)
    return -1;
  if (!sys::lock_now(fd.get())) {
    if (errno == EWOULDBLOCK) {
      errno = ENOENT;
      return -1;
    }
    GST_WARNING_OBJECT(self, "could not lock %s (%s): a crash would leave it behind", path,
                       g_strerror(errno));
  }
  if (!sys::names_file(path, fd.get())) {
    errno = ENOENT;
    return -1;
  }
  return fd.release();
}

} // namespace

// Makes the element's subdirectory in `parent` and locks it; posts the error when it cannot.
bool make_spool(GstElement *self, GstDebugCategory *category, const gchar *parent, Spool *spool) {
  spoolchunk::GlibString name_template{g_build_filename(parent, "spoolqueue-XXXXXX", nullptr)};
  int error = 0;
  for (int attempt = 0; attempt < spool_attempts; attempt++) {
    // mkdtemp scribbles on the template even when it fails: the message names the template.
    spoolchunk::GlibString path{g_strdup(name_template.get())};
    if (g_mkdtemp_full(path.get(), 0700) == nullptr) {
      error = errno;
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE,
                        ("Could not create spool directory \"%s\".", name_template.get()),
                        ("mkdtemp: %s", g_strerror(error)));
      return false;
    }
    const int fd = lock_spool(self, category, path.get());
    if (fd >= 0) {
      *spool = {path.release(), fd};
      return true;
    }
    error = errno;
    if (error != ENOENT) {
      g_rmdir(path.get());
      break;
    }
    GST_DEBUG_OBJECT(self, "%s was swept before it was locked, making another", path.get());
  }
  GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE,
                    ("Could not create spool directory \"%s\".", name_template.get()),
                    ("open and lock: %s", g_strerror(error)));
  return false;
}

bool open_window_spool(GstElement *self, GstDebugCategory *category, const gchar *parent,
                       const gchar *window, Spool *spool) {
  spoolchunk::GlibString name{window_directory_name(window)};
  if (name.get() == nullptr) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                      ("Window name \"%s\" cannot name a directory.", window),
                      ("%s", g_strerror(errno)));
    return false;
  }
  spoolchunk::GlibString path{g_build_filename(parent, name.get(), nullptr)};
  // Another writer may make it at the same time: either finds it there, and the lock decides.
  if (g_mkdir(path.get(), 0700) != 0 && errno != EEXIST) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE,
                      ("Could not create spool directory \"%s\".", path.get()),
                      ("mkdir: %s", g_strerror(errno)));
    return false;
  }
  spoolchunk::UniqueFd fd{sys::open_directory(path.get())};
  if (!fd || !sys::owned_by_user(fd.get())) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE,
                      ("Could not open spool directory \"%s\".", path.get()),
                      ("open: %s", fd ? "not the user's own" : g_strerror(errno)));
    return false;
  }
  // The lock of a dead writer is free: the kernel released it with the process.
  if (!sys::lock_now(fd.get())) {
    if (errno == EWOULDBLOCK) {
      GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                        ("Persistent window \"%s\" is written by another process.", window),
                        ("%s is locked", path.get()));
      return false;
    }
    GST_WARNING_OBJECT(self, "could not lock %s (%s): a second writer would not be kept out",
                       path.get(), g_strerror(errno));
  }
  GST_INFO_OBJECT(self, "window %s is kept in %s", window, path.get());
  *spool = {path.release(), fd.release()};
  return true;
}

namespace {

// Removes the subdirectory at `path` if no element holds its lock: the kernel released the lock
// of an element whose process died. Only the user's own subdirectories are looked at.
void sweep_one(GstElement *self, GstDebugCategory *category, const gchar *path) {
  spoolchunk::UniqueFd fd{sys::open_directory(path)};
  if (!fd || !sys::owned_by_user(fd.get()) || !sys::lock_now(fd.get()) ||
      !sys::names_file(path, fd.get()))
    return;
  guint files = 0;
  guint64 bytes = 0;
  if (sys::remove_directory(fd.release(), path, &files, &bytes))
    GST_WARNING_OBJECT(
        self,
        "removed %s, left by an element whose process died: %u files, %" G_GUINT64_FORMAT " bytes",
        path, files, bytes);
  else
    GST_WARNING_OBJECT(self, "could not remove %s, left by an element whose process died: %s", path,
                       g_strerror(errno));
}

} // namespace

// Removes every spoolqueue-XXXXXX subdirectory of `parent` whose lock is free. The element's own
// is locked already, and so is every live element's, in this process or another: flock locks
// conflict between open file descriptions, not between processes. A persistent window's
// subdirectory ("spoolwindow-" and its name) is free whenever no writer runs, and is meant to
// stay so: the name alone keeps it out of the sweep.
void sweep(GstElement *self, GstDebugCategory *category, const gchar *parent,
           const gchar *own_path) {
  GError *error = nullptr;
  GDir *dir = g_dir_open(parent, 0, &error);
  if (dir == nullptr) {
    GST_WARNING_OBJECT(self, "could not look for spool directories left in %s: %s", parent,
                       error->message);
    g_error_free(error);
    return;
  }
  while (const gchar *name = g_dir_read_name(dir)) {
    if (!is_spool_name(name))
      continue;
    spoolchunk::GlibString path{g_build_filename(parent, name, nullptr)};
    if (strcmp(path.get(), own_path) != 0)
      sweep_one(self, category, path.get());
  }
  g_dir_close(dir);
}

} // namespace spool
