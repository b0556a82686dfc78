// Parsers of the kernel units' compile report (compile-report.h).
#include "compile-report.h"

#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace cuda_test {

namespace {

// Gives the digits that stand one space before `what`, or 0 when the line has no such count.
// `what` becomes part of a regular expression, so a caller must escape special characters, as for
// `cmem\[0\]`. On "Used 12 registers, 2 barriers", "registers" gives 12.
int number_before(const std::string& line, const std::string& what) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("([0-9]+) " + what))) return 0;
    return std::stoi(m[1]);
}

// `ok` tells only whether the file opened; an empty file gives an empty string with `ok` true.
std::string read_file(const std::string& path, bool& ok) {
    std::ifstream in(path);
    ok = (bool)in;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// .u64, .b8, .f32, ...: the bits after the letters.
size_t scalar_bytes(const std::string& type) {
    // "b8" gives 1 and "f32" gives 4. A type without digits would make substr throw, but the
    // parameter pattern in parse_ptx_params lets only types with digits through.
    return std::stoul(type.substr(type.find_first_of("0123456789"))) / 8;
}

} // namespace

// Scans line by line and remembers two names, because the entry being compiled and the function
// whose properties follow are announced on separate lines and can differ.
std::map<std::string, kernel_report> parse_resource_usage(const std::string& text) {
    std::map<std::string, kernel_report> kernels;
    const std::regex entry(R"(Compiling entry function '([^']+)')");
    const std::regex properties(R"(Function properties for (\S+))");
    std::string      current_entry, current_properties;
    std::istringstream lines(text);
    std::smatch        m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, entry)) {
            current_entry                  = m[1];
            kernels[current_entry].mangled = current_entry;
        } else if (std::regex_search(line, m, properties)) {
            current_properties = m[1];
        } else if (line.find("bytes stack frame") != std::string::npos) {
            // Uses find, not operator[], so that a function never announced as an entry gets no
            // record.
            auto it = kernels.find(current_properties);
            if (it == kernels.end()) continue; // a device function of its own
            it->second.stack_frame  = number_before(line, "bytes stack frame");
            it->second.spill_stores = number_before(line, "bytes spill stores");
            it->second.spill_loads  = number_before(line, "bytes spill loads");
        } else if (line.find("Used ") != std::string::npos && !current_entry.empty()) {
            kernel_report& k = kernels[current_entry];
            k.registers      = number_before(line, "registers");
            k.barriers       = number_before(line, "barriers");
            k.shared_bytes   = number_before(line, "bytes smem");
            k.constant0      = number_before(line, R"(bytes cmem\[0\])");
        }
    }
    return kernels;
}

// `current` is set only inside an entry's parameter list, so .param lines elsewhere are passed
// over. The pointer stays valid because std::map does not move its elements on insertion.
void parse_ptx_params(const std::string& ptx, std::map<std::string, kernel_report>& kernels) {
    const std::regex entry(R"(\.entry\s+([A-Za-z0-9_$]+)\s*\()");
    const std::regex param(R"(\.param\s+(?:\.align\s+([0-9]+)\s+)?\.([a-z]+[0-9]+)\s+\S+?(?:\[([0-9]+)\])?\s*,?\s*$)");
    std::istringstream lines(ptx);
    kernel_report*     current = nullptr;
    std::smatch        m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, entry)) {
            current          = &kernels[m[1]];
            current->mangled = m[1];
            current->in_ptx  = true;
            // Starting afresh keeps a repeated entry from adding its parameters twice.
            current->param_sizes.clear();
            current->param_bytes = 0;
            if (line.find(')') != std::string::npos) current = nullptr; // no parameters
            continue;
        }
        if (current == nullptr) continue;
        if (std::regex_search(line, m, param)) {
            // ".param .align 8 .b8 p[24]" gives element 1, count 24, align 8 and size 24; without
            // .align, the element's own size is the alignment.
            const size_t element = scalar_bytes(m[2]);
            const size_t count   = m[3].matched ? std::stoul(m[3]) : 1;
            const size_t align   = m[1].matched ? std::stoul(m[1]) : element;
            const size_t size    = element * count;
            // Rounds the offset up to the alignment before adding the size: a .u32 then a .u64
            // gives 4, then 8 + 8 = 16. No padding is added after the last parameter.
            current->param_bytes = (current->param_bytes + align - 1) / align * align + size;
            current->param_sizes.push_back(size);
        }
        if (line.find(')') != std::string::npos) current = nullptr;
    }
}

std::string demangle(const std::string& mangled) {
    int   status = 0;
    char* text   = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return mangled;
    std::string name = text;
    // __cxa_demangle allocates its result with malloc, so it needs free, not delete.
    free(text);
    return name;
}

std::map<std::string, kernel_report> read_reports(const std::vector<std::string>& objects,
                                                  std::vector<std::string>& errors) {
    std::map<std::string, kernel_report> by_name;
    for (const std::string& object : objects) {
        bool ok_usage = false, ok_ptx = false;
        const std::string usage = read_file(object + ".resource-usage", ok_usage);
        const std::string ptx   = read_file(object + ".ptx", ok_ptx);
        if (!ok_usage || !ok_ptx) {
            errors.push_back("no compile report beside " + object);
            // One missing file drops both reports of this object; the remaining objects are still
            // read.
            continue;
        }
        std::map<std::string, kernel_report> kernels = parse_resource_usage(usage);
        parse_ptx_params(ptx, kernels);
        // A kernel found only in the PTX keeps registers at -1, and one found only in the usage
        // text keeps in_ptx false. When two objects share a demangled name, the later one replaces
        // the earlier.
        for (auto& [mangled, k] : kernels) by_name[demangle(mangled)] = k;
    }
    return by_name;
}

} // namespace cuda_test
