// The compile report of the kernel units: what ptxas said of each kernel
// (the --resource-usage lines saved at build time) and the kernel's PTX
// parameter list, keyed by the kernel's demangled name.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace cuda_test {

struct kernel_report {
    std::string mangled;
    // ptxas
    int registers    = -1;
    int barriers     = 0;
    int stack_frame  = 0;
    int spill_stores = 0;
    int spill_loads  = 0;
    int shared_bytes = 0; // static shared memory
    int constant0    = 0;
    // PTX
    std::vector<size_t> param_sizes;
    size_t              param_bytes = 0; // the parameter block, as the host passes it
    bool                in_ptx      = false;
};

// The ptxas lines of one unit; entry kernels only, by mangled name.
std::map<std::string, kernel_report> parse_resource_usage(const std::string& text);
// Adds the .param lists of a unit's PTX to the kernels, by mangled name.
void parse_ptx_params(const std::string& ptx, std::map<std::string, kernel_report>& kernels);
std::string demangle(const std::string& mangled);

// Reads <object>.resource-usage and <object>.ptx of every object; the
// answer is keyed by demangled name. A missing report is an error text.
std::map<std::string, kernel_report> read_reports(const std::vector<std::string>& objects,
                                                  std::vector<std::string>& errors);

} // namespace cuda_test
