// The graph importer on arbitrary files: a file it takes is read into two
// contexts, which are freed again.
#include "fuzz-support.h"
#include "ggml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = hostlm_fuzz::scratch_path("input.ggml");
    if (!hostlm_fuzz::write_file(path, data, size)) return 0;

    ggml_context* ctx_data = nullptr;
    ggml_context* ctx_eval = nullptr;
    ggml_cgraph   graph    = ggml_graph_import(path.c_str(), &ctx_data, &ctx_eval);
    for (int i = 0; i < graph.n_nodes; ++i) (void)ggml_nbytes(graph.nodes[i]);
    if (ctx_eval != nullptr) ggml_free(ctx_eval);
    if (ctx_data != nullptr) ggml_free(ctx_data);
    return 0;
}
