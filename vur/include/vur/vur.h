/* Tolvan engine API: umbrella header. */
#ifndef VUR_VUR_H
#define VUR_VUR_H

#include <vur/core.h>
#include <vur/events.h>
#include <vur/media.h>
#include <vur/media_player.h>
#include <vur/audio_video.h>
#include <vur/picture.h>

#endif
