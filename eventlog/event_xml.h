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

// The same, decoding straight into `event`, a default-constructed Event such as the base of a Record
// under construction: this spares moving every field across. On failure the event holds part of the
// document and must be discarded.
Status UnmarshalEventXML(std::string_view xml, Event& event);

}  // namespace quillon::eventlog
