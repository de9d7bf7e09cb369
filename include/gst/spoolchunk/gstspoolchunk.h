/* GstSpoolChunk: a GstBuffer whose payload is a shared mapping of a file of its own.
 *
 * Each buffer owns one backing file in the process-wide spool directory, named
 * "gstspoolchunk." followed by six characters chosen by mkstemp. The file is sized in whole
 * pages and mapped shared, so the payload lives in the page cache and never in the heap. The
 * mapping and the descriptor can be released while the bytes stay in the file, the file can be
 * mapped again read-only on demand, and mapping and file can be resized in place. The file is
 * removed when the last reference to the buffer is dropped.
 *
 * Threads: the library starts none and takes no locks. Make the first call into the library
 * (for instance gst_spool_chunk_get_type()) before any concurrent use; never let
 * gst_spool_chunk_set_directory() overlap an allocation or another directory call; use each
 * buffer from one thread at a time.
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
 * descriptor, file and file name have been released. %GST_BUFFER_DATA, @fd and @filename still
 * hold their old values then and must not be used; the rest of the record, %GST_BUFFER_SIZE
 * included, is intact.
 */
typedef void (*GstSpoolChunkDestroyNotify)(GstSpoolChunk *buf, gpointer user_data);

/**
 * GstSpoolChunk:
 * @buffer: the parent buffer. %GST_BUFFER_DATA is the start of the mapping, or %NULL while the
 *     buffer is unmapped; %GST_BUFFER_SIZE is the payload length, which only the caller changes
 *     after allocation. %GST_BUFFER_MALLOCDATA stays %NULL.
 * @fd: the open, read-write descriptor of the backing file, or -1 while the buffer is unmapped.
 * @mapped_size: the length of the live mapping while the buffer is mapped; while it is
 *     unmapped, the length that the next gst_spool_chunk_map() maps. Always a whole number of
 *     pages (0 for a payload length of 0).
 * @destroy_notify: called once during finalisation, or %NULL.
 * @destroy_notify_data: handed to @destroy_notify; not owned by the buffer.
 * @filename: path of the backing file, owned by the buffer; %NULL before allocation.
 *
 * A buffer is in one of three states: mapped read-write (after allocation), mapped read-only
 * (after gst_spool_chunk_map()) and unmapped (after gst_spool_chunk_unmap() or
 * gst_spool_chunk_resize_and_unmap()). Treat the fields as read-only.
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
 * The first call registers the "GstSpoolChunk" type, a subtype of #GstBuffer, and creates the
 * default spool directory "/tmp"; later calls return the stored id. If the type system refuses
 * the registration (a type of that name exists already), returns 0 and tries again at the next
 * call; the default directory is still created only once.
 *
 * Not thread-safe until it has returned once: make the first call before any concurrent use.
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
 * Stores @notify and @user_data in @buf, replacing an earlier pair without calling it. Must not
 * race the finalisation of @buf.
 *
 * A %NULL @buf is refused with a critical ("buf != NULL") and nothing changes.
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
 * time each file is created, re-opened or removed. Existing buffers keep their files where they
 * are. A directory that cannot hold files shows later as failed allocations.
 *
 * Registers the type first if needed. Must not overlap an allocation or another directory call.
 * A %NULL @directory is refused with a critical ("directory != NULL") and nothing changes.
 */
GST_SPOOL_CHUNK_API void gst_spool_chunk_set_directory(const gchar *directory);

/**
 * gst_spool_chunk_get_directory:
 *
 * Registers the type first if needed. Must not overlap gst_spool_chunk_set_directory().
 *
 * Returns: (transfer full): a copy of the spool directory; release it with g_free().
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
 * Fails for a @size of 0 and for sizes whose page round-up reaches 2 GiB or wraps, and when the
 * file cannot be created, sized or mapped. A failure leaves no file, no descriptor and no buffer
 * behind and writes no message.
 *
 * Safe to call from several threads at once once the type is registered.
 *
 * Returns: (transfer full) (nullable): a new buffer in the mapped read-write state, or %NULL.
 */
GST_SPOOL_CHUNK_API GstSpoolChunk *gst_spool_chunk_new_and_alloc(guint size);

/**
 * gst_spool_chunk_unmap:
 * @buf: a mapped #GstSpoolChunk
 *
 * Releases the mapping and closes the descriptor; the bytes stay in the file. @mapped_size,
 * @filename, %GST_BUFFER_SIZE and the file are left as they are.
 *
 * Before: mapped (read-write or read-only). After: unmapped.
 *
 * Refused with a critical and %FALSE, nothing changed, when @buf is %NULL ("buf != NULL"), not
 * mapped ("data != NULL") or holds no descriptor ("fd != -1"). If the mapping cannot be
 * released, returns %FALSE with nothing changed. If closing the descriptor reports an error,
 * returns %FALSE with the buffer unmapped all the same: the system has released the descriptor.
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
 * faults. %GST_BUFFER_SIZE is not touched.
 *
 * Before: unmapped. After: mapped read-only.
 *
 * Refused with a critical and %FALSE, nothing changed, when @buf is %NULL ("buf != NULL"),
 * mapped ("data == NULL"), holds a descriptor ("fd == -1") or never had a file
 * ("filename != NULL"). Returns %FALSE without a message and leaves the buffer unmapped when the
 * file cannot be opened (removed by someone else, say) or mapped (a @mapped_size of 0).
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
 * Refused with a critical and %FALSE, nothing changed, when @buf is %NULL ("buf != NULL"), not
 * mapped ("buf->data != NULL") or holds no descriptor ("fd != -1"). Returns %FALSE without a
 * message and with nothing changed when the mapping cannot be resized in place (the range
 * behind it is in use, or %GST_BUFFER_SIZE is 0) or when a grown mapping's file cannot be
 * extended (a %GST_BUFFER_SIZE of 2 GiB or more). When a shrunk mapping's file cannot be cut,
 * returns %FALSE with the mapping shrunk and the file at its old length.
 *
 * After a successful shrink, the pages beyond the new length are no longer valid.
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
 * that can no longer be mapped.
 *
 * Before: mapped (read-write or read-only). After: unmapped.
 *
 * Refused with a critical and %FALSE, nothing changed, when @buf is %NULL ("buf != NULL") or
 * holds no descriptor ("fd != -1"); a refusal of the unmap is reported under
 * "gst_spool_chunk_unmap". Returns %FALSE without a message and with nothing changed when the
 * file's length cannot be set (a %GST_BUFFER_SIZE of 2 GiB or more); when the unmap then fails,
 * returns %FALSE with the file at its new length and @mapped_size unchanged.
 *
 * Returns: %TRUE when the file is cut to the payload and the buffer unmapped.
 */
GST_SPOOL_CHUNK_API gboolean gst_spool_chunk_resize_and_unmap(GstSpoolChunk *buf);

G_END_DECLS

#endif /* GST_SPOOL_CHUNK_H */
