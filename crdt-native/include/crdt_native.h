/* The C interface of quirn's CRDT document library: documents of maps, lists
 * and text with marks, commits, heads, history and reads at past heads, save
 * and load. Returned buffers are released with automerge_buf_free, returned
 * strings (error texts included) with automerge_str_free. Text positions
 * count Unicode code points. A handle is used by one thread at a time. */
#ifndef QUIRN_CRDT_NATIVE_H_
#define QUIRN_CRDT_NATIVE_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUIRN_CRDT_BUILD_SHARED)
#define QUIRN_CRDT_EXPORT __attribute__((visibility("default")))
#else
#define QUIRN_CRDT_EXPORT
#endif

typedef struct AutomergeDoc AutomergeDoc;

typedef struct AutomergeBuffer {
  uint8_t *ptr;
  size_t len;
  size_t cap;
} AutomergeBuffer;

/* Lifecycle and release. */
QUIRN_CRDT_EXPORT AutomergeDoc *automerge_doc_new(void);
QUIRN_CRDT_EXPORT AutomergeDoc *automerge_doc_load(const uint8_t *data, size_t len, char **err);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_save(AutomergeDoc *doc);
QUIRN_CRDT_EXPORT void automerge_doc_free(AutomergeDoc *doc);
QUIRN_CRDT_EXPORT void automerge_buf_free(AutomergeBuffer buf);
QUIRN_CRDT_EXPORT void automerge_str_free(char *s);

/* Stored documents: a saved document followed by the chunks of incremental
 * saves. automerge_doc_save_incremental closes the pending change and
 * answers a chunk with what changed since the last save or incremental save
 * of the handle (the empty buffer when nothing did); a store appends it to
 * the stored bytes. automerge_doc_load accepts such bytes only whole;
 * automerge_doc_load_stored leaves out a chunk that was cut short or does
 * not match its checksum, and everything after it, and tells in *used how
 * many bytes it loaded and in *whole how many of them are the saved
 * document (either may be NULL). */
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_save_incremental(AutomergeDoc *doc);
QUIRN_CRDT_EXPORT AutomergeDoc *automerge_doc_load_stored(const uint8_t *data, size_t len,
                                                          size_t *whole, size_t *used, char **err);

/* Maps and lists. */
QUIRN_CRDT_EXPORT bool automerge_doc_put_string(AutomergeDoc *doc, const uint8_t *obj,
                                                size_t obj_len, const char *key, const char *value,
                                                char **err);
QUIRN_CRDT_EXPORT bool automerge_doc_put_int(AutomergeDoc *doc, const uint8_t *obj, size_t obj_len,
                                             const char *key, int64_t value, char **err);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_put_object_map(AutomergeDoc *doc,
                                                               const uint8_t *obj, size_t obj_len,
                                                               const char *key, char **err);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_put_object_list(AutomergeDoc *doc,
                                                                const uint8_t *obj, size_t obj_len,
                                                                const char *key, char **err);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_put_object_text(AutomergeDoc *doc,
                                                                const uint8_t *obj, size_t obj_len,
                                                                const char *key, char **err);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_insert_object_map(AutomergeDoc *doc,
                                                                  const uint8_t *list,
                                                                  size_t obj_len, size_t index,
                                                                  char **err);
QUIRN_CRDT_EXPORT bool automerge_doc_delete(AutomergeDoc *doc, const uint8_t *obj, size_t obj_len,
                                            const char *key, char **err);
QUIRN_CRDT_EXPORT char *automerge_doc_get_string(AutomergeDoc *doc, const uint8_t *obj,
                                                 size_t obj_len, const char *key);
QUIRN_CRDT_EXPORT bool automerge_doc_get_int(AutomergeDoc *doc, const uint8_t *obj, size_t obj_len,
                                             const char *key, int64_t *out);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_get_obj_id(AutomergeDoc *doc, const uint8_t *obj,
                                                           size_t obj_len, const char *key);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_get_obj_id_at_index(AutomergeDoc *doc,
                                                                    const uint8_t *obj,
                                                                    size_t obj_len, size_t index);
QUIRN_CRDT_EXPORT size_t automerge_doc_length(AutomergeDoc *doc, const uint8_t *obj,
                                              size_t obj_len);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_keys(AutomergeDoc *doc, const uint8_t *obj,
                                                     size_t obj_len);
QUIRN_CRDT_EXPORT char *automerge_doc_list_get_string(AutomergeDoc *doc, const uint8_t *list,
                                                      size_t obj_len, size_t index,
                                                      const char *key);

/* Text and marks. */
QUIRN_CRDT_EXPORT char *automerge_doc_text(AutomergeDoc *doc, const uint8_t *obj, size_t obj_len);
QUIRN_CRDT_EXPORT bool automerge_doc_splice_text(AutomergeDoc *doc, const uint8_t *obj,
                                                 size_t obj_len, long pos, long del,
                                                 const char *text, char **err);
QUIRN_CRDT_EXPORT bool automerge_doc_update_text(AutomergeDoc *doc, const uint8_t *obj,
                                                 size_t obj_len, const char *text, char **err);
QUIRN_CRDT_EXPORT bool automerge_doc_mark(AutomergeDoc *doc, const uint8_t *obj, size_t obj_len,
                                          const char *name, size_t start, size_t end,
                                          uint8_t expand, const char *value, char **err);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_marks(AutomergeDoc *doc, const uint8_t *obj,
                                                      size_t obj_len);

/* Like automerge_doc_update_text, and answers the code-point ranges that the
 * update inserted as a JSON array of [start,end] pairs in the new text (the
 * empty array when it inserted nothing); the empty buffer on failure. */
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_update_text_ranges(AutomergeDoc *doc,
                                                                   const uint8_t *obj,
                                                                   size_t obj_len, const char *text,
                                                                   char **err);

/* Commits, heads, history and reads at past heads. */
QUIRN_CRDT_EXPORT bool automerge_doc_commit(AutomergeDoc *doc, const char *message, int64_t time_ms,
                                            char **err);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_get_heads(AutomergeDoc *doc, size_t *count);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_history(AutomergeDoc *doc, size_t offset,
                                                        size_t limit);
/* The number of changes in the history (closes the pending change). */
QUIRN_CRDT_EXPORT size_t automerge_doc_change_count(AutomergeDoc *doc);
QUIRN_CRDT_EXPORT char *automerge_doc_get_string_at(AutomergeDoc *doc, const uint8_t *obj,
                                                    size_t obj_len, const char *key,
                                                    const uint8_t *heads, size_t heads_count);
QUIRN_CRDT_EXPORT bool automerge_doc_get_int_at(AutomergeDoc *doc, const uint8_t *obj,
                                                size_t obj_len, const char *key,
                                                const uint8_t *heads, size_t heads_count,
                                                int64_t *out);
QUIRN_CRDT_EXPORT char *automerge_doc_text_at(AutomergeDoc *doc, const uint8_t *obj, size_t obj_len,
                                              const uint8_t *heads, size_t heads_count);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_marks_at(AutomergeDoc *doc, const uint8_t *obj,
                                                         size_t obj_len, const uint8_t *heads,
                                                         size_t heads_count);

/* ---- Diff patches and sync (patch_api.cpp, sync_api.cpp) ---- */

/* The patches that turn the document at `before` into the document at
 * `after`, as one JSON array; heads are count x 32 bytes. */
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_diff(AutomergeDoc *doc, const uint8_t *before,
                                                     size_t before_count, const uint8_t *after,
                                                     size_t after_count);
/* The same patches less those of marks, for callers that read only text
 * and values: finding what the marks were at both heads is most of a diff's
 * work on a text with a long history. */
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_doc_diff_unmarked(AutomergeDoc *doc,
                                                              const uint8_t *before,
                                                              size_t before_count,
                                                              const uint8_t *after,
                                                              size_t after_count);
QUIRN_CRDT_EXPORT void automerge_doc_reset_diff_cursor(AutomergeDoc *doc);

/* What one document knows about one peer. */
typedef struct AutomergeSyncState AutomergeSyncState;

typedef struct AutomergeReceiveResult {
  bool changed;             /* the document's heads changed */
  AutomergeBuffer response; /* the reply; empty when there is nothing to send */
} AutomergeReceiveResult;

QUIRN_CRDT_EXPORT AutomergeSyncState *automerge_sync_state_new(void);
QUIRN_CRDT_EXPORT void automerge_sync_state_free(AutomergeSyncState *state);
QUIRN_CRDT_EXPORT AutomergeBuffer automerge_generate_sync_message(AutomergeDoc *doc,
                                                                  AutomergeSyncState *state);
QUIRN_CRDT_EXPORT bool automerge_receive_sync_message(AutomergeDoc *doc, AutomergeSyncState *state,
                                                      const uint8_t *msg, size_t len, char **err);
QUIRN_CRDT_EXPORT AutomergeReceiveResult automerge_receive_and_respond(AutomergeDoc *doc,
                                                                       AutomergeSyncState *state,
                                                                       const uint8_t *msg,
                                                                       size_t len, char **err);

#ifdef __cplusplus
}
#endif

#endif /* QUIRN_CRDT_NATIVE_H_ */
