/* GstSpoolAllocator: GStreamer 1.x memory whose bytes live in a spool file of its own.
 *
 * Each root memory that the allocator makes owns one file in the allocator's directory, named
 * "gstspool." followed by six characters from mkostemp, mode 0600, close-on-exec. The file holds
 * whole pages covering the memory's prefix, size and padding; it is reserved with
 * posix_fallocate and mapped shared, so the bytes live in the page cache, never in the heap.
 *
 * States:
 * - hot: the state of a new memory. The file is mapped read-write until the memory is parked;
 *   gst_memory_map() and gst_memory_unmap() only count.
 * - cold (parked): after gst_spool_memory_park(). No mapping; the file keeps the bytes.
 * - cold and mapped: while a gst_memory_map() of a cold memory is alive. The file is opened by
 *   name, mapped, read-only for %GST_MAP_READ, read-write for %GST_MAP_WRITE, and closed again;
 *   nested maps, from any thread, share that one mapping, and when the last of them ends the
 *   mapping goes again.
 * No memory holds a descriptor in any state: a mapping keeps its file without one, and a call
 * that needs one (a map, the growth of a resized memory's file) opens the file by name and
 * closes it before it returns.
 * A parked memory stays cold until it is freed. Freeing a memory (its last unref) releases
 * whatever it holds and removes the file. docs/api-1.0.md draws the transitions.
 *
 * Maps: gst_memory_map() works in every state. Writes through any map are in the file at once
 * (the mappings are shared). While a cold memory is mapped read-only, a %GST_MAP_WRITE map of
 * it fails; end the read maps first. GStreamer's own lock refuses it already in
 * gst_memory_map(), errno untouched; the allocator's map function refuses it too (errno
 * %EACCES) for a caller that goes around the lock. Read-only memories (%GST_MEMORY_FLAG_READONLY,
 * and every share) refuse write maps, as GStreamer has it. The #GstMapInfo of a cold map offers
 * only the bytes that the file holds: its maxsize stops at the end of the file, which park has cut
 * to the memory's size. When gst_memory_resize() has grown a memory past the cut file, the next map
 * first grows the file (posix_fallocate again: no room is a failed map, never a SIGBUS); the bytes
 * that park cut read as zero. A memory grown past its file's mapping while that mapping is in use
 * cannot be mapped (errno %ERANGE) until the other maps end. A map that fails (the file removed by
 * someone else, no descriptor or address space left) leaves the memory cold. GStreamer 1.22's
 * gst_buffer_map() and gst_buffer_extract() do not take such a failure well (they try a copy, which
 * fails the same way, and put %NULL in the buffer): where that can happen, map the memories one by
 * one, as gst_spool_buffer_copy() does.
 *
 * A share (gst_memory_share()) is a read-only window on the same file that keeps its parent
 * alive; maps of a share are maps of its parent's file, and parking either parks the file.
 * gst_memory_copy() gives a new hot memory of the same allocator (mapping a cold source for
 * the copy), and gst_memory_is_span() tells whether two shares of one parent are contiguous.
 *
 * Errors: a caller's mistake (%NULL, a memory of another allocator) is refused with a GLib
 * critical in the "GStreamer-SpoolChunk" log domain, naming the function and the failed
 * expression as g_return_val_if_fail() does, and changes nothing. A failing system call is
 * reported by the return value alone (%FALSE or %NULL, and a failed gst_memory_map()), with
 * errno as that call left it. The library logs its steps to the GStreamer debug category
 * "spoolmemory", and a spool file that it cannot remove as a warning there.
 *
 * Threads: every call may be made from any thread. Maps, unmaps, parks and frees of memories
 * over one file are serialised by a lock in the file's root memory; gst_memory_resize() is not
 * (it never is in GStreamer): resize a memory only where nobody else uses it.
 *
 * Limits: file offsets are 64-bit on every ABI, so a file may be as large as the file system
 * allows; a mapping is still bound by the address space, which on a 32-bit ABI keeps a single
 * memory below a few GiB. Each hot or mapped memory holds one mapping and no descriptor, a
 * parked one neither: vm.max_map_count, not RLIMIT_NOFILE, bounds how many memories are hot
 * or mapped at once. The files of memories alive when the process dies stay in the directory.
 */
#ifndef GST_SPOOL_MEMORY_H
#define GST_SPOOL_MEMORY_H

#include <gst/gst.h>

G_BEGIN_DECLS

#ifndef GST_SPOOL_MEMORY_API
#define GST_SPOOL_MEMORY_API __attribute__((visibility("default"))) extern
#endif

/**
 * GST_SPOOL_MEMORY_TYPE:
 *
 * The memory type of the spool allocator's memories, for gst_memory_is_type().
 */
#define GST_SPOOL_MEMORY_TYPE "SpoolMemory"

#define GST_TYPE_SPOOL_ALLOCATOR (gst_spool_allocator_get_type())
#define GST_IS_SPOOL_ALLOCATOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_SPOOL_ALLOCATOR))
#define GST_IS_SPOOL_ALLOCATOR_CLASS(klass)                                                        \
  (G_TYPE_CHECK_CLASS_TYPE((klass), GST_TYPE_SPOOL_ALLOCATOR))
#define GST_SPOOL_ALLOCATOR_GET_CLASS(obj)                                                         \
  (G_TYPE_INSTANCE_GET_CLASS((obj), GST_TYPE_SPOOL_ALLOCATOR, GstSpoolAllocatorClass))
#define GST_SPOOL_ALLOCATOR(obj)                                                                   \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_SPOOL_ALLOCATOR, GstSpoolAllocator))
#define GST_SPOOL_ALLOCATOR_CLASS(klass)                                                           \
  (G_TYPE_CHECK_CLASS_CAST((klass), GST_TYPE_SPOOL_ALLOCATOR, GstSpoolAllocatorClass))
#define GST_SPOOL_ALLOCATOR_CAST(obj) ((GstSpoolAllocator *)(obj))

typedef struct _GstSpoolAllocator GstSpoolAllocator;
typedef struct _GstSpoolAllocatorClass GstSpoolAllocatorClass;

/**
 * GstSpoolAllocator:
 *
 * A #GstAllocator whose memories live in spool files in one directory. Its construct-only,
 * readable property "directory" names the directory; the fields are private.
 *
 * gst_allocator_alloc() with this allocator makes a hot memory (see above): a new file of whole
 * pages covering @params' prefix, the size and @params' padding (at least one page), reserved
 * with posix_fallocate, so that a full file system is a %NULL here and never a SIGBUS at the
 * first write, and mapped shared and read-write. An alignment (@params->align) up to the page
 * size is met, since the mapping starts on a page; a larger one is refused with %NULL (errno
 * %EINVAL). The memory's maxsize is the file's length, its offset the prefix; its flags are
 * @params->flags with %GST_MEMORY_FLAG_ZERO_PREFIXED and %GST_MEMORY_FLAG_ZERO_PADDED added,
 * since fresh file pages read as zero. Any failure (no directory, no room, RLIMIT_NOFILE, no
 * address space) gives %NULL with errno set, leaves no file, descriptor or mapping behind, and
 * is logged as a warning in the "spoolmemory" category, naming the file (or the directory's
 * name template, where no file was made) and the system's reason. A file of 64 MiB or more is
 * first checked against the file system's free space (fstatvfs): one that plainly cannot fit
 * fails at once with %ENOSPC, reserving nothing.
 *
 * Prefix and alignment are as in GStreamer's system memory: the alignment is that of the start
 * of the file's mapping, the visible bytes begin @params->prefix bytes into it.
 *
 * The allocator works with the rest of GStreamer: a #GstBufferPool configured with it
 * (gst_buffer_pool_config_set_allocator()) hands out buffers in spool memory and takes them
 * back, parked or not, and an element can offer such a pool in an ALLOCATION query.
 */
struct _GstSpoolAllocator {
  GstAllocator parent;

  /*< private >*/
  gchar *directory;
  gchar *name_template;
  gpointer _gst_reserved[GST_PADDING];
};

struct _GstSpoolAllocatorClass {
  GstAllocatorClass parent_class;

  /*< private >*/
  gpointer _gst_reserved[GST_PADDING];
};

GST_SPOOL_MEMORY_API GType gst_spool_allocator_get_type(void);

/**
 * gst_spool_allocator_new:
 * @directory: (nullable): the directory for the spool files, or %NULL for $TMPDIR when it is
 *   set and not empty, otherwise /var/tmp (read at this call)
 *
 * Creates an allocator whose memories live in files in @directory. The directory is not
 * checked here: an allocation in a directory that is missing or not writable fails.
 *
 * Threads: any thread.
 *
 * Returns: (transfer full) (type GstSpool.Allocator): a new allocator; release it with
 * gst_object_unref(). Memories hold a reference to their allocator, so it lives until the last
 * of them is freed.
 */
GST_SPOOL_MEMORY_API GstAllocator *gst_spool_allocator_new(const gchar *directory);

/**
 * gst_is_spool_memory:
 * @mem: a #GstMemory
 *
 * Tells whether @mem was made by a #GstSpoolAllocator (or is a share of such a memory).
 *
 * Refused with a critical and %FALSE when @mem is %NULL ("mem != NULL").
 *
 * Returns: %TRUE for a spool memory.
 */
GST_SPOOL_MEMORY_API gboolean gst_is_spool_memory(GstMemory *mem);

/**
 * gst_spool_memory_park:
 * @mem: a spool memory that nobody has mapped
 *
 * Makes @mem cold: releases its file's mapping and cuts the file, by its name, to the end of
 * @mem's visible bytes (its offset plus its size), dropping the padding and anything behind it.
 * While a share of the file is alive, the file keeps its whole length instead, so that no live
 * memory loses a byte. @mem keeps its sizes; pointers from earlier maps are invalid.
 *
 * Parking a share parks its parent's file (without a cut, as the share is alive). Parking a
 * cold memory that nobody has mapped does nothing and returns %TRUE: a file that kept its whole
 * length for a share keeps it until the memory is freed.
 *
 * Before: hot, or cold. After: cold.
 *
 * Refused, %FALSE and nothing changed, while the file's mapping is in use: @mem, its parent or
 * any share of them is mapped (a live #GstMapInfo); errno is %EBUSY. Refused with a critical and
 * %FALSE when @mem is %NULL ("mem != NULL") or not a spool memory
 * ("gst_is_spool_memory (mem)").
 *
 * System failures give %FALSE with errno set: a failing munmap changes nothing; a failing cut
 * leaves @mem hot with its mapping released (the next map makes one again). No byte is lost on
 * any path.
 *
 * Threads: any thread; serialised with the maps of the same file.
 *
 * Returns: %TRUE when @mem is cold.
 */
GST_SPOOL_MEMORY_API gboolean gst_spool_memory_park(GstMemory *mem);

/**
 * gst_spool_memory_is_parked:
 * @mem: a spool memory
 *
 * Tells whether @mem's file is cold: parked, and so mapped only while a map of it is alive.
 *
 * Refused with a critical and %FALSE when @mem is %NULL ("mem != NULL") or not a spool memory
 * ("gst_is_spool_memory (mem)").
 *
 * Returns: %TRUE when @mem (or its parent) has been parked.
 */
GST_SPOOL_MEMORY_API gboolean gst_spool_memory_is_parked(GstMemory *mem);

/**
 * gst_spool_memory_get_path:
 * @mem: a spool memory
 *
 * Gives the path of @mem's spool file (its parent's, for a share).
 *
 * Refused with a critical and %NULL when @mem is %NULL ("mem != NULL") or not a spool memory
 * ("gst_is_spool_memory (mem)").
 *
 * Returns: (transfer none): the path, owned by the memory and valid as long as it is.
 */
GST_SPOOL_MEMORY_API const gchar *gst_spool_memory_get_path(GstMemory *mem);

/**
 * gst_spool_buffer_park:
 * @buf: a #GstBuffer holding at least one spool memory
 *
 * Parks every spool memory of @buf (see gst_spool_memory_park()), going on past any that
 * fails. Memories of other allocators have no file and are left as they are.
 *
 * Refused with a critical and %FALSE when @buf is not a buffer ("GST_IS_BUFFER (buf)") or holds
 * no spool memory ("has_spool_memory (buf)").
 *
 * Threads: any thread.
 *
 * Returns: %TRUE when every spool memory of @buf is cold; otherwise %FALSE, with the errno of
 * the first memory that could not be parked.
 */
GST_SPOOL_MEMORY_API gboolean gst_spool_buffer_park(GstBuffer *buf);

/**
 * gst_spool_buffer_copy:
 * @spool: (type GstSpool.Allocator): a #GstSpoolAllocator
 * @src: the buffer to copy
 *
 * Copies @src into a new buffer whose payload is one hot spool memory of @spool holding
 * @src's bytes, with @src's timestamps, duration, offsets, flags and copyable metas, as
 * gst_buffer_copy_into() with %GST_BUFFER_COPY_METADATA does. @src is not changed; its cold
 * spool memories are mapped for the copy and cold again afterwards.
 *
 * Refused with a critical and %NULL when @spool is not a spool allocator
 * ("GST_IS_SPOOL_ALLOCATOR (spool)") or @src not a buffer ("GST_IS_BUFFER (src)"). Gives %NULL
 * with errno set when the memory cannot be allocated or a memory of @src cannot be mapped
 * (%EINVAL when a meta refuses its copy), leaving nothing behind.
 *
 * Threads: any thread.
 *
 * Returns: (transfer full) (nullable): the new buffer, or %NULL.
 */
GST_SPOOL_MEMORY_API GstBuffer *gst_spool_buffer_copy(GstAllocator *spool, GstBuffer *src);

G_END_DECLS

#endif /* GST_SPOOL_MEMORY_H */
