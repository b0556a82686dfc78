// The GPT-J loaders over written files: what a good file gives in each
// generation, the context rule, the arena's figures, the transposition
// retry, and a table of broken files, each refused with its message
// without reading past the data or freeing twice.
#include "gptj-fixture.h"

#include "otherarch/gpt/model-file.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace {

using gptj_test::Loaded;
using gptj_test::small_spec;

// The fixture's tests write a GPT-J file from a spec, sometimes change its bytes on disk, load it
// with a chosen loader and check result, captured output and model. Formats 100 and 101 fill v1,
// 102 and 103 fill v2, and 104 fills v3. The file written and the loader that reads it may differ,
// which is how the retry is provoked. Two arena tests and one name test call helpers directly and
// need no file. The broken files come from a table of Broken rows, whose edits run in two stages:
// on the spec before writing and on the bytes after.
class GptjLoad : public testing::Test {
protected:
    // A second write under the same name replaces the first file. Tests that want a separate file
    // pass a name of their own.
    std::string write(const mkmodel::GptSpec& s, const char* name = "gptj.bin") {
        const std::string path = dir_.file(name);
        mkmodel::write_gpt_model(s, path);
        return path;
    }
    // A plain member, so each test gets a fresh directory with its own fixture object and cannot
    // see the files of another test.
    hostlm_test::TempDir dir_;
};

TEST(GptjArena, DefaultF16HeaderFigures) {
    // the default record: 4096 wide, 50400 tokens, 28 layers, 2048 positions
    const gptj_hparams hp;
    // The last argument is the overhead per object. Going from 256 to 512 bytes adds 256 for each
    // tensor: with 5 tensors plus 10 per layer, 28 layers make 285, and 285 * 256 bytes is about
    // 0.07 MB, the difference between the two figures. Comparing text fixes the rounding to two
    // decimals.
    char v1[32], v2[32];
    snprintf(v1, sizeof v1, "%6.2f", gptj_ctx_size(hp, 2.0f, 256) / 1048576.0);
    snprintf(v2, sizeof v2, "%6.2f", gptj_ctx_size(hp, 2.0f, 512) / 1048576.0);
    EXPECT_STREQ(v1, "12438.86");
    EXPECT_STREQ(v2, "12438.93");
}

TEST(GptjArena, SinglePrecisionSteps) {
    // 2^24 + 1 bytes cannot be held in single precision: the total stays
    gpt_arena_size s;
    s.add(16777216, 1.0f);
    s.add(1, 1.0f);
    EXPECT_EQ(s.bytes, 16777216u);
    // Above 2^24 neighbouring single precision values lie 2 apart, so adding 2 is exact where
    // adding 1 was rounded away. The total has to go through single precision at each step to give
    // both results.
    s.add(2, 1.0f);
    EXPECT_EQ(s.bytes, 16777218u);
    // Three objects of 512 bytes add 1536.
    s.add_objects(3, 512);
    EXPECT_EQ(s.bytes, 16777218u + 1536u);
}

// The answer decides what a swapped matrix leads to: a name accepted here makes the loader ask for
// a retry with 2, while another name, such as fc_out, is refused with 0. Both naming schemes are
// covered, and the layer number plays no part.
TEST(GptjNames, ShouldTransposeLayer) {
    EXPECT_TRUE(gpt_should_transpose_layer("transformer.h.0.attn.q_proj.weight"));
    EXPECT_TRUE(gpt_should_transpose_layer("transformer.h.3.mlp.fc_in.weight"));
    EXPECT_TRUE(gpt_should_transpose_layer("model/h3/mlp/c_proj/w"));
    EXPECT_TRUE(gpt_should_transpose_layer("model/h0/attn/c_attn/w"));
    EXPECT_FALSE(gpt_should_transpose_layer("transformer.h.0.mlp.fc_out.weight"));
    EXPECT_FALSE(gpt_should_transpose_layer("transformer.wte.weight"));
}

TEST_F(GptjLoad, EveryGenerationLoadsItsFile) {
    const struct {
        int         format;
        const char* func;
        // The ftype line shows the number as stored, and qntvr is that number divided by 1000:
        // 1000 gives 1 and 2000 gives 2. v1 has no such split and prints a single f16 line.
        const char* type_line; // the weight-type lines
    } cases[] = {
        {100, "legacy_gptj_model_load", "legacy_gptj_model_load: f16     = 0\n"},
        {101, "legacy_gptj_model_load", "legacy_gptj_model_load: f16     = 0\n"},
        {102, "gptj_v2_model_load", "gptj_v2_model_load: ftype   = 0\ngptj_v2_model_load: qntvr   = 0\n"},
        {103, "gptj_v2_model_load", "gptj_v2_model_load: ftype   = 1000\ngptj_v2_model_load: qntvr   = 1\n"},
        {104, "gptj_model_load", "gptj_model_load: ftype   = 2000\ngptj_model_load: qntvr   = 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string path = write(small_spec(c.format));
        Loaded l;
        l.load(path, c.format);
        ASSERT_EQ(l.result, 1) << l.printed.out << l.printed.err;
        const std::string f = c.func;
        // The two lines are matched as one string, so nothing may be printed between the loading
        // message and the first header value.
        EXPECT_NE(l.printed.out.find(f + ": loading model from '" + path + "' - please wait ...\n" + f +
                                     ": n_vocab = 96\n"),
                  std::string::npos)
            << l.printed.out;
        EXPECT_NE(l.printed.out.find(c.type_line), std::string::npos) << l.printed.out;
        // The size can be worked out from the shapes: each layer has 49600 values, the two
        // together 99200, and the embedding, output matrix, bias and final norm add 12512. That
        // makes 111712 values of 4 bytes, or 446848 bytes, printed as 0.43 MB. The 25 tensors are
        // 5 plus 10 for each of 2 layers.
        EXPECT_NE(l.printed.out.find(f + ": ... done\n" + f + ": model size =     0.43 MB / num tensors = 25\n"),
                  std::string::npos)
            << l.printed.out;
        EXPECT_EQ(l.printed.err, "");
        EXPECT_EQ(l.vocab.id_to_token.size(), 96u);
        // Follows the last id to its text and back, which fails if the two maps disagree or the
        // last entry was dropped.
        EXPECT_EQ(l.vocab.token_to_id.at(l.vocab.id_to_token.at(95)), 95);
    }
}

TEST_F(GptjLoad, ContextRuleByGeneration) {
    // the file says 32 positions, the host asks for 64
    const std::string path = write(small_spec(104));
    Loaded current;
    current.load(path, 104, 0, 64);
    ASSERT_EQ(current.result, 1);
    EXPECT_NE(current.printed.out.find("gptj_model_load: n_ctx   = 32 (64)\n"), std::string::npos);
    EXPECT_EQ(current.v3.hparams.n_ctx, 64) << "the larger of the two";
    // Width 64, 64 positions and 2 layers give 8192 elements. The memory line below counts keys
    // and values together: 2 * 8192 elements at 2 bytes are 32768 bytes, shown as 0.03 MB, and
    // n_mem is 2 * 64 = 128.
    EXPECT_EQ(ggml_nelements(current.v3.memory_k), 64 * 64 * 2);
    EXPECT_NE(current.printed.out.find("memory_size =     0.03 MB, n_mem = 128\n"), std::string::npos)
        << current.printed.out;

    Loaded v2;
    v2.load(write(small_spec(102), "v2.bin"), 102, 0, 64);
    ASSERT_EQ(v2.result, 1);
    EXPECT_EQ(v2.v2.hparams.n_ctx, 32) << "the file's own";
    // With the file's 32 positions the cache has 4096 elements, half of the current generation's,
    // although the same 64 were requested.
    EXPECT_EQ(ggml_v2_nelements(v2.v2.memory_k), 64 * 32 * 2);
}

TEST_F(GptjLoad, QuantizationVersionAndWeightType) {
    mkmodel::GptSpec s = small_spec(104);
    s.wtype = GGML_TYPE_Q5_1; // ftype 2009
    Loaded l;
    l.load(write(s), 104);
    ASSERT_EQ(l.result, 1) << l.printed.err;
    EXPECT_NE(l.printed.out.find("gptj_model_load: ftype   = 2009\ngptj_model_load: qntvr   = 2\n"),
              std::string::npos);
    // The loader keeps the weight code alone: 2009 less the version part 2000 is 9. The printed
    // line still shows the full number.
    EXPECT_EQ(l.v3.hparams.ftype, 9);
    EXPECT_EQ(l.v3.wte->type, GGML_TYPE_Q5_1);
    // The norm's weights stay in single precision whatever type the matrices use.
    EXPECT_EQ(l.v3.ln_f_g->type, GGML_TYPE_F32);
}

TEST_F(GptjLoad, TransposedFcInRetriesAndReleasesTheArena) {
    const struct {
        // The first format is the layout on disk, the second the loader that reads it. The rows
        // cover both directions between the v1 layouts and then the 100 layout in the two newer
        // loaders.
        int         written, loaded;
        const char* what;
    } cases[] = {
        {101, 100, "a 101 file read as 100"},
        {100, 101, "a 100 file read as 101"},
        {100, 102, "a 100 file in the v2 loader"},
        {100, 104, "a 100 file in the current loader"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l;
        l.load(write(small_spec(c.written)), c.loaded);
        // 2 is kept apart from the 0 of a refusal, because the caller is expected to try again
        // with another layout. For the same reason nothing may appear on standard error.
        EXPECT_EQ(l.result, 2);
        EXPECT_NE(l.printed.out.find("\nFound a transposed tensor. This could be an older or newer model. "
                                     "Retrying load..."),
                  std::string::npos);
        EXPECT_EQ(l.printed.err, "");
        // Each row uses just one of the three models. Checking all of them spares a choice by
        // format, since the unused ones are null as well.
        EXPECT_TRUE(l.v1.ctx == nullptr && l.v2.ctx == nullptr && l.v3.ctx == nullptr)
            << "released, so the host cannot free it again";
    }
}

TEST_F(GptjLoad, MissingTensorsAreZeroedAndNamed) {
    mkmodel::GptSpec s = small_spec(104);
    s.edits.omit_tensors = {"lm_head.bias", "transformer.h.1.mlp.fc_out.bias"};
    Loaded l;
    l.load(write(s), 104);
    ASSERT_EQ(l.result, 1);
    // The warning is checked in two pieces because the file's path stands between them.
    EXPECT_NE(l.printed.err.find("gptj_model_load: warning: model file '"), std::string::npos);
    EXPECT_NE(l.printed.err.find("lacks 2 tensors, zeroed: lm_head.bias, transformer.h.1.mlp.fc_out.bias\n"),
              std::string::npos)
        << l.printed.err;
    // Format 104 writes F32 here, so the data can be read as floats. The bias has one value for
    // each of the 96 tokens.
    const float* b = (const float*)l.v3.lmh_b->data;
    for (int i = 0; i < 96; ++i) ASSERT_EQ(b[i], 0.0f) << i;

    // a missing matrix of several pages: zero from end to end
    mkmodel::GptSpec no_wte = small_spec(104);
    no_wte.edits.omit_tensors = {"transformer.wte.weight"};
    Loaded w;
    w.load(write(no_wte, "no-wte.bin"), 104);
    ASSERT_EQ(w.result, 1);
    const float* e = (const float*)w.v3.wte->data;
    // The matrix has 96 * 64 = 6144 floats, or 24576 bytes, enough to show a clearing that stops
    // early.
    for (int64_t i = 0; i < ggml_nelements(w.v3.wte); ++i) ASSERT_EQ(e[i], 0.0f) << i;

    // a file that ends right after its vocabulary: every weight zero
    mkmodel::GptSpec bare = small_spec(102);
    const std::string full = write(bare, "bare.bin");
    std::string bytes = gptj_test::read_file(full);
    // Cutting at the start of the first tensor record leaves the header and vocabulary whole. A
    // cut a few bytes further on would end inside a record and be refused.
    bytes.resize(gptj_test::record_at(bytes, "transformer.wte.weight", 2));
    gptj_test::write_file(full, bytes);
    Loaded empty;
    empty.load(full, 102);
    // A missing tensor is a warning and not a failure, even when all 25 are missing, so the load
    // still answers 1.
    EXPECT_EQ(empty.result, 1);
    EXPECT_NE(empty.printed.err.find("lacks 25 tensors"), std::string::npos) << empty.printed.err;
}

TEST_F(GptjLoad, GpuLayersWithoutAGpu) {
    const std::string path = write(small_spec(104));
    Loaded none;
    none.load(path, 104, 0);
    EXPECT_EQ(none.printed.err.find("GPU"), std::string::npos);
    Loaded forty;
    forty.load(path, 104, 40);
    ASSERT_EQ(forty.result, 1);
    // The whole of standard error is compared, so the request for 40 layers must give this one
    // line and nothing else. It applies where no GPU can be used.
    EXPECT_EQ(forty.printed.err,
              "gptj_model_load: no usable GPU: gpu_layers = 40 ignored, all layers stay on the CPU\n");
    EXPECT_EQ(forty.v3.layers[0].c_attn_q_proj_w->backend, GGML_BACKEND_CPU);
}

// A broken file: how to break it, which loader reads it, the message.
struct Broken {
    const char* what;
    int         format;
    // Changes the spec before the file is written. It may be empty too, for rows that only edit
    // bytes.
    std::function<void(mkmodel::GptSpec&)> spec;
    // edits the written bytes (after the writer's edits); may be empty
    std::function<void(std::string&)> bytes;
    // An @ stands for the file's path, which is not known until the row runs. Some rows give just
    // the beginning of the message, since it is searched for and not compared whole.
    const char* message;
    int         result;
};

// Overwrites four bytes in the machine's own byte order. Copying avoids an unaligned store, as
// records may begin at any offset, and the caller must leave room for four bytes at that position.
void set_word(std::string& b, size_t at, int32_t v) { memcpy(&b[at], &v, 4); }

// Bytes after the last record that cannot hold a record head (12 bytes)
// end the records as the end of the file does: the model is complete, as
// without them. Twelve bytes are a record head, refused for its contents.
TEST_F(GptjLoad, ShortTailAfterTheLastRecordIsTheEnd) {
    for (int format : {101, 102, 104}) {
        const std::string path = write(small_spec(format));
        const std::string bytes = gptj_test::read_file(path);
        // Loaded before the file is rewritten, this gives the output that the padded files must
        // reproduce. They are written to the same path because the path is part of that output.
        Loaded plain;
        plain.load(path, format);
        ASSERT_EQ(plain.result, 1) << plain.printed.err;
        // From the shortest tail to one byte short of a record head.
        for (size_t tail : {1, 5, 11}) {
            SCOPED_TRACE(testing::Message() << format << ", " << tail << " bytes after the last record");
            // A nonzero filler, so that a loader reading the tail as numbers would not happen to
            // find zeros.
            gptj_test::write_file(path, bytes + std::string(tail, '\xab'));
            Loaded l;
            l.load(path, format);
            EXPECT_EQ(l.result, 1) << l.printed.err;
            EXPECT_EQ(l.printed.err, "") << "neither a refusal nor a missing tensor";
            EXPECT_EQ(l.printed.out, plain.printed.out) << "the same tensors and sizes";
        }
        SCOPED_TRACE(testing::Message() << format << ", a record head of zeros");
        // The count is given explicitly because the string holds zero bytes. The first word is the
        // number of dimensions, so the refusal names 0 dimensions.
        gptj_test::write_file(path, bytes + std::string(12, '\0'));
        Loaded l;
        l.load(path, format);
        EXPECT_EQ(l.result, 0);
        EXPECT_NE(l.printed.err.find("(a tensor record has 0 dimensions, expected 1 or 2)\n"), std::string::npos)
            << l.printed.err;
    }
}

// Each row must reach the check it is about, so some set more than the faulty value. The row whose
// product passes 64 bits also sets n_head to 1 and n_rot to 2, because with a width of 2^30 the
// product 4 * 2^30 * 2^30 * 2 is 2^63, one more than a signed 64-bit number holds, and the heads
// have to be valid to get that far.
TEST_F(GptjLoad, BrokenFilesAreRefused) {
    // The byte edits find this tensor's record and count from its start: the number of dimensions
    // is at 0, the name length at 4, and the extents begin at 12, so a cut at 14 leaves two bytes
    // of the first extent. Lambdas hold this string by reference, so it has to outlive the table.
    const std::string wte = "transformer.wte.weight";
    // In set_words, word 0 is the magic, 2 n_ctx, 3 n_embd, 4 n_head, 5 n_layer, 6 n_rot, 7 the
    // weight number and 9 the length of token 0. Several values sit right at a limit: n_rot 34 is
    // the first even number past the head width of 64 / 2 = 32, and the v1 cache of 64 * 2 * 2^24
    // elements is 2^31, one more than the 2147483647 allowed. Relabelled as F16, wte's 6144
    // elements make 12288 bytes instead of 24576.
    const Broken cases[] = {
        // the magic stored big-endian
        {"big-endian magic", 104, [](mkmodel::GptSpec& s) { s.edits.set_words = {{0, 0x6c6d6767}}; }, {},
         "gptj_model_load: invalid model file '@' (bad magic)\n", 0},
        // the count must equal n_vocab, named first
        {"count n_vocab - 1", 102, [](mkmodel::GptSpec& s) { s.vocab_entries = 95; }, {},
         "gptj_v2_model_load: invalid model file '@' (bad vocab size 95 != 96)\n", 0},
        // 1004: quantization version 1, weight code 4 (no such code)
        {"ftype 1004", 102, [](mkmodel::GptSpec& s) { s.ftype = 1004; }, {},
         "gptj_v2_model_load: invalid model file '@' (bad ftype value 4)\n", 0},
        {"ftype 5 in the current generation", 104, [](mkmodel::GptSpec& s) { s.ftype = 2005; }, {},
         "gptj_model_load: invalid model file '@' (bad ftype value 5)\n", 0},
        {"f16 4 in v1", 101, [](mkmodel::GptSpec& s) { s.ftype = 4; }, {},
         "legacy_gptj_model_load: invalid model file '@' (bad f16 value 4)\n", 0},
        // a name the loader never made
        {"unknown name", 104,
         [](mkmodel::GptSpec& s) { s.edits.add_tensors = {{"transformer.h.9.ln_1.weight", GGML_TYPE_F32, {64}}}; },
         {}, "gptj_model_load: unknown tensor 'transformer.h.9.ln_1.weight' in model file\n", 0},
        // a v1 record type outside its table, everything else matching
        {"v1 type 5", 101, [&](mkmodel::GptSpec& s) { s.edits.type_codes = {{wte, 5}}; }, {},
         "legacy_gptj_model_load: unknown ftype 5 in model file\n", 0},
        {"v2 type 99", 102, [&](mkmodel::GptSpec& s) { s.edits.type_codes = {{wte, 99}}; }, {},
         "gptj_v2_model_load: unknown tensor type 99 in model file\n", 0},
        // F16 named where the tensor is F32: same count, half the bytes
        {"data size", 104, [&](mkmodel::GptSpec& s) { s.edits.type_codes = {{wte, 1}}; }, {},
         "gptj_model_load: tensor 'transformer.wte.weight' has wrong size in model file: got 12288, "
         "expected 24576\n", 0},
        // fc_out is not among the transposed names: a plain wrong shape
        {"swapped fc_out", 104,
         [](mkmodel::GptSpec& s) {
             // Both shapes have 16384 elements and the same number of bytes, so a check of count
             // or size would let this through. Comparing the extents is what catches it.
             s.edits.reshape_tensors = {{"transformer.h.0.mlp.fc_out.weight", GGML_TYPE_F32, {64, 256}}};
         },
         {}, "gptj_model_load: tensor 'transformer.h.0.mlp.fc_out.weight' has wrong shape in model file: "
             "got [64, 256], expected [256, 64]\n", 0},
        {"swapped fc_out in v1", 101,
         [](mkmodel::GptSpec& s) {
             // The rest of the file has the layout that format 101 expects, so this is the first
             // mismatch the v1 loader meets, and it must answer 0 instead of asking for a retry.
             s.edits.reshape_tensors = {{"transformer.h.0.mlp.fc_out.weight", GGML_TYPE_F32, {64, 256}}};
         },
         {}, "legacy_gptj_model_load: tensor 'transformer.h.0.mlp.fc_out.weight' has wrong shape in model "
             "file: got [64, 256], expected [256, 64]\n", 0},
        {"element count", 104,
         [](mkmodel::GptSpec& s) { s.edits.reshape_tensors = {{"lm_head.bias", GGML_TYPE_F32, {95}}}; }, {},
         "gptj_model_load: tensor 'lm_head.bias' has wrong size in model file\n", 0},
        // the last record's data cut short: refused, not read past the end
        {"data cut short", 104, {}, [](std::string& b) { b.resize(b.size() - 10); },
         "gptj_model_load: invalid model file '@' (tensor 'transformer.h.1.mlp.fc_out.bias' needs 256 bytes, 246 are left)\n", 0},
        // a whole record head, then two bytes of its extents
        {"cut inside a record's extents", 104, {},
         [&](std::string& b) { b.resize(gptj_test::record_at(b, wte, 2) + 14); },
         "gptj_model_load: invalid model file '@' (the file ends inside a tensor record)\n", 0},
        {"cut inside the header", 104, {}, [](std::string& b) { b.resize(14); },
         "gptj_model_load: invalid model file '@' (the file ends inside the header)\n", 0},
        // one-byte tokens from byte 36: entry 4's length word ends at 60
        {"cut inside the vocabulary", 104, {}, [](std::string& b) { b.resize(58); },
         "gptj_model_load: invalid model file '@' (the file ends inside the vocabulary)\n", 0},
        // a token longer than the rest of the file
        {"token length", 104, [](mkmodel::GptSpec& s) { s.edits.set_words = {{9, 0x7fffffff}}; }, {},
         "gptj_model_load: invalid model file '@' (token 0 is 2147483647 bytes long", 0},
        // three extents: refused before any extent is read
        {"n_dims 3", 104, {}, [&](std::string& b) { set_word(b, gptj_test::record_at(b, wte, 2), 3); },
         "gptj_model_load: invalid model file '@' (a tensor record has 3 dimensions, expected 1 or 2)\n", 0},
        {"negative name length", 104, {},
         [&](std::string& b) { set_word(b, gptj_test::record_at(b, wte, 2) + 4, -5); },
         "gptj_model_load: invalid model file '@' (a tensor name of -5 bytes", 0},
        {"name past the end", 104, {},
         [&](std::string& b) { set_word(b, gptj_test::record_at(b, wte, 2) + 4, 1 << 30); },
         "gptj_model_load: invalid model file '@' (a tensor name of 1073741824 bytes", 0},
        // header values that size tensors
        {"n_head 0", 104, [](mkmodel::GptSpec& s) { s.edits.set_words = {{4, 0}}; }, {},
         "gptj_model_load: invalid model file '@' (n_head = 0, must be positive)\n", 0},
        {"negative n_layer", 102, [](mkmodel::GptSpec& s) { s.edits.set_words = {{5, (uint32_t)-2}}; }, {},
         "gptj_v2_model_load: invalid model file '@' (n_layer = -2, must be positive)\n", 0},
        {"heads do not divide", 104, [](mkmodel::GptSpec& s) { s.edits.set_words = {{4, 3}}; }, {},
         "gptj_model_load: invalid model file '@' (n_embd 64 is not a multiple of n_head 3)\n", 0},
        {"n_rot past the head", 104, [](mkmodel::GptSpec& s) { s.edits.set_words = {{6, 34}}; }, {},
         "gptj_model_load: invalid model file '@' (n_rot 34 must be even and at most the head width 32)\n", 0},
        {"odd n_rot", 104, [](mkmodel::GptSpec& s) { s.edits.set_words = {{6, 15}}; }, {},
         "gptj_model_load: invalid model file '@' (n_rot 15 must be even", 0},
        {"products past 64 bits", 104,
         [](mkmodel::GptSpec& s) { s.edits.set_words = {{3, 0x40000000}, {4, 1}, {6, 2}}; }, {},
         "gptj_model_load: invalid model file '@' (4 x n_embd x n_embd x n_layer is more than", 0},
        {"v1 cache past 32 bits", 101,
         [](mkmodel::GptSpec& s) { s.edits.set_words = {{2, 0x01000000}}; }, {},
         "legacy_gptj_model_load: invalid model file '@' (n_embd x n_layer x n_ctx is more than 2147483647 "
         "elements)\n", 0},
        // sizes that fit 64 bits but no machine: refused, not asked of malloc
        {"arena past 1 TiB", 104,
         [](mkmodel::GptSpec& s) { s.edits.set_words = {{3, 1u << 24}, {4, 1u << 19}}; }, {},
         "gptj_model_load: invalid model file '@' (an arena of ", 0},
        // the v1 library multiplies cached values in groups of 32
        {"v1 head width", 101, [](mkmodel::GptSpec& s) { s.n_head = 4; }, {},
         "legacy_gptj_model_load: invalid model file '@' (head width 16 is not a multiple of 32)\n", 0},
        // quantized rows must be whole blocks
        {"rows of partial blocks", 104,
         [](mkmodel::GptSpec& s) { s.edits.set_words = {{3, 48}, {4, 2}, {7, 2002}}; }, {},
         "gptj_model_load: invalid model file '@' (n_embd 48 is not a multiple of the weight type's "
         "32-element blocks)\n", 0},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.what);
        // The table uses 101, 102 and 104, and the rows for v1 are written in the 101 layout.
        // Writer and loader therefore agree, and the row's own edit is the sole reason for a
        // refusal.
        mkmodel::GptSpec s = small_spec(c.format == 104 || c.format == 102 ? c.format : 101);
        if (c.spec) c.spec(s);
        const std::string path = write(s);
        // Runs on the finished file, so these offsets already include whatever the spec edit
        // changed. An empty function has to be skipped because calling one throws.
        if (c.bytes) {
            std::string b = gptj_test::read_file(path);
            c.bytes(b);
            gptj_test::write_file(path, b);
        }
        Loaded l;
        l.load(path, c.format);
        EXPECT_EQ(l.result, c.result);
        std::string message = c.message;
        // The first @ is replaced before the text is searched for. Rows whose message carries no
        // path have none and are used unchanged.
        const size_t at = message.find('@');
        if (at != std::string::npos) message.replace(at, 1, path);
        EXPECT_NE(l.printed.err.find(message), std::string::npos) << l.printed.err;
        // Counting line ends makes sure the loader stops at the first fault: a second refusal, or
        // a warning about tensors not yet read, would add another line.
        EXPECT_EQ(std::count(l.printed.err.begin(), l.printed.err.end(), '\n'), 1) << "one message";
    }
}

} // namespace
