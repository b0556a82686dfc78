// Legacy files against bytes written out by hand: one small file per
// container (GPT-J v1, GPT-2 current, NeoX 405, RWKV 101, "ggml", "ggmf",
// "ggjt" v3, "ggla"), so that the writer and a reader cannot share one
// misreading of a layout. The header and vocabulary bytes are literal; each
// tensor record is listed by name, type code, extents and data bytes, and
// the file must hold exactly those records in that order.
#include "legacy-writer.h"
#include "weights.h"
#include "support/support.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

using hostlm_test::TempDir;

namespace {

using Table = std::vector<uint8_t>;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

struct Rec {
    const char*          name;
    uint32_t             type;
    std::vector<uint32_t> ne;
    size_t               bytes; // of data
};

void le32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += (char)(v >> (8 * i) & 0xff);
}

// Checks the literal head, then each record: n_dims, name length, type,
// extents, name, the zero padding to 32 bytes when aligned, and skips its
// data. Returns the data offsets of the records.
std::vector<size_t> expect_layout(const std::string& file, const Table& head, const std::vector<Rec>& recs,
                                  bool aligned) {
    std::vector<size_t> data;
    const std::string want_head(head.begin(), head.end());
    EXPECT_EQ(hex(file.substr(0, want_head.size())), hex(want_head));
    size_t pos = want_head.size();
    for (const Rec& r : recs) {
        std::string h;
        le32(h, (uint32_t)r.ne.size());
        le32(h, (uint32_t)strlen(r.name));
        le32(h, r.type);
        for (uint32_t d : r.ne) le32(h, d);
        h += r.name;
        EXPECT_EQ(hex(file.substr(pos, h.size())), hex(h)) << r.name << " at " << pos;
        pos += h.size();
        if (aligned) {
            const size_t pad = (32 - pos % 32) % 32;
            EXPECT_EQ(file.substr(pos, pad), std::string(pad, '\0')) << r.name;
            pos += pad;
        }
        data.push_back(pos);
        pos += r.bytes;
    }
    EXPECT_EQ(pos, file.size());
    return data;
}

float f32_at(const std::string& file, size_t at) {
    float v;
    memcpy(&v, file.data() + at, 4);
    return v;
}

float f16_at(const std::string& file, size_t at) {
    ggml_fp16_t h;
    memcpy(&h, file.data() + at, 2);
    return ggml_fp16_to_fp32(h);
}

// The writer's seeded values of a tensor as the other layouts hold it.
std::vector<float> seeded(const char* name, mkmodel::Role role, int64_t ne0, int64_t n, uint32_t seed = 1) {
    std::vector<float> v((size_t)n);
    mkmodel::seeded_values(seed, name, role, ne0, v.data(), n);
    return v;
}

TEST(LegacyGolden, GptjV1F16) {
    TempDir dir;
    mkmodel::GptSpec s;
    s.format  = 100;
    s.n_vocab = 2;
    s.n_ctx   = 4;
    s.n_embd  = 2;
    s.n_head  = 1;
    s.n_layer = 1;
    s.wtype   = GGML_TYPE_F16;
    mkmodel::write_gpt_model(s, dir.file("gptj.bin"));
    const std::string file = read_all(dir.file("gptj.bin"));

    const Table head = {
        0x6c, 0x6d, 0x67, 0x67, // "ggml"
        0x02, 0, 0, 0,          // n_vocab
        0x04, 0, 0, 0,          // n_ctx
        0x02, 0, 0, 0,          // n_embd
        0x01, 0, 0, 0,          // n_head
        0x01, 0, 0, 0,          // n_layer
        0x02, 0, 0, 0,          // n_rot: the head size
        0x01, 0, 0, 0,          // f16: 1, F16 weights
        0x02, 0, 0, 0,          // counted vocabulary: 2 entries
        0x01, 0, 0, 0, 0x21,    // "!"
        0x01, 0, 0, 0, 0x22,    // "\""
    };
    const std::vector<Rec> recs = {
        {"transformer.wte.weight", 1, {2, 2}, 8},
        {"transformer.ln_f.weight", 0, {2}, 8},
        {"transformer.ln_f.bias", 0, {2}, 8},
        {"lm_head.weight", 1, {2, 2}, 8},
        {"lm_head.bias", 0, {2}, 8},
        {"transformer.h.0.ln_1.weight", 0, {2}, 8},
        {"transformer.h.0.ln_1.bias", 0, {2}, 8},
        {"transformer.h.0.attn.q_proj.weight", 1, {2, 2}, 8},
        {"transformer.h.0.attn.k_proj.weight", 1, {2, 2}, 8},
        {"transformer.h.0.attn.v_proj.weight", 1, {2, 2}, 8},
        {"transformer.h.0.attn.out_proj.weight", 1, {2, 2}, 8},
        {"transformer.h.0.mlp.fc_in.weight", 1, {8, 2}, 32}, // code 100: [4E, E]
        {"transformer.h.0.mlp.fc_in.bias", 0, {8}, 32},
        {"transformer.h.0.mlp.fc_out.weight", 1, {8, 2}, 32},
        {"transformer.h.0.mlp.fc_out.bias", 0, {2}, 8},
    };
    const std::vector<size_t> at = expect_layout(file, head, recs, false);

    // fc_in holds the transpose of the [E, 4E] matrix of the other codes:
    // stored (i, j) at j * 8 + i is that matrix's (j, i) at i * 2 + j
    const auto fc_in = seeded("transformer.h.0.mlp.fc_in.weight", mkmodel::Role::Matrix, 2, 16);
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(f16_at(file, at[11] + 2 * (j * 8 + i)), ggml_fp16_to_fp32(ggml_fp32_to_fp16(fc_in[i * 2 + j])));
        }
    }
    // the norm gain lies near 1, in F32
    EXPECT_NEAR(f32_at(file, at[1]), 1.0f, 0.1f);
}

TEST(LegacyGolden, Gpt2CurrentCountedVocabulary) {
    TempDir dir;
    mkmodel::GptSpec s;
    s.format  = 203;
    s.n_vocab = 3;
    s.n_ctx   = 2;
    s.n_embd  = 2;
    s.n_head  = 1;
    s.n_layer = 1;
    mkmodel::write_gpt_model(s, dir.file("gpt2.bin"));
    const std::string file = read_all(dir.file("gpt2.bin"));

    const Table head = {
        0x6c, 0x6d, 0x67, 0x67, // "ggml"
        0x03, 0, 0, 0,          // n_vocab
        0x02, 0, 0, 0,          // n_ctx
        0x02, 0, 0, 0,          // n_embd
        0x01, 0, 0, 0,          // n_head
        0x01, 0, 0, 0,          // n_layer
        0xd0, 0x07, 0, 0,       // ftype 2000: quantization version 2, F32
        0x03, 0, 0, 0,          // count
        0x01, 0, 0, 0, 0x21,    // "!"
        0x01, 0, 0, 0, 0x22,    // "\""
        0x01, 0, 0, 0, 0x23,    // "#"
    };
    const std::vector<Rec> recs = {
        {"model/ln_f/g", 0, {2}, 8},
        {"model/ln_f/b", 0, {2}, 8},
        {"model/wte", 0, {2, 3}, 24},
        {"model/wpe", 0, {2, 2}, 16},
        {"model/lm_head", 0, {2, 3}, 24},
        {"model/h0/ln_1/g", 0, {2}, 8},
        {"model/h0/ln_1/b", 0, {2}, 8},
        {"model/h0/ln_2/g", 0, {2}, 8},
        {"model/h0/ln_2/b", 0, {2}, 8},
        {"model/h0/attn/c_attn/w", 0, {2, 6}, 48},
        {"model/h0/attn/c_attn/b", 0, {6}, 24},
        {"model/h0/attn/c_proj/w", 0, {2, 2}, 16},
        {"model/h0/attn/c_proj/b", 0, {2}, 8},
        {"model/h0/mlp/c_fc/w", 0, {2, 8}, 64},
        {"model/h0/mlp/c_fc/b", 0, {8}, 32},
        {"model/h0/mlp/c_proj/w", 0, {8, 2}, 64},
        {"model/h0/mlp/c_proj/b", 0, {2}, 8},
    };
    const std::vector<size_t> at = expect_layout(file, head, recs, false);
    const auto wte = seeded("model/wte", mkmodel::Role::Matrix, 2, 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f32_at(file, at[2] + 4 * i), wte[i]);
}

TEST(LegacyGolden, NeoxParallelResidual) {
    TempDir dir;
    mkmodel::GptSpec s;
    s.format  = 405;
    s.n_vocab = 2;
    s.n_ctx   = 8;
    s.n_embd  = 2;
    s.n_head  = 1;
    s.n_layer = 1;
    s.n_rot   = 1;
    s.par_res = 1;
    s.wtype   = GGML_TYPE_F16;
    mkmodel::write_gpt_model(s, dir.file("neox.bin"));
    const std::string file = read_all(dir.file("neox.bin"));

    const Table head = {
        0x6c, 0x6d, 0x67, 0x67, // "ggml"
        0x02, 0, 0, 0,          // n_vocab
        0x08, 0, 0, 0,          // n_ctx
        0x02, 0, 0, 0,          // n_embd
        0x01, 0, 0, 0,          // n_head
        0x01, 0, 0, 0,          // n_layer
        0x01, 0, 0, 0,          // n_rot
        0x01, 0, 0, 0,          // par_res
        0xd1, 0x07, 0, 0,       // ftype 2001: version 2, F16
        0x01, 0, 0, 0, 0x21,    // plain vocabulary: no count
        0x01, 0, 0, 0, 0x22,
    };
    const std::vector<Rec> recs = {
        {"gpt_neox.embed_in.weight", 1, {2, 2}, 8},
        {"gpt_neox.final_layer_norm.weight", 0, {2}, 8},
        {"gpt_neox.final_layer_norm.bias", 0, {2}, 8},
        {"embed_out.weight", 1, {2, 2}, 8},
        {"gpt_neox.layers.0.input_layernorm.weight", 0, {2}, 8},
        {"gpt_neox.layers.0.input_layernorm.bias", 0, {2}, 8},
        {"gpt_neox.layers.0.attention.query_key_value.weight", 1, {2, 6}, 24},
        {"gpt_neox.layers.0.attention.query_key_value.bias", 0, {6}, 24},
        {"gpt_neox.layers.0.attention.dense.weight", 1, {2, 2}, 8},
        {"gpt_neox.layers.0.attention.dense.bias", 0, {2}, 8},
        {"gpt_neox.layers.0.post_attention_layernorm.weight", 0, {2}, 8},
        {"gpt_neox.layers.0.post_attention_layernorm.bias", 0, {2}, 8},
        {"gpt_neox.layers.0.mlp.dense_h_to_4h.weight", 1, {2, 8}, 32},
        {"gpt_neox.layers.0.mlp.dense_h_to_4h.bias", 0, {8}, 32},
        {"gpt_neox.layers.0.mlp.dense_4h_to_h.weight", 1, {8, 2}, 32},
        {"gpt_neox.layers.0.mlp.dense_4h_to_h.bias", 0, {2}, 8},
    };
    expect_layout(file, head, recs, false);
}

TEST(LegacyGolden, RwkvVersion101) {
    TempDir dir;
    mkmodel::RwkvSpec s;
    s.n_vocab = 2;
    s.n_embed = 2;
    s.n_layer = 1;
    s.n_ffn   = 3;
    s.wtype   = GGML_TYPE_F16;
    mkmodel::write_rwkv_model(s, dir.file("rwkv.bin"));
    const std::string file = read_all(dir.file("rwkv.bin"));

    const Table head = {
        0x66, 0x6d, 0x67, 0x67, // "ggmf"
        0x65, 0, 0, 0,          // version 101
        0x02, 0, 0, 0,          // n_vocab
        0x02, 0, 0, 0,          // n_embed
        0x01, 0, 0, 0,          // n_layer
        0x01, 0, 0, 0,          // data type: FP16
    };
    // a 1-D record has no height word; type 1 is FP16, 0 FP32
    const std::vector<Rec> recs = {
        {"emb.weight", 1, {2, 2}, 8},
        {"blocks.0.ln0.weight", 0, {2}, 8},
        {"blocks.0.ln0.bias", 0, {2}, 8},
        {"blocks.0.ln1.weight", 0, {2}, 8},
        {"blocks.0.ln1.bias", 0, {2}, 8},
        {"blocks.0.att.time_mix_k", 0, {2}, 8},
        {"blocks.0.att.time_mix_v", 0, {2}, 8},
        {"blocks.0.att.time_mix_r", 0, {2}, 8},
        {"blocks.0.att.time_first", 0, {2}, 8},
        {"blocks.0.att.time_decay", 0, {2}, 8},
        {"blocks.0.att.key.weight", 1, {2, 2}, 8},
        {"blocks.0.att.value.weight", 1, {2, 2}, 8},
        {"blocks.0.att.receptance.weight", 1, {2, 2}, 8},
        {"blocks.0.att.output.weight", 1, {2, 2}, 8},
        {"blocks.0.ln2.weight", 0, {2}, 8},
        {"blocks.0.ln2.bias", 0, {2}, 8},
        {"blocks.0.ffn.time_mix_k", 0, {2}, 8},
        {"blocks.0.ffn.time_mix_r", 0, {2}, 8},
        {"blocks.0.ffn.key.weight", 1, {2, 3}, 12},
        {"blocks.0.ffn.value.weight", 1, {3, 2}, 12},
        {"blocks.0.ffn.receptance.weight", 1, {2, 2}, 8},
        {"ln_out.weight", 0, {2}, 8},
        {"ln_out.bias", 0, {2}, 8},
        {"head.weight", 1, {2, 2}, 8},
    };
    expect_layout(file, head, recs, false);
}

// A LLaMA model of n_embd 2, n_mult 2 (n_ff 6), one head, one layer and the
// two tokens "a" (score 0.5) and "b" (score -1).
mkmodel::LlamaFileSpec tiny_llama(int format) {
    mkmodel::LlamaFileSpec s;
    s.format  = format;
    s.tokens  = {"a", "b"};
    s.scores  = {0.5f, -1.0f};
    s.n_embd  = 2;
    s.n_mult  = 2;
    s.n_head  = 1;
    s.n_layer = 1;
    return s;
}

std::vector<Rec> tiny_llama_records() {
    return {
        {"tok_embeddings.weight", 0, {2, 2}, 16},
        {"norm.weight", 0, {2}, 8},
        {"output.weight", 0, {2, 2}, 16},
        {"layers.0.attention_norm.weight", 0, {2}, 8},
        {"layers.0.attention.wq.weight", 0, {2, 2}, 16},
        {"layers.0.attention.wk.weight", 0, {2, 2}, 16},
        {"layers.0.attention.wv.weight", 0, {2, 2}, 16},
        {"layers.0.attention.wo.weight", 0, {2, 2}, 16},
        {"layers.0.ffn_norm.weight", 0, {2}, 8},
        {"layers.0.feed_forward.w1.weight", 0, {2, 6}, 48},
        {"layers.0.feed_forward.w2.weight", 0, {6, 2}, 48},
        {"layers.0.feed_forward.w3.weight", 0, {2, 6}, 48},
    };
}

// the seven hyper-parameters of tiny_llama
#define TINY_LLAMA_HPARAMS                                                                \
    0x02, 0, 0, 0, /* n_vocab */ 0x02, 0, 0, 0, /* n_embd */ 0x02, 0, 0, 0, /* n_mult */ \
        0x01, 0, 0, 0, /* n_head */ 0x01, 0, 0, 0, /* n_layer */                         \
        0x02, 0, 0, 0, /* n_rot: the head size */ 0x00, 0, 0, 0 /* ftype: all F32 */

TEST(LegacyGolden, LlamaGgml) {
    TempDir dir;
    mkmodel::write_llama_file(tiny_llama(1), dir.file("ggml.bin"));
    const Table head = {
        0x6c, 0x6d, 0x67, 0x67, // "ggml", no version
        TINY_LLAMA_HPARAMS,
        0x01, 0, 0, 0, 0x61,    // "a", no score
        0x01, 0, 0, 0, 0x62,    // "b"
    };
    expect_layout(read_all(dir.file("ggml.bin")), head, tiny_llama_records(), false);
}

TEST(LegacyGolden, LlamaGgmf) {
    TempDir dir;
    mkmodel::write_llama_file(tiny_llama(2), dir.file("ggmf.bin"));
    const Table head = {
        0x66, 0x6d, 0x67, 0x67, // "ggmf"
        0x01, 0, 0, 0,          // version 1
        TINY_LLAMA_HPARAMS,
        0x01, 0, 0, 0, 0x61, 0x00, 0x00, 0x00, 0x3f, // "a", 0.5
        0x01, 0, 0, 0, 0x62, 0x00, 0x00, 0x80, 0xbf, // "b", -1
    };
    expect_layout(read_all(dir.file("ggmf.bin")), head, tiny_llama_records(), false);
}

TEST(LegacyGolden, LlamaGgjtV3Padding) {
    TempDir dir;
    mkmodel::write_llama_file(tiny_llama(5), dir.file("ggjt.bin"));
    const std::string file = read_all(dir.file("ggjt.bin"));
    const Table head = {
        0x74, 0x6a, 0x67, 0x67, // "ggjt"
        0x03, 0, 0, 0,          // version 3
        TINY_LLAMA_HPARAMS,
        0x01, 0, 0, 0, 0x61, 0x00, 0x00, 0x00, 0x3f,
        0x01, 0, 0, 0, 0x62, 0x00, 0x00, 0x80, 0xbf,
    };
    const std::vector<size_t> at = expect_layout(file, head, tiny_llama_records(), true);
    // 54 bytes of header and vocabulary and 41 of the first record's head:
    // one zero byte brings its data to 96; the second head ends at 139
    EXPECT_EQ(at[0], 96u);
    EXPECT_EQ(at[1], 160u);
    EXPECT_EQ(at[2], 224u);
}

TEST(LegacyGolden, LoraAdapter) {
    TempDir dir;
    mkmodel::LoraAdapter a;
    a.r       = 1;
    a.alpha   = 2;
    a.records = {{"w.loraA", {1, 2}, {1.5f, -2.0f}}};
    mkmodel::write_lora_adapter(a, dir.file("a.bin"));
    const Table want = {
        0x61, 0x6c, 0x67, 0x67,                   // "ggla"
        0x01, 0, 0, 0,                            // version
        0x01, 0, 0, 0,                            // r
        0x02, 0, 0, 0,                            // alpha
        0x02, 0, 0, 0,                            // n_dims
        0x07, 0, 0, 0,                            // name length
        0x00, 0, 0, 0,                            // F32
        0x01, 0, 0, 0, 0x02, 0, 0, 0,             // ne
        'w', '.', 'l', 'o', 'r', 'a', 'A',        // name, ending at 43
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // padding to 64
        0, 0, 0, 0, 0, 0, 0,
        0x00, 0x00, 0xc0, 0x3f, 0x00, 0x00, 0x00, 0xc0, // 1.5, -2
    };
    EXPECT_EQ(hex(read_all(dir.file("a.bin"))), hex(std::string(want.begin(), want.end())));
}

} // namespace
