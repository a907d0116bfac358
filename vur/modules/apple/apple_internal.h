// The "apple" video output's private record and helpers shared by its units
// and its tests.
//
// Object map: the engine's vout_display_t owns the record (sys); the record
// holds one reference to the view (VURAppleMetalVideoView), one to the
// container (the host's view or an embedding drawable) and the pool. Blocks
// queued on the main queue hold their own references to what they use.
//
// Threads: Open, Close, Pool, PictureDisplay and Control run on the engine's
// video output thread; the variable callbacks of the display settings run on
// the setter's thread and only store a value and a pending flag.
#pragma once

#include <atomic>
#include <string>

#include <vlc_common.h>
#include <vlc_picture.h>
#include <vlc_vout_display.h>

#include "VURAppleMetalVideoView.h"

namespace vur_spu {
class Compositor;
}

namespace vur_apple {

// Display queries the system adds after the engine's viewpoint query.
enum : int {
    VOUT_DISPLAY_CHANGE_FILL_MODE = VOUT_DISPLAY_CHANGE_VIEWPOINT + 1,  // 8
    VOUT_DISPLAY_CHANGE_SATURATION,                                     // 9
    VOUT_DISPLAY_CHANGE_CONTRAST,                                       // 10
    VOUT_DISPLAY_CHANGE_BRIGHTNESS,                                     // 11
};

// Frame callback: the pixel buffer (32-bit BGRA, owned by the output, valid
// during the call) and the host's opaque pointer.
using DisplayCallback = void (*)(CVPixelBufferRef buffer, void* opaque);

// The four output settings, watched on the parent video output.
struct DisplaySettings {
    struct Setting {
        const char* name;
        std::atomic<int64_t> value{0};
        std::atomic<bool> pending{false};
    };
    Setting fill{"fill-mode"}, saturation{"display-saturation"}, contrast{"display-contrast"},
        brightness{"display-brightness"};
    // The values applied, as the display fields i_fill_mode .. i_brightness.
    int i_fill_mode = 0, i_saturation = 0, i_contrast = 0, i_brightness = 0;
    bool watching = false;
};

// Creates the variables when missing, reads them as pending values and
// watches them (Open). Stops watching (Close).
void settings_watch(vout_display_t* vd, DisplaySettings& s);
void settings_unwatch(vout_display_t* vd, DisplaySettings& s);
// Output thread: applies the pending values in the order fill, saturation,
// contrast, brightness, through Control queries 8 to 11.
void settings_apply(vout_display_t* vd, DisplaySettings& s);

class EngineDisplayLink;

enum class ContainerKind { None, View, Embedding, Unknown };

}  // namespace vur_apple

class vur_vout_drop;

struct vout_display_sys_t {
    vur_apple::VURAppleMetalVideoView::Ptr view;
    void* container = nullptr;
    vur_apple::ContainerKind container_kind = vur_apple::ContainerKind::None;
    vout_window_t* embed = nullptr;
    picture_pool_t* pool = nullptr;
    vout_display_place_t place{};
    vur_apple::DisplayCallback display_cb = nullptr;
    void* display_opaque = nullptr;
    bool passive = false;        // opaque hardware chroma: no view, pictures dropped
    bool object_held = false;    // one hold on the display for the queued insertion
    vur_apple::EngineDisplayLink* link = nullptr;
    vur_apple::DisplaySettings settings;
    vur_spu::Compositor* spu = nullptr;  // subtitles, blended into private copies
    vur_vout_drop* drop = nullptr;       // frame-drop feedback of the shown pictures
};

namespace vur_apple {

// Pixel-buffer pictures: a picture whose chroma is CVPB and whose context is
// this one carries a Core Video pixel buffer (one reference, released with
// the context).
picture_context_t* cvpx_context_new(CVPixelBufferRef buffer);
CVPixelBufferRef cvpx_from_picture(const picture_t* pic);

// The angle of a source orientation (3 -> 180, 4 -> 0, 5 -> -90, 6 -> 90,
// anything else 0).
int angle_of_orientation(video_orientation_t o);
// The rotation of the transform that turns `o` back to normal, by the
// transform-angle table: identity and hflip 0, vflip and 180 -> 180,
// transpose and 90 -> 90, 270 and antitranspose -> 270.
int transform_angle_to_normal(video_orientation_t o);

// The bound of the wait for the view's creation on the main thread.
inline constexpr int kViewCreationBoundMs = 2000;

}  // namespace vur_apple
