#!/bin/sh
# Checks the TolvanPlayer library's links and exports.
#   check-library.sh links   LIB  -- no libvlc.so.5, libtolvanplatform linked,
#                                    and no object of its own destroyed at exit
#   check-library.sh exports LIB  -- the framework API is exported
set -u
mode=${1:?mode}
lib=${2:?library}
status=0
case $mode in
links)
  deps=$(readelf -d "$lib") || exit 1
  if printf '%s\n' "$deps" | grep -q 'libvlc\.so\.5'; then
    echo "FAIL: $lib lists libvlc.so.5"; status=1
  fi
  if ! printf '%s\n' "$deps" | grep -q 'NEEDED.*libtolvanplatform'; then
    echo "FAIL: $lib does not list libtolvanplatform"; status=1
  fi
  # Engine threads may still run while the process exits: a global that exit
  # destroys under them is a crash at exit. The library registers none.
  if nm -D -u "$lib" | grep -q '__cxa_atexit'; then
    echo "FAIL: $lib registers destructors of globals at exit (__cxa_atexit)"; status=1
  fi
  ;;
exports)
  syms=$(nm -DC --defined-only "$lib") || exit 1
  while IFS= read -r want; do
    [ -n "$want" ] || continue
    if ! printf '%s\n' "$syms" | grep -qF " $want"; then
      echo "FAIL: $lib does not export $want"; status=1
    fi
  done <<'LIST'
CTolvanPlayer::CTolvanPlayer(int, char const* const*)
CTolvanPlayer::CTolvanPlayer()
CTolvanPlayer::~CTolvanPlayer()
CTolvanPlayer::SetHWND(void*)
CTolvanPlayer::OpenLocal(char const*, bool, bool)
CTolvanPlayer::OpenRemote(char const*, bool, bool)
CTolvanPlayer::Play()
CTolvanPlayer::Pause()
CTolvanPlayer::Stop()
CTolvanPlayer::Destory()
CTolvanPlayer::SetPosition(float)
CTolvanPlayer::GetPosition()
CTolvanPlayer::SetTime(long)
CTolvanPlayer::GetTime()
CTolvanPlayer::SetVolume(int)
CTolvanPlayer::GetVolume()
CTolvanPlayer::SetRate(float)
CTolvanPlayer::GetRate()
CTolvanPlayer::GetDuration()
CTolvanPlayer::AddEventCallback(
CTolvanPlayer::RemoveEventCallback()
CTolvanPlayer::GetState()
CTolvanPlayer::SetConfig(int, char const*)
CTolvanPlayer::GetConfig(int, char*, int)
CTolvanPlayer::GetVideoWidth()
CTolvanPlayer::GetVideoHeight()
CTolvanPlayer::GetVideoFrameRate()
CTolvanPlayer::GetVideoBitrate()
CTolvanPlayer::GetVideoCodecType()
CTolvanPlayer::GetAudioCodecType()
CTolvanPlayer::GetStats(CTolvanPlayerStats*)
CTolvanPlayer::GetSourceErrorCode()
CTolvanPlayer::GetSourceErrorMsg()
CTolvanPlayer::SetSourceErrorCode(int)
CTolvanPlayer::SetSourceErrorMsg(char const*)
CTolvanPlayer::SetSpuTextPosition(float)
CTolvanPlayer::SetSpuTextScale(float)
CTolvanPlayer::SetVideoFillMode(int)
CTolvanPlayer::GetVideoFillMode()
CTolvanPlayer::TakeSnapshot(char const*, unsigned int, unsigned int)
CTolvanPlayer::AddPlaybackSlave(char const*, int, bool)
CTolvanPlayer::DelPlaybackSlave(int, int)
CTolvanPlayer::onRecvMsg(
get_core_version()
initLogger(int, char const* const*, libvlc_instance_t*)
deinitLogger()
isDirectory(
InitCenter()
DeinitCenter()
Init()
Delete()
QBASELIB::event_bus::event_bus()
QBASELIB::event_bus::~event_bus()
QBASELIB::event_bus::get_default()
HandleMediaInstaceStateChanged(libvlc_event_t const*, void*)
HandleMediaTimeChanged(libvlc_event_t const*, void*)
SetTolvanPlayerClock(
LIST
  # The player's helpers stay hidden.
  for hidden in 'VURLogger::' 'VURFileLogger::' 'NotificationManager::' 'HandleMessage(' \
                'CTolvanPlayer::SetState(' 'CTolvanPlayer::open('; do
    if printf '%s\n' "$syms" | grep -qF " $hidden"; then
      echo "FAIL: $lib exports $hidden"; status=1
    fi
  done
  ;;
*) echo "unknown mode $mode"; exit 2 ;;
esac
[ $status -eq 0 ] && echo "ok: $mode"
exit $status
