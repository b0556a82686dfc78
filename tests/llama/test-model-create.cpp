// Weight tensor creation: the loader's create_tensor checks and placement,
// the GPU layer ladder, and llm_load_tensors' placement and split report
// with and without a usable GPU, over mkmodel models.
#include "model-fixture.h"

#include <climits>

using hostlm_test::exception_text;
using hostlm_test::TempDir;
using llama_test::LogCapture;
using mkmodel::ModelSpec;
using model_test::GpuDevices;
using model_test::load;
using model_test::params_with;

namespace {

// Kept as a double so that dividing a byte count by it keeps the fraction which the %.2f fields of
// the report print.
const double MB = 1024.0 * 1024.0;

// Runs the same calls in both loading modes, since the mode decides whether a CPU tensor gets
// data. The order matters: the successful calls come first and bring n_created to 5, and the
// failing rows must then leave it there.
TEST(CreateTensor, ChecksAndPlacement) {
    TempDir dir;
    const std::string path = llama_test::write_model(dir, ModelSpec{});
    for (bool use_mmap : {false, true}) {
        SCOPED_TRACE(use_mmap ? "mmap" : "read");
        LogCapture quiet;
        llama_model_loader ml(path, use_mmap);
        // One MiB is ample for this test: the largest CPU weight is 64 x 320 floats, 81920 bytes,
        // and the two attention matrices take 16384 bytes each. The last argument goes with the
        // mode, so that a mapped load leaves data null.
        hostlm_test::Context ctx(1024 * 1024, nullptr, use_mmap);

        // a CPU tensor has data in the arena unless the weights are mapped
        ggml_tensor* embd = ml.create_tensor(ctx, "token_embd.weight", {64, 320}, GGML_BACKEND_CPU);
        ASSERT_NE(embd, nullptr);
        EXPECT_STREQ(embd->name, "token_embd.weight");
        EXPECT_EQ(embd->backend, GGML_BACKEND_CPU);
        EXPECT_EQ(embd->type, GGML_TYPE_F32);
        EXPECT_EQ(embd->data == nullptr, use_mmap);
        EXPECT_EQ(ml.n_created, 1);

        // GPU tensors never take arena space; the mode comes back afterwards
        ggml_tensor* norm = ml.create_tensor(ctx, "output_norm.weight", {64}, GGML_BACKEND_GPU);
        EXPECT_EQ(norm->backend, GGML_BACKEND_GPU);
        EXPECT_EQ(norm->data, nullptr);
        ggml_tensor* out = ml.create_tensor(ctx, "output.weight", {64, 320}, GGML_BACKEND_GPU_SPLIT);
        EXPECT_EQ(out->backend, GGML_BACKEND_GPU_SPLIT);
        EXPECT_EQ(out->data, nullptr);
        // A CPU tensor made right after two GPU ones. In read mode it must have data again, which
        // fails if the GPU calls leave allocation switched off; in mapped mode it must still have
        // none.
        ggml_tensor* q = ml.create_tensor(ctx, "blk.0.attn_q.weight", {64, 64}, GGML_BACKEND_CPU);
        EXPECT_EQ(q->data == nullptr, use_mmap);

        // only the listed dimensions are checked; the tensor takes the file's shape
        ggml_tensor* k = ml.create_tensor(ctx, "blk.0.attn_k.weight", {64}, GGML_BACKEND_CPU);
        EXPECT_EQ(k->n_dims, 2);
        EXPECT_EQ(k->ne[1], 64);
        EXPECT_EQ(ml.n_created, 5);

        // Each row fails one check and gives the full message. Dimensions the file lacks are
        // compared as 1, so {64, 1, 2} agrees with a stored vector of 64 in the first two places
        // and fails on the third, 2 against 1.
        struct Row {
            const char*          what;
            const char*          name;
            std::vector<int64_t> ne;
            ggml_backend_type    backend;
            std::string          want;
        } rows[] = {
            {"absent", "blk.9.attn_q.weight", {64, 64}, GGML_BACKEND_CPU,
             "create_tensor: tensor 'blk.9.attn_q.weight' not found"},
            {"a vector cannot be split", "blk.0.attn_norm.weight", {64}, GGML_BACKEND_GPU_SPLIT,
             "create_tensor: 1-dimensional tensor 'blk.0.attn_norm.weight' cannot be split on the GPU"},
            {"second dimension", "blk.0.ffn_gate.weight", {64, 127}, GGML_BACKEND_CPU,
             "create_tensor: tensor 'blk.0.ffn_gate.weight' has wrong shape; expected    64,   127, "
             "got    64,   128,     1,     1"},
            {"more dimensions than the file", "blk.0.ffn_norm.weight", {64, 1, 2}, GGML_BACKEND_CPU,
             "create_tensor: tensor 'blk.0.ffn_norm.weight' has wrong shape; expected    64,     1,     2, "
             "got    64,     1,     1,     1"},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            EXPECT_EQ(exception_text([&] { ml.create_tensor(ctx, r.name, r.ne, r.backend); }), r.want);
        }
        // failed creations count nothing
        EXPECT_EQ(ml.n_created, 5);
        // The file holds 21 tensors, 3 outside the layers and 9 in each of the 2 layers. The final
        // count is compared with that, so a model that forgets a weight, or names one too few,
        // cannot finish loading unnoticed.
        EXPECT_EQ(exception_text([&] { ml.done_getting_tensors(); }),
                  "done_getting_tensors: wrong number of tensors; expected 21, got 5");
    }
}

// The ladder for a 32-layer model.
TEST(GpuSplit, Ladder) {
    // A layer is offloaded when il >= n_layer - n_gpu_layers, so offloading starts from the last
    // layer. With 1 of 32 the limit is 31: layer 31 moves and layer 30 stays. The final norm and
    // the output need a count above n_layer, hence the step between 32 and 33.
    const ggml_backend_type C = GGML_BACKEND_CPU, G = GGML_BACKEND_GPU, S = GGML_BACKEND_GPU_SPLIT;
    struct Row {
        int               n_gpu_layers;
        int               il;
        ggml_backend_type layer, matrix, norm, output;
    } rows[] = {
        {0, 31, C, C, C, C},         // nothing offloaded
        {-1, 31, C, C, C, C},        // negative: nothing
        {INT_MIN, 31, C, C, C, C},   // no overflow in n_layer - n_gpu_layers
        {1, 31, G, S, C, C},         // the last layer only
        {1, 30, C, C, C, C},
        {32, 0, G, S, C, C},         // every layer, the final norm and output stay
        {33, 0, G, S, G, S},         // and the non-repeating tensors
        {35, 0, G, S, G, S},
        {1000, 0, G, S, G, S},
        {INT_MAX, 0, G, S, G, S},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.n_gpu_layers << " layer " << r.il);
        // The initialiser gives the layer count first and the requested GPU count second. Both are
        // ints, so swapping them would still compile.
        const llm_gpu_split split{32, r.n_gpu_layers};
        EXPECT_EQ(split.layer(r.il), r.layer);
        EXPECT_EQ(split.layer_matrix(r.il), r.matrix);
        EXPECT_EQ(split.norm(), r.norm);
        EXPECT_EQ(split.output(), r.output);
    }
}

// Where each tensor of an mkmodel model should go, from its name and shape.
struct Expected {
    ggml_backend_type backend;
    // Separate from the backend because a tensor can be placed on the GPU and still be left out of
    // the reported VRAM figure, as with layer_vram false.
    bool              counts_in_vram;
};

// Works the placement out again from the name alone, plus n_dims for layer tensors, without
// calling llm_gpu_split, so a mistake in the ladder cannot hide in the expected value. With 2
// layers and a count of 1, blk.1 matrices are split, blk.1 vectors go whole to the GPU, and blk.0,
// the norm and the output stay on the CPU.
Expected expected_placement(const std::string& name, const ggml_tensor* t, int n_layer,
                            int n_gpu_layers, bool layer_vram) {
    const bool non_repeating = n_gpu_layers > n_layer;
    // The prefix ends in a dot and has no suffix after it, so a bias of the final norm follows the
    // same rule as its weight.
    if (name.rfind("output_norm.", 0) == 0) {
        return {non_repeating ? GGML_BACKEND_GPU : GGML_BACKEND_CPU, non_repeating};
    }
    if (name == "output.weight") {
        return {non_repeating ? GGML_BACKEND_GPU_SPLIT : GGML_BACKEND_CPU, non_repeating};
    }
    if (name.rfind("blk.", 0) == 0) {
        // std::stoi stops at the first character that is not a digit, so "12.attn_q.weight" gives
        // 12.
        const int il = std::stoi(name.substr(4));
        // The subtraction is done in long long because n_gpu_layers may be INT_MIN. With 2 layers
        // the limit is then 2147483650, above any layer index, and nothing is offloaded; in int it
        // would overflow.
        if ((long long)il < (long long)n_layer - n_gpu_layers) return {GGML_BACKEND_CPU, false};
        // Matrices are split and vectors are placed whole, in line with create_tensor, which
        // refuses to split a 1-dimensional tensor.
        return {t->n_dims == 2 ? GGML_BACKEND_GPU_SPLIT : GGML_BACKEND_GPU, layer_vram};
    }
    return {GGML_BACKEND_CPU, false}; // embeddings and their norm
}

// Declared apart from its definition because GCC does not accept an attribute in this position on
// a definition. The attribute lets the compiler check the arguments against the format.
std::string line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* fmt, ...) {
    // vsnprintf cuts longer text at 255 characters, so a longer report line would come back
    // shortened and the search for it would fail.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// Loads the model with a pretended GPU and checks every tensor's placement,
// its data (the stand-in keeps a host copy of uploaded tensors) and the report.
void check_gpu_load(const std::string& path, int n_gpu_layers, bool use_mmap, bool layer_vram) {
    SCOPED_TRACE(testing::Message() << "n_gpu_layers " << n_gpu_layers << (use_mmap ? " mmap" : " read"));
    // Must exist before the load, which looks for a device. Declared ahead of the result, it is
    // also destroyed after the model, as locals go in reverse order.
    GpuDevices one(1);
    model_test::LoadResult r = load(path, params_with(use_mmap, n_gpu_layers));
    ASSERT_NE(r.model, nullptr) << r.log;
    const llama_model& m = *r.model;
    const int n_layer = (int)m.hparams.n_layer;
    // With a device present the request is stored unchanged, even when negative or far above the
    // layer count; the limits are applied where it is used.
    EXPECT_EQ(m.n_gpu_layers, n_gpu_layers);

    model_test::FileTensors file(path);
    size_t vram = 0, ctx_size = 0, mmapped = 0;
    for (const auto& it : m.named_tensors) {
        SCOPED_TRACE(it.first);
        const Expected e = expected_placement(it.first, it.second, n_layer, n_gpu_layers, layer_vram);
        EXPECT_EQ(it.second->backend, e.backend);
        // The extra pointer is set for exactly the tensors that are not on the CPU, split ones
        // included.
        EXPECT_EQ(it.second->extra != nullptr, e.backend != GGML_BACKEND_CPU);
        EXPECT_TRUE(file.same_data(it.second));
        // VRAM adds the plain byte size, while the memory totals below add the padded one. The
        // padded size is never smaller, so the unsigned subtraction in the report cannot wrap
        // below zero.
        if (e.counts_in_vram) vram += ggml_nbytes(it.second);
        // The record is arena memory in both modes. The weight bytes go to the mapped total or to
        // the arena, but the report adds the two, so "mem required" is the same for both modes.
        ctx_size += ggml_tensor_overhead();
        (use_mmap ? mmapped : ctx_size) += ggml_nbytes_pad(it.second);
    }
    EXPECT_NE(r.log.find("llm_load_tensors: using CUDA for GPU acceleration\n"), std::string::npos);
    // Searched for as one string, so the lines must be adjacent and in this order. For 2 layers
    // and a count of 4 it says 2 repeating layers, then the non-repeating line, then 4/5; a count
    // of 1000 is capped to 2 and 5/5.
    const std::string report =
        line("llm_load_tensors: mem required  = %7.2f MB\n", (ctx_size + mmapped - vram) / MB) +
        line("llm_load_tensors: offloading %d repeating layers to GPU\n", std::min(n_gpu_layers, n_layer)) +
        (n_gpu_layers > n_layer ? "llm_load_tensors: offloading non-repeating layers to GPU\n" : "") +
        line("llm_load_tensors: offloaded %d/%d layers to GPU\n", std::min(n_gpu_layers, n_layer + 3),
             n_layer + 3) +
        line("llm_load_tensors: VRAM used: %.2f MB\n", vram / MB);
    EXPECT_NE(r.log.find(report), std::string::npos) << "want:\n" << report << "log:\n" << r.log;
}

TEST(LoadTensors, GpuLadderLlama) {
    TempDir dir;
    const std::string path = llama_test::write_model(dir, ModelSpec{}); // 2 layers
    // For 2 layers, 1 and 2 move the layers one at a time and 3 adds the norm and the output.
    // Beyond that the placement no longer changes, just the reported count, which stops at 5.
    for (int n_gpu_layers : {0, 1, 2, 3, 4, 5, 1000, -1, INT_MIN}) {
        for (bool use_mmap : {true, false}) check_gpu_load(path, n_gpu_layers, use_mmap, true);
    }
}

TEST(LoadTensors, GpuLadderOtherArchitectures) {
    TempDir dir;
    struct Row {
        const char* arch;
        bool        layer_vram; // persimmon's offloaded layers are not reported
    } rows[] = {{"falcon", true}, {"bloom", true}, {"starcoder", true}, {"mpt", true}, {"persimmon", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arch);
        ModelSpec spec;
        spec.arch               = row.arch;
        spec.falcon_attn_norm_2 = true;
        if (spec.arch == "persimmon") spec.n_head = 1; // heads of 64, as its q/k norms
        const std::string path  = llama_test::write_model(dir, spec);
        // With 2 layers, 1 offloads the last layer alone and 5 reaches the top of the ladder. For
        // persimmon the expected VRAM is therefore 0.00 MB at 1, and at 5 just the final norm and
        // the output.
        for (int n_gpu_layers : {1, 5}) {
            for (bool use_mmap : {true, false}) check_gpu_load(path, n_gpu_layers, use_mmap, row.layer_vram);
        }
    }
}

// Without a usable GPU (this build) a requested count is ignored in one
// warning and every report line says what happened: nothing offloaded.
TEST(LoadTensors, NoGpuKeepsEverythingOnTheCpu) {
    TempDir dir;
    const std::string path = llama_test::write_model(dir, ModelSpec{});
    struct Row {
        int  n_gpu_layers;
        bool warns;
    } rows[] = {{5, true}, {1, true}, {0, false}, {-3, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.n_gpu_layers);
        // Must be in place before the load, as the warning and the report are written while it
        // runs.
        LogCapture log;
        model_test::ModelPtr model;
        {
            llama_model_params params = params_with(true, row.n_gpu_layers);
            params.progress_callback  = [](float, void*) {};
            model.reset(llama_load_model_from_file(path.c_str(), params));
        }
        ASSERT_NE(model, nullptr);
        // The ignored request is stored as 0, and so is a negative one, so later code can read the
        // field without asking again whether a GPU is there.
        EXPECT_EQ(model->n_gpu_layers, 0);
        for (const auto& it : model->named_tensors) EXPECT_EQ(it.second->backend, GGML_BACKEND_CPU);

        const std::string warning = line(
            "llm_load_tensors: no usable GPU: n_gpu_layers = %d ignored, all layers stay on the CPU\n",
            row.n_gpu_layers);
        // Any other warning during the load also fails here, since each one must equal the
        // expected text. The count then tells one warning from none or a repeated one.
        int warnings = 0;
        for (const auto& m : log.messages) {
            if (m.first == LLAMA_LOG_LEVEL_WARN) {
                ++warnings;
                EXPECT_EQ(m.second, warning);
            }
        }
        EXPECT_EQ(warnings, row.warns ? 1 : 0);
        const std::string all = log.all();
        EXPECT_EQ(all.find("using CUDA"), std::string::npos);
        EXPECT_EQ(all.find("non-repeating"), std::string::npos);
        // The 5 is the 2 layers plus 3, the same total as with a GPU.
        EXPECT_NE(all.find("llm_load_tensors: offloading 0 repeating layers to GPU\n"
                           "llm_load_tensors: offloaded 0/5 layers to GPU\n"
                           "llm_load_tensors: VRAM used: 0.00 MB\n"),
                  std::string::npos)
            << all;
    }
}

// The arena holds exactly one record per file tensor when the weights are
// mapped, and the records plus the padded weights when they are read.
TEST(LoadTensors, ArenaSize) {
    TempDir dir;
    ModelSpec spec;
    // 40 layers of 9 tensors plus the 3 outside them. The arena has to grow with the file, so a
    // fixed guess that suits a small model would show up here.
    spec.n_layer = 40; // 363 tensors
    const std::string path = llama_test::write_model(dir, spec);
    // Pins the record size that the sum below writes as a plain 384. If the tensor struct changes,
    // this line fails first and names the cause.
    EXPECT_EQ(ggml_tensor_overhead(), 384u);
    for (bool use_mmap : {true, false}) {
        SCOPED_TRACE(use_mmap ? "mmap" : "read");
        model_test::LoadResult r = load(path, params_with(use_mmap));
        ASSERT_NE(r.model, nullptr);
        // Mapped, this is 384 * 363 = 139392 bytes, which the log shows as 0.13 MB. The comparison
        // is exact, so neither spare room nor a shortfall passes.
        size_t want = 384 * r.model->named_tensors.size();
        if (!use_mmap) {
            for (const auto& it : r.model->named_tensors) want += ggml_nbytes_pad(it.second);
        }
        EXPECT_EQ(r.model->buf.size, want);
        EXPECT_NE(r.log.find(line("llm_load_tensors: ggml ctx size = %7.2f MB\n", want / MB)),
                  std::string::npos);
    }
}

// A file tensor with trailing dimensions of 1 passes the shape check.
TEST(LoadTensors, TrailingUnitDimensionsPass) {
    TempDir dir;
    ModelSpec spec;
    // The loader asks for {64, 320} and {64}; the extra dimensions come from the file alone.
    spec.reshape_tensors = {{"token_embd.weight", GGML_TYPE_F32, {64, 320, 1, 1}},
                            {"blk.0.attn_norm.weight", GGML_TYPE_F32, {64, 1}}};
    model_test::LoadResult r = load(llama_test::write_model(dir, spec), params_with(true));
    ASSERT_NE(r.model, nullptr) << r.log;
    // The stored dimension count is kept, not trimmed. A vector written as {64, 1} therefore has
    // n_dims 2, which matters to code that tells matrices from vectors by that field, as
    // expected_placement does.
    EXPECT_EQ(r.model->token_embd->n_dims, 4);
    EXPECT_EQ(r.model->layers[0].attn_norm->n_dims, 2);
}

} // namespace
