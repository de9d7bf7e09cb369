/* GstSpoolChunk: a GstBuffer whose payload is a shared mapping of a file of its own.
 *
 * Each buffer owns one backing file in the process-wide spool directory, named
 * "gstspoolchunk." followed by six characters chosen by mkstemp. The file is sized in whole
 * pages and mapped shared, so the payload lives in the page cache and never in the heap. The
 * mapping and the descriptor can be released while the bytes stay in the file, the file can be
 * mapped again read-only on demand, and mapping and file can be resized in place. The file is
 * removed when the last reference to the buffer is dropped.
 *
 * States: a buffer is mapped read-write after allocation, unmapped after gst_spool_chunk_unmap()
 * or gst_spool_chunk_resize_and_unmap(), and mapped read-only after gst_spool_chunk_map(); it is
 * finalised when its last reference goes. The API reference, api.md, draws the transitions
 * (states.svg beside it); both are installed in ${datadir}/doc/libgstspoolchunk-0.10/ and kept
 * in the source tree's docs/.
 *
 * Errors: a caller's mistake (a %NULL argument, a buffer of another type, a call in the wrong
 * state) is refused with a GLib critical (no log domain, the function's name and the failed
 * expression, as g_return_val_if_fail() reports it) and changes nothing; a function with a
 * result then returns %FALSE. Every function that takes a buffer checks, right after the %NULL
 * check, that it is a #GstSpoolChunk: an ordinary #GstBuffer, easy to come by in a pipeline, is
 * refused with "GST_IS_SPOOL_CHUNK (buf)", before any field is read or any system call made. A
 * failing system call is reported by the return value alone (%FALSE, or %NULL from allocation),
 * with errno as that call left it; the library writes no message of its own. So errno is
 * meaningful after a %FALSE or %NULL that printed no critical; a refused call makes no system
 * call and leaves errno as it was, whatever the log handler that prints the critical does.
 *
 * Ownership: the caller owns its references to buffers. A buffer owns its mapping, descriptor,
 * file and file name and releases them when it is finalised. The library owns its copy of the
 * spool directory.
 *
 * Threads: the library starts none and takes no locks. Make the first call into the library
 * (for instance gst_spool_chunk_get_type()) before any concurrent use; never let
 * gst_spool_chunk_set_directory() overlap an allocation or another directory call; use each
 * buffer from one thread at a time. Finalisation, and with it the destroy-notify, runs in the
 * thread that drops the last reference.
 *
 * Limits: a backing file stays below 2 GiB. The largest allocation is 2 GiB less one page,
 * while gst_spool_chunk_remap() and gst_spool_chunk_resize_and_unmap() take a payload up to
 * 2^31 - 1 bytes (a 2 GiB mapping). The limit is this library's rule on every ABI, kept for the
 * 32-bit target, not a limit of the x86_64 system. Each mapped buffer holds one descriptor and
 * one mapping, so RLIMIT_NOFILE and vm.max_map_count bound how many can be mapped at once;
 * unmapped buffers hold neither. As with any shared file mapping, touching a page that the file
 * system cannot back (the disk is full, or the file is shorter than the mapping) raises SIGBUS.
 * The files of buffers still alive when the process dies stay in the spool directory.
 *
 * Pointers into the payload: sub-buffers made with gst_buffer_create_sub() and any pointer
 * taken from %GST_BUFFER_DATA point into the mapping. Unmapping the buffer
 * (gst_spool_chunk_unmap(), gst_spool_chunk_resize_and_unmap()) invalidates all of them, and a
 * gst_spool_chunk_remap() that shrinks the mapping those past its new end; a sub-buffer keeps
 * its parent alive but not its mapping.
 */
#ifndef GST_SPOOL_CHUNK_H
#define GST_SPOOL_CHUNK_H

#include <gst/gst.h>

G_BEGIN_DECLS

#ifndef GST_SPOOL_CHUNK_API
#define GST_SPOOL_CHUNK_API __attribute__((visibility("default"))) extern
#endif

#define GST_TYPE_SPOOL_CHUNK (gst_spool_chunk_get_type())
#define GST_SPOOL_CHUNK(obj)                                                                       \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_SPOOL_CHUNK, GstSpoolChunk))
#define GST_SPOOL_CHUNK_CAST(obj) ((GstSpoolChunk *)(obj))
#define GST_IS_SPOOL_CHUNK(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_SPOOL_CHUNK))

typedef struct _GstSpoolChunk GstSpoolChunk;

/**
 * GstSpoolChunkDestroyNotify:
 * @buf: the buffer being finalised
 * @user_data: the user data given to gst_spool_chunk_set_destroy_notify()
 *
 * Called once, in the thread that drops the last reference, after the buffer's mapping,
 * descriptor, file and file name have been released and before the #GstBuffer teardown. By
 * then the file is gone from the spool directory, unless its removal failed (the spool
 * directory was made read-only while the buffer lived, say): the file then stays, and nothing
 * reports it. %GST_BUFFER_DATA, @fd and @filename still hold their old values then and must not
 * be used; the rest of the record, %GST_BUFFER_SIZE and the timestamps included, is intact. The
 * callback must not take a new reference to @buf.
 */
typedef void (*GstSpoolChunkDestroyNotify)(GstSpoolChunk *buf, gpointer user_data);

/**
 * GstSpoolChunk:
 * @buffer: the parent buffer. %GST_BUFFER_DATA is the start of the mapping, or %NULL while the
 *     buffer is unmapped; %GST_BUFFER_SIZE is the payload length, which only the caller changes
 *     after allocation and which gst_spool_chunk_remap() and gst_spool_chunk_resize_and_unmap()
 *     read. %GST_BUFFER_MALLOCDATA stays %NULL and no buffer flag is set, the read-only state
 *     included; timestamps, offsets and caps are the caller's as in any buffer.
 * @fd: the open, read-write descriptor of the backing file, or -1 while the buffer is unmapped.
 * @mapped_size: the length of the live mapping while the buffer is mapped; while it is
 *     unmapped, the length that the next gst_spool_chunk_map() maps. Always a whole number of
 *     pages: 0 before allocation, and after gst_spool_chunk_resize_and_unmap() of a payload
 *     length of 0.
 * @destroy_notify: called once during finalisation, or %NULL.
 * @destroy_notify_data: handed to @destroy_notify; not owned by the buffer.
 * @filename: path of the backing file, owned by the buffer; %NULL before allocation.
 *
 * A #GstBuffer, usable wherever one is expected, with the fields above behind the parent
 * record. A buffer is in one of three states: mapped read-write (after allocation), mapped
 * read-only (after gst_spool_chunk_map()) and unmapped (after gst_spool_chunk_unmap() or
 * gst_spool_chunk_resize_and_unmap()). The fields tell them apart: %GST_BUFFER_DATA and @fd are
 * set together while mapped and are %NULL and -1 while unmapped; the protection of the mapping
 * is not recorded. Treat the fields as read-only.
 *
 * Hand only mapped buffers to code that reads %GST_BUFFER_DATA. A copy made with
 * gst_buffer_copy() is an ordinary #GstBuffer with the payload copied to the heap; a copy of an
 * unmapped buffer has no payload (%NULL data) but the same %GST_BUFFER_SIZE. GStreamer judges
 * a buffer writable by its reference count alone, so code that writes in place into a buffer
 * mapped read-only faults: give such code a copy instead.
 */
struct _GstSpoolChunk {
  GstBuffer buffer;

  gint fd;
  guint mapped_size;
  GstSpoolChunkDestroyNotify destroy_notify;
  gpointer destroy_notify_data;
  gchar *filename;
};

/**
 * gst_spool_chunk_get_type:
 *
 * The first call registers the "GstSpoolChunk" type, a subtype of #GstBuffer, and sets the
 * spool directory to its default, "/tmp" (a setting: no directory is made on disk); later calls
 * return the stored id. There is no initialisation call: the other functions make this one when
 * they need the type. If the type system refuses the registration (a type of that name exists
 * already), returns 0 and tries again at the next call; the default is still set only once.
 *
 * Threads: not thread-safe until it has returned once: make the first call before any
 * concurrent use. Later calls are plain reads.
 *
 * Returns: the type id, or 0 if the registration was refused.
 */
GST_SPOOL_CHUNK_API GType gst_spool_chunk_get_type(void);

/**
 * gst_spool_chunk_set_destroy_notify:
 * @buf: a #GstSpoolChunk
 * @notify: (nullable): called once when @buf is finalised, or %NULL for none
 * @user_data: (nullable): handed to @notify; not owned by the library
 *
 * Stores @notify and @user_data in @buf, replacing an earlier pair without calling it. Works in
 * every state of @buf; the state does not change. See #GstSpoolChunkDestroyNotify for what the
 * callback may do.
 *
 * A %NULL @buf is refused with a critical ("buf != NULL"), and a buffer of another type with
 * "GST_IS_SPOOL_CHUNK (buf)"; nothing changes.
 *
 * Threads: writes two fields without a lock, so it must not race another use of @buf or its
 * finalisation.
 */
GST_SPOOL_CHUNK_API void gst_spool_chunk_set_destroy_notify(GstSpoolChunk *buf,
                                                            GstSpoolChunkDestroyNotify notify,
                                                            gpointer user_data);

/**
 * gst_spool_chunk_set_directory:
 * @directory: the directory in which later allocations create their files
 *
 * Sets the spool directory; the library keeps its own copy. The directory is used as it is
 * given: it is not checked, and a relative path resolves against the working directory at the
 * time each file is created, re-opened or removed. After a chdir(), a buffer allocated before
 * it no longer finds its file: gst_spool_chunk_map() fails with ENOENT, and dropping the buffer
 * leaves the file behind. Give an absolute path. Existing buffers keep their files where they
 * are. A directory that cannot hold files shows later as failed allocations.
 *
 * Registers the type first if needed. A %NULL @directory is refused with a critical
 * ("directory != NULL"), and the empty string, which would put the files in the root
 * directory, with "*directory != '\0'"; nothing changes.
 *
 * Threads: must not overlap an allocation or another directory call.
 */
GST_SPOOL_CHUNK_API void gst_spool_chunk_set_directory(const gchar *directory);

/**
 * gst_spool_chunk_get_directory:
 *
 * Registers the type first if needed.
 *
 * Threads: must not overlap gst_spool_chunk_set_directory().
 *
 * Returns: (transfer full): a copy of the spool directory ("/tmp" unless set); release it with
 * g_free().
 */
GST_SPOOL_CHUNK_API gchar *gst_spool_chunk_get_directory(void);

/**
 * gst_spool_chunk_new_and_alloc:
 * @size: the payload length in bytes
 *
 * Creates a buffer with a new backing file in the spool directory. The file's length is @size
 * rounded up to whole pages; it is mapped shared and read-write, so the payload reads as zeros
 * and can be written through %GST_BUFFER_DATA at once. %GST_BUFFER_SIZE is @size. The buffer's
 * descriptor is close-on-exec.
 *
 * The pages of the file are allocated as they are first written, so a write through the mapping
 * when the file system is full raises SIGBUS: make sure the spool directory has room for what
 * the buffers will hold.
 *
 * Fails for a @size of 0 and for sizes whose page round-up reaches 2 GiB or wraps (the largest
 * size is 2 GiB less one page, on every ABI), when the type cannot be registered, and when the file
 * cannot be created (the directory is missing or not writable, RLIMIT_NOFILE is reached), sized or
 * mapped (vm.max_map_count or the address space is exhausted). A failure leaves no file, no
 * descriptor and no buffer behind and writes no message; errno tells the system's reason.
 *
 * Threads: safe to call from several threads at once once the type is registered, as long as
 * gst_spool_chunk_set_directory() does not overlap.
 *
 * Returns: (transfer full) (nullable): a new buffer in the mapped read-write state, or %NULL.
 */
GST_SPOOL_CHUNK_API GstSpoolChunk *gst_spool_chunk_new_and_alloc(guint size);

/**
 * gst_spool_chunk_unmap:
 * @buf: a mapped #GstSpoolChunk
 *
 * Releases the mapping and closes the descriptor; the bytes stay in the file, which keeps its
 * length, so the next gst_spool_chunk_map() maps @mapped_size bytes again. @mapped_size,
 * @filename, %GST_BUFFER_SIZE and the file are left as they are. Any pointer into the payload
 * and any sub-buffer of @buf is invalid afterwards.
 *
 * Before: mapped (read-write or read-only). After: unmapped.
 *
 * Refused with a critical and %FALSE, nothing changed, when @buf is %NULL ("buf != NULL"), not
 * of another type ("GST_IS_SPOOL_CHUNK (buf)"), not mapped ("data != NULL") or holds no
 * descriptor ("fd != -1"). If the mapping cannot be
 * released, returns %FALSE with nothing changed. If closing the descriptor reports an error,
 * returns %FALSE with the buffer unmapped all the same: the system has released the descriptor.
 *
 * Threads: @buf must not be used by another thread at the same time.
 *
 * Returns: %TRUE when the buffer is unmapped.
 */
GST_SPOOL_CHUNK_API gboolean gst_spool_chunk_unmap(GstSpoolChunk *buf);

/**
 * gst_spool_chunk_map:
 * @buf: an unmapped #GstSpoolChunk
 *
 * Opens the backing file again (read-write, close-on-exec) and maps @mapped_size bytes of it
 * shared and read-only at an address the system chooses; a write through %GST_BUFFER_DATA
 * faults (SIGSEGV). %GST_BUFFER_SIZE is not touched. A mapping longer than the file (someone
 * else cut it) raises SIGBUS when the pages past its end are read.
 *
 * Before: unmapped. After: mapped read-only.
 *
 * Refused with a critical and %FALSE, nothing changed, when @buf is %NULL ("buf != NULL"), of
 * another type ("GST_IS_SPOOL_CHUNK (buf)"), mapped ("data == NULL"), holds a descriptor
 * ("fd == -1") or never had a file
 * ("filename != NULL"). Returns %FALSE without a message and leaves the buffer unmapped when the
 * file cannot be opened (removed by someone else, say, or RLIMIT_NOFILE reached) or mapped (a
 * @mapped_size of 0, or vm.max_map_count or the address space exhausted); errno tells why.
 *
 * Threads: @buf must not be used by another thread at the same time.
 *
 * Returns: %TRUE when the buffer is mapped read-only.
 */
GST_SPOOL_CHUNK_API gboolean gst_spool_chunk_map(GstSpoolChunk *buf);

/**
 * gst_spool_chunk_remap:
 * @buf: a mapped #GstSpoolChunk
 *
 * Resizes the mapping in place to %GST_BUFFER_SIZE rounded up to whole pages, then sets the
 * file's length to %GST_BUFFER_SIZE. The mapping keeps its address and its protection: a
 * read-write mapping stays writable, a read-only one stays read-only. No bytes are copied.
 *
 * The mapping is never moved, so it can grow only where the address range right behind it is
 * free. That is often not so for a fresh mapping, since the system places new mappings next to
 * older ones; growing then fails. Shrinking always can.
 *
 * Before and after: the same mapped state.
 *
 * Refused with a critical and %FALSE, nothing changed, when @buf is %NULL ("buf != NULL"), of
 * another type ("GST_IS_SPOOL_CHUNK (buf)"), not mapped ("buf->data != NULL") or holds no
 * descriptor ("fd != -1"). Returns %FALSE without a
 * message and with nothing changed when the mapping cannot be resized in place (the range
 * behind it is in use, or %GST_BUFFER_SIZE is 0) or when a grown mapping's file cannot be
 * extended (a %GST_BUFFER_SIZE of 2^31 or more, EINVAL). When a shrunk mapping's file cannot be
 * cut, returns %FALSE with the mapping shrunk and the file at its old length.
 *
 * After a successful shrink, the pages beyond the new length are no longer valid, nor are the
 * pointers and sub-buffers that point into them.
 *
 * Threads: @buf must not be used by another thread at the same time.
 *
 * Returns: %TRUE when mapping and file are resized.
 */
GST_SPOOL_CHUNK_API gboolean gst_spool_chunk_remap(GstSpoolChunk *buf);

/**
 * gst_spool_chunk_resize_and_unmap:
 * @buf: a mapped #GstSpoolChunk
 *
 * Sets the file's length to %GST_BUFFER_SIZE, then unmaps the buffer as gst_spool_chunk_unmap()
 * does; @mapped_size becomes %GST_BUFFER_SIZE rounded up to whole pages, so the next
 * gst_spool_chunk_map() maps just the payload. A %GST_BUFFER_SIZE of 0 leaves an empty file
 * that can no longer be mapped. Any pointer into the payload and any sub-buffer of @buf is
 * invalid afterwards.
 *
 * Before: mapped (read-write or read-only). After: unmapped.
 *
 * Refused with a critical and %FALSE, nothing changed, when @buf is %NULL ("buf != NULL"), of
 * another type ("GST_IS_SPOOL_CHUNK (buf)") or holds no descriptor ("fd != -1"); a refusal of
 * the unmap is reported under "gst_spool_chunk_unmap". Returns %FALSE without a message and
 * with nothing changed when the file's length cannot be set (a %GST_BUFFER_SIZE of 2^31 or
 * more, EINVAL). When the mapping then
 * cannot be released, returns %FALSE with the file at its new length, the buffer still mapped
 * and @mapped_size unchanged. When only the close reports an error, returns %FALSE with the
 * buffer unmapped and @mapped_size set as on success, so that the next map fits the file.
 *
 * Threads: @buf must not be used by another thread at the same time.
 *
 * Returns: %TRUE when the file is cut to the payload and the buffer unmapped.
 */
GST_SPOOL_CHUNK_API gboolean gst_spool_chunk_resize_and_unmap(GstSpoolChunk *buf);

G_END_DECLS

#endif /* GST_SPOOL_CHUNK_H */
