/* Test seam of the avio access: called with the option dictionary right
 * before avio_open2 (NULL: none). */
#ifndef VUR_MODULES_AVIO_H
#define VUR_MODULES_AVIO_H

#include <vlc_common.h>

struct AVDictionary;

extern "C" VLC_API void vur_avio_set_open_hook(void (*hook)(const struct AVDictionary *));

#endif
