// Loading version-100 files: what loads (every data type the table keeps,
// mixed types), the counts, and the refusals with their messages and
// conditions, each freeing whatever the partial load made.
#include "rwkv-v2-fixture.h"

#include <vector>

namespace {

using rwkv_v2_test::reports;
using rwkv_v2_test::small_spec;
using rwkv_v2_test::stderr_of;
using rwkv_v2_test::write_model;

TEST(RwkvV2Load, LoadsEveryKeptDataType) {
    struct Case {
        ggml_type wtype;
        int       data_type; // the header word
    };
    const Case cases[] = {
        {GGML_TYPE_F32, 0},  // plain
        {GGML_TYPE_F16, 1},  // half-precision matrices
        {GGML_TYPE_Q4_0, 2}, // quantized data is accepted in version 100
        {GGML_TYPE_Q4_1, 3},
        {GGML_TYPE_Q5_0, 7}, // file codes past the removed formats
        {GGML_TYPE_Q5_1, 8},
        {GGML_TYPE_Q8_0, 9},
    };
    hostlm_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(ggml_type_name(c.wtype));
        mkmodel::RwkvSpec spec = small_spec();
        spec.wtype = c.wtype;
        const std::string path = write_model(dir, spec);
        rwkv_v2_test::Context ctx(rwkv_v2_init_from_file(path.c_str(), 2));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->model->data_type, c.data_type);
        EXPECT_EQ(ctx->model->n_vocab, 40);
        EXPECT_EQ(ctx->model->n_embed, 32);
        EXPECT_EQ(ctx->model->n_layer, 2);
        EXPECT_EQ(ctx->model->layers.size(), 2u);
        EXPECT_EQ(ctx->model->layers[1].att_key->type, (ggml_v2_type)rwkv_v2_format_type_to_ggml_v2_type[c.data_type]);
        EXPECT_EQ(rwkv_v2_get_state_buffer_element_count(ctx.get()), 2u * 32 * 5);
        EXPECT_EQ(rwkv_v2_get_logits_buffer_element_count(ctx.get()), 40u);
        EXPECT_EQ(ctx->state_in, nullptr); // the host's fields start empty
        EXPECT_EQ(ctx->state_out, nullptr);
        EXPECT_EQ(ctx->logits_out, nullptr);
    }
}

TEST(RwkvV2Load, CountsFollowTheHeader) {
    // A 24-layer, 2048-wide model without its weights: the counts read the
    // record only.
    rwkv_v2_model model{};
    model.n_layer = 24;
    model.n_embed = 2048;
    model.n_vocab = 50277;
    rwkv_v2_context ctx{};
    ctx.model = &model;
    EXPECT_EQ(rwkv_v2_get_state_buffer_element_count(&ctx), 245760u);
    EXPECT_EQ(rwkv_v2_get_logits_buffer_element_count(&ctx), 50277u);
}

TEST(RwkvV2Load, LaterRecordOfAKeyReplacesTheEarlier) {
    // A second "head.weight" of the wrong shape comes last: it is the one
    // bound, so the load fails on its shape.
    mkmodel::RwkvSpec spec = small_spec();
    spec.edits.add_tensors = {{"head.weight", GGML_TYPE_F32, {32, 39}}};
    hostlm_test::TempDir dir;
    const std::string path = write_model(dir, spec);
    const std::string err = stderr_of([&] { EXPECT_EQ(rwkv_v2_init_from_file(path.c_str(), 1), nullptr); });
    EXPECT_NE(err.find("Unexpected shape of head.weight: [32, 39], expected [32, 40]"), std::string::npos) << err;
}

TEST(RwkvV2Load, MissingFileIsReported) {
    const std::string err =
        stderr_of([] { EXPECT_EQ(rwkv_v2_init_from_file("/nonexistent/model.bin", 1), nullptr); });
    EXPECT_TRUE(reports(err, "Failed to open file /nonexistent/model.bin", "file != NULL"));
}

// Word indices of the header and of the first record ("emb.weight").
constexpr uint32_t kMagic = 0, kVersion = 1, kVocab = 2, kEmbed = 3, kLayer = 4, kType = 5;
constexpr uint32_t kDims = 6, kKeyLength = 7, kRecordType = 8, kWidth = 9, kHeight = 10;

struct Refusal {
    const char* what;
    mkmodel::RwkvSpec spec;
    const char* message;
    const char* condition;
};

std::vector<Refusal> refusals() {
    std::vector<Refusal> r;
    auto add = [&](const char* what, auto edit, const char* message, const char* condition) {
        mkmodel::RwkvSpec s = small_spec();
        edit(s);
        r.push_back({what, s, message, condition});
    };
    auto word = [](uint32_t index, uint32_t value) {
        return [=](mkmodel::RwkvSpec& s) { s.edits.set_words.push_back({index, value}); };
    };
    add("wrong magic", word(kMagic, 0x67676a74), "Unexpected magic value 1734830708", "magic == RWKV_V2_FILE_MAGIC");
    add("version 101 belongs to the current runtime", word(kVersion, 101), "Unsupported file version 101",
        "version == RWKV_V2_FILE_VERSION");
    add("empty vocabulary", word(kVocab, 0), "Non-positive n_vocab 0", "model->n_vocab > 0");
    add("negative width", word(kEmbed, 0xffffffffu), "Non-positive n_embed -1", "model->n_embed > 0");
    add("no layers", word(kLayer, 0), "Non-positive n_layer 0", "model->n_layer > 0");
    add("data type past the table", word(kType, 10), "Unsupported model data type 10",
        "model->data_type >= 0 && model->data_type < RWKV_V2_FORMAT_TYPE_COUNT");
    // the removed formats are refused before any record is read: the file
    // ends after its header, and nothing else is reported
    add("removed Q4_1_O", [](mkmodel::RwkvSpec& s) { s.edits.set_words = {{kType, 4}}; s.edits.cut_at = 24; },
        "Models in Q4_1_O format cannot be loaded anymore because the format was removed. You need to quantize "
        "the model into another format",
        "model->data_type != 4");
    add("removed Q4_3", [](mkmodel::RwkvSpec& s) { s.edits.set_words = {{kType, 6}}; s.edits.cut_at = 24; },
        "Models in Q4_3 format cannot be loaded anymore because the format was removed. You need to quantize "
        "the model into another format",
        "model->data_type != 6");
    add("three dimensions", word(kDims, 3), "Unsupported dimension count 3", "dim_count == 1 || dim_count == 2");
    add("empty key", word(kKeyLength, 0), "Non-positive key length 0", "key_length > 0");
    add("record type past the table", word(kRecordType, 12), "Unsupported parameter data type 12",
        "data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT");
    // a removed type in a record of an FP16 file
    add("record of removed type 6",
        [](mkmodel::RwkvSpec& s) {
            s.wtype = GGML_TYPE_F16;
            s.edits.type_codes = {{"blocks.0.att.key.weight", 6}};
        },
        "Unsupported parameter data type 6", "ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN");
    // negative and zero extents would reach the tensor library unchecked
    add("negative extent", word(kWidth, 0xfffffff0u), "Non-positive tensor extents [-16, 40]",
        "width > 0 && height > 0");
    add("zero extent", word(kHeight, 0), "Non-positive tensor extents [32, 0]", "width > 0 && height > 0");
    // a key or data length from the file is bounded by the file's size
    // before anything is allocated for it
    add("overlong key", word(kKeyLength, 0x7fffffff), "Key length 2147483647 is longer than the file",
        "key_length <= file_size");
    add("data longer than the file", [](mkmodel::RwkvSpec& s) { s.edits.set_words = {{kWidth, 1u << 20}, {kHeight, 1u << 10}}; },
        "Parameter data of [1048576, 1024] f32 values is longer than the file of 88967 bytes", "fits");
    // a size past 64 bits must not wrap to a small one
    add("data size past 64 bits", [](mkmodel::RwkvSpec& s) { s.edits.set_words = {{kWidth, 0x7fffffff}, {kHeight, 0x7fffffff}}; },
        "Parameter data of [2147483647, 2147483647] f32 values is longer than the file of 88967 bytes", "fits");
    add("data size past 63 bits", [](mkmodel::RwkvSpec& s) { s.edits.set_words = {{kWidth, 1566375968}, {kHeight, 1566399837}}; },
        "Parameter data of [1566375968, 1566399837] f32 values is longer than the file of 88967 bytes", "fits");
    add("block type with a partial block",
        [](mkmodel::RwkvSpec& s) { s.edits.reshape_tensors = {{"blocks.1.ffn.key.weight", GGML_TYPE_F32, {32, 64}}};
                                   s.edits.type_codes = {{"blocks.1.ffn.key.weight", 0}}; s.edits.set_words = {{kWidth, 36}, {kRecordType, 2}}; },
        "Width 36 is not a multiple of the block size 32 of type q4_0", "width % block == 0");
    add("header larger than the file", word(kVocab, 1u << 30),
        "The file of 88967 bytes is too small for n_vocab 1073741824, n_embed 32, n_layer 2",
        "least_bytes <= (double)file_size");
    // a record cut short: its data cannot be read whole
    add("cut in the last record", [](mkmodel::RwkvSpec& s) { s.edits.cut_at = 20000; },
        "Failed to read parameter data",
        "fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor)");
    add("missing head", [](mkmodel::RwkvSpec& s) { s.edits.omit_tensors = {"head.weight"}; },
        "Parameter head.weight not found in model file", "parameter != NULL");
    add("missing layer parameter", [](mkmodel::RwkvSpec& s) { s.edits.omit_tensors = {"blocks.1.ffn.value.weight"}; },
        "Parameter blocks.1.ffn.value.weight not found in model file", "parameter != NULL");
    add("embedding of one row less",
        [](mkmodel::RwkvSpec& s) { s.edits.reshape_tensors = {{"emb.weight", GGML_TYPE_F32, {32, 39}}}; },
        "Unexpected dimension of embedding matrix 39", "emb->ne[1] == model->n_vocab");
    add("embedding of the wrong width",
        [](mkmodel::RwkvSpec& s) { s.edits.reshape_tensors = {{"emb.weight", GGML_TYPE_F32, {16, 80}}}; },
        "Unexpected dimension of embedding matrix 16", "emb->ne[0] == model->n_embed");
    add("one-dimensional embedding",
        [](mkmodel::RwkvSpec& s) { s.edits.reshape_tensors = {{"emb.weight", GGML_TYPE_F32, {1280}}}; },
        "Unexpected dimension count of embedding matrix 1", "emb->n_dims == 2");
    // the shapes the graph needs, which the tensor library would otherwise
    // assert on while building it
    add("att_key of the wrong shape",
        [](mkmodel::RwkvSpec& s) { s.edits.reshape_tensors = {{"blocks.0.att.key.weight", GGML_TYPE_F32, {32, 16}}}; },
        "Unexpected shape of blocks.0.att.key.weight: [32, 16], expected [32, 32]",
        "t->ne[0] == ne0 && t->ne[1] == ne1");
    add("ffn_value not matching ffn_key",
        [](mkmodel::RwkvSpec& s) { s.edits.reshape_tensors = {{"blocks.1.ffn.value.weight", GGML_TYPE_F32, {48, 32}}}; },
        "Unexpected shape of blocks.1.ffn.value.weight: [48, 32], expected [64, 32]",
        "t->ne[0] == ne0 && t->ne[1] == ne1");
    add("vector of the wrong length",
        [](mkmodel::RwkvSpec& s) { s.edits.reshape_tensors = {{"blocks.1.att.time_decay", GGML_TYPE_F32, {31}}}; },
        "Unexpected shape of blocks.1.att.time_decay: f32 [31, 1], expected F32 [32]",
        "t->type == GGML_V2_TYPE_F32 && t->ne[0] == n_embed && t->ne[1] == 1");
    add("half-precision vector",
        [](mkmodel::RwkvSpec& s) { s.edits.reshape_tensors = {{"ln_out.bias", GGML_TYPE_F16, {32}}}; },
        "Unexpected shape of ln_out.bias: f16 [32, 1], expected F32 [32]",
        "t->type == GGML_V2_TYPE_F32 && t->ne[0] == n_embed && t->ne[1] == 1");
    add("head of the wrong shape",
        [](mkmodel::RwkvSpec& s) { s.edits.reshape_tensors = {{"head.weight", GGML_TYPE_F32, {40, 32}}}; },
        "Unexpected shape of head.weight: [40, 32], expected [32, 40]", "t->ne[0] == ne0 && t->ne[1] == ne1");
    return r;
}

TEST(RwkvV2Load, RefusalsReportMessageAndCondition) {
    hostlm_test::TempDir dir;
    for (const Refusal& c : refusals()) {
        SCOPED_TRACE(c.what);
        const std::string path = write_model(dir, c.spec);
        rwkv_v2_context* ctx = nullptr;
        const std::string err = stderr_of([&] { ctx = rwkv_v2_init_from_file(path.c_str(), 2); });
        EXPECT_EQ(ctx, nullptr);
        rwkv_v2_free(ctx);
        EXPECT_TRUE(reports(err, c.message, c.condition));
    }
}

TEST(RwkvV2Load, RemovedFormatIsReportedAlone) {
    // Refused before any record: the cut file gives no read failure.
    mkmodel::RwkvSpec s = small_spec();
    s.edits.set_words = {{kType, 4}};
    s.edits.cut_at    = 24;
    hostlm_test::TempDir dir;
    const std::string path = write_model(dir, s);
    const std::string err = stderr_of([&] { EXPECT_EQ(rwkv_v2_init_from_file(path.c_str(), 1), nullptr); });
    EXPECT_EQ(err.find("Failed"), std::string::npos) << err;
}

TEST(RwkvV2Load, TruncatedHeaderReadsAsZero) {
    // The missing words are reported, count as 0, and the next check decides.
    mkmodel::RwkvSpec s = small_spec();
    s.edits.cut_at = 8;
    hostlm_test::TempDir dir;
    const std::string path = write_model(dir, s);
    const std::string err = stderr_of([&] { EXPECT_EQ(rwkv_v2_init_from_file(path.c_str(), 1), nullptr); });
    EXPECT_TRUE(reports(err, "Failed to read an int32 value from a file", "fread(dest, 4, 1, file) == 1"));
    EXPECT_TRUE(reports(err, "Non-positive n_vocab 0", "model->n_vocab > 0"));
}

} // namespace
