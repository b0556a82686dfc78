// The version-100 quantizer: the blocks each target writes and what it
// copies, its size and histogram lines, its refusals (names, headers, record
// types and shapes, cut and hostile files, the input named as output), and
// the outputs loaded back by the runtime.
#include "rwkv-v2-fixture.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using rwkv_v2_test::reports;
using rwkv_v2_test::small_spec;
using rwkv_v2_test::write_model;

// One call with both of its streams.
struct Result {
    bool        ok = false;
    std::string out, err;
};

Result quantize(const std::string& in, const std::string& out, const char* format) {
    Result r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok  = rwkv_v2_quantize_model_file(in.c_str(), out.c_str(), format);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// A version-100 file as its words and records, read here on its own terms
// (signed words, data sized by the v2 type of each record's code).
struct Record {
    int32_t              n_dims = 0, data_type = 0;
    std::vector<int32_t> ne;
    std::string          key, data;
};

struct File {
    int32_t             header[6] = {0};
    std::vector<Record> records;
    bool                complete = false; // every byte accounted for
};

File parse(const std::string& path) {
    const std::string b = hostlm_test::read_file(path);
    File f;
    size_t at = 0;
    auto word = [&](int32_t& v) {
        if (b.size() - at < 4) return false;
        memcpy(&v, b.data() + at, 4);
        at += 4;
        return true;
    };
    for (int32_t& w : f.header) {
        if (!word(w)) return f;
    }
    while (at < b.size()) {
        Record r;
        int32_t key_length = 0;
        if (!word(r.n_dims) || !word(key_length) || !word(r.data_type)) return f;
        if (r.n_dims < 1 || r.n_dims > 2 || r.data_type < 0 || r.data_type >= RWKV_V2_FORMAT_TYPE_COUNT) return f;
        const ggml_v2_type type = rwkv_v2_format_type_to_ggml_v2_type[r.data_type];
        if (type == GGML_V2_TYPE_UNKNOWN) return f;
        int64_t n = 1;
        r.ne.resize((size_t)r.n_dims);
        for (int32_t& e : r.ne) {
            if (!word(e)) return f;
            n *= e;
        }
        const size_t size = (size_t)(n / ggml_v2_blck_size(type) * (int64_t)ggml_v2_type_size(type));
        if (key_length < 0 || b.size() - at < (size_t)key_length + size) return f;
        r.key  = b.substr(at, (size_t)key_length);
        r.data = b.substr(at + (size_t)key_length, size);
        at += (size_t)key_length + size;
        f.records.push_back(r);
    }
    f.complete = true;
    return f;
}

// The values of an F32 or F16 record.
std::vector<float> values_of(const Record& r) {
    const size_t n = r.data_type == 0 ? r.data.size() / 4 : r.data.size() / 2;
    std::vector<float> v(n);
    if (r.data_type == 0) {
        memcpy(v.data(), r.data.data(), r.data.size());
    } else {
        ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t*)r.data.data(), v.data(), n);
    }
    return v;
}

bool is_matrix(const Record& r) { return r.n_dims == 2 && r.key != "emb.weight" && r.key != "head.weight"; }

// The six targets: name, the file code written, and the old-order quantizer
// whose bytes they must hold.
struct Target {
    const char*  name;
    int32_t      code;
    ggml_v2_type type;
    size_t (*quantize)(const float*, void*, int, int, int64_t*);
};
const Target k_targets[] = {
    {"Q4_0", 2, GGML_V2_TYPE_Q4_0, ggml_v2_quantize_q4_0_v2}, {"Q4_1", 3, GGML_V2_TYPE_Q4_1, ggml_v2_quantize_q4_1_v2},
    {"Q4_2", 5, GGML_V2_TYPE_Q4_2, ggml_v2_quantize_q4_2_v2}, {"Q5_0", 7, GGML_V2_TYPE_Q5_0, ggml_v2_quantize_q5_0_v2},
    {"Q5_1", 8, GGML_V2_TYPE_Q5_1, ggml_v2_quantize_q5_1_v2}, {"Q8_0", 9, GGML_V2_TYPE_Q8_0, ggml_v2_quantize_q8_0_v2},
};

class RwkvV2Quantize : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // the half-precision table the tests' own conversions read
        ggml_v2_init_params params = {0, nullptr, false};
        ggml_v2_free(ggml_v2_init(params));
    }
    hostlm_test::TempDir dir;
};

TEST_F(RwkvV2Quantize, EveryTargetWritesOldOrderBlocksAndCopiesTheRest) {
    for (ggml_type in_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        mkmodel::RwkvSpec spec = small_spec();
        spec.wtype             = in_type;
        const std::string in   = write_model(dir, spec, "in.bin");
        const File        src  = parse(in);
        ASSERT_TRUE(src.complete);
        for (const Target& t : k_targets) {
            SCOPED_TRACE(std::string(t.name) + (in_type == GGML_TYPE_F16 ? " from FP16" : " from FP32"));
            const std::string out = dir.file(std::string("out-") + t.name + ".bin");
            const Result         run = quantize(in, out, t.name);
            ASSERT_TRUE(run.ok) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.out.rfind("Loading model from '" + in + "'\n", 0), 0u) << run.out;

            const File q = parse(out);
            ASSERT_TRUE(q.complete) << "every record sized as its code says";
            // the header: as read, but the target's code for the data type
            for (int i = 0; i < 5; ++i) EXPECT_EQ(q.header[i], src.header[i]) << "header word " << i;
            EXPECT_EQ(q.header[5], t.code);
            ASSERT_EQ(q.records.size(), src.records.size());
            for (size_t i = 0; i < q.records.size(); ++i) {
                const Record &a = src.records[i], &b = q.records[i];
                EXPECT_EQ(b.key, a.key);
                EXPECT_EQ(b.n_dims, a.n_dims) << a.key;
                EXPECT_EQ(b.ne, a.ne) << a.key;
                if (!is_matrix(a)) {
                    // emb, head and the vectors keep their own type and bytes
                    EXPECT_EQ(b.data_type, a.data_type) << a.key;
                    EXPECT_EQ(b.data, a.data) << a.key;
                    continue;
                }
                EXPECT_EQ(b.data_type, t.code) << a.key;
                // the old nibble order's blocks of the same values, rows of ne0
                const std::vector<float> v = values_of(a);
                std::string want(v.size() * 4, '\0');
                int64_t hist[16] = {0};
                want.resize(t.quantize(v.data(), &want[0], (int)v.size(), a.ne[0], hist));
                EXPECT_EQ(b.data, want) << a.key;
            }
        }
    }
}

TEST_F(RwkvV2Quantize, SizeAndHistogramLines) {
    // a [768, 768] FP32 matrix beside the model's own
    mkmodel::RwkvSpec spec = small_spec();
    spec.n_layer           = 1;
    spec.edits.add_tensors = {{"blocks.0.big.weight", GGML_TYPE_F32, {768, 768}}};
    const std::string in   = write_model(dir, spec, "in.bin");
    const std::string out  = dir.file("out.bin");
    const Result         run  = quantize(in, out, "Q4_0");
    ASSERT_TRUE(run.ok) << run.err;

    const File src = parse(in), q = parse(out);
    ASSERT_TRUE(q.complete);
    const Record& big = q.records.back();
    ASSERT_EQ(big.key, "blocks.0.big.weight");
    EXPECT_EQ(big.data.size(), 368640u) << "589824 values in 20-byte blocks of 32";

    // The whole line of the big matrix: 2359296 bytes before, 368640 after,
    // and the share of each 4-bit code.
    const std::vector<float> v = values_of(src.records.back());
    std::string blocks(v.size() * 4, '\0');
    int64_t hist[16] = {0};
    ggml_v2_quantize_q4_0_v2(v.data(), &blocks[0], (int)v.size(), 768, hist);
    char line[512];
    int  used = snprintf(line, sizeof line, "%48s - [%5d, %5d], type = %6s quantizing... size = %8.2f MB -> %8.2f MB | hist: ",
                         "blocks.0.big.weight", 768, 768, "f32", 2.25, 0.3515625);
    for (int64_t h : hist) used += snprintf(line + used, sizeof line - used, "%5.3f ", h / 589824.0f);
    EXPECT_NE(run.out.find(std::string(line) + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("size =     2.25 MB ->     0.35 MB | hist: "), std::string::npos);

    // a copied vector: its size with three decimals and nothing after
    snprintf(line, sizeof line, "%48s - [%5d, %5d], type = %6s size = %8.3f MB\n", "ln_out.weight", 32, 1, "f32", 0.0);
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;

    // The summary: both totals, their ratio and the file's histogram over
    // every quantized code.
    uint64_t before = 0, after = 0;
    for (size_t i = 0; i < src.records.size(); ++i) {
        before += src.records[i].data.size();
        after += q.records[i].data.size();
    }
    int64_t all[16] = {0}, sum = 0;
    for (size_t i = 0; i < src.records.size(); ++i) {
        if (!is_matrix(src.records[i])) continue;
        const std::vector<float> m = values_of(src.records[i]);
        std::string scratch(m.size() * 4, '\0');
        ggml_v2_quantize_q4_0_v2(m.data(), &scratch[0], (int)m.size(), src.records[i].ne[0], all);
    }
    for (int64_t h : all) sum += h;
    char summary[512];
    used = snprintf(summary, sizeof summary,
                    "original size     = %8.2f MB\nquantized size    = %8.2f MB\ncompression ratio = %8.2f\nhist: ",
                    before / 1048576.0, after / 1048576.0, before / (double)after);
    for (int64_t h : all) used += snprintf(summary + used, sizeof summary - used, "%5.3f ", h / (float)sum);
    EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), (size_t)used + 1)), std::string(summary) + "\n")
        << run.out;
}

TEST_F(RwkvV2Quantize, RefusesBadNamesHeadersAndRecords) {
    const mkmodel::RwkvSpec base = small_spec();
    // word indices of the first record (emb.weight, [32, 40]) behind the
    // six header words
    const uint32_t dims = 6, key_length = 7, width = 9;

    struct Case {
        const char*       what;
        mkmodel::RwkvSpec spec;
        const char*       format;
        std::string       message, condition;
    };
    auto edited = [&](auto edit) {
        mkmodel::RwkvSpec s = base;
        edit(s);
        return s;
    };
    const mkmodel::RwkvSpec q4_header = edited([](auto& s) { s.data_type = 2; });
    const Case cases[] = {
        // target names are exact, and only the six
        {"a lower-case name", base, "q4_0", "Unsupported format \"q4_0\"", "format_type != -1"},
        {"a removed format", base, "Q4_3", "Unsupported format \"Q4_3\"", "format_type != -1"},
        {"a float format", base, "FP16", "Unsupported format \"FP16\"", "format_type != -1"},
        // the header
        {"not an RWKV file", edited([](auto& s) { s.edits.set_words = {{0, 0x12345678}}; }), "Q4_0",
         "Unexpected magic value 305419896", "magic == RWKV_V2_FILE_MAGIC"},
        {"the newer version", edited([](auto& s) { s.format = 301; }), "Q4_0", "Unsupported file version 101",
         "format_version == RWKV_V2_FILE_VERSION"},
        {"a header saying Q4_0", q4_header, "Q8_0",
         "Unsupported data type 2, only FP32 and FP16 can be quantized", "data_type == 0 || data_type == 1"},
        // record types
        {"a record code past the table", edited([](auto& s) { s.edits.type_codes = {{"blocks.0.ln1.bias", 10}}; }),
         "Q4_0", "Invalid parameter data type 10",
         "parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT"},
        {"a negative record code", edited([](auto& s) { s.edits.type_codes = {{"blocks.0.ln1.bias", -1}}; }), "Q4_0",
         "Invalid parameter data type -1",
         "parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT"},
        {"Q4_1_O, removed", edited([](auto& s) { s.edits.type_codes = {{"blocks.0.ln1.bias", 4}}; }), "Q4_0",
         "Invalid parameter data type 4", "parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN"},
        {"Q4_3, removed, in an FP16 file", edited([](auto& s) {
             s.wtype            = GGML_TYPE_F16;
             s.edits.type_codes = {{"blocks.0.ln1.bias", 6}};
         }),
         "Q4_0", "Invalid parameter data type 6", "parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN"},
        {"a Q5_0 matrix in an FP16 file", edited([](auto& s) {
             s.wtype                 = GGML_TYPE_F16;
             s.edits.reshape_tensors = {{"blocks.0.att.key.weight", GGML_TYPE_Q5_0, {32, 32}}};
         }),
         "Q4_0", "Unsupported parameter data type 7, only FP32 and FP16 can be quantized",
         "parameter_data_type == 0 || parameter_data_type == 1"},
        // a block record on the copy path would be copied at two bytes a
        // value, misplacing every record after it
        {"a Q8_0 vector", edited([](auto& s) { s.edits.reshape_tensors = {{"blocks.0.ln1.weight", GGML_TYPE_Q8_0, {32}}}; }),
         "Q4_0", "Unsupported parameter data type 9, only FP32 and FP16 can be quantized",
         "parameter_data_type == 0 || parameter_data_type == 1"},
        {"a Q4_0 embedding", edited([](auto& s) { s.edits.reshape_tensors = {{"emb.weight", GGML_TYPE_Q4_0, {32, 40}}}; }),
         "Q8_0", "Unsupported parameter data type 2, only FP32 and FP16 can be quantized",
         "parameter_data_type == 0 || parameter_data_type == 1"},
        // shapes: a record has room for two extents
        {"three extents", edited([&](auto& s) { s.edits.set_words = {{dims, 3}}; }), "Q4_0",
         "Unsupported dimension count 3", "n_dims == 1 || n_dims == 2"},
        {"no extents", edited([&](auto& s) { s.edits.set_words = {{dims, 0}}; }), "Q4_0",
         "Unsupported dimension count 0", "n_dims == 1 || n_dims == 2"},
        {"a negative dimension count", edited([&](auto& s) { s.edits.set_words = {{dims, 0xffffffffu}}; }), "Q4_0",
         "Unsupported dimension count -1", "n_dims == 1 || n_dims == 2"},
        {"a negative extent", edited([&](auto& s) { s.edits.set_words = {{width, 0xfffffff0u}}; }), "Q4_0",
         "Non-positive extent -16", "ne[i] > 0"},
        // rows of partial blocks would be written shifted, with bytes never set
        {"a row of 48 for 32-value blocks",
         edited([](auto& s) { s.edits.reshape_tensors = {{"blocks.1.att.key.weight", GGML_TYPE_F32, {48, 32}}}; }),
         "Q5_1", "Row length 48 of blocks.1.att.key.weight is not a multiple of the Q5_1 block size 32",
         "ne[0] % block == 0"},
        // lengths from a hostile file are held to the file before allocating
        {"a negative key length", edited([&](auto& s) { s.edits.set_words = {{key_length, 0x80000000u}}; }), "Q4_0",
         "Key length -2147483648 is negative or longer than the rest of the file",
         "key_length >= 0 && key_length <= bytes_left(finp, file_size)"},
        {"a key longer than the file", edited([&](auto& s) { s.edits.set_words = {{key_length, 0x7fffffffu}}; }),
         "Q4_0", "Key length 2147483647 is negative or longer than the rest of the file",
         "key_length >= 0 && key_length <= bytes_left(finp, file_size)"},
        {"16 GiB of embedding", edited([&](auto& s) { s.edits.set_words = {{width, 65536}, {width + 1, 65536}}; }),
         "Q4_0", "Parameter emb.weight of 17179869184 data bytes is longer than the rest of the file",
         "data_size <= bytes_left(finp, file_size)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in  = write_model(dir, c.spec, "in.bin");
        const std::string out = dir.file("out.bin");
        const Result         run = quantize(in, out, c.format);
        EXPECT_FALSE(run.ok);
        EXPECT_TRUE(reports(run.err, c.message, c.condition));
    }

    // A header refused after its magic and version were written: those two
    // words stay in the output, nothing else.
    const std::string in  = write_model(dir, q4_header, "q4.bin");
    const std::string out = dir.file("q4-out.bin");
    ASSERT_FALSE(quantize(in, out, "Q8_0").ok);
    EXPECT_EQ(hostlm_test::read_file(out), hostlm_test::read_file(in).substr(0, 8));

    // a row of 48 is whole Q4_2 blocks of 16
    mkmodel::RwkvSpec wide = base;
    wide.edits.reshape_tensors = {{"blocks.1.att.key.weight", GGML_TYPE_F32, {48, 32}}};
    const Result q42 = quantize(write_model(dir, wide, "wide.bin"), dir.file("wide-out.bin"), "Q4_2");
    EXPECT_TRUE(q42.ok) << q42.err;
}

TEST_F(RwkvV2Quantize, CutInputsGiveFalse) {
    const std::string whole = hostlm_test::read_file(write_model(dir, small_spec(), "whole.bin"));
    const int64_t     size  = (int64_t)whole.size();
    // emb.weight, [32, 40] FP32: 20 header bytes, 10 key bytes, 5120 data
    const int64_t first_end = 24 + 20 + 10 + 5120;
    const std::string word = "Failed to read an int32 value from a file", word_check = "fread(dest, 4, 1, file) == 1";
    const std::string data_check = "data_size <= bytes_left(finp, file_size)";
    const struct {
        int64_t     cut;
        std::string message, condition; // empty: a whole shorter file
        const char* what;
    } cuts[] = {
        {2, word, word_check, "inside the magic"},
        {14, word, word_check, "inside the header's n_embed"},
        {30, word, word_check, "inside the first record's header"},
        {52, "Key length 10 is negative or longer than the rest of the file",
         "key_length >= 0 && key_length <= bytes_left(finp, file_size)", "inside the first record's key"},
        {size - 150, "Parameter head.weight of 5120 data bytes is longer than the rest of the file", data_check,
         "inside the last record's data"},
        {size - 1, "Parameter head.weight of 5120 data bytes is longer than the rest of the file", data_check,
         "the last value short of a byte"},
        // a file that ends where a record would begin is converted as far
        // as it goes
        {24, "", "", "the header alone"},
        {first_end, "", "", "the embedding alone"},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.what);
        const std::string in = dir.file("cut.bin");
        hostlm_test::write_file(in, whole.substr(0, (size_t)c.cut));
        const Result run = quantize(in, dir.file("out.bin"), "Q4_0");
        if (c.message.empty()) {
            EXPECT_TRUE(run.ok) << run.err;
            // nothing quantized: a ratio of one, an empty histogram
            EXPECT_NE(run.out.find("compression ratio =     1.00\nhist: " + hostlm_test::repeat("0.000 ", 16) + "\n"),
                      std::string::npos)
                << run.out;
            continue;
        }
        EXPECT_FALSE(run.ok) << run.out;
        EXPECT_TRUE(reports(run.err, c.message, c.condition));
        EXPECT_EQ(run.out.find("compression ratio"), std::string::npos) << "no summary for a part of a file";
    }
}

TEST_F(RwkvV2Quantize, RefusesPathsItCannotUse) {
    const std::string in    = write_model(dir, small_spec(), "in.bin");
    const std::string bytes = hostlm_test::read_file(in);
    const struct {
        std::string in, out;
        std::string message, condition;
        const char* what;
    } cases[] = {
        {dir.file("missing.bin"), dir.file("out.bin"), "Failed to open " + dir.file("missing.bin") + " for reading",
         "finp", "no input"},
        {in, dir.file("no/such/out.bin"), "Failed to open " + dir.file("no/such/out.bin") + " for writing", "fout",
         "an output that cannot be made"},
        // opening the input for writing would empty it before it is read
        {in, in, "Output " + in + " is the input file", "!rwkv_same_file(finp, model_file_path_out)",
         "the input named as output"},
        {in, dir.path() + "/./in.bin", "Output " + dir.path() + "/./in.bin is the input file",
         "!rwkv_same_file(finp, model_file_path_out)", "the input by another spelling"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result run = quantize(c.in, c.out, "Q4_0");
        EXPECT_FALSE(run.ok);
        EXPECT_TRUE(reports(run.err, c.message, c.condition));
    }
    EXPECT_EQ(hostlm_test::read_file(in), bytes) << "the input is never written";
}

// Each target's output, loaded by the runtime and run over a few tokens
// with its state carried, stays within the format's error of the F32
// source: a wrong block layout or nibble order is off by the logits' own
// size. The bound is the format's code step (the block's range over its
// levels) times the logits' scale.
TEST_F(RwkvV2Quantize, OutputsLoadBackWithinTheFormatsError) {
    const std::string in = write_model(dir, small_spec(), "in.bin");
    rwkv_v2_test::Context ref(rwkv_v2_init_from_file(in.c_str(), 2));
    ASSERT_NE(ref, nullptr);
    const size_t n_state = rwkv_v2_get_state_buffer_element_count(ref.get());
    const size_t n_vocab = rwkv_v2_get_logits_buffer_element_count(ref.get());
    const int32_t tokens[] = {0, 7, 39, 3, 21};

    const struct {
        const char* name;
        double      levels; // code steps across a block's range
    } targets[] = {
        {"Q4_0", 15}, {"Q4_1", 15}, {"Q4_2", 15}, {"Q5_0", 31}, {"Q5_1", 31}, {"Q8_0", 255},
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t.name);
        const std::string out = dir.file(std::string("out-") + t.name + ".bin");
        ASSERT_TRUE(quantize(in, out, t.name).ok);
        rwkv_v2_test::Context q(rwkv_v2_init_from_file(out.c_str(), 2));
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(rwkv_v2_get_state_buffer_element_count(q.get()), n_state);
        ASSERT_EQ(rwkv_v2_get_logits_buffer_element_count(q.get()), n_vocab);

        std::vector<float> ref_state(n_state), q_state(n_state), ref_logits(n_vocab), q_logits(n_vocab);
        double worst = 0.0;
        for (size_t i = 0; i < sizeof tokens / sizeof tokens[0]; ++i) {
            ASSERT_TRUE(rwkv_v2_eval(ref.get(), tokens[i], i ? ref_state.data() : nullptr, ref_state.data(),
                                     ref_logits.data()));
            ASSERT_TRUE(rwkv_v2_eval(q.get(), tokens[i], i ? q_state.data() : nullptr, q_state.data(),
                                     q_logits.data()));
            double scale = 0.0, err = 0.0;
            for (size_t k = 0; k < n_vocab; ++k) {
                ASSERT_TRUE(std::isfinite(q_logits[k])) << "logit " << k << " of token " << i;
                scale = std::max(scale, (double)std::fabs(ref_logits[k]));
                err   = std::max(err, (double)std::fabs(q_logits[k] - ref_logits[k]));
            }
            worst = std::max(worst, err / scale);
        }
        EXPECT_LE(worst, 1.0 / t.levels) << "largest logit error over the largest logit";
        RecordProperty(std::string("relative_error_") + t.name, std::to_string(worst));
    }
}

} // namespace
