/* Built-in module carrying the core options that the system adds.
 *
 * It only declares options: its capability is one that nothing requests,
 * so it never opens. The options give the defaults that the same-named
 * inheriting variables of outputs, inputs and the instance fall back on. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <vlc_common.h>
#include <vlc_plugin.h>

#define FILL_MODE_TEXT "Source fill mode"
#define FILL_MODE_LONGTEXT "This forces the source fill mode."
#define SATURATION_TEXT "Display saturation"
#define SATURATION_LONGTEXT "Saturation of the displayed picture, in percent."
#define CONTRAST_TEXT "Display contrast"
#define CONTRAST_LONGTEXT "Contrast of the displayed picture, in percent."
#define BRIGHTNESS_TEXT "Display brightness"
#define BRIGHTNESS_LONGTEXT "Brightness of the displayed picture, in percent."
#define SUB_POSITION_TEXT "Subtitles text position"
#define SUB_POSITION_LONGTEXT "Changes the subtitles position if possible"
#define FIFO_SIZE_TEXT "Fifo size"
#define FIFO_SIZE_LONGTEXT "Max fifo size to cache."

vlc_module_begin()
    set_shortname("Tolvan core options")
    set_description("Core options of the Tolvan engine")
    set_capability("tolvan core options", 0)
    set_category(CAT_ADVANCED)
    set_subcategory(SUBCAT_ADVANCED_MISC)

    add_bool("is-using-subtitle-file", false, "", "", false)
    add_integer("fill-mode", 0, FILL_MODE_TEXT, FILL_MODE_LONGTEXT, false)
    add_integer("display-saturation", 100, SATURATION_TEXT, SATURATION_LONGTEXT, true)
    add_integer("display-contrast", 100, CONTRAST_TEXT, CONTRAST_LONGTEXT, true)
    add_integer("display-brightness", 100, BRIGHTNESS_TEXT, BRIGHTNESS_LONGTEXT, true)
        change_safe()
    add_integer_with_range("sub-text-position", 100, 0, 100, SUB_POSITION_TEXT,
                           SUB_POSITION_LONGTEXT, false)
        change_private()
        change_volatile()
    add_integer("fifo-size", 0, FIFO_SIZE_TEXT, FIFO_SIZE_LONGTEXT, true)
        change_safe()
vlc_module_end()
