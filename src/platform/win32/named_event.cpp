/*
 * Opens an existing named event by its wide-character name and sets it, reporting whether both
 * steps worked.
 */
#include "platform/win32/named_event.h"

#include "platform/win32/wide.h"

namespace mv::win32 {

bool SignalNamedEvent(const std::string& name) {
  Handle event(::OpenEventW(EVENT_ALL_ACCESS, TRUE, Wide(name).c_str()));
  return event.Valid() && ::SetEvent(event.Get());
}

}  // namespace mv::win32
