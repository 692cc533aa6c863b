// Names and plain-language meanings of every status the library and the driver return.
#pragma once

#include <string>

#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

namespace cardwork {

// The status's constant name, e.g. "ULC_ERR_AUTH_REFUSED"; "unknown status" for one nobody defines.
const char *status_name(Status status);
// One sentence a person can act on.
const char *status_meaning(Status status);
// "-4 ULC_ERR_AUTH_REFUSED: the card refused the reader's answer; the key is probably wrong"; a
// driver status is followed by the driver's reason when it gave one (see take_reasons_from).
std::string describe_status(Status status);
// The same with a reason taken earlier: "-107 ZELTACORE_ERR_IO: ... (cannot ...: Permission denied)".
std::string describe_status(Status status, const std::string &reason);

// The reader whose driver explains its failures (ZELTAx_A_LastError): the one reader a run of
// ulc opens, or null. The reason is the system's, e.g. "Permission denied".
void take_reasons_from(ReaderInstance reader);
// Why the last exchange on that reader failed, in the driver's words; "" when it did not say.
std::string driver_reason();

}  // namespace cardwork
