/* Pictures made from attachments: the layer's side of the picture API. */
#ifndef VUR_LIB_PICTURE_INTERNAL_H
#define VUR_LIB_PICTURE_INTERNAL_H

#include <vur/picture.h>

#include "../modules/attachment/attachment.h"

#include <cstddef>

/* A list with one picture per PNG or JPEG attachment, in order; the others
 * are skipped. Each picture holds its attachment and shares its bytes.
 * NULL when the list cannot be allocated, also when count is so large that
 * its size would overflow. The list may hold no picture. */
libvlc_picture_list_t *libvlc_picture_list_from_attachments(vur_input_attachment_t *const *attachments,
                                                            size_t count);

#endif
