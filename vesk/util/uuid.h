#pragma once
// Random identifiers: version-4 UUIDs in their 36-character lower-case text
// form, from the system's random source.

#include <string>

namespace vesk {

std::string NewUUIDv4();

}  // namespace vesk
