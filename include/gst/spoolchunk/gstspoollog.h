/* GstSpoolLog: buffers packed one after another into shared spool files.
 *
 * A spool memory of its own file costs at least one page on disk and a file in the directory,
 * which suits raw video frames and fails the small buffers of encoded streams: an Opus packet
 * is 160 bytes. A spool log stores such buffers at the disk cost of their bytes: an append
 * writes a buffer's bytes at the end of the log's current segment, a file named
 * "gstspool-segment." followed by six characters from mkostemp (mode 0600, close-on-exec) in
 * the log's directory, and gives back a buffer whose memory lies in that segment.
 *
 * The memories: an appended buffer's memory is a spool memory (gst_is_spool_memory()) of the
 * bytes at one offset of one segment, born cold (gst_spool_memory_is_parked() is %TRUE): it holds
 * no mapping and no descriptor of its own. A map offers its bytes and no others, for as long as
 * it lasts (see "Maps" below).
 * Shares, copies (into a spool memory of a file of its own) and spans work as for every spool
 * memory; gst_spool_memory_park() does nothing to them and returns %TRUE;
 * gst_spool_memory_get_path() gives the segment's path. Each memory starts on an 8-byte
 * boundary of its segment, so that samples and words in it are aligned.
 *
 * The segments: a segment is closed, and the next append starts a new one, when that append
 * would take the segment past the log's segment size; a buffer larger than the segment size
 * has a segment of its own. A closed segment's file is removed when the last memory in it is
 * freed, so that a window that frees its oldest buffers first gives its disk back segment by
 * segment: its name at once, its blocks when the log's thread (below) closes the descriptor that
 * the free opened before the unlink, since the last close of a file without a name frees its
 * blocks and drops its pages from the page cache, milliseconds for 64 MiB; until then, freed
 * memories give back the blocks of their whole pages (a hole punched in the file: an open, a
 * fallocate and a close) together with their freed neighbours: the bytes of memories freed side
 * by side, and the padding between them, make one freed range.
 * In a closed segment, the whole pages of a free's range are punched as soon as those not yet
 * punched come to 64 KiB, so that a window that frees its oldest buffers first gives its disk
 * back 64 KiB at a time, whatever the size of its buffers: the free hands the hole to a thread of
 * the log's, which punches it moments later (a punch waits for the disk: ext4 first writes back
 * the dirty pages of the range, and with online discard waits for the device), merged with the
 * holes freed meanwhile in the same segment, one call for all of them; a segment whose last
 * memory goes before its holes are punched takes their blocks with its file. The thread starts
 * with the first hole and ends after a second without one; an append that finds the disk full
 * first punches the holes not yet punched (see gst_spool_log_punch_pending()), and so does the
 * log's release; after it, each free punches its own hole at once. In the segment being
 * appended to, the same is done once a range's whole pages not yet punched come to 1 MiB, so that
 * a window much shorter than a segment takes no more than a MiB of its freed pages, at one punch
 * a MiB: a punch there makes the writer wait for the file while it lasts, and first writes back
 * the dirty pages of its range on some file systems (ext4), which the recent buffers of a short
 * window still are. A segment written again from its start (below) drops its holes still queued
 * and waits for the one in hand first. The smaller freed ranges there are left for an append
 * that finds the disk full, which punches the whole pages of the segment's freed ranges (of any
 * size) between two writes and tries again, without a failure or a warning where that makes
 * room. A live memory keeps the ranges on either side of it apart. A segment
 * tracks a few freed ranges (8); where frees out of order would make more, the one with the fewest
 * bytes not yet punched is forgotten, and those bytes come back with the file. A place's bytes
 * are freed with the last memory over them: its own, or a reader's made with
 * gst_spool_log_segment_share_memory() that outlives it, so that a reader never keeps a
 * segment's disk beyond the bytes it holds, and no byte that a live memory holds is ever punched.
 * In a segment of which a place has had more than one memory that cannot be told apart (see
 * gst_spool_log_segment_ref()), frees punch nothing. Only the segment being appended to holds a
 * descriptor, the log's; while no memory in it is alive, the log writes it again from its start
 * instead of growing it. The current segment's file goes when the log and the last memory in it
 * are both gone.
 *
 * Maps: the log maps each segment whole, read-only, for the segment size from the file's start,
 * the first time a memory in it is mapped for reading (opening the segment by name and closing
 * it again), and every %GST_MAP_READ map of a memory in that segment, the memories made from
 * places included, reads through that one mapping: a map and an unmap then make no system
 * call. A mapping that no memory uses is kept for the next map, until its segment's file goes
 * (its last memory freed) or the log needs the address space for another segment: the log's
 * mappings, in use and kept, take at most its "mapping-budget" bytes of address space
 * (%GST_SPOOL_LOG_DEFAULT_MAPPING_BUDGET, 256 MiB, unless set), and the one used least recently
 * goes first. The pages that the maps read stay in the process's resident set (as file pages,
 * which the page cache holds whether they are mapped or not) while their segment's mapping is
 * kept: at most the budget, and about a segment for a window read as it goes. Where the mappings in
 * use fill the budget, where the segment size is larger than the budget, and for a buffer larger
 * than the segment size, a read map maps the pages that cover the memory's bytes for as long as it
 * lasts, as a %GST_MAP_WRITE map always does (read-write, of the memory's own pages); so does a map
 * after gst_memory_resize() has grown a memory past its bytes.
 *
 * Places: a program that keeps many buffers, and needs less than a #GstBuffer and a #GstMemory
 * each while they wait, writes with gst_spool_log_write(), which gives the place of the bytes
 * (a reference on their segment and their offset in it) instead of a buffer, and makes the
 * memory when it needs it, with gst_spool_log_segment_take_memory(). A reader of such a program
 * (another thread that reads the buffers kept) makes memories of its own over a place with
 * gst_spool_log_segment_share_memory(), and the place stays the program's.
 *
 * Writes, never through a mapping: gst_spool_log_append() writes its buffer's bytes at once,
 * with one pwritev() at the end of the segment. gst_spool_log_write() copies a buffer of less
 * than 64 KiB into a staging block of the log's, and the block goes to the file with one
 * pwritev() when it is full (with the buffer that does not fit), when a memory is taken from a
 * place in it, with the next append or larger write, when the segment is closed and when the
 * log goes: a memory's bytes are in its file from its making on. Starting a segment is the
 * mkostemp() of the new file; closing one, the write of what is staged for it, an ftruncate()
 * and the close() of its descriptor.
 *
 * Room: the log reserves the current segment's blocks ahead of its bytes with fallocate(), a
 * step of 1 MiB at a time within the segment size (where a step cannot be had, the room that
 * the append needs alone), so that the current segment's file is as long as its reservation;
 * the room left unused is given back (the file cut to the end of its bytes) when the segment
 * is closed and when the log goes. A staged write then always finds its room: a full disk is
 * the failure of the append that cannot be reserved, at its own call. A failed append
 * (%ENOSPC) changes nothing in the log: every buffer appended or staged before it keeps its
 * bytes. On a file system that cannot reserve (fallocate() fails with %EOPNOTSUPP) nothing is
 * staged: every write is made at once, as an append, and what a failed one wrote in part is
 * given back.
 *
 * Threads: every call may be made from any thread; appends are serialised by the log's lock; a
 * memory taken from a place writes what is staged under its segment's lock, which an append
 * takes after the log's; maps, shares, copies and frees of the memories need no lock of the
 * log's.
 */
#ifndef GST_SPOOL_LOG_H
#define GST_SPOOL_LOG_H

#include <gst/spoolchunk/gstspoolmemory.h>

G_BEGIN_DECLS

/**
 * GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE:
 *
 * The segment size of a log made with a segment size of 0: 64 MiB.
 */
#define GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE (G_GUINT64_CONSTANT(64) * 1024 * 1024)

/**
 * GST_SPOOL_LOG_DEFAULT_MAPPING_BUDGET:
 *
 * The mapping budget of a log made without one (see "Maps" above): 256 MiB of address space,
 * which a 32-bit process can spare, and which bounds the file pages that reads leave resident.
 */
#define GST_SPOOL_LOG_DEFAULT_MAPPING_BUDGET (G_GUINT64_CONSTANT(256) * 1024 * 1024)

#define GST_TYPE_SPOOL_LOG (gst_spool_log_get_type())
#define GST_IS_SPOOL_LOG(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_SPOOL_LOG))
#define GST_SPOOL_LOG(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_SPOOL_LOG, GstSpoolLog))
#define GST_SPOOL_LOG_CAST(obj) ((GstSpoolLog *)(obj))

/**
 * GstSpoolLog:
 *
 * An append-only sequence of segment files in one directory (a #GstObject; its fields are
 * private). Its construct-only, readable properties are "directory" (a string),
 * "segment-size" (a guint64, in bytes) and "mapping-budget" (a guint64, in bytes; 0 for
 * %GST_SPOOL_LOG_DEFAULT_MAPPING_BUDGET), which g_object_new() sets where gst_spool_log_new()
 * leaves the default. Its read-only property "disk-used" (a guint64, in bytes) is the disk that
 * its segment files take, their blocks as du counts them: the room reserved ahead, less the holes
 * punched, a removed segment not at all. The log counts a segment's blocks with one fstat() where
 * they change (a reservation, a MiB at a time; a close; a batch of punches), never per buffer; a
 * read makes no system call, and agrees with the files' blocks to one of the file system's own a
 * segment once the holes handed to the log's thread are punched (gst_spool_log_punch_pending()).
 */
typedef struct _GstSpoolLog GstSpoolLog;
typedef struct _GstSpoolLogClass GstSpoolLogClass;

/**
 * GstSpoolLogSegment: (skip)
 *
 * A segment file of a log, opaque: a place given by gst_spool_log_write() holds a reference
 * on it, which gst_spool_log_segment_take_memory() hands on to the memory it makes.
 *
 * The segment is a plain record without a GType, so a language binding could neither keep
 * its reference nor hand it on: the calls of places are left out of the introspection data,
 * and bindings append with gst_spool_log_append().
 */
typedef struct _GstSpoolLogSegment GstSpoolLogSegment;

GST_SPOOL_MEMORY_API GType gst_spool_log_get_type(void);

/**
 * gst_spool_log_new:
 * @directory: (nullable): the directory for the segment files, or %NULL for $TMPDIR when it is
 *   set and not empty, otherwise /var/tmp (read at this call)
 * @segment_size: the size at which a segment is closed and the next one started, in bytes, or 0
 *   for %GST_SPOOL_LOG_DEFAULT_SEGMENT_SIZE
 *
 * Creates a log in @directory. No file is made before the first append; the directory is not
 * checked here, and an append in a directory that is missing or not writable fails.
 *
 * Threads: any thread.
 *
 * Returns: (transfer full): a new log; release it with gst_object_unref(), which writes what
 * is staged and cuts the current segment's file to the end of its bytes. The memories that it
 * made, and the places it gave, keep their segments when it goes.
 */
GST_SPOOL_MEMORY_API GstSpoolLog *gst_spool_log_new(const gchar *directory, guint64 segment_size);

/**
 * gst_spool_log_append:
 * @log: a #GstSpoolLog
 * @buffer: the buffer to append; not changed
 *
 * Writes @buffer's bytes at the end of @log's current segment at once, behind what is staged
 * (starting a segment first where the segment size says so), and gives a new buffer with
 * @buffer's timestamps, duration, offsets, flags and copyable metas, as gst_buffer_copy_into()
 * with %GST_BUFFER_COPY_METADATA copies them, whose one memory is a cold spool memory of those
 * bytes in the segment. An empty @buffer gives a buffer without memory, and writes nothing.
 * @buffer's memories are mapped for reading during the call (its cold spool memories included,
 * which are cold again afterwards).
 *
 * Refused with a critical and %NULL when @log is not a log ("GST_IS_SPOOL_LOG (log)") or
 * @buffer not a buffer ("GST_IS_BUFFER (buffer)"). Gives %NULL with errno set when a segment
 * cannot be made, the bytes' room cannot be reserved or the bytes written (%ENOSPC on a full
 * disk), or a memory of @buffer cannot be mapped (%EINVAL when a meta refuses its copy); the log
 * is then as before the call, and the failure is logged as a warning in the "spoolmemory"
 * category, naming the segment and the system's reason.
 *
 * Threads: any thread; serialised with the other appends to @log.
 *
 * Returns: (transfer full) (nullable): the new buffer, or %NULL.
 */
GST_SPOOL_MEMORY_API GstBuffer *gst_spool_log_append(GstSpoolLog *log, GstBuffer *buffer);

/**
 * gst_spool_log_write: (skip)
 * @log: a #GstSpoolLog
 * @buffer: the buffer whose bytes to write, at least one; not changed
 * @segment: (out) (transfer full): the segment that holds the bytes
 * @offset: (out): the offset of the bytes in @segment
 *
 * Appends @buffer's bytes as gst_spool_log_append() does, and gives their place instead of a
 * buffer: a reference on their segment, which keeps the bytes in it, and their offset. Bytes of
 * less than 64 KiB are staged rather than written, and reach the file by the time a memory is
 * taken from their place at the latest (see "Writes" above); a write is then a copy, and one
 * pwritev() is shared by a block of them. The place is given up by
 * gst_spool_log_segment_take_memory(), exactly once, with the size of @buffer; the metadata of
 * @buffer is the caller's to keep.
 *
 * Refused with a critical and %FALSE when @log is not a log ("GST_IS_SPOOL_LOG (log)"), @buffer
 * not a buffer ("GST_IS_BUFFER (buffer)") or empty ("gst_buffer_get_size (buffer) > 0"), or
 * @segment or @offset %NULL ("segment != NULL", "offset != NULL"). Fails as
 * gst_spool_log_append() does, with %FALSE and errno set, the log as before the call.
 *
 * Threads: any thread; serialised with the other appends to @log.
 *
 * Returns: %TRUE when the bytes are written.
 */
GST_SPOOL_MEMORY_API gboolean gst_spool_log_write(GstSpoolLog *log, GstBuffer *buffer,
                                                  GstSpoolLogSegment **segment, guint64 *offset);

/**
 * gst_spool_log_segment_take_memory: (skip)
 * @segment: (transfer full): the segment of a place from gst_spool_log_write()
 * @offset: the place's offset
 * @size: the size of the buffer written there
 *
 * Makes the cold spool memory over the bytes of a place, as gst_spool_log_append() gives it,
 * and hands the place's reference on @segment on to it. Where the place's bytes are still
 * staged, the block is written first (one pwritev()), so that the memory's maps, and whoever
 * reads its file by its path, find them there; should that write fail, the failure is logged as
 * a warning in the "spoolmemory" category ("cannot write N staged bytes to PATH: REASON") and
 * the bytes stay staged for the next flush.
 *
 * Refused with a critical and %NULL when @segment is %NULL ("segment != NULL") or @size 0
 * ("size > 0").
 *
 * Threads: any thread; the write of what is staged is serialised with the appends to its log.
 *
 * Returns: (transfer full): the memory.
 */
GST_SPOOL_MEMORY_API GstMemory *gst_spool_log_segment_take_memory(GstSpoolLogSegment *segment,
                                                                  guint64 offset, gsize size);

/**
 * gst_spool_log_segment_share_memory: (skip)
 * @segment: the segment of a place from gst_spool_log_write(), held by the caller
 * @offset: the place's offset
 * @size: the size of the buffer written there
 *
 * Makes a reader's memory over the bytes of a place that stays the caller's: a cold spool memory
 * as gst_spool_log_segment_take_memory() makes it, with a reference of its own on @segment, and a
 * hold on the place that keeps its bytes for as long as the memory lives. The place, or the
 * memory taken from it, must be alive at this call. The place's bytes are then freed (and their
 * pages punched, with those of their freed neighbours, as any freed memory's) by whichever goes
 * last, its own memory or the last reader's memory over it; before that, no free punches any of
 * them. Where the place's bytes are still staged, the block is written first, as for
 * gst_spool_log_segment_take_memory(). The memory is %GST_MEMORY_FLAG_READONLY, since the bytes
 * are the place's and its other readers': a %GST_MAP_WRITE map of a buffer that holds it gets a
 * copy, as for any memory that may not be written.
 *
 * Refused with a critical and %NULL when @segment is %NULL ("segment != NULL") or @size 0
 * ("size > 0").
 *
 * Threads: any thread; the write of what is staged is serialised with the appends to its log.
 *
 * Returns: (transfer full): the memory.
 */
GST_SPOOL_MEMORY_API GstMemory *gst_spool_log_segment_share_memory(GstSpoolLogSegment *segment,
                                                                   guint64 offset, gsize size);

/**
 * gst_spool_log_segment_ref: (skip)
 * @segment: the segment of a place from gst_spool_log_write()
 *
 * Takes one more reference on @segment, so that a program keeping a place can make more than
 * one memory of it: each gst_spool_log_segment_take_memory() hands on one reference. The bytes
 * of the segment and its file stay as long as any reference does. Such memories cannot be told
 * apart, and none can tell whether another one over its bytes is alive: from this call on, until
 * the segment is written again from its start, the frees of its memories punch no holes in it,
 * and its disk comes back with its file. A reader's memory is better made with
 * gst_spool_log_segment_share_memory(), which keeps the segment's punches.
 *
 * Refused with a critical and %NULL when @segment is %NULL ("segment != NULL").
 *
 * Threads: any thread.
 *
 * Returns: (transfer full): @segment.
 */
GST_SPOOL_MEMORY_API GstSpoolLogSegment *gst_spool_log_segment_ref(GstSpoolLogSegment *segment);

/**
 * gst_spool_log_segment_get_path: (skip)
 * @segment: the segment of a place from gst_spool_log_write(), held by the caller
 *
 * The path of @segment's file, so that a program that keeps an index of its places beside the
 * log (a journal of a window that outlives its process) can name the file that holds them. A
 * log makes a new file for each segment: a place at offset 0 whose path differs from the last
 * one's is in a new segment.
 *
 * Refused with a critical and %NULL when @segment is %NULL ("segment != NULL").
 *
 * Threads: any thread.
 *
 * Returns: (transfer none): the path, valid while the caller holds @segment.
 */
GST_SPOOL_MEMORY_API const gchar *gst_spool_log_segment_get_path(GstSpoolLogSegment *segment);

/**
 * gst_spool_log_flush:
 * @log: a #GstSpoolLog
 *
 * Writes the bytes that @log stages for its current segment to its file (one pwritev()), so
 * that a sync of the file that follows makes every place given so far durable (see "Writes"
 * above: otherwise staged bytes reach the file only when the block fills or a memory is taken
 * from a place in it).
 *
 * Refused with a critical and %FALSE when @log is not a log ("GST_IS_SPOOL_LOG (log)"). Gives
 * %FALSE with errno set when the write fails; the bytes then stay staged, for the next flush.
 *
 * Threads: any thread; serialised with the appends to @log.
 *
 * Returns: %TRUE when nothing is staged any more.
 */
GST_SPOOL_MEMORY_API gboolean gst_spool_log_flush(GstSpoolLog *log);

/**
 * gst_spool_log_keep_files:
 * @log: a #GstSpoolLog
 *
 * From this call on, the frees of the memories and places in @log's segments punch no hole and
 * remove no file, and neither does the log's release: every segment file stays with every byte
 * written to it, for a program that reads them again after the log and its memories are gone
 * (a persistent window, whose next writer continues it). The holes that frees handed to the log's
 * thread before the call may still be punched. There is no way back.
 *
 * Refused with a critical when @log is not a log ("GST_IS_SPOOL_LOG (log)").
 *
 * Threads: any thread; a free that runs at the same time in another thread may still punch or
 * remove what it frees.
 */
GST_SPOOL_MEMORY_API void gst_spool_log_keep_files(GstSpoolLog *log);

/**
 * gst_spool_log_adopt_segment: (skip)
 * @log: a #GstSpoolLog
 * @name: the name of a segment file in @log's directory, which an earlier log made there
 * @places: the places in it that the caller keeps, at least one
 * @length: (out): the file's length
 *
 * Takes an existing segment file into @log as a closed segment, for a program that kept an
 * index of its places beside an earlier log (a persistent window's journal) and continues it:
 * the caller gets @places references on the segment, one for each place, which it hands on with
 * gst_spool_log_segment_take_memory() and gst_spool_log_segment_share_memory() as for a place
 * from gst_spool_log_write() (the caller knows each place's offset and size; those past @length
 * hold no bytes). The log never appends to it. Its places' bytes are then freed, punched and the
 * file removed with the last of them, as for any closed segment of the log (unless it keeps its
 * files: gst_spool_log_keep_files()).
 *
 * Refused with a critical and %NULL when @log is not a log ("GST_IS_SPOOL_LOG (log)"), @name is
 * not a plain file name ("a plain file name"), @places is 0 ("places > 0") or @length %NULL
 * ("length != NULL"). Gives %NULL with errno set where the file cannot be opened (%ENOENT where
 * it is gone).
 *
 * Threads: any thread.
 *
 * Returns: (transfer full) (nullable): the segment, with @places references.
 */
GST_SPOOL_MEMORY_API GstSpoolLogSegment *
gst_spool_log_adopt_segment(GstSpoolLog *log, const gchar *name, guint places, guint64 *length);

/**
 * gst_spool_log_punch_pending:
 * @log: a #GstSpoolLog
 *
 * Punches the holes that the frees in @log's closed segments have handed to its thread and that
 * it has not punched yet, closes the files of removed segments that it has not closed yet, and
 * waits for the one that it has in hand: when the call returns, every 64 KiB of whole pages freed
 * in a closed segment before it, and every segment removed before it, has its blocks back. An
 * append that finds the disk full does this before it tries again; call it where something else is
 * to find the room that freed memories gave back, such as an allocation of spool memory on the same
 * disk after a window dropped buffers for it. The freed pages of the segment being appended to
 * that come to less than 1 MiB a range are left for an append that finds the disk full (see "The
 * segments" above).
 *
 * Refused with a critical when @log is not a log ("GST_IS_SPOOL_LOG (log)").
 *
 * Threads: any thread; the frees of other threads that hand a hole or a file over wait while it
 * does the queued ones.
 */
GST_SPOOL_MEMORY_API void gst_spool_log_punch_pending(GstSpoolLog *log);

G_END_DECLS

#endif /* GST_SPOOL_LOG_H */
