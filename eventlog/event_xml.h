// Decoding of the XML rendering of a Windows event (root element Event with the children System,
// EventData or UserData, RenderingInfo and ProcessingErrorData) into an Event.
#pragma once

#include <string_view>

#include "eventlog/event.h"
#include "support/error.h"

namespace quillon::eventlog {

// Decodes event XML (UTF-8). Element and attribute names are matched by their local names; elements
// that Event has no field for are ignored. Numbers are decimal, surrounding white space ignored, and
// must fit their field. A malformed document (including invalid UTF-8 or a NUL byte), a number that
// does not fit or an unreadable time fails the whole decoding.
Result<Event> UnmarshalEventXML(std::string_view xml);

}  // namespace quillon::eventlog
