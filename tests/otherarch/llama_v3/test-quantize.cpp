// The legacy quantizers, v3 and v2 side by side: the k-quant mixes by name
// and layer with their 256-element fallbacks, bytes that do not depend on
// the thread count, the v2 blocks in a version-3 file and what each runtime
// makes of them, and the refusals (targets, paths, sources, shapes, sizes).
#include "quantize-fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace {

using quantize_test::FileView;
using quantize_test::layer;
using quantize_test::Quantizer;
using quantize_test::Outcome;

// Runs the v3 and v2 quantizers on small generated model files and inspects the result code, the
// log and the bytes they write. A test normally writes a source file into a TempDir, quantizes it
// to a second path, and reads that back as a FileView giving the header, the tensor order and each
// tensor's type and data. The reader has to be told whose block sizes apply, because v2 and v3
// give different sizes to some types under the same number. Other tests load the outputs into both
// runtimes or provoke refusals, where this helper tells whether an output file was left behind.
// ASSERTs guard the steps that later ones build on.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// ---------------------------------------------------------------------------
// The k-quant mixes (v3 only: the v2 quantizer has no per-tensor rules)

TEST(LegacyQuantizeMix, TargetsGiveEachMatrixItsType) {
    // Quantizes one F16 model of two layers to each target and compares eight chosen tensors with
    // a table. Two layers are enough to show the position rule: in integers the first eighth, 2 /
    // 8, is empty and the last begins at 7 * 2 / 8 = 1, so layer 0 keeps the base type and layer 1
    // gets more bits.
    hostlm_test::TempDir dir;
    const std::string in = quantize_test::write_model(dir, quantize_test::k_quant_spec(2));

    const ggml_type F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16, Q8 = GGML_TYPE_Q8_0, Q51 = GGML_TYPE_Q5_1;
    const ggml_type K2 = GGML_TYPE_Q2_K, K3 = GGML_TYPE_Q3_K, K4 = GGML_TYPE_Q4_K, K5 = GGML_TYPE_Q5_K,
                    K6 = GGML_TYPE_Q6_K;
    // The order of want must match the names array below, as the two are paired by index. The wv
    // and w2 matrices appear for both layers because their type can depend on the layer.
    struct Case {
        int32_t   ftype;
        bool      quantize_output;
        // tok_embeddings, wq 0, wv 0, wv 1, wo 0, w2 0, w2 1, output
        ggml_type want[8];
        const char* what;
    };
    const Case cases[] = {
        {9, true, {Q51, Q51, Q51, Q51, Q51, Q51, Q51, K6}, "the default target; an output of 256-sides takes Q6_K"},
        {9, false, {Q51, Q51, Q51, Q51, Q51, Q51, Q51, F16}, "quantize_output_tensor off copies the output"},
        {7, true, {Q8, Q8, Q8, Q8, Q8, Q8, Q8, K6}, "Q6_K output whatever the target"},
        {1, true, {F16, F16, F16, F16, F16, F16, F16, F16}, "a source already in the default format is copied"},
        {0, true, {F32, F32, F32, F32, F32, F32, F32, K6}, "all F32 from F16; the output rule still holds"},
        {10, true, {K2, K2, K4, K4, K4, K4, K4, K6}, "Q2_K: values, outputs and w2 take Q4_K"},
        {11, true, {K3, K3, K3, K3, K3, K3, K3, K6}, "Q3_K small: no mix"},
        {12, true, {K3, K3, K4, K4, K4, K4, K4, K6}, "Q3_K medium: wv, wo and w2 take Q4_K"},
        {13, true, {K3, K3, K5, K5, K5, K5, K5, K6}, "Q3_K large: wv, wo and w2 take Q5_K"},
        {14, true, {K4, K4, K4, K4, K4, K4, K4, K6}, "Q4_K small: no mix"},
        {15, true, {K4, K4, K4, K6, K4, K4, K6, K6}, "Q4_K medium: the last eighth of wv and w2 take Q6_K"},
        {17, true, {K5, K5, K5, K6, K5, K5, K6, K6}, "Q5_K medium: as Q4_K medium over Q5_K"},
        {18, true, {K6, K6, K6, K6, K6, K6, K6, K6}, "Q6_K everywhere"},
    };
    // Spelled as in the file and in the order of Case::want. The lookup uses at(), so a name
    // missing from the output throws instead of yielding a default type.
    const std::string names[8] = {"tok_embeddings.weight",          layer(0, "attention.wq.weight"),
                                  layer(0, "attention.wv.weight"),  layer(1, "attention.wv.weight"),
                                  layer(0, "attention.wo.weight"),  layer(0, "feed_forward.w2.weight"),
                                  layer(1, "feed_forward.w2.weight"), "output.weight"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The two rows for target 9 share this path; each output is read before the next run
        // overwrites it.
        const std::string out = dir.file("out-" + std::to_string(c.ftype) + ".bin");
        // Two threads, no requantizing, and the row's own choice on whether the output matrix is
        // converted.
        const Outcome r = quantize_test::quantize_v3(in, out, c.ftype, 2, false, c.quantize_output);
        ASSERT_EQ(r.result, 0) << r.log;
        const FileView v = quantize_test::read_ggjt(out, false);
        EXPECT_EQ(v.version, 3u);
        // A mixed file has a single ftype although its tensors differ: target 15 stays 15 in the
        // header while some matrices are Q6_K.
        EXPECT_EQ(v.ftype, (uint32_t)c.ftype) << "the header keeps the target, not a block format";
        for (int i = 0; i < 8; ++i) {
            // Type names are compared instead of numbers, so that a failure reads as q4_K against
            // q6_K.
            EXPECT_EQ(ggml_type_name((ggml_type)v.tensors.at(names[i]).type), std::string(ggml_type_name(c.want[i])))
                << names[i];
        }
        // vectors are never quantized
        EXPECT_EQ(v.tensors.at("norm.weight").type, (uint32_t)GGML_TYPE_F32);
        EXPECT_EQ(v.tensors.at(layer(1, "ffn_norm.weight")).type, (uint32_t)GGML_TYPE_F32);
    }
}

// With 32 layers all three parts of the position rule come into play, which two layers cannot
// show: the first eighth, the last eighth, and every third layer between them.
TEST(LegacyQuantizeMix, ThirtyTwoLayersGiveMoreBitsByPosition) {
    // Only wv and w2 are matrices here (the others are cut to vectors), so
    // that 32 layers stay small.
    mkmodel::LlamaFileSpec spec = quantize_test::k_quant_spec(32);
    for (int i = 0; i < 32; ++i) {
        // Matrices the rule does not concern become vectors of 256 values, which are copied and
        // not quantized.
        for (const char* rest : {"attention.wq.weight", "attention.wk.weight", "attention.wo.weight",
                                 "feed_forward.w1.weight", "feed_forward.w3.weight"}) {
            spec.edits.reshape_tensors.push_back({layer(i, rest), GGML_TYPE_F16, {256}});
        }
        // w2 has to stay a matrix to be quantized, and both sides are 256 because k-quants need
        // multiples of that.
        spec.edits.reshape_tensors.push_back({layer(i, "feed_forward.w2.weight"), GGML_TYPE_F16, {256, 256}});
    }
    hostlm_test::TempDir dir;
    const std::string in = quantize_test::write_model(dir, spec);

    // 0-3 and 28-31 (the first and last eighth), and 6, 9, ..., 27 (every third between)
    auto more_bits = [](int i) { return i < 4 || i >= 28 || (i - 4) % 3 == 2; };
    // Layer 5 gives (5 - 4) % 3 = 1 and keeps the base type, while layer 6 gives 2 and gets Q6_K.
    // The ends contribute 4 + 4 layers and the middle 8, so half of the 32 are raised. The range
    // tests come first, so the remainder is not taken for layers below 4.
    struct Case {
        int32_t     ftype;
        ggml_type   other;
        const char* what;
    };
    const Case cases[] = {
        {15, GGML_TYPE_Q4_K, "Q4_K medium"},
        {17, GGML_TYPE_Q5_K, "Q5_K medium"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file("out.bin");
        const Outcome r = quantize_test::quantize_v3(in, out, c.ftype);
        ASSERT_EQ(r.result, 0) << r.log;
        const FileView v = quantize_test::read_ggjt(out, false);
        for (int i = 0; i < 32; ++i) {
            // The same expectation serves wv and w2, as both follow the rule with the same layer
            // index.
            const ggml_type want = more_bits(i) ? GGML_TYPE_Q6_K : c.other;
            for (const char* rest : {"attention.wv.weight", "feed_forward.w2.weight"}) {
                EXPECT_EQ(v.tensors.at(layer(i, rest)).type, (uint32_t)want) << layer(i, rest);
            }
        }
    }
}

// The 256-element rule looks at both sides of a matrix, not just the row length. Embeddings and
// output have a substitute type when it is broken; the layer matrices have none, and the run ends
// with 1.
TEST(LegacyQuantizeMix, SidesNotOf256FallBackOrEndTheRun) {
    hostlm_test::TempDir dir;
    {
        SCOPED_TRACE("a vocabulary of 32001: the embeddings take Q4_0, the output F16");
        // 32001 is 125 x 256 + 1, so the vocabulary side misses by one while the rows are still
        // 256 long. That is why Q4_0 can step in: a row makes eight whole blocks of 32.
        const std::string in = quantize_test::write_model(dir, quantize_test::k_quant_spec(1, 32001), "v32001.bin");
        const std::string out = dir.file("v32001-q4_k.bin");
        const Outcome r = quantize_test::quantize_v3(in, out, 15);
        ASSERT_EQ(r.result, 0) << r.log;
        const FileView v = quantize_test::read_ggjt(out, false);
        EXPECT_EQ(v.tensors.at("tok_embeddings.weight").type, (uint32_t)GGML_TYPE_Q4_0);
        EXPECT_EQ(v.tensors.at("output.weight").type, (uint32_t)GGML_TYPE_F16);
        // The fallback is decided per tensor, so the layer's matrices still get the target's own
        // type.
        EXPECT_EQ(v.tensors.at(layer(0, "attention.wq.weight")).type, (uint32_t)GGML_TYPE_Q4_K);
        // The offending sizes arrive in the log, while the substitute type is named in the
        // warnings, hence the two texts searched here.
        EXPECT_TRUE(quantize_test::has(
            r.log, "\n\nTensor sizes 256 x 32001 are not divisible by 256, required for k-quants.\n"))
            << r.log;
        EXPECT_TRUE(quantize_test::has(r.warnings, "Q4_0 will be used for this tensor instead.\n")) << r.warnings;
        EXPECT_TRUE(quantize_test::has(r.warnings, "F16 will be used for this tensor instead.\n")) << r.warnings;
    }
    {
        SCOPED_TRACE("the trained model's sides of 64 and 172: no stand-in for its layer matrices");
        mkmodel::LlamaFileSpec spec;
        spec.from_gguf = std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf";
        const std::string in = quantize_test::write_model(dir, spec, "tiny.bin");
        // These targets cover plain k-quants and mixes. Neither 64 nor 172 is a multiple of 256,
        // so each of them has to fail.
        for (int32_t ftype : {10, 12, 15, 18}) {
            const Outcome r = quantize_test::quantize_v3(in, dir.file("tiny-k.bin"), ftype);
            EXPECT_EQ(r.result, 1) << ftype;
            EXPECT_TRUE(quantize_test::has(
                r.log, "llama_v3_model_quantize: failed to quantize: Unsupported tensor size encountered\n"))
                << r.log;
        }
        // rows of 172 are no whole 32-element blocks either
        const Outcome r = quantize_test::quantize_v3(in, dir.file("tiny-q8.bin"), 7);
        EXPECT_EQ(r.result, 1);
        EXPECT_TRUE(quantize_test::has(r.log, "tensor 'layers.0.feed_forward.w2.weight': rows of 172 elements are "
                                              "not whole q8_0 blocks of 32"))
            << r.log;
    }
}

// ---------------------------------------------------------------------------
// Threads, layouts and reports

TEST(LegacyQuantize, ThreadCountDoesNotChangeTheBytes) {
    hostlm_test::TempDir dir;
    // 256 x 512 matrices: eight 16384-element chunks
    const std::string f16 = quantize_test::write_model(dir, quantize_test::k_quant_spec(1), "f16.bin");
    const std::string f32 =
        quantize_test::write_model(dir, quantize_test::k_quant_spec(1, 512, GGML_TYPE_F32), "f32.bin");
    const std::string q8 =
        quantize_test::write_model(dir, quantize_test::k_quant_spec(1, 512, GGML_TYPE_Q8_0), "q8.bin");
    // The source is held by pointer; the path strings are declared above and outlive the table.
    // The requantize flag must be true for the Q8_0 source, since v3 refuses quantized input
    // without it, and it is not passed on for v2.
    struct Case {
        Quantizer   q;
        const std::string* in;
        int32_t     ftype;
        bool        requantize;
        const char* what;
    };
    const Case cases[] = {
        {Quantizer::V3, &f16, 15, false, "F16 converted by threads, k-quants claimed in chunks"},
        {Quantizer::V3, &f32, 9, false, "F32 in place, 32-element blocks and their histograms"},
        {Quantizer::V3, &q8, 2, true, "a quantized source dequantized by threads, block by block"},
        {Quantizer::V2, &f16, 2, false, "v2 Q4_0 from F16"},
        {Quantizer::V2, &f32, 7, false, "v2 Q8_0 from F32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(quantize_test::name_of(c.q)) + ": " + c.what);
        std::string first;
        // A single thread sets the reference. Eight threads match the eight chunks of a 256 x 512
        // matrix, and three cannot share eight evenly, so some have to take more than others.
        for (int nthread : {1, 8, 3}) {
            const std::string out = dir.file("t" + std::to_string(nthread) + ".bin");
            const Outcome r = c.q == Quantizer::V3 ? quantize_test::quantize_v3(*c.in, out, c.ftype, nthread, c.requantize)
                                               : quantize_test::quantize_v2(*c.in, out, c.ftype, nthread);
            ASSERT_EQ(r.result, 0) << r.log;
            const std::string bytes = hostlm_test::read_file(out);
            // Only the first thread count finds this empty and stores its bytes; the later ones
            // are measured against them.
            if (first.empty()) {
                first = bytes;
            } else {
                // Written as a comparison inside EXPECT_TRUE because EXPECT_EQ would print both
                // files in full on a failure.
                EXPECT_TRUE(bytes == first) << nthread << " threads differ from one";
            }
        }
    }
}

// Recomputes the expected blocks of each matrix from the source with the v2 chunk function, so
// types, scales and nibble order are checked byte by byte and not just by size.
TEST(LegacyQuantize, V2WritesVersion3WithItsOwnBlocks) {
    hostlm_test::TempDir dir;
    const std::string in = quantize_test::write_model(dir, quantize_test::k_quant_spec(1));
    // The source holds F32 and F16 data, no quantized blocks, so the choice of block sizes in the
    // second argument does not matter for it.
    const FileView src   = quantize_test::read_ggjt(in, false);
    struct Case {
        int32_t      ftype;
        ggml_v2_type type;
        const char*  what;
    };
    const Case cases[] = {
        {2, GGML_V2_TYPE_Q4_0, "Q4_0: a float scale per block, 20 bytes"},
        {3, GGML_V2_TYPE_Q4_1, "Q4_1: float scale and minimum, 24 bytes"},
        {7, GGML_V2_TYPE_Q8_0, "Q8_0: a float scale, 36 bytes"},
        {8, GGML_V2_TYPE_Q5_0, "Q5_0"},
        {9, GGML_V2_TYPE_Q5_1, "Q5_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file("v2-" + std::to_string(c.ftype) + ".bin");
        const Outcome r = quantize_test::quantize_v2(in, out, c.ftype);
        // The header fields checked below would look right even with wrong block sizes; the reader
        // catches those because it finds each record by the length of the one before.
        ASSERT_EQ(r.result, 0) << r.log;
        // the plain reader uses the v2 sizes: it reaches the file's end exactly
        const FileView v = quantize_test::read_ggjt(out, true);
        EXPECT_EQ(v.version, 3u);
        EXPECT_EQ(v.ftype, (uint32_t)c.ftype);
        // The records must come out in the order of the input.
        EXPECT_EQ(v.order, src.order);
        for (const std::string& name : v.order) {
            const quantize_test::Tensor& t = v.tensors.at(name);
            if (t.ne.size() == 1) {
                EXPECT_EQ(t.data, src.tensors.at(name).data) << name << ": vectors are copied";
                continue;
            }
            // every matrix, the output and the embeddings included, holds
            // what the new-order chunk quantizer makes of the source
            EXPECT_EQ(t.type, (uint32_t)c.type) << name;
            // The multiplication is done in size_t. For the 256 x 512 embeddings it gives 131072
            // values, or 4096 blocks of 32.
            const size_t n = (size_t)t.ne[0] * t.ne[1];
            std::vector<float> f(n);
            // The source matrices are F16 and are widened with v2's own conversion, so that the
            // floats match those the quantizer worked from.
            const ggml_v2_fp16_t* h = (const ggml_v2_fp16_t*)src.tensors.at(name).data.data();
            for (size_t i = 0; i < n; ++i) f[i] = ggml_v2_fp16_to_fp32(h[i]);
            // Four bytes per value is a generous upper bound, as the largest block here takes 36
            // bytes for 32 values. The chunk function returns the bytes it wrote and the vector is
            // cut to that: 4096 x 20 = 81920 for the embeddings in Q4_0.
            std::vector<uint8_t> want(n * 4);
            // The chunk function adds to these 16 bins, so they start at zero. Their contents are
            // not compared.
            int64_t hist[16] = {};
            want.resize(ggml_v2_quantize_chunk(c.type, f.data(), want.data(), 0, (int)n, hist));
            EXPECT_TRUE(t.data == want) << name;
        }
        EXPECT_TRUE(quantize_test::has(r.log, "quantizing .. size = ")) << r.log;
        EXPECT_TRUE(quantize_test::has(r.log, "llama_v2_model_quantize_internal: hist: ")) << r.log;
    }
}

// The v2 outputs in both runtimes: the v2 runtime reads them in the new
// nibble order; the v3 runtime reads the blocks that match its own and
// refuses those that differ in size, with a message.
TEST(LegacyQuantize, V2OutputsInBothRuntimes) {
    hostlm_test::TempDir dir;
    const std::string in = quantize_test::write_model(dir, quantize_test::k_quant_spec(1));
    // Whether v3 can read a v2 file comes down to block size: the type numbers agree, but the
    // sizes and layouts differ for Q4_0, Q4_1 and Q8_0.
    struct Case {
        int32_t     ftype;
        bool        v3_reads;
        const char* what;
    };
    const Case cases[] = {
        {2, false, "Q4_0 blocks are 20 bytes in v2, 18 in v3"},
        {3, false, "Q4_1 blocks are 24 bytes in v2, 20 in v3"},
        {7, false, "Q8_0 blocks are 36 bytes in v2, 34 in v3"},
        {8, true, "Q5_0 blocks are the same"},
        {9, true, "Q5_1 blocks are the same"},
    };
    const std::vector<llama_v2_token> prompt = {1, 5, 6, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file("v2-" + std::to_string(c.ftype) + ".bin");
        ASSERT_EQ(quantize_test::quantize_v2(in, out, c.ftype).result, 0);

        // Selects the new nibble order for the v2 runtime. The setting belongs to no context, so
        // it has to be made before the load and put back to 0 before other code depends on it.
        SetQuantsUnshuffled(1);
        {
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            llama_v2_context_params p = llama_v2_context_default_params();
            // A small context keeps the buffers small; the prompt needs just 4 of the 16
            // positions.
            p.n_ctx = 16;
            llama_v2_context* ctx = llama_v2_init_from_file(out.c_str(), p);
            std::string err = testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();
            // The captured text is collected before this check, which lets the load's own messages
            // explain a failure.
            ASSERT_NE(ctx, nullptr) << err;
            testing::internal::CaptureStderr();
            // Evaluates the four tokens from position 0 with two threads.
            EXPECT_EQ(llama_v2_eval(ctx, prompt.data(), (int)prompt.size(), 0, 2), 0);
            testing::internal::GetCapturedStderr();
            const float* logits = llama_v2_get_logits(ctx);
            // Blocks read in the wrong layout could still load, so the logits are inspected too.
            // Finite values do not prove the right result, but infinities or NaNs show that scales
            // were misread.
            for (int i = 0; i < llama_v2_n_vocab(ctx); ++i) ASSERT_TRUE(std::isfinite(logits[i])) << i;
            llama_v2_free(ctx);
        }
        SetQuantsUnshuffled(0);

        quantize_test::V3Log log;
        llama_v3_context_params p = llama_v3_context_default_params();
        p.n_ctx = 16;
        // Mapped and read files take different routes to the weights, so acceptance and refusal
        // must be the same for both.
        for (bool use_mmap : {true, false}) {
            p.use_mmap = use_mmap;
            llama_v3_model* model = llama_v3_load_model_from_file(out.c_str(), p);
            EXPECT_EQ(model != nullptr, c.v3_reads) << log.all;
            if (!c.v3_reads) {
                EXPECT_TRUE(quantize_test::has(log.all, "error loading model: ")) << log.all;
            }
            llama_v3_free_model(model);
        }
    }
    // the shared blocks are the v3 quantizer's own, byte for byte
    for (int32_t ftype : {8, 9}) {
        SCOPED_TRACE(ftype);
        const std::string v2_out = dir.file("v2-" + std::to_string(ftype) + ".bin");
        const std::string v3_out = dir.file("v3-" + std::to_string(ftype) + ".bin");
        ASSERT_EQ(quantize_test::quantize_v3(in, v3_out, ftype).result, 0);
        // Each file is read with the sizes of the runtime that wrote it.
        const FileView a = quantize_test::read_ggjt(v2_out, true);
        const FileView b = quantize_test::read_ggjt(v3_out, false);
        for (const std::string& name : a.order) {
            if (name == "output.weight") continue; // Q6_K in v3 by its rule
            EXPECT_EQ(a.tensors.at(name).type, b.tensors.at(name).type) << name;
            EXPECT_TRUE(a.tensors.at(name).data == b.tensors.at(name).data) << name;
        }
    }
}

// Fixes the wording and the numbers of the progress lines. The histogram depends on the block
// kind: the 32-element formats fill its bins, the k-quants leave them empty.
TEST(LegacyQuantize, ReportsTheirWork) {
    hostlm_test::TempDir dir;
    const std::string in = quantize_test::write_model(dir, quantize_test::k_quant_spec(1));
    {
        SCOPED_TRACE("v3, 32-element blocks: bins per matrix and in total");
        // The sizes follow from the blocks: 256 x 512 values are 262144 bytes in F16, or 0.25 MB,
        // and 4096 blocks of 18 bytes make 73728, printed as 0.07. The total of 12 tensors is nine
        // for the single layer plus the embeddings, the norm and the output.
        const Outcome r = quantize_test::quantize_v3(in, dir.file("q4_0.bin"), 2);
        ASSERT_EQ(r.result, 0) << r.log;
        EXPECT_TRUE(quantize_test::has(r.log, "rozud.evo: saving model to " + dir.file("q4_0.bin") + "\n"));
        EXPECT_TRUE(quantize_test::has(r.log, "[   1/  12]                tok_embeddings.weight -      256 x   512, "
                                              "type =    f16, quantizing to q4_0 .. size =     0.25 MB ->     "
                                              "0.07 MB | hist: 0.0"))
            << r.log;
        EXPECT_TRUE(quantize_test::has(r.log, "[   2/  12]                          norm.weight -              256, "
                                              "type =    f32, size =    0.001 MB\n"))
            << r.log;
        EXPECT_TRUE(quantize_test::has(r.log, "llama_v3_model_quantize_internal: model size  = "));
        EXPECT_TRUE(quantize_test::has(r.log, "llama_v3_model_quantize_internal: hist: 0.0")) << r.log;
    }
    {
        SCOPED_TRACE("v3, k-quants only: no bins at all");
        // A Q6_K block takes 210 bytes for 256 values, so the 512 blocks of the embeddings make
        // 107520 bytes, printed as 0.10 MB. The line ends straight after "hist: ", and no total
        // follows because there is nothing to add up.
        const Outcome r = quantize_test::quantize_v3(in, dir.file("q6_k.bin"), 18);
        ASSERT_EQ(r.result, 0) << r.log;
        EXPECT_TRUE(quantize_test::has(r.log, "quantizing to q6_K .. size =     0.25 MB ->     0.10 MB | hist: \n"))
            << r.log;
        EXPECT_FALSE(quantize_test::has(r.log, "llama_v3_model_quantize_internal: hist: ")) << r.log;
    }
    {
        SCOPED_TRACE("v2: bins always");
        // The 0.14 MB in the line shows v2's own 36-byte blocks: 4096 x 36 is 147456 bytes,
        // whereas the 34-byte blocks of v3 would print 0.13.
        const Outcome r = quantize_test::quantize_v2(in, dir.file("v2.bin"), 7);
        ASSERT_EQ(r.result, 0) << r.log;
        EXPECT_TRUE(quantize_test::has(r.log, "type =    f16, quantizing .. size =     0.25 MB ->     0.14 MB | hist: 0.0"))
            << r.log;
        EXPECT_TRUE(quantize_test::has(r.log, "rozud.evo: saving model to ")) << r.log;
    }
}

// ---------------------------------------------------------------------------
// Refusals

// Appends a record of ne0 x ne1 F16 values whose data the file holds only
// as a hole, so that a huge matrix costs no disk or memory.
void append_sparse_record(const std::string& path, const std::string& name, uint32_t ne0, uint32_t ne1) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // The record's head is the number of dimensions, the length of the name, the type and the two
    // sides. The name follows without a terminator, which is why its length is stored.
    const uint32_t head[5] = {2, (uint32_t)name.size(), GGML_TYPE_F16, ne0, ne1};
    ASSERT_EQ(write(fd, head, sizeof(head)), (ssize_t)sizeof(head));
    ASSERT_EQ(write(fd, name.data(), name.size()), (ssize_t)name.size());
    const off_t at  = lseek(fd, 0, SEEK_END);
    // Tensor data begin at a multiple of 32 in the file. With at = 100 the remainder is 4 and the
    // padding 28, giving 128; the outer % 32 turns a padding of 32 into 0 when the position is
    // already aligned.
    const off_t pad = (32 - at % 32) % 32;
    // Extends the file to the full length the record claims, so it is not taken for one cut short.
    // The cast comes first to make the product 64-bit: 65536 x 65536 in 32 bits would be 0, where
    // the record needs 8 GiB.
    ASSERT_EQ(ftruncate(fd, at + pad + (off_t)ne0 * ne1 * 2), 0);
    close(fd);
}

// Each case must return 1, log its reason under the quantizer's name and leave the source file as
// it was. The cases differ in how far the run gets, which shows in whether the output file exists
// afterwards.
TEST(LegacyQuantize, RefusalsEndWithOneAndAMessage) {
    hostlm_test::TempDir dir;
    const std::string f32 = quantize_test::write_model(dir, quantize_test::k_quant_spec(1, 512, GGML_TYPE_F32));
    const std::string linked = dir.file("linked.bin");
    // A hard link is the same file under another path, so comparing path strings would not reveal
    // it. Opening it for writing with truncation would destroy the source.
    ASSERT_EQ(link(f32.c_str(), linked.c_str()), 0);
    mkmodel::LlamaFileSpec q5 = quantize_test::k_quant_spec(1, 512, GGML_TYPE_Q5_0);
    const std::string quantized = quantize_test::write_model(dir, q5, "q5_0.bin");
    mkmodel::LlamaFileSpec narrow = quantize_test::k_quant_spec(1, 512, GGML_TYPE_F32);
    narrow.n_embd = 48; // rows of 48 are no whole 32-element blocks
    narrow.n_mult = 1;
    const std::string narrow_path = quantize_test::write_model(dir, narrow, "narrow.bin");
    const std::string missing = dir.file("missing.bin");
    mkmodel::LlamaFileSpec cut = quantize_test::k_quant_spec(1, 512, GGML_TYPE_F32);
    // The cut file has the same specification as f32, so the size of f32 is its complete length.
    // Taking 100 bytes off leaves the header and the records' heads whole and shortens just the
    // data of the last tensor.
    cut.edits.cut_at = (int64_t)hostlm_test::read_file(f32).size() - 100; // inside the last record's data
    const std::string cut_path = quantize_test::write_model(dir, cut, "cut.bin");

    // A snapshot of the source to compare with after each case, the ones that name it as their own
    // output above all.
    const std::string before = hostlm_test::read_file(f32);
    // output_made is looked at only where the output is out.bin; rows that write elsewhere are
    // judged by the result, the message and the intact source. For the cut file the two quantizers
    // differ: v3 finds the fault while loading, before it opens the output, and v2 after.
    struct Case {
        Quantizer   q;
        std::string in;
        std::string out;
        int32_t     ftype;
        std::string message;
        bool        output_made; // false: refused before the output is opened
        const char* what;
    };
    const std::string out = dir.file("out.bin");
    const Case cases[] = {
        {Quantizer::V3, f32, out, 4, "invalid output file type 4\n", false, "v3: Q4_1 with some F16 is no target"},
        {Quantizer::V3, f32, out, 19, "invalid output file type 19\n", false, "v3: past the last type"},
        {Quantizer::V3, f32, out, -1, "invalid output file type -1\n", false, "v3: negative"},
        {Quantizer::V2, f32, out, 1, "invalid output file type 1\n", false, "v2: F16 is no target"},
        {Quantizer::V2, f32, out, 4, "invalid output file type 4\n", false, "v2: Q4_1 with some F16"},
        {Quantizer::V2, f32, out, 10, "invalid output file type 10\n", false, "v2: past the last type"},
        {Quantizer::V2, f32, out, 5, "cannot quantize to mostly Q4_2", false, "v2: no new-order Q4_2 blocks"},
        {Quantizer::V2, f32, out, 6, "cannot quantize to mostly Q4_3", false, "v2: no new-order Q4_3 blocks"},
        {Quantizer::V3, f32, f32, 2, "output file '" + f32 + "' is the input file", true, "v3: the output path is the input"},
        {Quantizer::V2, f32, f32, 2, "output file '" + f32 + "' is the input file", true, "v2: the output path is the input"},
        {Quantizer::V3, f32, linked, 2, "output file '" + linked + "' is the input file", true, "v3: another name of the input"},
        {Quantizer::V2, f32, linked, 2, "output file '" + linked + "' is the input file", true, "v2: another name of the input"},
        {Quantizer::V3, quantized, out, 2, "requantizing from type q5_0 is disabled", true, "v3: a quantized source"},
        {Quantizer::V2, quantized, out, 2, "type q5_0 unsupported for integer quantization", true,
         "v2: a quantized source"},
        {Quantizer::V3, narrow_path, out, 2,
         "tensor 'tok_embeddings.weight': rows of 48 elements are not whole q4_0 blocks of 32", true,
         "v3: rows not whole blocks of the target"},
        {Quantizer::V2, narrow_path, out, 2,
         "tensor 'tok_embeddings.weight': rows of 48 elements are not whole q4_0 blocks of 32", true,
         "v2: rows not whole blocks of the target"},
        {Quantizer::V3, cut_path, out, 2, "tensor 'layers.0.feed_forward.w3.weight': its ", false,
         "v3: data past the end of the file, found by the loader"},
        {Quantizer::V2, cut_path, out, 2, "tensor 'layers.0.feed_forward.w3.weight': its ", true,
         "v2: data past the end of the file, found before room is made for them"},
        {Quantizer::V3, f32, "/dev/full", 2, "write error: ", false, "v3: a device that takes no bytes"},
        {Quantizer::V2, f32, "/dev/full", 2, "write error: ", false, "v2: a write error gives 1, never an exception"},
        {Quantizer::V3, missing, out, 2, "failed to open " + missing, false, "v3: no input"},
        {Quantizer::V2, missing, out, 2, "failed to open " + missing, false,
         "v2: a file error gives 1 too, never an exception"},
        {Quantizer::V3, f32, dir.file("no/such/dir.bin"), 2, "failed to open " + dir.file("no/such/dir.bin"), false,
         "v3: an output that cannot be made"},
        {Quantizer::V2, f32, dir.file("no/such/dir.bin"), 2, "failed to open " + dir.file("no/such/dir.bin"), false,
         "v2: an output that cannot be made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (ftype " + std::to_string(c.ftype) + ")");
        // A file left by an earlier case would make the existence check below meaningless. In the
        // first round there is nothing to remove, so the result is not looked at.
        unlink(out.c_str());
        const Outcome r = quantize_test::quantize(c.q, c.in, c.out, c.ftype);
        EXPECT_EQ(r.result, 1);
        const std::string fn = c.q == Quantizer::V3 ? "llama_v3_model_quantize" : "llama_v2_model_quantize";
        // The message is matched as the start of the reason; more text, such as the system's
        // description of a failed open, may follow.
        EXPECT_TRUE(quantize_test::has(r.log, fn + ": failed to quantize: " + c.message)) << r.log;
        if (c.out == out) {
            EXPECT_EQ(exists(out), c.output_made);
        }
        // Checked after each case and not once at the end, so that the failing case is the one
        // named in the trace.
        EXPECT_TRUE(hostlm_test::read_file(f32) == before) << "the input is intact";
    }
}

// The count must be worked out in 64 bits and checked before the data are read. The sides are
// multiples of 32 and the file has its full length, so neither the block check nor the end-of-file
// check can refuse the matrix first.
TEST(LegacyQuantize, MatricesOf2To31ElementsAreRefusedUnread) {
    struct Case {
        uint32_t    ne0, ne1;
        const char* want;
        const char* what;
    };
    // 65536 x 32768 is 2^31, one more than the largest int, and would turn negative in one. 65536
    // x 65536 is 2^32, which in 32 bits becomes 0 and would look like an empty tensor.
    const Case cases[] = {
        {65536, 32768, "2147483648 elements", "one past the int count the block functions take"},
        {65536, 65536, "4294967296 elements", "a count that wraps to 0 in 32 bits"},
    };
    for (Quantizer q : {Quantizer::V3, Quantizer::V2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(quantize_test::name_of(q)) + ": " + c.what);
            // A new directory and source for each case, because the record is appended to the
            // input file itself.
            hostlm_test::TempDir dir;
            const std::string in = quantize_test::write_model(dir, quantize_test::k_quant_spec(1));
            append_sparse_record(in, "extra.weight", c.ne0, c.ne1);
            const Outcome r = quantize_test::quantize(q, in, dir.file("out.bin"), 7);
            EXPECT_EQ(r.result, 1);
            EXPECT_TRUE(quantize_test::has(
                r.log, std::string("failed to quantize: tensor 'extra.weight' has ") + c.want +
                           " (at most 2147483647 can be quantized)"))
                << r.log;
        }
    }
}

} // namespace
