/* Tolvan engine API: encoded pictures made from attached images. */
#ifndef VUR_PICTURE_H
#define VUR_PICTURE_H

#include <vur/core.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct libvlc_picture_t libvlc_picture_t;
typedef struct libvlc_picture_list_t libvlc_picture_list_t;

typedef enum libvlc_picture_type_t {
    libvlc_picture_Argb = 0,
    libvlc_picture_Png = 1,
    libvlc_picture_Jpg = 2
} libvlc_picture_type_t;

/** Reference counting; pictures may be retained and released on any thread. */
VUR_API void libvlc_picture_retain(libvlc_picture_t *pic);
VUR_API void libvlc_picture_release(libvlc_picture_t *pic);
/** Writes the encoded bytes to path. 0, or -1 on failure or a short write. */
VUR_API int libvlc_picture_save(const libvlc_picture_t *pic, const char *path);
VUR_API const unsigned char *libvlc_picture_get_buffer(const libvlc_picture_t *pic, size_t *size);
VUR_API libvlc_picture_type_t libvlc_picture_type(const libvlc_picture_t *pic);
/** 0 for pictures made from attachments. */
VUR_API unsigned libvlc_picture_get_stride(const libvlc_picture_t *pic);
VUR_API unsigned libvlc_picture_get_width(const libvlc_picture_t *pic);
VUR_API unsigned libvlc_picture_get_height(const libvlc_picture_t *pic);
VUR_API libvlc_time_t libvlc_picture_get_time(const libvlc_picture_t *pic);

VUR_API size_t libvlc_picture_list_count(const libvlc_picture_list_t *list);
/** The picture at index (below the count), without a new reference. */
VUR_API libvlc_picture_t *libvlc_picture_list_at(const libvlc_picture_list_t *list, size_t index);
/** Releases every picture and frees the list; NULL is accepted. */
VUR_API void libvlc_picture_list_destroy(libvlc_picture_list_t *list);

#ifdef __cplusplus
}
#endif

#endif
