// The legacy writers: the host's detection over written files, tensor lists
// and layouts per format, seeded weights across layouts, quantized payloads,
// the edits that break files, the writers' refusals, the shipped model
// converted into every legacy LLaMA form, and multi-part models.
#include "host-impl.h"
#include "otherarch/ggml_v1/cpu/ggml_v1-cpu.h"
#include "otherarch/ggml_v2/quant/ggml_v2-quants.h"
#include "legacy-fixture.h"
#include "support/support.h"
#include "weights.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

using hostlm_test::TempDir;
using legacy_test::Container;
using legacy_test::File;
using legacy_test::error_of;
using legacy_test::small_gpt;
using legacy_test::tiny_model_path;

namespace {

// The header words (after the magic) of each GPT-family format.
size_t gpt_words(int format) {
    // The order of the tests matters, since each one relies on the codes below it having returned
    // already. GPT-J has seven words up to n_rot and ftype, GPT-2 lacks n_rot and has six, NeoX
    // below 403 again has seven, and from 403 on the par_res word makes eight, which code 500
    // shares.
    if (format < 200) return 7;
    if (format < 300) return 6;
    if (format < 403) return 7;
    return 8;
}

// The caller must pass the code the file was written with, because nothing here looks at the file
// to find its layout. A wrong code would give the reader a wrong header length, and it would take
// header words for vocabulary.
File read_gpt(const std::string& path, int format) {
    // Codes below 300 put an entry count before the vocabulary. The NeoX form goes straight from
    // the last header word to the first entry, so its reader depends on n_vocab.
    const bool counted = format < 300;
    // The generation picks the library whose block formats apply: 100, 101 and 200 are v1, while
    // 104, 203 and everything from 405 up are current. What is left falls to v2, for example 102,
    // 202 or 403.
    const int generation = format == 100 || format == 101 || format == 200 ? 1
                           : format == 104 || format == 203 || format >= 405 ? 3
                                                                                : 2;
    return legacy_test::read_file(path, counted ? Container::GptCounted : Container::GptPlain, gpt_words(format),
                                  format == 500 ? 4 : 0, generation);
}

TEST(LegacyWriter, DetectionGivesTheFormatCodes) {
    TempDir dir;
    using Write = std::function<void(const std::string&)>;
    // Returns a deferred writer, so the table below can list its cases before any file exists. The
    // inner lambda copies format and edit, as both are parameters that are gone by the time a row
    // runs.
    auto gpt = [](int format, std::function<void(mkmodel::GptSpec&)> edit = nullptr) -> Write {
        return [=](const std::string& path) {
            mkmodel::GptSpec s = small_gpt(format, 0); // the family's count
            s.wtype = GGML_TYPE_F16;
            // The edit comes after the defaults so that a row can override them. With no edit
            // given the function is empty, and calling it would throw.
            if (edit) edit(s);
            mkmodel::write_gpt_model(s, path);
        };
    };
    auto llama = [](int format) -> Write {
        return [=](const std::string& path) {
            mkmodel::LlamaFileSpec s;
            s.format = format;
            s.vocab  = mkmodel::LegacyVocab::Llama2; // 32000: the "ggml" range
            s.n_embd = 8;
            s.n_head = 1;
            s.n_layer = 1;
            mkmodel::write_llama_file(s, path);
        };
    };
    auto rwkv = [](int format) -> Write {
        return [=](const std::string& path) {
            mkmodel::RwkvSpec s;
            s.format  = format;
            s.n_vocab = 64;
            s.n_embed = 8;
            s.n_layer = 1;
            mkmodel::write_rwkv_model(s, path);
        };
    };
    // Detection reads the header alone: where a code needs a quantized ftype
    // the F16 file says so in its header word.
    const struct Row {
        const char* what;
        Write       write;
        FileFormat  want;
    } rows[] = {
        {"GPT-J v1: f16 word 1", gpt(100), FF_GPTJ_1},
        {"GPT-J v2: ftype 2-999", gpt(102, [](mkmodel::GptSpec& s) { s.ftype = 2; }), FF_GPTJ_3},
        {"GPT-J v2 unshuffled: ftype 1001", gpt(103), FF_GPTJ_4},
        {"GPT-J current: ftype 2001", gpt(104), FF_GPTJ_5},
        {"GPT-2 v1", gpt(200), FF_GPT2_1},
        {"GPT-2 v2: ftype 7", gpt(201, [](mkmodel::GptSpec& s) { s.ftype = 7; }), FF_GPT2_2},
        {"GPT-2 v2 unshuffled", gpt(202), FF_GPT2_3},
        {"GPT-2 current", gpt(203), FF_GPT2_4},
        {"GPT-2 current, vocabulary 49152", gpt(203, [](mkmodel::GptSpec& s) { s.n_vocab = 49152; }), FF_GPT2_4},
        {"NeoX 401: ftype 2 where par_res would be", gpt(401, [](mkmodel::GptSpec& s) { s.ftype = 2; }), FF_NEOX_2},
        {"NeoX 403: par_res 1, ftype 1001", gpt(403), FF_NEOX_4},
        {"NeoX 404: par_res 0, ftype 1001", gpt(404), FF_NEOX_5},
        {"NeoX 405: par_res 1, ftype 2001", gpt(405), FF_NEOX_6},
        {"NeoX 406: par_res 0, ftype 2001", gpt(406), FF_NEOX_7},
        {"NeoX current, F32: ftype 0", gpt(406, [](mkmodel::GptSpec& s) { s.ftype = 0; }), FF_NEOX_7},
        // d_model 4096 is MPT's mark; the header and vocabulary suffice
        {"MPT d_model 4096", gpt(500, [](mkmodel::GptSpec& s) {
             s.n_embd = 4096;
             // Each tensor is dropped by name, which leaves header and vocabulary. At width 4096 a
             // single feed-forward matrix of 16384 by 4096 would take 128 MiB at two bytes a
             // value.
             for (const mkmodel::TensorSpec& t : mkmodel::gpt_tensors(s)) s.edits.omit_tensors.push_back(t.name);
         }), FF_MPT_1},
        {"RWKV version 100", rwkv(300), FF_RWKV_1},
        {"RWKV version 101", rwkv(301), FF_RWKV_2},
        {"LLaMA ggml", llama(1), FF_LLAMA_1},
        {"LLaMA ggmf", llama(2), FF_LLAMA_2},
        {"LLaMA ggjt v1", llama(3), FF_LLAMA_3},
        {"LLaMA ggjt v2", llama(4), FF_LLAMA_4},
        {"LLaMA ggjt v3", llama(5), FF_LLAMA_5},
        {"bad magic: 'ggml' stored big-endian", gpt(104, [](mkmodel::GptSpec& s) { s.edits.set_words = {{0, 0x6c6d6767}}; }),
         FF_UNKNOWN},
    };
    // The rows are independent of each other: each writes its own file over the last one at the
    // same path, then has it classified. The trace text names the row, since the path is the same
    // for all of them.
    for (const Row& r : rows) {
        const std::string path = dir.file("model.bin");
        r.write(path);
        // A fresh meta for each row keeps values found in one file from reaching the next
        // detection.
        FileFormatExtraMeta meta;
        EXPECT_EQ(check_file_format(path, &meta), r.want) << r.what;
    }
}

TEST(LegacyWriter, TensorListsAndLayouts) {
    struct Row {
        const char* what;
        int         format;
        size_t      count;     // tensors of a 1-layer model
        const char* name;      // one tensor
        std::vector<int64_t> ne; // its stored extents (n_embd 8, vocabulary 16)
        ggml_type   type;
    } rows[] = {
        {"GPT-J current: fc_in [E, 4E]", 104, 15, "transformer.h.0.mlp.fc_in.weight", {8, 32}, GGML_TYPE_F32},
        {"GPT-J 101: as current", 101, 15, "transformer.h.0.mlp.fc_in.weight", {8, 32}, GGML_TYPE_F32},
        {"GPT-J 100: fc_in transposed", 100, 15, "transformer.h.0.mlp.fc_in.weight", {32, 8}, GGML_TYPE_F32},
        {"GPT-J: fc_out the same in every code", 100, 15, "transformer.h.0.mlp.fc_out.weight", {32, 8}, GGML_TYPE_F32},
        {"GPT-2 current: fused attention [n, 3n]", 203, 17, "model/h0/attn/c_attn/w", {8, 24}, GGML_TYPE_F32},
        {"GPT-2 v1: [3n, n], F16 whatever wtype says", 200, 16, "model/h0/attn/c_attn/w", {24, 8}, GGML_TYPE_F16},
        {"GPT-2 v1: c_fc [4n, n]", 200, 16, "model/h0/mlp/c_fc/w", {32, 8}, GGML_TYPE_F16},
        {"GPT-2 v1: wpe F32 [n, n_ctx]", 200, 16, "model/wpe", {8, 16}, GGML_TYPE_F32},
        {"NeoX: fused attention", 405, 16, "gpt_neox.layers.0.attention.query_key_value.weight", {8, 24}, GGML_TYPE_F32},
        {"MPT: no biases", 500, 8, "transformer.blocks.0.ffn.down_proj.weight", {32, 8}, GGML_TYPE_F32},
    };
    for (const Row& r : rows) {
        const std::vector<mkmodel::TensorSpec> list = mkmodel::gpt_tensors(small_gpt(r.format));
        EXPECT_EQ(list.size(), r.count) << r.what;
        // Without this flag a misspelt or missing name would skip both comparisons below and the
        // row would pass.
        bool found = false;
        for (const mkmodel::TensorSpec& t : list) {
            if (t.name != r.name) continue;
            found = true;
            EXPECT_EQ(t.shape, r.ne) << r.what;
            EXPECT_EQ(t.type, r.type) << r.what;
        }
        EXPECT_TRUE(found) << r.what;
    }
    // GPT-2 v2 and current may leave lm_head out, when wte serves
    mkmodel::GptSpec no_head = small_gpt(201);
    // One tensor less than the 17 listed above for code 203, which counts its lm_head.
    no_head.lm_head = false;
    EXPECT_EQ(mkmodel::gpt_tensors(no_head).size(), 16u);

    mkmodel::RwkvSpec rwkv;
    rwkv.n_layer = 3;
    // The six outside the layer pattern are emb.weight, the weight and bias of ln0, which block 0
    // alone has, the weight and bias of ln_out, and head.weight. A layer has 18, so three layers
    // give 60.
    EXPECT_EQ(mkmodel::rwkv_tensors(rwkv).size(), 6u + 3 * 18);
    rwkv.wtype = GGML_TYPE_Q8_0; // emb and head stay F16, as the quantizer leaves them
    EXPECT_EQ(mkmodel::rwkv_tensors(rwkv).front().type, GGML_TYPE_F16);
    // Index 10 is att.key.weight of block 0, the first matrix after emb.weight: the entries
    // between are the norms ln0 and ln1 (1 to 4) and the five time vectors (5 to 9). A change in
    // the tensor order moves this index.
    EXPECT_EQ(mkmodel::rwkv_tensors(rwkv)[10].type, GGML_TYPE_Q8_0);

    mkmodel::LlamaFileSpec llama;
    llama.n_embd    = 64;
    llama.n_head    = 8;
    llama.n_head_kv = 4;
    llama.n_mult    = 256;
    // Keyed by name, so a tensor listed twice would show up as a smaller size. The size has to be
    // checked before the lookups below, because operator[] inserts an empty entry for a name it
    // does not find.
    std::map<std::string, std::vector<int64_t>> shapes;
    for (const mkmodel::TensorSpec& t : mkmodel::llama_file_tensors(llama)) shapes[t.name] = t.shape;
    EXPECT_EQ(shapes.size(), 3u + 2 * 9);
    EXPECT_EQ(shapes["layers.1.attention.wk.weight"], (std::vector<int64_t>{64, 32})); // n_embd / (8 / 4)
    EXPECT_EQ(shapes["layers.1.feed_forward.w2.weight"], (std::vector<int64_t>{256, 64})); // 170 rounded up
    // Two thirds of 4 * n_embd, rounded down and then up to a multiple of n_mult: 16384 * 2 / 3 is
    // 10922, and 43 * 256 is 11008.
    EXPECT_EQ(mkmodel::legacy_n_ff(4096, 256), 11008u);
    // The same 170 as above, but rounded up to a multiple of 4. This is the n_ff of the shipped
    // model, which the refusal test below relies on.
    EXPECT_EQ(mkmodel::legacy_n_ff(64, 4), 172u);
}

TEST(LegacyWriter, SeededWeightsAcrossLayouts) {
    TempDir dir;
    // code 100 stores the transpose of what 101 stores, value for value
    mkmodel::write_gpt_model(small_gpt(100), dir.file("100.bin"));
    mkmodel::write_gpt_model(small_gpt(101), dir.file("101.bin"));
    const File a = read_gpt(dir.file("100.bin"), 100), b = read_gpt(dir.file("101.bin"), 101);
    for (const char* name : {"transformer.h.0.mlp.fc_in.weight", "transformer.h.0.attn.q_proj.weight"}) {
        const std::vector<float> t = a.floats(*a.find(name), false), u = b.floats(*b.find(name), false);
        // The extents come from the 101 file, the untransposed one. In the 100 file they are
        // swapped, so its row length is ne1.
        const uint32_t ne0 = b.find(name)->ne[0], ne1 = b.find(name)->ne[1];
        // An assertion that stops the test, since the loops below index both vectors by the
        // extents of one of them.
        ASSERT_EQ(t.size(), u.size());
        for (uint32_t i = 0; i < ne0; ++i) {
            // For fc_in, with ne0 8 and ne1 32, the value at i 3, j 5 is t[3 * 32 + 5] = t[101] in
            // the 100 file and u[5 * 8 + 3] = u[43] in the 101 file.
            for (uint32_t j = 0; j < ne1; ++j) EXPECT_EQ(t[i * ne1 + j], u[j * ne0 + i]) << name;
        }
    }
    // untransposed tensors are equal, and another tensor's edit leaves them so
    mkmodel::GptSpec edited = small_gpt(101);
    // The values are drawn from the seed and the tensor's own name. lm_head.weight comes before
    // the layers in the file, so a writer drawing from one running sequence would shift fc_out's
    // values once it is left out.
    edited.edits.omit_tensors = {"lm_head.weight"};
    mkmodel::write_gpt_model(edited, dir.file("edited.bin"));
    const File c = read_gpt(dir.file("edited.bin"), 101);
    const std::string fc_out = "transformer.h.0.mlp.fc_out.weight";
    EXPECT_EQ(a.floats(*a.find(fc_out), false), b.floats(*b.find(fc_out), false));
    EXPECT_EQ(c.floats(*c.find(fc_out), false), b.floats(*b.find(fc_out), false));

    // the GPT-2 v1 fused attention is the current one transposed, in F16
    mkmodel::write_gpt_model(small_gpt(200), dir.file("200.bin"));
    mkmodel::write_gpt_model(small_gpt(203), dir.file("203.bin"));
    const File v1 = read_gpt(dir.file("200.bin"), 200), cur = read_gpt(dir.file("203.bin"), 203);
    const std::string w = "model/h0/attn/c_attn/w";
    const std::vector<float> h = v1.floats(*v1.find(w), true), f = cur.floats(*cur.find(w), false);
    for (uint32_t i = 0; i < 8; ++i) {
        // Row i of the v1 matrix has 24 values and row j of the current one has 8: i 2, j 10
        // compares h[58] with f[82].
        for (uint32_t j = 0; j < 24; ++j) {
            // The seeded value is rounded through half precision first. Most F32 values have no
            // exact F16 form, so comparing with the raw value would need a tolerance, while this
            // comparison can be exact.
            EXPECT_EQ(h[i * 24 + j], ggml_fp16_to_fp32(ggml_fp32_to_fp16(f[j * 8 + i])));
        }
    }
}

TEST(LegacyWriter, QuantizedCurrentPayloads) {
    TempDir dir;
    hostlm_test::Context tables(1024); // dequantizing reads the half-precision tables
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q6_K}) {
        mkmodel::GptSpec s = small_gpt(104);
        // Q4_0 and Q8_0 blocks cover 32 values, so a row is eight of those or one K-block of 256.
        // A width such as the 8 used elsewhere would be refused for all three types.
        s.n_embd = 256; // one K-block per row
        s.wtype  = type;
        mkmodel::write_gpt_model(s, dir.file("q.bin"));
        const File f = read_gpt(dir.file("q.bin"), 104);
        const legacy_test::Record& r = *f.find("transformer.h.0.attn.v_proj.weight");
        // The type has to be right before the dequantizer below runs, because that one is chosen
        // by the type asked for and would read past the record if the file held smaller blocks.
        ASSERT_EQ(r.type, (uint32_t)type);
        // the blocks dequantize to the seeded values within the format's step
        std::vector<float> got(256 * 256), want(256 * 256);
        ggml_internal_get_type_traits(type).to_float(f.bytes.data() + r.data, got.data(), (int)got.size());
        // Seed, name, role and ne0 must match what the writer used, or the values have nothing to
        // do with the stored ones. Seed 1 is the one the spec is left with here.
        mkmodel::seeded_values(1, r.name, mkmodel::Role::Matrix, 256, want.data(), (int64_t)want.size());
        // About 0.018. The bound is set by the coarsest of the three types, so it is looser than
        // needed for Q8_0 and Q6_K.
        const float step = 2.0f / 16.0f / 7.0f; // 1/16 at most, 4-bit codes
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], step) << ggml_type_name(type);
        // the header says which: quantization version 2 and the weight code
        EXPECT_EQ(f.words[6], 2000u + (type == GGML_TYPE_Q4_0 ? 2 : type == GGML_TYPE_Q8_0 ? 7 : 14));
    }
}

// v1 and v2 blocks come from their own libraries' quantizers: each
// generation's dequantizer (v2 under the nibble order of the file's code)
// gives back the seeded values within the format's step.
TEST(LegacyWriter, QuantizedLegacyPayloads) {
    TempDir dir;
    // The tables are global to the v2 library and filled by its first init, so they outlive this
    // context and it can be freed at once.
    ggml_v2_free(ggml_v2_init({0, nullptr, true})); // v2's half-precision tables
    const struct {
        int       format;
        ggml_type type;
        uint32_t  ftype; // the header word
        float     codes; // codes per block: a code is 2 amax / codes wide
    } rows[] = {
        {101, GGML_TYPE_Q4_0, 2, 16},    // v1, float scale
        {100, GGML_TYPE_Q4_1, 3, 16},    // v1, scale and minimum
        {102, GGML_TYPE_Q4_0, 2, 16},    // v2, old order
        {103, GGML_TYPE_Q4_0, 1002, 16}, // v2, new order
        {102, GGML_TYPE_Q5_1, 9, 32},
        {103, GGML_TYPE_Q8_0, 1007, 256},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.format) + " " + ggml_type_name(r.type));
        mkmodel::GptSpec s = small_gpt(r.format);
        // All the types in the table have blocks of 32 values, so every matrix row is exactly one
        // block. The tolerance below depends on this, as it takes the largest value of one row as
        // that of one block.
        s.n_embd = 32;
        s.wtype  = r.type;
        mkmodel::write_gpt_model(s, dir.file("q.bin"));
        const File f = read_gpt(dir.file("q.bin"), r.format);
        // A v2 file with the new nibble order adds 1000 to its weight code, so Q4_0 is 2 under
        // code 102 and 1002 under 103. This word is what tells the two orders apart, since the
        // type in the tensor record is the same.
        EXPECT_EQ(f.words[6], r.ftype);
        const legacy_test::Record& rec = *f.find("transformer.h.0.attn.q_proj.weight");
        ASSERT_EQ(rec.type, (uint32_t)r.type);
        std::vector<float> got(32 * 32), want(32 * 32);
        // the kernels read their blocks aligned, as a tensor's data is
        std::vector<uint32_t> aligned((rec.size + 3) / 4);
        // Records in this container are not padded, so the data starts wherever the name ends. The
        // buffer is counted in whole 32-bit words, rounded up so that a size not divisible by four
        // still fits.
        memcpy(aligned.data(), f.bytes.data() + rec.data, rec.size);
        const void* blocks = aligned.data();
        if (r.format <= 101) {
            // row by row: a v1 row holds its scales before its codes
            const size_t row_bytes = rec.size / 32;
            // Each call decodes one row of 32 values. A single call over all 1024 would look for
            // 1024 values' worth of scales at the front and take the first row's codes for scales.
            for (int i = 0; i < 32; ++i) {
                const char* row = (const char*)blocks + (size_t)i * row_bytes;
                if (r.type == GGML_TYPE_Q4_0) {
                    ggml_v1_dequantize_row_q4_0(row, got.data() + 32 * i, 32);
                } else {
                    ggml_v1_dequantize_row_q4_1(row, got.data() + 32 * i, 32);
                }
            }
        } else {
            // The nibble order is global state of the v2 library, so it has to be set before the
            // functions are fetched and used.
            SetQuantsUnshuffled(r.format == 103);
            // One call covers the whole matrix here, because a v2 block carries its own scale and
            // the blocks simply follow each other. The cast works because the types in the table
            // have the same numbers in both libraries.
            ggml_v2_active_quantize_fns((ggml_v2_type)r.type).dequantize_row(blocks, got.data(), (int)got.size());
            // Back to the old order, or later users of the v2 library in this process would decode
            // in the order this row needed.
            SetQuantsUnshuffled(0);
        }
        // code 100 stores the attention matrices transposed
        mkmodel::seeded_values(1, rec.name, mkmodel::Role::Matrix, 32, want.data(), (int64_t)want.size());
        // row i of the stored matrix is one block of 32
        for (int i = 0; i < 32; ++i) {
            float stored[32], amax = 0.0f;
            for (int j = 0; j < 32; ++j) {
                // For code 100 the stored row i is column i of the seeded matrix: i 1, j 2 takes
                // want[65], where the other codes take want[34].
                stored[j] = r.format == 100 ? want[(size_t)(j * 32 + i)] : want[(size_t)(i * 32 + j)];
                // The maximum runs over the values in stored order, since those are the 32 that
                // were quantized together. Taken over a row of want it would belong to different
                // blocks for code 100.
                amax      = std::max(amax, std::fabs(stored[j]));
            }
            for (int j = 0; j < 32; ++j) {
                // The allowed error follows the block's own range: with a largest value of 1/16 it
                // is about 0.0078 for 16 codes and about 0.0005 for 256.
                ASSERT_NEAR(got[(size_t)(i * 32 + j)], stored[j], 2.0f * amax / r.codes) << i << "," << j;
            }
        }
    }
}

TEST(LegacyWriter, EditsBreakFilesOnPurpose) {
    TempDir dir;
    // The unedited file is the reference for the raw checks, which compare bytes before and after
    // an edit.
    mkmodel::write_gpt_model(small_gpt(104), dir.file("plain.bin"));
    const std::string plain = legacy_test::read_bytes(dir.file("plain.bin"));
    const std::string q = "transformer.h.0.attn.q_proj.weight";
    // A row sets check or raw and leaves the other null. Raw is for edits after which the records
    // can no longer be walked, such as a type word that disagrees with the stored data or a file
    // cut short.
    struct Row {
        const char* what;
        std::function<void(mkmodel::GptSpec&)> edit;
        std::function<void(const File&)>       check; // of the file read back
        std::function<void(const std::string&)> raw;  // of files that no longer read
    } rows[] = {
        {"a tensor dropped", [&](mkmodel::GptSpec& s) { s.edits.omit_tensors = {q}; },
         [&](const File& f) {
             EXPECT_EQ(f.find(q), nullptr);
             // A GPT-J model of one layer has 15 tensors, and one is dropped.
             EXPECT_EQ(f.records.size(), 14u);
         }, nullptr},
        {"an extra tensor at the end", [](mkmodel::GptSpec& s) { s.edits.add_tensors = {{"extra", GGML_TYPE_F16, {8, 3}}}; },
         [](const File& f) {
             ASSERT_EQ(f.records.back().name, "extra");
             EXPECT_EQ(f.records.back().type, 1u);
             EXPECT_EQ(f.records.back().ne, (std::vector<uint32_t>{8, 3}));
         }, nullptr},
        {"retyped: data in the new type", [&](mkmodel::GptSpec& s) { s.edits.reshape_tensors = {{q, GGML_TYPE_F16, {8, 8}}}; },
         [&](const File& f) {
             EXPECT_EQ(f.find(q)->type, 1u);
             // 64 values at two bytes each. The F32 original takes 256, so the data was written
             // anew in F16 and not just relabelled.
             EXPECT_EQ(f.find(q)->size, 128u);
         }, nullptr},
        {"reshaped: extents swapped", [](mkmodel::GptSpec& s) {
             s.edits.reshape_tensors = {{"transformer.h.0.mlp.fc_in.weight", GGML_TYPE_F32, {32, 8}}};
         },
         [](const File& f) { EXPECT_EQ(f.find("transformer.h.0.mlp.fc_in.weight")->ne, (std::vector<uint32_t>{32, 8})); },
         nullptr},
        {"a type word alone: F16 announced, F32 stored", [&](mkmodel::GptSpec& s) { s.edits.type_codes = {{q, 1}}; },
         nullptr,
         [&](const std::string& b) {
             // The record head is n_dims, name length, type, two extents and then the name. The
             // type word therefore starts three words, or 12 bytes, before the name.
             const size_t name = b.find(q);
             // The length is passed explicitly because the literal contains zero bytes, and a
             // string built from the pointer alone would end after the first byte.
             EXPECT_EQ(b.substr(name - 12, 4), std::string("\x01\0\0\0", 4)); // the type word
             // The size and everything from the name on are unchanged, so 256 bytes of F32 data
             // follow where the type word announces 128. A reader that goes by the type would look
             // for the next record in the middle of this data.
             EXPECT_EQ(b.size(), plain.size());
             EXPECT_EQ(b.substr(name), plain.substr(name));
         }},
        {"every value NaN", [&](mkmodel::GptSpec& s) { s.edits.set_values = {{"lm_head.weight", NAN}}; },
         [](const File& f) {
             // NaN compares unequal even to itself, so isnan is needed here.
             for (float v : f.floats(*f.find("lm_head.weight"), false)) EXPECT_TRUE(std::isnan(v));
         }, nullptr},
        {"output weights zero: equal logits", [](mkmodel::GptSpec& s) {
             s.edits.set_values = {{"lm_head.weight", 0.0f}, {"lm_head.bias", 0.0f}};
         },
         [](const File& f) {
             for (float v : f.floats(*f.find("lm_head.weight"), false)) EXPECT_EQ(v, 0.0f);
             for (float v : f.floats(*f.find("lm_head.bias"), false)) EXPECT_EQ(v, 0.0f);
         }, nullptr},
        {"one chosen row", [](mkmodel::GptSpec& s) { s.edits.set_values = {{"lm_head.weight", 5.0f, 3}}; },
         [](const File& f) {
             const std::vector<float> v = f.floats(*f.find("lm_head.weight"), false);
             // Rows are counted from 0 and are 8 wide, so row 3 is indices 24 to 31. Comparing the
             // two conditions checks both directions: these values are 5, and no value outside
             // them is.
             for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i] == 5.0f, i / 8 == 3) << i;
         }, nullptr},
        {"a header word: n_embd, word 3 of the file", [](mkmodel::GptSpec& s) { s.edits.set_words = {{3, 9}}; },
         [](const File& f) { EXPECT_EQ(f.words[2], 9u); }, nullptr},
        {"the vocabulary one entry short", [](mkmodel::GptSpec& s) { s.vocab_entries = 15; },
         [](const File& f) {
             // The header keeps saying 16 while the vocabulary read back has 15 entries, which is
             // the disagreement this row is meant to produce.
             EXPECT_EQ(f.words[0], 16u);
             EXPECT_EQ(f.vocab.size(), 15u);
         }, nullptr},
        {"cut inside fc_out's data", [](mkmodel::GptSpec& s) { s.edits.cut_at = 5000; }, nullptr,
         [&](const std::string& b) { EXPECT_EQ(b, plain.substr(0, 5000)); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh spec for each row, so that edits do not add up from one row to the next.
        mkmodel::GptSpec s = small_gpt(104);
        r.edit(s);
        const std::string path = dir.file("edited.bin");
        mkmodel::write_gpt_model(s, path);
        // The file is parsed just for rows with a check, since the reader cannot get through the
        // others.
        if (r.check) r.check(read_gpt(path, 104));
        // For the cut, the whole file has 5244 bytes and fc_out.bias takes the last 79, so the
        // 1024 data bytes of fc_out.weight run from 4141 to 5165 and offset 5000 falls among them.
        if (r.raw) r.raw(legacy_test::read_bytes(path));
    }
}

TEST(LegacyWriter, Refusals) {
    TempDir dir;
    const std::string path = dir.file("x.bin");
    auto gpt = [&](std::function<void(mkmodel::GptSpec&)> edit) {
        // Copies edit and path into the returned closure. The edit is a parameter of the outer
        // lambda, and a reference to it would dangle when the table is run.
        return [=]() {
            mkmodel::GptSpec s = small_gpt(104);
            edit(s);
            mkmodel::write_gpt_model(s, path);
        };
    };
    // The message is compared in full, so any change of wording in the writer has to be made here
    // too. Rows in an edit count from 0 but are reported from 1, which is why row 16 of 16 rows is
    // called 17.
    const struct Row {
        const char*           what;
        std::function<void()> write;
        const char*           want;
    } rows[] = {
        {"no such GPT code", gpt([](mkmodel::GptSpec& s) { s.format = 105; }),
         "mkmodel: format 105 is no GPT-family code (100-104, 200-203, 400-406, 500)"},
        {"heads do not divide", gpt([](mkmodel::GptSpec& s) { s.n_head = 3; }), "mkmodel: n_embd 8 is not a multiple of n_head 3"},
        // the legacy libraries have blocks of their own formats only
        {"v1 blocks of another format", gpt([](mkmodel::GptSpec& s) {
             s.format = 101;
             // A width of 32 gives whole Q8_0 blocks, so the block-size refusal cannot come first
             // and hide the one about the library.
             s.n_embd = 32;
             s.wtype  = GGML_TYPE_Q8_0;
         }),
         "mkmodel: tensor 'transformer.wte.weight': no q8_0 blocks in the v1 library (v1: q4_0, q4_1; v2: q4_0, "
         "q4_1, q5_0, q5_1, q8_0)"},
        {"v2 has no K-blocks", gpt([](mkmodel::GptSpec& s) {
             s.format = 102;
             // 256 is one K-block per row, again so that the row length is no reason to refuse.
             s.n_embd = 256;
             s.wtype  = GGML_TYPE_Q4_K;
         }),
         "mkmodel: tensor 'transformer.wte.weight': no q4_K blocks in the v2 library (v1: q4_0, q4_1; v2: q4_0, "
         "q4_1, q5_0, q5_1, q8_0)"},
        {"rows not whole blocks", gpt([](mkmodel::GptSpec& s) { s.wtype = GGML_TYPE_Q4_0; }),
         "mkmodel: tensor 'transformer.wte.weight': ne0 8 is not a multiple of the q4_0 block size 32"},
        {"dropping a tensor the model lacks", gpt([](mkmodel::GptSpec& s) { s.edits.omit_tensors = {"nope"}; }),
         "mkmodel: --omit-tensor: the model has no tensor 'nope'"},
        {"a row past the last", gpt([](mkmodel::GptSpec& s) { s.edits.set_values = {{"lm_head.weight", 1.0f, 16}}; }),
         "mkmodel: --set-values: tensor 'lm_head.weight' has 16 rows, not 17"},
        {"a word past the end", gpt([](mkmodel::GptSpec& s) { s.edits.set_words = {{100000, 1}}; }),
         "mkmodel: --set-word: word 100000 is past the end of the 5244-byte file"},
        {"a cut past the end", gpt([](mkmodel::GptSpec& s) { s.edits.cut_at = 5245; }),
         "mkmodel: --cut: 5245 is past the end of the 5244-byte file"},
        {"three extents", gpt([](mkmodel::GptSpec& s) { s.edits.add_tensors = {{"x", GGML_TYPE_F32, {2, 2, 2}}}; }),
         "mkmodel: tensor 'x': 1 or 2 extents"},
        {"RWKV has no K formats", [&]() {
             mkmodel::RwkvSpec s;
             s.n_embed = 256;
             s.wtype   = GGML_TYPE_Q4_K;
             mkmodel::write_rwkv_model(s, path);
         },
         "mkmodel: RWKV files hold no q4_K matrices"},
        {"n_mult that misses the converted model's n_ff", [&]() {
             mkmodel::LlamaFileSpec s;
             s.from_gguf = tiny_model_path();
             // A converted model's n_ff is fixed by its weights, so n_mult has to reproduce it.
             // Width 64 gives 170, which 256 rounds up to 256 and 4 rounds up to 172.
             s.n_mult    = 256;
             mkmodel::write_llama_file(s, path);
         },
         "mkmodel: n_mult 256 gives n_ff 256, the model has 172"},
        {"no legacy LLaMA code", [&]() {
             mkmodel::LlamaFileSpec s;
             s.format = 6;
             mkmodel::write_llama_file(s, path);
         },
         "mkmodel: format 6 is no legacy LLaMA code (1 ggml, 2 ggmf, 3-5 ggjt v1-v3)"},
        {"parts that do not split the columns", [&]() {
             mkmodel::LlamaFileSpec s;
             s.n_embd  = 60; // n_ff 160
             // 60 columns over 8 parts would be 7.5 each. The n_ff of 160 would divide into 20, so
             // it is the embedding width that fails, at the first tensor.
             s.n_parts = 8;
             mkmodel::write_llama_file(s, path);
         },
         "mkmodel: tensor 'tok_embeddings.weight': 60 columns do not split into 8 parts"},
    };
    // The writers run here, one after another, and error_of turns the failure of each into its
    // text.
    for (const Row& r : rows) EXPECT_EQ(error_of(r.write), r.want) << r.what;
}

// The shipped model in every legacy LLaMA form holds its weights bit for bit.
TEST(LegacyWriter, ConvertedTinyModel) {
    TempDir dir;
    ggml_context* data = nullptr;
    // With no_alloc false and a context pointer given, loading also reads the tensor data into a
    // new ggml context, which the byte comparisons below need.
    gguf_read_params params = {false, &data};
    gguf_context* g = gguf_init_from_file(tiny_model_path().c_str(), params);
    ASSERT_NE(g, nullptr);
    const int tokens = gguf_find_key(g, "tokenizer.ggml.tokens");
    // This pointer leads into memory owned by g, so g has to stay open until the last comparison
    // of scores.
    const float* scores = (const float*)gguf_get_arr_data(g, gguf_find_key(g, "tokenizer.ggml.scores"));

    // The three tensors outside the layers and one of each of the nine kinds inside a layer, taken
    // from different layers so that a wrong layer number in the conversion shows up as well.
    const std::map<std::string, std::string> names = {
        {"token_embd.weight", "tok_embeddings.weight"}, {"output_norm.weight", "norm.weight"},
        {"output.weight", "output.weight"},             {"blk.3.attn_norm.weight", "layers.3.attention_norm.weight"},
        {"blk.0.attn_q.weight", "layers.0.attention.wq.weight"}, {"blk.4.attn_k.weight", "layers.4.attention.wk.weight"},
        {"blk.2.attn_v.weight", "layers.2.attention.wv.weight"}, {"blk.1.attn_output.weight", "layers.1.attention.wo.weight"},
        {"blk.4.ffn_norm.weight", "layers.4.ffn_norm.weight"},   {"blk.0.ffn_gate.weight", "layers.0.feed_forward.w1.weight"},
        {"blk.1.ffn_down.weight", "layers.1.feed_forward.w2.weight"}, {"blk.2.ffn_up.weight", "layers.2.feed_forward.w3.weight"},
    };
    const struct Row {
        int       format;
        Container container;
        size_t    version_words; // after the magic
    } rows[] = {
        {1, Container::LlamaGgml, 0}, {2, Container::LlamaGgmf, 1}, {3, Container::LlamaGgjt, 1},
        {4, Container::LlamaGgjt, 1}, {5, Container::LlamaGgjt, 1},
    };
    for (const Row& r : rows) {
        // Every container is written both ways: with the key and value matrices as the model has
        // them, and with each KV head repeated so that the matrices become square.
        for (bool repeat : {false, true}) {
            SCOPED_TRACE(testing::Message() << "format " << r.format << (repeat ? ", KV heads repeated" : ""));
            mkmodel::LlamaFileSpec s;
            s.format          = r.format;
            s.from_gguf       = tiny_model_path();
            s.repeat_kv_heads = repeat;
            const std::string path = dir.file("tiny.bin");
            mkmodel::write_llama_file(s, path);
            const File f = legacy_test::read_file(path, r.container, 7);
            // n_vocab, n_embd, n_mult, n_head, n_layer, n_rot, ftype (all F32)
            EXPECT_EQ(f.words, (std::vector<uint32_t>{512, 64, 4, 8, 5, 8, 0}));
            // Three tensors outside the layers and nine in each of the five layers.
            EXPECT_EQ(f.records.size(), 48u);
            ASSERT_EQ(f.vocab.size(), 512u);
            EXPECT_EQ(f.vocab[1], "<s>");
            // The byte tokens start at index 3, after the three special tokens, so byte 10 is
            // entry 13.
            EXPECT_EQ(f.vocab[3 + 0x0A], "\n"); // "<0x0A>" becomes its byte
            // The "ggml" container stores no scores. For that format the loop below has nothing to
            // compare.
            EXPECT_EQ(f.scores.size(), r.format == 1 ? 0u : 512u);
            for (size_t i = 0; i < f.scores.size(); ++i) EXPECT_EQ(f.scores[i], scores[i]);
            // 3 special tokens and 256 byte tokens come first, so 259 is the first ordinary piece.
            for (int i = 259; i < 512; ++i) {
                std::string want = gguf_get_arr_str(g, tokens, i);
                // The three bytes are U+2581, which the vocabulary uses to mark a space. Each
                // occurrence becomes one plain space, and the loop ends because a replaced mark
                // cannot be found again.
                for (size_t at; (at = want.find("\xE2\x96\x81")) != std::string::npos;) want.replace(at, 3, " ");
                EXPECT_EQ(f.vocab[(size_t)i], want);
            }
            for (const auto& n : names) {
                const ggml_tensor* src = ggml_get_tensor(data, n.first.c_str());
                const legacy_test::Record* rec = f.find(n.second);
                ASSERT_NE(rec, nullptr) << n.second;
                EXPECT_EQ(rec->type, 0u);
                const std::string src_bytes((const char*)src->data, ggml_nbytes(src));
                // The dots on both sides keep the match to the attention matrices named wk and wv.
                const bool kv = n.second.find(".wk.") != std::string::npos || n.second.find(".wv.") != std::string::npos;
                // Unless KV heads are repeated, and for the other tensors even then, the record
                // must equal the source byte for byte.
                if (!(kv && repeat)) {
                    EXPECT_EQ(rec->ne[0], (uint32_t)src->ne[0]) << n.second;
                    EXPECT_EQ(f.bytes.substr(rec->data, rec->size), src_bytes) << n.second;
                    continue;
                }
                // 4 KV heads of 8 rows each, each repeated for its 2 query heads
                ASSERT_EQ(rec->ne, (std::vector<uint32_t>{64, 64}));
                for (int row = 0; row < 64; ++row) {
                    // Sixteen output rows belong to one KV head: row / 16 picks the head and row %
                    // 8 the row within it. Rows 21 and 29 both come from source row 13.
                    const int from = (row / 16) * 8 + row % 8;
                    // A row is 64 F32 values, hence 256 bytes.
                    EXPECT_EQ(f.bytes.substr(rec->data + 256 * (size_t)row, 256), src_bytes.substr(256 * (size_t)from, 256))
                        << n.second << " row " << row;
                }
            }
        }
    }
    // Freed after the last row, since the scores and token strings belong to g and the tensors to
    // data. The two are separate, and freeing one does not free the other.
    gguf_free(g);
    ggml_free(data);
}

// The parts of a split model join, by the v2 loader's rules, into the one-file model.
TEST(LegacyWriter, MultiPartModel) {
    TempDir dir;
    mkmodel::LlamaFileSpec s;
    s.format = 3;
    mkmodel::write_llama_file(s, dir.file("whole.bin"));
    // The same spec with the same seed, so the parts must hold exactly the values of the whole
    // file. The first part takes the given name and the second gets ".1" appended.
    s.n_parts = 2;
    mkmodel::write_llama_file(s, dir.file("m.bin"));
    const File whole = legacy_test::read_file(dir.file("whole.bin"), Container::LlamaGgjt, 7);
    const File p0 = legacy_test::read_file(dir.file("m.bin"), Container::LlamaGgjt, 7);
    const File p1 = legacy_test::read_file(dir.file("m.bin.1"), Container::LlamaGgjt, 7);
    EXPECT_EQ(p0.words, whole.words);
    EXPECT_EQ(p1.words, whole.words);
    EXPECT_EQ(p1.vocab, whole.vocab);
    ASSERT_EQ(p0.records.size(), whole.records.size());
    // the part count is n_embd over the first part's embedding row length
    EXPECT_EQ(p0.words[1] / p0.find("tok_embeddings.weight")->ne[0], 2u);
    for (const legacy_test::Record& w : whole.records) {
        const legacy_test::Record &a = *p0.find(w.name), &b = *p1.find(w.name);
        const std::vector<float> all = whole.floats(w, false), x = p0.floats(a, false), y = p1.floats(b, false);
        std::vector<float> joined;
        // These three tensors are cut along ne0, so each part has a piece of every row. The other
        // matrices are cut along ne1, and a part has complete rows.
        const bool columns = w.name == "tok_embeddings.weight" || w.name.find(".attention.wo.") != std::string::npos ||
                             w.name.find(".feed_forward.w2.") != std::string::npos;
        if (w.ne.size() == 1) {
            joined = x; // whole in every part
            EXPECT_EQ(y, x) << w.name;
        } else if (columns) {
            // The extents are asserted before joining, because the slices below are computed from
            // them.
            ASSERT_EQ(a.ne, (std::vector<uint32_t>{w.ne[0] / 2, w.ne[1]})) << w.name;
            // Each row is put together from both parts before the next one starts. With a row of 4
            // values the order is x0 x1 y0 y1, then x2 x3 y2 y3; appending y after x would mix up
            // the rows.
            for (uint32_t r = 0; r < w.ne[1]; ++r) {
                joined.insert(joined.end(), x.begin() + r * a.ne[0], x.begin() + (r + 1) * a.ne[0]);
                joined.insert(joined.end(), y.begin() + r * a.ne[0], y.begin() + (r + 1) * a.ne[0]);
            }
        } else {
            ASSERT_EQ(a.ne, (std::vector<uint32_t>{w.ne[0], w.ne[1] / 2})) << w.name;
            // Rows are contiguous in memory, so for a split by rows the second part just follows
            // the first.
            joined = x;
            joined.insert(joined.end(), y.begin(), y.end());
        }
        EXPECT_EQ(joined, all) << w.name;
    }
}

TEST(LegacyWriter, RwkvRecords) {
    TempDir dir;
    mkmodel::RwkvSpec s;
    s.format  = 300;
    s.n_vocab = 40;
    s.n_embed = 8;
    s.n_layer = 2;
    s.edits.type_codes = {{"blocks.1.att.key.weight", 5}}; // a removed type: refused at its record
    s.edits.set_words  = {{5, 4}};                         // header data type Q4_1_O
    mkmodel::write_rwkv_model(s, dir.file("r.bin"));
    const std::string bytes = legacy_test::read_bytes(dir.file("r.bin"));
    // The edited type word keeps this file from being read record by record, so the header is
    // looked at directly: the magic, then five words, with the version at index 1 and the data
    // type at index 5.
    uint32_t w[6];
    memcpy(w, bytes.data(), sizeof w);
    EXPECT_EQ(w[1], 100u);
    EXPECT_EQ(w[5], 4u);
    // the same without the edits reads through: 1-D records carry no height
    s.edits = mkmodel::LegacyEdits();
    mkmodel::write_rwkv_model(s, dir.file("r.bin"));
    // Five header words, where the version counts as the first.
    const File f = legacy_test::read_file(dir.file("r.bin"), Container::Rwkv, 5);
    EXPECT_EQ(f.words, (std::vector<uint32_t>{100, 40, 8, 2, 0}));
    EXPECT_EQ(f.records.size(), 6u + 2 * 18);
    // No n_ffn is set, and the extent of 32 is four times n_embed.
    EXPECT_EQ(f.find("blocks.1.ffn.key.weight")->ne, (std::vector<uint32_t>{8, 32}));
    EXPECT_EQ(f.find("blocks.1.att.time_decay")->ne, (std::vector<uint32_t>{8}));
}

TEST(LegacyWriter, LoraRecords) {
    TempDir dir;
    // The arguments after the name are the base matrix's two extents, the rank and the seed. A
    // pairs the rank with ne0 of the base, 64, and B pairs it with ne1, 32, so B has 4 * 32 = 128
    // values.
    const std::vector<mkmodel::LoraRecord> pair = mkmodel::seeded_lora_pair("layers.0.attention.wq.weight", 64, 32, 4, 1);
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0].name, "layers.0.attention.wq.weight.loraA");
    EXPECT_EQ(pair[0].ne, (std::vector<int32_t>{4, 64}));
    EXPECT_EQ(pair[1].name, "layers.0.attention.wq.weight.loraB");
    EXPECT_EQ(pair[1].ne, (std::vector<int32_t>{4, 32}));
    EXPECT_EQ(pair[1].data.size(), 128u);

    // an F16 record holds two bytes a value; data_bytes cuts the file
    mkmodel::LoraAdapter a;
    a.records = {pair[0]};
    a.records[0].ftype = 1;
    mkmodel::write_lora_adapter(a, dir.file("a.bin"));
    // Four words of file header, three words of record head, two extents and the name. The name
    // has 34 characters, which makes 70 bytes.
    const size_t head = 16 + 12 + 8 + pair[0].name.size();
    // The data starts at the next multiple of 32, so 70 becomes 96. The 4 * 64 = 256 values take
    // 512 bytes in F16, for a file of 608.
    EXPECT_EQ(legacy_test::read_bytes(dir.file("a.bin")).size(), (head + 31) / 32 * 32 + 2 * 256);
    // The extents in the record still promise 512 bytes of data while 10 are written, which leaves
    // a file of 106 bytes.
    a.records[0].data_bytes = 10;
    mkmodel::write_lora_adapter(a, dir.file("a.bin"));
    EXPECT_EQ(legacy_test::read_bytes(dir.file("a.bin")).size(), (head + 31) / 32 * 32 + 10);
    // the word edits reach any written file
    mkmodel::edit_file(dir.file("a.bin"), {{1, 2}}, 12);
    EXPECT_EQ(legacy_test::read_bytes(dir.file("a.bin")), std::string("\x61\x6c\x67\x67\x02\0\0\0\x04\0\0\0", 12));
}

} // namespace
