/* Encoded pictures made from attached images, and lists of them. */
/* The core's headers come first: the public header then uses the core's
 * own log record. */
#include <vlc_common.h>
#include <vlc_block.h>
#include <vlc_es.h>
#include <vlc_fourcc.h>
#include <vlc_image.h>

#include "picture_internal.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

// Turns PNG and JPEG attachments into reference-counted pictures without copying the image bytes.
// A picture's block points into the attachment's buffer, and the hold on the attachment keeps that
// buffer valid until the last release, which frees the block before letting the attachment go. A
// list owns one reference to each of its pictures and only lends them out, so a caller that needs
// a picture after the list is destroyed must retain it first.
struct libvlc_picture_t {
    std::atomic<unsigned> refs{1};
    libvlc_picture_type_t type = libvlc_picture_Png;
    /* The encoded bytes: a block whose buffer is the attachment's data. */
    block_t *data = nullptr;
    video_format_t format{};
    libvlc_time_t time = 0;
    /* Keeps the bytes behind `data` alive. */
    vur_input_attachment_t *attachment = nullptr;
};

struct libvlc_picture_list_t {
    size_t count;
    libvlc_picture_t **pictures; /* points just behind the record */
};

namespace {

/* The block does not own its buffer (the attachment does): free only the
 * block record. */
void libvlc_picture_block_release(block_t *block)
{
    free(block);
}

// Returns a picture with one reference that belongs to the caller, or null for another MIME type
// or a failed allocation. The hold is taken after both allocations, so the failure paths have none
// to give back.
libvlc_picture_t *picture_from_attachment(vur_input_attachment_t *a)
{
    const vlc_fourcc_t codec = image_Mime2Fourcc(a->psz_mime);
    libvlc_picture_type_t type;
    if (codec == VLC_CODEC_PNG)
        type = libvlc_picture_Png;
    else if (codec == VLC_CODEC_JPEG)
        type = libvlc_picture_Jpg;
    else
        return nullptr;

    auto *pic = new (std::nothrow) libvlc_picture_t;
    if (!pic)
        return nullptr;
    pic->data = static_cast<block_t *>(malloc(sizeof(block_t)));
    if (!pic->data) {
        delete pic;
        return nullptr;
    }
    pic->type = type;
    pic->time = 0;
    pic->attachment = vur_input_attachment_Hold(a);
    block_Init(pic->data, a->p_data, a->i_data);
    // Set after block_Init, which initialises the record. block_Release calls it, and a release
    // that freed the buffer too would free the attachment's memory.
    pic->data->pf_release = libvlc_picture_block_release;
    // Records the codec only. The image itself is not parsed, so the sizes in the format stay 0.
    video_format_Init(&pic->format, codec);
    return pic;
}

} // namespace

libvlc_picture_list_t *libvlc_picture_list_from_attachments(vur_input_attachment_t *const *attachments,
                                                            size_t count)
{
    constexpr size_t head = sizeof(libvlc_picture_list_t);
    // Rearranged so that the check itself cannot overflow. With 8-byte pointers the head is 16
    // bytes, and the limit is (SIZE_MAX - 16) / 8.
    if (count > (SIZE_MAX - head) / sizeof(libvlc_picture_t *))
        return nullptr;
    // Head and pointer array share one allocation, sized for the case that no attachment is
    // skipped; a single free releases both.
    auto *list = static_cast<libvlc_picture_list_t *>(malloc(head + count * sizeof(libvlc_picture_t *)));
    if (!list)
        return nullptr;
    list->count = 0;
    list->pictures = reinterpret_cast<libvlc_picture_t **>(list + 1);
    for (size_t i = 0; i < count; ++i) {
        libvlc_picture_t *pic = picture_from_attachment(attachments[i]);
        // `count` is also the next free slot, so skipped entries leave no gap: PNG, text, JPEG
        // gives slots 0 and 1 and a count of 2.
        if (pic)
            list->pictures[list->count++] = pic;
    }
    return list;
}

extern "C" void libvlc_picture_retain(libvlc_picture_t *pic)
{
    // Relaxed order is enough, because the caller already holds a reference and nothing is
    // published here.
    pic->refs.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void libvlc_picture_release(libvlc_picture_t *pic)
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes other threads' earlier use of the picture complete before it
    // is torn down.
    if (pic->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    video_format_Clean(&pic->format);
    block_Release(pic->data);
    vur_input_attachment_Release(pic->attachment);
    delete pic;
}

extern "C" int libvlc_picture_save(const libvlc_picture_t *pic, const char *path)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return -1;
    const size_t written = fwrite(pic->data->p_buffer, 1, pic->data->i_buffer, f);
    // fclose writes out what is still buffered, so a full disk may show only here. On failure a
    // partial file can remain at `path`.
    const bool closed = fclose(f) == 0;
    return written == pic->data->i_buffer && closed ? 0 : -1;
}

// The pointer is borrowed from the attachment and is valid only while the caller's reference to
// the picture lasts.
extern "C" const unsigned char *libvlc_picture_get_buffer(const libvlc_picture_t *pic, size_t *size)
{
    *size = pic->data->i_buffer;
    return pic->data->p_buffer;
}

extern "C" libvlc_picture_type_t libvlc_picture_type(const libvlc_picture_t *pic)
{
    return pic->type;
}

extern "C" unsigned libvlc_picture_get_stride(const libvlc_picture_t *pic)
{
    // Multiplies before dividing so that sizes below a byte count: 10 pixels of 12 bits give 120 /
    // 8 = 15 bytes.
    return pic->format.i_width * pic->format.i_bits_per_pixel / 8;
}

extern "C" unsigned libvlc_picture_get_width(const libvlc_picture_t *pic)
{
    return pic->format.i_visible_width;
}

extern "C" unsigned libvlc_picture_get_height(const libvlc_picture_t *pic)
{
    return pic->format.i_visible_height;
}

extern "C" libvlc_time_t libvlc_picture_get_time(const libvlc_picture_t *pic)
{
    return pic->time;
}

extern "C" size_t libvlc_picture_list_count(const libvlc_picture_list_t *list)
{
    return list->count;
}

// The index must be below the list's count, as it is not checked. No reference is added for the
// caller.
extern "C" libvlc_picture_t *libvlc_picture_list_at(const libvlc_picture_list_t *list, size_t index)
{
    return list->pictures[index];
}

// Accepts null. Pictures that a caller has retained outlive the list.
extern "C" void libvlc_picture_list_destroy(libvlc_picture_list_t *list)
{
    if (!list)
        return;
    for (size_t i = 0; i < list->count; ++i)
        libvlc_picture_release(list->pictures[i]);
    free(list);
}
