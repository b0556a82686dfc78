// Loading a model instance: a good file loads and shares its weights with
// clones; broken files (missing and misshapen parameters, bad records, cut
// data, hostile sizes) are refused with their flags and messages, and no
// failure prints anything with printing off.
#include "rwkv-fixture.h"

namespace {

using rwkv_test::load_quietly;
using rwkv_test::small_spec;
using rwkv_test::stderr_of;
using rwkv_test::write_model;

TEST(RwkvInstance, LoadsAndShares) {
    hostlm_test::TempDir dir;
    mkmodel::RwkvSpec spec = small_spec();
    // a block beyond n_layer loads and is never used
    spec.edits.add_tensors.push_back({"blocks.2.ln1.weight", GGML_TYPE_F32, {32}});
    rwkv_test::Context ctx(rwkv_init_from_file(write_model(dir, spec).c_str(), 2));
    ASSERT_NE(ctx, nullptr) << std::hex << rwkv_get_last_error(nullptr);
    EXPECT_EQ(rwkv_get_n_vocab(ctx.get()), 40u);
    EXPECT_EQ(rwkv_get_n_embed(ctx.get()), 32u);
    EXPECT_EQ(rwkv_get_n_layer(ctx.get()), 2u);
    EXPECT_EQ(rwkv_get_state_len(ctx.get()), 32u * 2 * 5);
    EXPECT_EQ(rwkv_get_state_buffer_element_count(ctx.get()), 320u);
    EXPECT_EQ(rwkv_get_logits_len(ctx.get()), 40u);
    EXPECT_EQ(rwkv_get_logits_buffer_element_count(ctx.get()), 40u);
    EXPECT_EQ(ctx->instance->ffn_key_size, 64u);
    EXPECT_STREQ(ctx->instance->model.layers[1].ffn_value->name, "blocks.1.ffn.value.weight");

    // printing as the creating thread's switch was; a later switch leaves a
    // made context alone, and a clone prints as its source
    rwkv_test::Context quiet = load_quietly(write_model(dir, spec, "quiet.bin"));
    ASSERT_NE(quiet, nullptr);
    EXPECT_FALSE(rwkv_get_print_errors(quiet.get()));
    EXPECT_TRUE(rwkv_get_print_errors(ctx.get()));
    rwkv_test::Context clone(rwkv_clone_context(quiet.get(), 3));
    ASSERT_NE(clone, nullptr);
    EXPECT_FALSE(rwkv_get_print_errors(clone.get()));
    EXPECT_EQ(clone->instance, quiet->instance) << "one set of weights";
    EXPECT_EQ(clone->gpu_layers, 0u);
    EXPECT_EQ(clone->n_threads, 3u);
    rwkv_test::Context second(rwkv_clone_context(ctx.get(), 1));
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(rwkv_get_print_errors(second.get()));
    EXPECT_EQ(ctx->instance.use_count(), 2);
    EXPECT_EQ(quiet->instance.use_count(), 2);
}

// A broken file: the edits that break it, the flags the load leaves and the
// message it prints.
struct BadFile {
    const char*        what;
    mkmodel::LegacyEdits edits;
    uint32_t           flags;
    const char*        message;
};

TEST(RwkvInstance, BadFiles) {
    const uint32_t V = 40, E = 32;
    auto omit = [](const char* name) {
        mkmodel::LegacyEdits e;
        e.omit_tensors = {name};
        return e;
    };
    auto reshape = [](const char* name, std::vector<int64_t> ne) {
        mkmodel::LegacyEdits e;
        e.reshape_tensors = {{name, GGML_TYPE_F32, ne}};
        return e;
    };
    auto word = [](uint32_t index, uint32_t value) {
        mkmodel::LegacyEdits e;
        e.set_words = {{index, value}};
        return e;
    };
    auto type_code = [](const char* name, uint32_t code) {
        mkmodel::LegacyEdits e;
        e.type_codes = {{name, code}};
        return e;
    };
    // word 6 is the first record's dim_count (emb.weight), word 7 its key_length
    const std::vector<BadFile> cases = {
        {"no blocks.0.ffn.key.weight: refused before anything is allocated", omit("blocks.0.ffn.key.weight"), 0x40E,
         "Model is missing parameter blocks.0.ffn.key.weight"},
        {"a record of three extents", word(6, 3), 0x40A, "Tensor has an invalid shape (3 dimensions)"},
        {"a name longer than the file: refused before its allocation", word(7, 0xFFFFFF00), 0x204,
         "is longer than the file"},
        {"emb of [n_embed, n_vocab + 1]", reshape("emb.weight", {E, V + 1}), 0x40B,
         "Unexpected dimension of embedding matrix 41"},
        {"emb of one extent", reshape("emb.weight", {E * V}), 0x40A, "Unexpected dimension count of embedding matrix 1"},
        {"head of the wrong width: every parameter's shape is checked", reshape("head.weight", {E + 1, V}), 0x40B,
         "Unexpected shape of head.weight"},
        {"ffn.value not [ffn, n_embed]", reshape("blocks.1.ffn.value.weight", {E, 64}), 0x40B,
         "Unexpected shape of blocks.1.ffn.value.weight"},
        {"a mix vector of the wrong length", reshape("blocks.0.att.time_mix_k", {E - 1}), 0x40B,
         "Unexpected shape of blocks.0.att.time_mix_k"},
        {"a missing parameter of the last layer", omit("blocks.1.ffn.receptance.weight"), 0x40E,
         "Model parameter blocks.1.ffn.receptance.weight not found"},
        {"more layers in the header than blocks in the file", word(4, 3), 0x40E,
         "Model parameter blocks.2.ln1.weight not found"},
        {"a record of a removed type", type_code("blocks.0.ln0.bias", 5), 0x408,
         "Tensor data type (Q4_2) is no longer supported"},
        {"header type Q4_1_O", word(5, 4), 0x208, "Models in Q4_1_O format cannot be loaded anymore"},
        {"header type Q4_2", word(5, 5), 0x208, "Models in Q4_2 format cannot be loaded anymore"},
        {"header type Q4_3", word(5, 6), 0x208, "Models in Q4_3 format cannot be loaded anymore"},
        {"wrong version", word(1, 99), 0x207, "Unsupported file version 99"},
    };
    hostlm_test::TempDir dir;
    for (const BadFile& c : cases) {
        mkmodel::RwkvSpec spec = small_spec();
        spec.edits             = c.edits;
        const std::string path = write_model(dir, spec);
        rwkv_context* ctx = nullptr;
        const std::string err = stderr_of([&] { ctx = rwkv_init_from_file(path.c_str(), 1); });
        EXPECT_EQ(ctx, nullptr) << c.what;
        rwkv_free(ctx);
        EXPECT_EQ(rwkv_get_last_error(nullptr), c.flags) << c.what << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;

        // the same failure with printing off: the flags, no text
        rwkv_set_print_errors(nullptr, false);
        const std::string quiet = stderr_of([&] { EXPECT_EQ(rwkv_init_from_file(path.c_str(), 1), nullptr); });
        rwkv_set_print_errors(nullptr, true);
        EXPECT_EQ(quiet, "") << c.what;
        EXPECT_EQ(rwkv_get_last_error(nullptr), c.flags) << c.what;
    }
}

TEST(RwkvInstance, CutLastRecord) {
    // The first pass seeks past the end and stops; the second finds the data
    // missing.
    hostlm_test::TempDir dir;
    mkmodel::RwkvSpec spec = small_spec();
    const std::string full = hostlm_test::read_file(write_model(dir, spec));
    spec.edits.cut_at      = (int64_t)full.size() - 4;
    const std::string path = write_model(dir, spec);
    const std::string err  = stderr_of([&] { EXPECT_EQ(rwkv_init_from_file(path.c_str(), 1), nullptr); });
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0x404u) << err;
    EXPECT_NE(err.find("Failed to read tensor data from head.weight"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to read model params"), std::string::npos) << err;
}

TEST(RwkvInstance, GraphTooLargeForTheLayerCount) {
    // 300 layers of width 32 make a small file but a serial graph past the
    // graph record's 16384 nodes: refused, not asserted.
    hostlm_test::TempDir dir;
    mkmodel::RwkvSpec spec = small_spec();
    spec.n_layer = 300;
    spec.n_ffn   = 32;
    const std::string path = write_model(dir, spec);
    const std::string err  = stderr_of([&] { EXPECT_EQ(rwkv_init_from_file(path.c_str(), 1), nullptr); });
    EXPECT_EQ(rwkv_get_last_error(nullptr), (uint32_t)RWKV_ERR_GRAPH) << err;
    EXPECT_NE(err.find("A model of 300 layers needs a graph of"), std::string::npos) << err;
}

} // namespace
