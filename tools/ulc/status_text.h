// Names and plain-language meanings of every status the library and the driver return.
#pragma once

#include <string>

#include "zelta_mifulc_ex.h"

namespace ulc_tool {

// The status's constant name, e.g. "ULC_ERR_AUTH_REFUSED"; "unknown status" for one nobody defines.
const char *status_name(Status status);
// One sentence a person can act on.
const char *status_meaning(Status status);
// "-4 ULC_ERR_AUTH_REFUSED: the card refused the reader's answer; the key is probably wrong"
std::string describe_status(Status status);

}  // namespace ulc_tool
