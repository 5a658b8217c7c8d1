#pragma once
// XML property lists, as launchd reads them (LaunchDaemons of the agent and of
// the WireGuard server on macOS).

#include <string>

#include "base/json.h"

namespace veltra {

// The XML property list of `value`: an object becomes a <dict> with its keys in
// sorted order, an array an <array>, a string a <string>, a boolean <true/> or
// <false/>, an integer an <integer>, a float a <real>. Texts are XML-escaped.
// Null has no property-list form and throws std::invalid_argument.
std::string plist_xml(const Json& value);

}  // namespace veltra
