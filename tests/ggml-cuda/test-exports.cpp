// The CUDA backend's exported names: exactly ggml-cuda/exports.txt, and none
// of the functions that stay inside the backend.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

bool backend_name(const std::string& name) {
    return name.rfind("ggml_cuda_", 0) == 0 || name.rfind("ggml_init_cublas", 0) == 0 ||
           name.rfind("ggml_backend_cuda_", 0) == 0;
}

// The backend's names among the library's exported symbols, as nm -D -C prints them.
std::set<std::string> exported_backend_names() {
    const std::string command = std::string("nm -D --defined-only -C ") + HOSTLM_LIBRARY_FILE;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    std::set<std::string> names;
    if (pipe == nullptr) return names;
    char line[4096];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, kind, name;
        fields >> address >> kind;
        std::getline(fields >> std::ws, name);
        if (backend_name(name)) names.insert(name);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

TEST(CudaExports, ExactlyTheList) {
    std::ifstream list(HOSTLM_CUDA_EXPORTS_FILE);
    ASSERT_TRUE(list) << HOSTLM_CUDA_EXPORTS_FILE;
    std::set<std::string> listed;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty() && line[0] != '#') listed.insert(line);
    }
    const std::set<std::string> exported = exported_backend_names();
    EXPECT_EQ(exported, listed);
    // the backend's internals, by their C++ names as nm would print them
    for (const char* internal : {"ggml_cuda_set_device(int)", "ggml_cuda_set_peer_access(int)",
                                 "ggml_cuda_get_main_device", "ggml_cuda_get_mul_mat_q",
                                 "ggml_cuda_get_scratch_size", "ggml_cuda_pool_malloc",
                                 "ggml_cuda_pool_free", "ggml_cuda_buffer_pool_malloc",
                                 "ggml_cuda_buffer_pool_free"}) {
        for (const std::string& name : exported) {
            EXPECT_NE(name.rfind(internal, 0), 0u) << name << " is exported";
        }
    }
}

} // namespace
