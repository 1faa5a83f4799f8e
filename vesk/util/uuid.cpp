/*
 * Has libuuid print random bytes into 37 characters, terminator included.
 */
#include "vesk/util/uuid.h"

#include <uuid/uuid.h>

namespace vesk {

std::string NewUUIDv4() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace vesk
