// What the files of the parameter layer share: the system queries with their
// inputs (sysfs folder, thread count, clock) passed in, so that each can be
// checked against a fixture of its own.
#pragma once

#include "common.h"

#include <cstdint>
#include <string>

namespace common_impl {

// The physical-core count from the cpuN/topology/thread_siblings files under
// cpu_dir; hardware_threads is the fallback's input when none can be read.
int32_t count_physical_cores(const std::string& cpu_dir, unsigned hardware_threads);

// ns: nanoseconds since the epoch.
std::string sortable_timestamp(int64_t ns);

std::string system_info(const gpt_params& params, unsigned hardware_threads);

// The opening chosen by one 32-bit draw.
const char* random_prompt_opening(uint32_t draw);

} // namespace common_impl
