// The recipe's NdefEncoder: records as ulc ndef write makes them, the TLV from page 4.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "secret.h"

namespace cardwork {

// Records: {"uri": "..."}, {"text": "...", "lang": "de"} (default en), {"mime": "type/subtype",
// "payload_hex": "..."}; any other field is refused by name.
bool encode_ndef_records(const nlohmann::json &records, std::vector<uint8_t> &area, std::string &error);

}  // namespace cardwork
