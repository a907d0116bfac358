/* Counted attachments.
 *
 * The core's input_attachment_t has no reference count, and its New,
 * Duplicate and Delete helpers are compiled into every stock plugin, so
 * the layer keeps attachments in a counted record of its own. It is filled
 * from the owned duplicates that INPUT_GET_ATTACHMENTS returns; a picture
 * made from an attachment holds one reference, so the bytes stay valid
 * after the input and the picture list are gone. */
#ifndef VUR_SRC_ATTACHMENT_H
#define VUR_SRC_ATTACHMENT_H

#include <vur/core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct vur_input_attachment_t {
    char *psz_name;         /* never NULL; empty when none was given */
    char *psz_mime;         /* never NULL */
    char *psz_description;  /* never NULL */
    size_t i_data;
    void *p_data;           /* owned copy; NULL when i_data is 0 */
    std::atomic<uint64_t> refs;
};

extern "C" {
/* A new attachment with one reference and copies of everything (NULL texts
 * become empty texts). NULL when a copy cannot be allocated. */
VUR_API vur_input_attachment_t *vur_input_attachment_New(const char *psz_name,
                                                         const char *psz_mime,
                                                         const char *psz_description,
                                                         const void *p_data,
                                                         size_t i_data);
/* Adds one reference; returns the same attachment. */
VUR_API vur_input_attachment_t *vur_input_attachment_Hold(vur_input_attachment_t *a);
/* Drops one reference; the last one frees everything. NULL is accepted. */
VUR_API void vur_input_attachment_Release(vur_input_attachment_t *a);
}

#endif
