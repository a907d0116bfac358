/*
 * Makes, shares and frees counted attachment records: creation hands its caller one reference,
 * Hold adds one for a further owner, and the Release that finds the count at 1 frees the four
 * buffers and the record.
 */
#include "attachment.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

char *copy_text(const char *s)
{
    return strdup(s ? s : "");
}

void free_fields(vur_input_attachment_t *a)
{
    free(a->p_data);
    free(a->psz_description);
    free(a->psz_mime);
    free(a->psz_name);
}

} // namespace

extern "C" vur_input_attachment_t *vur_input_attachment_New(const char *psz_name,
                                                            const char *psz_mime,
                                                            const char *psz_description,
                                                            const void *p_data, size_t i_data)
{
    auto *a = new (std::nothrow) vur_input_attachment_t{};
    if (!a)
        return nullptr;
    a->refs.store(1, std::memory_order_relaxed);
    a->psz_name = copy_text(psz_name);
    a->psz_mime = copy_text(psz_mime);
    a->psz_description = copy_text(psz_description);
    a->i_data = i_data;
    a->p_data = nullptr;
    if (i_data > 0) {
        a->p_data = malloc(i_data);
        if (a->p_data) {
            if (p_data)
                memcpy(a->p_data, p_data, i_data);
            else
                memset(a->p_data, 0, i_data);
        }
    }
    // One test covers the four copies. A partly filled record can go through free_fields because
    // free ignores null.
    if (!a->psz_name || !a->psz_mime || !a->psz_description || (i_data > 0 && !a->p_data)) {
        free_fields(a);
        delete a;
        return nullptr;
    }
    return a;
}

extern "C" vur_input_attachment_t *vur_input_attachment_Hold(vur_input_attachment_t *a)
{
    a->refs.fetch_add(1, std::memory_order_relaxed);
    return a;
}

extern "C" void vur_input_attachment_Release(vur_input_attachment_t *a)
{
    if (!a)
        return;
    // fetch_sub returns the count before the drop: of two holders, the first sees 2 and leaves,
    // the second sees 1 and frees. Acquire-release ordering makes the other holders' earlier
    // writes visible before that.
    if (a->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    free_fields(a);
    delete a;
}
