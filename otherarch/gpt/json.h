// A reader of flat JSON token maps ({"text": id, ...}), such as a GPT-2
// encoder.json.
#pragma once

#include "hostlm.h"

#include <cstdint>
#include <map>
#include <string>

// The pairs of the file's one object. Keys lose the escapes \u0120 (space),
// \u010a (line feed) and \" only; a value that is no 32-bit decimal number
// leaves its entry as it was (0 when new). A text not starting with '{'
// gives an empty map. A file that cannot be opened ends the process with a
// message and status 1.
HOSTLM_API std::map<std::string, int32_t> json_parse(const std::string& fname);
