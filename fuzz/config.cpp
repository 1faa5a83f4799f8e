// Fuzz target: a configuration file and a resource file as the server loads
// them. The server's configuration (vorn_server), its lock policy and the
// resource table are decoded from the input; every text of the resource
// table is then filled as a pushed message is, with a text and a number,
// which must give a text or an error, never an exception or undefined
// behaviour.
//
// Input: 1 byte choosing the document kind (mod 3), the rest the document.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/resources/resources.h"
#include "vesk/xml/xml.h"
#include "vornserver/core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view document(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            vorn::config::vornServer server;
            (void)vesk::xml::Decode(document, "fuzz.xml", "vorn_server", server);
            break;
        }
        case 1: {
            vorn::config::lockPolicy policy;
            (void)vesk::xml::Decode(document, "fuzz.xml", "LockPolicy", policy);
            break;
        }
        default: {
            vesk::resources::resource table;
            if (vesk::xml::Decode(document, "fuzz.xml", "resource", table)) break;
            for (const vesk::resources::stringResource& entry : table.Strings) {
                const vesk::resources::StringResource text{entry.Eng, entry.Kor, {}};
                // An exception thrown here ends the run as a finding.
                (void)text.Fill(std::string("name"), 7);
            }
            break;
        }
    }
    return 0;
}
