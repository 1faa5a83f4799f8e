// Fuzz target: the variable decoders alone. The input declares a list of
// variables and gives the payload; the values are decoded, encoded again,
// decoded again and compared.

#include <cstddef>
#include <cstdint>

#include "fuzz/protocolInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::inputReader in(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<fuzzing::varDecl> decls = fuzzing::readDecls(in);
    vorn::packet p;
    p.code = "FUZZ";
    p.pokeBytes(in.rest());
    fuzzing::decodeAndRoundTrip(decls, p);
    return 0;
}
