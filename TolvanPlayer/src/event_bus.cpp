#include "TolvanPlayer/event_bus.h"

namespace QBASELIB {

event_bus::event_bus() : subscribers_(11) {}

event_bus::~event_bus() = default;

event_bus* event_bus::get_default() {
    // Never destroyed: a player's engine threads and the outputs may publish
    // while static destructors run at process exit.
    static event_bus* const bus = new event_bus;
    return bus;
}

}  // namespace QBASELIB
