// Media player: the variables each player creates on itself and on its
// engine instance, with their defaults.
#include "media_player_internal.h"
#include "audio_meter.h"
#include "layer_hooks.h"
#include "location_check.h"
#include "tracks.h"

#include <vur/engine_ext.h>
#include <vur/stdout_line.h>

#include <vlc_url.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace vur_mp __attribute__((visibility("hidden"))) {

namespace {

/* ---------------------------------------------------------------- variables */

enum class Def { None, Bool, Int, Float, Str, NullAddr };

// Each row gives one variable's name, its core type with flags, and the way its first value is
// assigned. create_player_vars passes two tables of rows to create_vars, first for the player and
// then for the core object of its instance. For each row, the inherit flag stays only if
// inheritable finds a source, then the variable is created and, unless `def` is None, assigned.
// The instance is shared, so its rows are assigned afresh with each new player, replacing what an
// earlier player's controls had set there.
struct VarRow {
    const char *name;
    int type;
    // Decides which of the three value fields below is read; None reads none of them and leaves
    // the variable as var_Create made it.
    Def def;
    // Serves two kinds: Bool takes any non-zero number as true, and Int takes the number as it is,
    // such as -1 for "video_angle".
    int64_t i;
    double f;
    // Read for Def::Str alone; the other rows keep it null.
    const char *s;
};

// Asks var_Create to take the first value from an ancestor's variable or a configuration option.
// It is a request only, as create_vars removes it from rows that have nothing to inherit.
constexpr int INH = VLC_VAR_DOINHERIT;

/* The media player's variables: what outputs and modules read from their
 * parent player. Names, types and values follow the stock player, plus the
 * variables the system adds. */
const VarRow kPlayerVars[] = {
    {"rate", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"sout", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"demux-filter", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"input-record-path", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"http-cookies", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    /* video */
    {"vout", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"window", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"vmem-lock", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-unlock", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-display", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-data", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-setup", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-cleanup", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-chroma", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"vmem-width", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"vmem-height", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"vmem-pitch", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"avcodec-hw", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"drawable-xid", VLC_VAR_INTEGER, Def::None, 0, 0, nullptr},
    {"apple-display-callback", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"apple-display-data", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"drawable-nsobject", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"keyboard-events", VLC_VAR_BOOL, Def::Bool, 1, 0, nullptr},
    {"mouse-events", VLC_VAR_BOOL, Def::Bool, 1, 0, nullptr},
    {"fullscreen", VLC_VAR_BOOL, Def::None, 0, 0, nullptr},
    {"autoscale", VLC_VAR_BOOL | INH, Def::None, 0, 0, nullptr},
    {"zoom", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"aspect-ratio", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"crop", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"deinterlace", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"deinterlace-mode", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"vbi-page", VLC_VAR_INTEGER, Def::Int, 100, 0, nullptr},
    {"video-filter", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"sub-source", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"sub-filter", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"marq-marquee", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"marq-color", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-opacity", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-position", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-refresh", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-size", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-timeout", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-x", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-y", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-file", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"logo-x", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-y", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-delay", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-repeat", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-opacity", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-position", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"contrast", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"brightness", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"hue", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"saturation", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"gamma", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    /* audio */
    {"aout", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"audio-device", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"mute", VLC_VAR_BOOL, Def::None, 0, 0, nullptr},
    {"volume", VLC_VAR_FLOAT, Def::None, 0, 0, nullptr},
    {"corks", VLC_VAR_INTEGER, Def::None, 0, 0, nullptr},
    {"audio-filter", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"role", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"amem-data", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-setup", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-cleanup", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-play", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-pause", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-resume", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-flush", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-drain", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-set-volume", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-format", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"amem-rate", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"amem-channels", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    /* video title */
    {"video-title-show", VLC_VAR_BOOL, Def::None, 0, 0, nullptr},
    {"video-title-position", VLC_VAR_INTEGER, Def::None, 0, 0, nullptr},
    {"video-title-timeout", VLC_VAR_INTEGER, Def::None, 0, 0, nullptr},
    /* equalizer */
    {"equalizer-preamp", VLC_VAR_FLOAT, Def::None, 0, 0, nullptr},
    {"equalizer-vlcfreqs", VLC_VAR_BOOL, Def::None, 0, 0, nullptr},
    {"equalizer-bands", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"audio-meter", VLC_VAR_STRING, Def::Str, 0, 0, "ebur128"},
    {"viewpoint", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
};

/* Settings of the instance that every new player creates and assigns. */
const VarRow kInstanceVarsPerPlayer[] = {
    {"sub-text-scale", VLC_VAR_INTEGER | INH, Def::Int, 75, 0, nullptr},
    {"sub-text-position", VLC_VAR_INTEGER | INH, Def::Int, 10, 0, nullptr},
    {"sub-text-copy-strip", VLC_VAR_INTEGER | INH, Def::Int, 0, 0, nullptr},
    {"sub-text-copy-strip-y", VLC_VAR_INTEGER | INH, Def::Int, 0, 0, nullptr},
    {"video-render-display-cb", VLC_VAR_BOOL, Def::Bool, 0, 0, nullptr},
    {"video_angle", VLC_VAR_INTEGER | INH, Def::Int, -1, 0, nullptr},
    {"video-hdr-mode", VLC_VAR_BOOL, Def::Bool, 1, 0, nullptr},
    {"observer-instance", VLC_VAR_ADDRESS | INH, Def::NullAddr, 0, 0, nullptr},
    {"dovi-type-p5", VLC_VAR_BOOL | INH, Def::Bool, 0, 0, nullptr},
};

/* Whether inheriting `name` on `obj` finds anything: an ancestor's variable
 * or a configuration option. Otherwise the core logs "option ... does not
 * exist" at every creation. */
bool inheritable(vlc_object_t *obj, const char *name)
{
    // The walk begins at the parent because what counts is a value that `obj` could take over, not
    // one it already has. var_Type gives 0 for a name the object lacks, and the root's null parent
    // ends the loop.
    for (vlc_object_t *p = obj->obj.parent; p != nullptr; p = p->obj.parent)
        if (var_Type(p, name) != 0)
            return true;
    // No ancestor has the variable, so an option of the same name is the last possible source.
    return config_FindConfig(name) != nullptr;
}

// Handles the rows in table order. The object must already be linked to its parent, or inheritable
// cannot see the ancestors.
void create_vars(vlc_object_t *obj, const VarRow *rows, size_t n)
{
    for (size_t k = 0; k < n; k++) {
        const VarRow &r = rows[k];
        // A copy, because the flag may be cleared for this object while the table is constant and
        // used again for the next player.
        int type = r.type;
        // Clearing the flag changes only where the first value comes from. Without any source,
        // "marq-x" is created as a plain integer and starts at 0.
        if ((type & VLC_VAR_DOINHERIT) && !inheritable(obj, r.name))
            type &= ~VLC_VAR_DOINHERIT;
        // Has to come before the assignment, since the setters work on existing variables. Where
        // the name already exists, as on the instance from the second player on, the call adds a
        // use and keeps the old value.
        var_Create(obj, r.name, type);
        // An assigned value wins over an inherited one: "sub-text-scale" may inherit an option's
        // value but ends up as 75. The kind in `def` must agree with the type in `type`, because
        // each setter expects a variable of its own type.
        switch (r.def) {
        case Def::Bool: var_SetBool(obj, r.name, r.i != 0); break;
        case Def::Int: var_SetInteger(obj, r.name, r.i); break;
        case Def::Float: var_SetFloat(obj, r.name, (float)r.f); break;
        case Def::Str: var_SetString(obj, r.name, r.s); break;
        case Def::NullAddr: var_SetAddress(obj, r.name, nullptr); break;
        // Keeps the inherited value or, without one, the blank value of the type.
        case Def::None: break;
        }
    }
}

} // namespace

// Must run before code that sets or reads these variables without creating them.
// player_controls.cpp, for one, writes "deinterlace" on the player and "video-hdr-mode" on the
// instance directly.
void create_player_vars(libvlc_media_player_t *mp, libvlc_instance_t *inst)
{
    // The row count comes from the array's size, so a new row needs no other change here.
    create_vars(VLC_OBJECT(mp), kPlayerVars, sizeof(kPlayerVars) / sizeof(kPlayerVars[0]));
    // These live on the instance's core object, where player_controls.cpp reads and writes them.
    // The 75 stored for "sub-text-scale" is a percentage there: libvlc_video_get_spu_text_scale
    // returns it as 0.75 while an input plays.
    create_vars(VLC_OBJECT(inst->p_libvlc_int), kInstanceVarsPerPlayer,
                sizeof(kInstanceVarsPerPlayer) / sizeof(kInstanceVarsPerPlayer[0]));
}

} // namespace vur_mp
