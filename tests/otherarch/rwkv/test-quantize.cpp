// The RWKV quantizer: what it quantizes and what it copies, the output
// header, refused arguments and inputs (bad output types, block-format
// inputs, a cut file, the input named as output), and the feature string.
#include "rwkv-fixture.h"


namespace {

using rwkv_test::small_spec;
using rwkv_test::stderr_of;
using rwkv_test::write_model;

// Every record of a file: header, name and data bytes.
struct Record {
    rwkv_tensor_header header;
    std::string        name;
    std::string        data;
};

std::vector<Record> records(const std::string& path, rwkv_file_header& header) {
    std::vector<Record> out;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f) return out;
    uint64_t size = 0;
    EXPECT_TRUE(rwkv_file_size(f, size));
    EXPECT_TRUE(rwkv_fread_file_header(f, header, true));
    while ((uint64_t)ftello(f) < size) {
        Record r;
        rwkv_tensor t;
        if (!rwkv_fread_tensor_header(f, t.header)) break;
        r.data.resize(t.header.size());
        if (!rwkv_fread_tensor_data(f, t, &r.data[0])) break;
        r.header = t.header;
        r.name   = t.name;
        out.push_back(r);
    }
    fclose(f);
    return out;
}

bool quantize(const std::string& in, const std::string& out, const char* type, std::string* err = nullptr) {
    bool ok = false;
    const std::string text = stderr_of([&] { ok = rwkv_quantize_model_file(in.c_str(), out.c_str(), type); });
    if (err) *err = text;
    return ok;
}

TEST(RwkvQuantize, MatricesQuantizedTheRestCopied) {
    hostlm_test::TempDir dir;
    for (ggml_type in_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        mkmodel::RwkvSpec spec = small_spec();
        spec.format            = 300; // the output is version 101 all the same
        spec.wtype             = in_type;
        const std::string in   = write_model(dir, spec, "in.bin");
        const std::string out  = dir.file("out.bin");
        std::string       err;
        ASSERT_TRUE(quantize(in, out, "Q5_1", &err)) << err;
        EXPECT_EQ(rwkv_get_last_error(nullptr), 0u);
        EXPECT_NE(err.find("Loading model from '" + in + "'"), std::string::npos) << err;
        EXPECT_NE(err.find("quantizing... size ="), std::string::npos) << err;
        EXPECT_NE(err.find("compression ratio = "), std::string::npos) << err;

        rwkv_file_header hin, hout;
        const std::vector<Record> a = records(in, hin), b = records(out, hout);
        EXPECT_EQ(hout.version, 101u);
        EXPECT_EQ(hout.data_type, 8u);
        EXPECT_EQ(hout.n_vocab, hin.n_vocab);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            const bool matrix = a[i].header.dim_count == 2 && a[i].name != "emb.weight" && a[i].name != "head.weight";
            EXPECT_EQ(b[i].name, a[i].name);
            if (!matrix) {
                // emb, head and vectors byte for byte
                EXPECT_EQ(b[i].header.data_type, a[i].header.data_type) << a[i].name;
                EXPECT_EQ(b[i].data, a[i].data) << a[i].name;
                continue;
            }
            EXPECT_EQ(b[i].header.data_type, 8u) << a[i].name;
            // the tensor library's own blocks of the same values
            const size_t n = (size_t)a[i].header.width * a[i].header.height;
            std::vector<float> values(n);
            if (in_type == GGML_TYPE_F16) {
                ggml_fp16_to_fp32_row((const ggml_fp16_t*)a[i].data.data(), values.data(), (int)n);
            } else {
                memcpy(values.data(), a[i].data.data(), n * 4);
            }
            std::string want(b[i].data.size(), '\0');
            int64_t     hist[16] = {0};
            EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q5_1, values.data(), &want[0], 0, (int)n, hist), want.size());
            EXPECT_EQ(b[i].data, want) << a[i].name;
        }
        EXPECT_NE(rwkv_test::load_quietly(out), nullptr) << "the output loads back";
    }
}

// A block-format record of a version-101 input is copied as it stands, as
// emb and head are; the float matrices around it are quantized.
TEST(RwkvQuantize, BlockRecordsOfVersion101Copied) {
    hostlm_test::TempDir dir;
    const std::string key = "blocks.0.att.key.weight";
    mkmodel::RwkvSpec spec = small_spec();
    spec.wtype             = GGML_TYPE_F16;
    spec.edits.reshape_tensors = {{key, GGML_TYPE_Q5_1, {32, 32}}};
    const std::string in  = write_model(dir, spec, "in.bin");
    const std::string out = dir.file("out.bin");
    std::string       err;
    ASSERT_TRUE(quantize(in, out, "Q8_0", &err)) << err;
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0u);

    rwkv_file_header hin, hout;
    const std::vector<Record> a = records(in, hin), b = records(out, hout);
    EXPECT_EQ(hin.version, 101u);
    ASSERT_EQ(a.size(), b.size());
    int copied = 0, quantized = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].name);
        ASSERT_EQ(b[i].name, a[i].name);
        if (a[i].name == key) {
            EXPECT_EQ(b[i].header.data_type, a[i].header.data_type) << "still Q5_1";
            EXPECT_EQ(b[i].data, a[i].data) << "byte for byte";
            ++copied;
        } else if (a[i].header.dim_count == 2 && a[i].name != "emb.weight" && a[i].name != "head.weight") {
            EXPECT_EQ(b[i].header.data_type, 9u) << "Q8_0";
            ++quantized;
        }
    }
    EXPECT_EQ(copied, 1);
    EXPECT_GT(quantized, 0);
    EXPECT_NE(err.find(key), std::string::npos) << err;
    EXPECT_NE(rwkv_test::load_quietly(out), nullptr) << "the output loads back";
}

TEST(RwkvQuantize, Refusals) {
    hostlm_test::TempDir dir;
    const std::string f32 = write_model(dir, small_spec(), "f32.bin");
    mkmodel::RwkvSpec q = small_spec();
    q.wtype = GGML_TYPE_Q5_1;
    const std::string q51 = write_model(dir, q, "q51.bin");
    // a version-100 FP16 file holding one block-format matrix, in the old layout
    mkmodel::RwkvSpec mixed = small_spec();
    mixed.format            = 300;
    mixed.wtype             = GGML_TYPE_F16;
    mixed.edits.reshape_tensors = {{"blocks.0.att.key.weight", GGML_TYPE_Q4_0, {32, 32}}};
    const std::string mixed_path = write_model(dir, mixed, "mixed.bin");
    mkmodel::RwkvSpec cut = small_spec();
    cut.edits.cut_at = (int64_t)hostlm_test::read_file(f32).size() - 100;
    const std::string cut_path = write_model(dir, cut, "cut.bin");

    const struct {
        std::string in, out;
        const char* type;
        uint32_t    flags;
        const char* message;
        const char* what;
    } cases[] = {
        {f32, dir.file("o.bin"), "FP16", 0x108, "Unsupported output data type (FP16)", "not a block format"},
        {f32, dir.file("o.bin"), "Q4_2", 0x108, "Unsupported output data type (unknown)", "a removed format"},
        {f32, dir.file("o.bin"), "q5_1", 0x108, "Unsupported output data type (unknown)", "names are exact"},
        {q51, dir.file("o.bin"), "Q8_0", 0x200, "Unsupported input data type (Q5_1); needs to be FP32 or FP16",
         "an input already quantized"},
        {mixed_path, dir.file("o.bin"), "Q8_0", 0x408, "Tensor blocks.0.att.key.weight is in Q4_0",
         "a version-100 block would be copied into a version-101 file in its old layout"},
        {cut_path, dir.file("o.bin"), "Q8_0", 0x400, "Failed to read tensor data of head.weight",
         "a cut input gives false"},
        {dir.file("missing.bin"), dir.file("o.bin"), "Q8_0", 0x202, "Failed to open", "no input"},
        {f32, dir.path() + "/no/such/dir/o.bin", "Q8_0", 0x202, "for writing", "an output that cannot be made"},
        {f32, f32, "Q8_0", 0x102, "is the input file", "the input named as output would be emptied"},
    };
    const std::string f32_bytes = hostlm_test::read_file(f32);
    for (const auto& c : cases) {
        std::string err;
        EXPECT_FALSE(quantize(c.in, c.out, c.type, &err)) << c.what;
        EXPECT_EQ(rwkv_get_last_error(nullptr), c.flags) << c.what << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
    EXPECT_EQ(hostlm_test::read_file(f32), f32_bytes) << "the input is never written";

    // printing off: not a line
    rwkv_set_print_errors(nullptr, false);
    std::string err;
    EXPECT_TRUE(quantize(f32, dir.file("quiet.bin"), "Q4_0", &err));
    rwkv_set_print_errors(nullptr, true);
    EXPECT_EQ(err, "");
}

TEST(RwkvSystemInfo, TwelveFeatures) {
    // each name with the build's answer, one space between, none after
    const std::string want = "AVX=" + std::to_string(ggml_cpu_has_avx()) + " AVX2=" + std::to_string(ggml_cpu_has_avx2()) +
                             " AVX512=" + std::to_string(ggml_cpu_has_avx512()) + " FMA=" + std::to_string(ggml_cpu_has_fma()) +
                             " NEON=" + std::to_string(ggml_cpu_has_neon()) + " ARM_FMA=" + std::to_string(ggml_cpu_has_arm_fma()) +
                             " F16C=" + std::to_string(ggml_cpu_has_f16c()) + " FP16_VA=" + std::to_string(ggml_cpu_has_fp16_va()) +
                             " WASM_SIMD=" + std::to_string(ggml_cpu_has_wasm_simd()) + " BLAS=" + std::to_string(ggml_cpu_has_blas()) +
                             " SSE3=" + std::to_string(ggml_cpu_has_sse3()) + " VSX=" + std::to_string(ggml_cpu_has_vsx());
    EXPECT_EQ(rwkv_get_system_info_string(), want);
}

} // namespace
