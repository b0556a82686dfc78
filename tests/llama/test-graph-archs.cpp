// The Falcon, StarCoder, Bloom, MPT and Persimmon graphs: logits against a
// naive reference of each architecture, token-by-token against batched
// decoding, embeddings batches, the K shift against a fresh decode, the
// graphs' nodes and names, and the shapes their loads and contexts refuse.
#include "arch-reference.h"
#include "graph.h"

#include <cstring>

using context_test::Batch;
using context_test::ContextPtr;
using context_test::decode;
using context_test::new_context;
using context_test::small_params;
using hostlm_test::TempDir;
using mkmodel::ModelSpec;
using model_test::ModelPtr;

namespace {

ModelSpec arch_spec(const std::string& arch, uint32_t n_head_kv = 0) {
    ModelSpec spec;
    spec.arch      = arch;
    spec.n_embd    = 64;
    spec.n_head    = 4;
    spec.n_head_kv = n_head_kv;
    spec.n_ff      = 96;
    spec.n_layer   = 2;
    spec.seed      = 11;
    if (arch == "persimmon") {
        // heads of 64, the size of its q/k norms
        spec.n_embd = 128;
        spec.n_head = 2;
    }
    return spec;
}

ModelSpec falcon_norm_2() {
    ModelSpec spec = arch_spec("falcon");
    spec.falcon_attn_norm_2 = true;
    return spec;
}

ModelSpec mpt_spec(float max_alibi_bias, float clamp_kqv) {
    ModelSpec spec = arch_spec("mpt");
    spec.max_alibi_bias = max_alibi_bias;
    spec.clamp_kqv      = clamp_kqv;
    return spec;
}

ModelPtr write_and_load(const TempDir& dir, const ModelSpec& spec) {
    return context_test::load_model(llama_test::write_model(dir, spec, spec.arch + ".gguf"));
}

std::vector<llama_token> random_tokens(hostlm_test::Rng& rng, int n, int n_vocab) {
    std::vector<llama_token> tokens((size_t)n);
    for (llama_token& t : tokens) t = rng.uniform_int(0, n_vocab - 1);
    return tokens;
}

// One model of each graph form.
const struct ArchCase {
    ModelSpec   spec;
    const char* what;
} k_arch_cases[] = {
    {arch_spec("falcon"), "Falcon: NeoX RoPE, feed-forward beside attention"},
    {falcon_norm_2(), "Falcon with attn_norm_2: the projection reads the second norm"},
    {arch_spec("falcon", 1), "Falcon with one key/value head (multi-query)"},
    {arch_spec("starcoder", 1), "StarCoder: learned positions, multi-query, biases"},
    {arch_spec("starcoder", 2), "StarCoder with grouped keys"},
    {arch_spec("bloom"), "Bloom: normalised embeddings, ALiBi"},
    {mpt_spec(8.0f, 0.0f), "MPT: ALiBi 8, no clamp"},
    {mpt_spec(8.0f, 0.5f), "MPT: the fused product clamped to [-0.5, 0.5] (every row has values past it)"},
    {mpt_spec(0.0f, 0.0f), "MPT with max_alibi_bias 0: no position information at all"},
    {arch_spec("persimmon"), "Persimmon: interleaved heads, q/k norms, half-head NeoX"},
};

// ---------------------------------------------------------------------------
// Against the reference

TEST(GraphArchs, LogitsMatchReference) {
    TempDir dir;
    hostlm_test::Rng rng(4242);
    SCOPED_TRACE(rng.seed_text());
    for (const ArchCase& c : k_arch_cases) {
        ModelPtr model = write_and_load(dir, c.spec);
        ASSERT_NE(model, nullptr);
        for (const bool f16_kv : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (f16_kv ? ", F16 cache" : ", F32 cache"));
            llama_context_params params = small_params(64, f16_kv);
            params.logits_all = true;
            std::string log;
            ContextPtr ctx = new_context(model.get(), params, &log);
            ASSERT_NE(ctx, nullptr) << log;
            // every computed tensor of the measured graph went through the callback
            EXPECT_EQ(log.find("not all non-view tensors"), std::string::npos) << log;

            // a first batch away from position 0, then a second one after
            // it: the learned and rotary positions are the batch's, the
            // second batch attends to the first one's cached keys
            std::vector<llama_token> tokens = random_tokens(rng, 11, llama_n_vocab(model.get()));
            const int pos_0 = 3;
            const auto ref = arch_test::reference_logits(*model, tokens, pos_0, f16_kv);
            ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), 7, pos_0, 0)), 0);
            context_test::expect_rows_match(ctx.get(), {ref.begin(), ref.begin() + 7});
            ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data() + 7, 4, pos_0 + 7, 0)), 0);
            context_test::expect_rows_match(ctx.get(), {ref.begin() + 7, ref.end()});
        }
    }
}

// The clamp row above is only a test of the clamp if the clamp changes
// the result: without it the reference moves well past the tolerance.
TEST(GraphArchs, MptClampChangesTheResult) {
    TempDir dir;
    ModelPtr clamped = write_and_load(dir, mpt_spec(8.0f, 0.5f));
    ASSERT_NE(clamped, nullptr);
    const std::vector<llama_token> tokens = {5, 70, 12, 200};
    const auto with = arch_test::reference_logits(*clamped, tokens);
    clamped->hparams.f_clamp_kqv = 0.0f;
    const auto without = arch_test::reference_logits(*clamped, tokens);
    std::vector<float> row(with.back().begin(), with.back().end());
    EXPECT_GT(context_test::relative_error(row.data(), without.back()), 100 * context_test::k_row_tolerance);
}

// ---------------------------------------------------------------------------
// Equivalent decodes

bool same_floats(const float* a, const float* b, size_t n) {
    return memcmp(a, b, n * sizeof(float)) == 0;
}

TEST(GraphArchs, TokenByTokenMatchesBatch) {
    TempDir dir;
    hostlm_test::Rng rng(77);
    for (const ArchCase& c : k_arch_cases) {
        SCOPED_TRACE(c.what);
        ModelPtr model = write_and_load(dir, c.spec);
        ASSERT_NE(model, nullptr);
        const int n_vocab = llama_n_vocab(model.get());
        std::vector<llama_token> tokens = random_tokens(rng, 9, n_vocab);

        ContextPtr batched = new_context(model.get(), small_params(64));
        ASSERT_NE(batched, nullptr);
        ASSERT_EQ(decode(batched.get(), llama_batch_get_one(tokens.data(), 9, 0, 0)), 0);

        ContextPtr single = new_context(model.get(), small_params(64));
        for (int i = 0; i < 9; ++i) {
            ASSERT_EQ(decode(single.get(), llama_batch_get_one(&tokens[i], 1, i, 0)), 0);
        }
        // each token's row meets the same operands in both
        EXPECT_TRUE(same_floats(llama_get_logits(batched.get()), llama_get_logits(single.get()),
                                (size_t)n_vocab));
    }
}

// A batch of embeddings equal to the tokens' rows of the table decodes
// exactly as the tokens do: "inp_embd" holds the batch's rows.
TEST(GraphArchs, EmbeddingsBatchMatchesTokens) {
    TempDir dir;
    for (const char* arch : {"falcon", "starcoder", "bloom", "mpt", "persimmon"}) {
        SCOPED_TRACE(arch);
        ModelPtr model = write_and_load(dir, arch_spec(arch));
        ASSERT_NE(model, nullptr);
        const int n_embd  = llama_n_embd(model.get());
        const int n_vocab = llama_n_vocab(model.get());
        const std::vector<llama_token> tokens = {4, 99, 31, 250, 8};
        const int n = (int)tokens.size();

        ContextPtr by_token = new_context(model.get(), small_params(32));
        ASSERT_NE(by_token, nullptr);
        std::vector<llama_token> toks = tokens;
        ASSERT_EQ(decode(by_token.get(), llama_batch_get_one(toks.data(), n, 0, 0)), 0);

        const std::vector<double> table = context_test::weights(model->token_embd);
        llama_batch batch = llama_batch_init(n, n_embd, 1);
        batch.n_tokens = n;
        for (int i = 0; i < n; ++i) {
            for (int e = 0; e < n_embd; ++e) {
                batch.embd[(size_t)i * n_embd + e] = (float)table[(size_t)tokens[i] * n_embd + e];
            }
            batch.pos[i]       = i;
            batch.n_seq_id[i]  = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i]    = i == n - 1;
        }
        ContextPtr by_embd = new_context(model.get(), small_params(32));
        ASSERT_NE(by_embd, nullptr);
        EXPECT_EQ(decode(by_embd.get(), batch), 0);
        llama_batch_free(batch);
        EXPECT_TRUE(same_floats(llama_get_logits_ith(by_embd.get(), n - 1),
                                llama_get_logits(by_token.get()), (size_t)n_vocab));
    }
}

// The layer-0 cache of a shifted context against a fresh one's: for each
// cell of the fresh context, the shifted context's cell at that position.
// Keys a shift rotated agree within the roundings of the two paths; the
// values, and the part of each key head the rotation leaves (Persimmon's
// second half), bit for bit.
void expect_same_layer_0_cache(const llama_context* shifted, const llama_context* fresh,
                               const llama_hparams& hp, int n_rot, int max_pos) {
    const int n_embd_head = (int)(hp.n_embd / hp.n_head);
    const int n_embd_gqa  = n_embd_head * (int)hp.n_head_kv;
    const llama_kv_cache& a = shifted->kv_self;
    const llama_kv_cache& b = fresh->kv_self;
    const int n_ctx = (int)b.size;
    const bool f16 = b.k->type == GGML_TYPE_F16;
    // Relative to the magnitude r of the key's NeoX pair. Rotation angles
    // are float products p * s^i: up to n_rot / 2 roundings of an angle up
    // to max_pos on each path, plus the sines and cosines. A half cache adds
    // three roundings of at most r / 2048: the stored key on each path, and
    // on the shifted path the key stored before the shift, whose error the
    // rotation carries along without growing it.
    const double eps = 1.0 / (1 << 23);
    const double angle_err = 2.0 * (n_rot / 2) * eps * max_pos + 4.0 * eps;
    const double key_tol = angle_err + (f16 ? 3.0 / 2048.0 : 0.0);

    int compared = 0;
    for (int cb = 0; cb < n_ctx; ++cb) {
        if (b.cells[cb].pos < 0) continue;
        int ca = -1;
        for (int c = 0; c < (int)a.size; ++c) {
            if (a.cells[c].pos == b.cells[cb].pos) ca = c;
        }
        ASSERT_GE(ca, 0) << "position " << b.cells[cb].pos;
        ++compared;
        for (int h = 0; h < (int)hp.n_head_kv; ++h) {
            for (int e = 0; e < n_embd_head; ++e) {
                const int i = h * n_embd_head + e;
                const float ka = ggml_get_f32_1d(a.k, ca * n_embd_gqa + i);
                const float kb = ggml_get_f32_1d(b.k, cb * n_embd_gqa + i);
                if (e >= n_rot) {
                    EXPECT_EQ(ka, kb) << "unrotated key " << i << " of cell " << cb;
                } else {
                    // the NeoX pair of e: its magnitude bounds the error
                    const int half = n_rot / 2;
                    const int partner = e < half ? e + half : e - half;
                    const double k0 = kb;
                    const double k1 = ggml_get_f32_1d(b.k, cb * n_embd_gqa + h * n_embd_head + partner);
                    const double r = std::sqrt(k0 * k0 + k1 * k1);
                    EXPECT_LE(std::fabs(ka - kb), key_tol * r) << "key " << i << " of cell " << cb;
                }
                EXPECT_EQ(ggml_get_f32_1d(a.v, i * n_ctx + ca), ggml_get_f32_1d(b.v, i * n_ctx + cb))
                    << "value " << i << " of cell " << cb;
            }
        }
    }
    EXPECT_GT(compared, 0);
}

// After a shift, the next decode re-rotates the moved keys (Falcon: every
// value of a head; Persimmon: its first half only) and sees what a fresh
// context that decoded the tokens at the new positions sees. Dropped middle
// tokens leave later layers' keys as computed with them, so that case runs
// on one layer.
TEST(GraphArchs, ShiftThenDecodeMatchesFreshDecode) {
    const struct {
        uint32_t    n_layer;
        int         rm_p0, rm_p1; // removed before the shift (none when equal)
        int         shift_p0, delta;
        const char* what;
    } cases[] = {
        {2, 0, 0, 0, 5, "whole sequence moved forward by 5"},
        {1, 2, 6, 6, -4, "context shift: positions 2-5 dropped, the rest moved back by 4"},
    };
    for (const char* arch : {"falcon", "persimmon"}) {
        TempDir dir;
        for (const auto& c : cases) {
            ModelSpec spec = arch_spec(arch);
            spec.n_layer   = c.n_layer;
            ModelPtr model = write_and_load(dir, spec);
            ASSERT_NE(model, nullptr);
            const llama_hparams& hp = model->hparams;
            const int n_vocab = llama_n_vocab(model.get());
            const int n_rot   = (int)(hp.n_embd / hp.n_head) / (spec.arch == "persimmon" ? 2 : 1);
            hostlm_test::Rng rng(9);
            std::vector<llama_token> tokens = random_tokens(rng, 12, n_vocab);
            llama_token next = 17;

            for (const bool f16_kv : {false, true}) {
                SCOPED_TRACE(std::string(arch) + ": " + c.what + (f16_kv ? ", F16 cache" : ""));
                ContextPtr shifted = new_context(model.get(), small_params(64, f16_kv));
                ASSERT_NE(shifted, nullptr);
                ASSERT_EQ(decode(shifted.get(), llama_batch_get_one(tokens.data(), 12, 0, 0)), 0);
                if (c.rm_p1 > c.rm_p0) llama_kv_cache_seq_rm(shifted.get(), 0, c.rm_p0, c.rm_p1);
                llama_kv_cache_seq_shift(shifted.get(), 0, c.shift_p0, -1, c.delta);

                Batch fresh_batch(16);
                std::vector<llama_token> kept;
                llama_pos next_pos = 0;
                for (int i = 0; i < 12; ++i) {
                    if (i >= c.rm_p0 && i < c.rm_p1) continue;
                    next_pos = i >= c.shift_p0 ? i + c.delta : i;
                    fresh_batch.add(tokens[i], next_pos, {0}, false);
                    kept.push_back(tokens[i]);
                }
                next_pos += 1;
                ASSERT_EQ(decode(shifted.get(), llama_batch_get_one(&next, 1, next_pos, 0)), 0);

                ContextPtr fresh = new_context(model.get(), small_params(64, f16_kv));
                ASSERT_EQ(decode(fresh.get(), fresh_batch.batch), 0);
                ASSERT_EQ(decode(fresh.get(), llama_batch_get_one(&next, 1, next_pos, 0)), 0);

                expect_same_layer_0_cache(shifted.get(), fresh.get(), hp, n_rot, next_pos);

                // the fresh decode is what the formulas give (positions
                // consecutive from the first kept one)
                kept.push_back(next);
                const int first = c.shift_p0 == 0 ? c.delta : 0;
                const auto ref = arch_test::reference_logits(*model, kept, first, f16_kv);
                const float* fresh_row = llama_get_logits(fresh.get());
                EXPECT_LT(context_test::relative_error(fresh_row, ref.back()),
                          context_test::k_row_tolerance);
                if (!f16_kv) {
                    // and the shifted one sees the same (a half cache's second
                    // rounding of the moved keys is bounded above instead)
                    const std::vector<double> fresh_ref(fresh_row, fresh_row + n_vocab);
                    EXPECT_LT(context_test::relative_error(llama_get_logits(shifted.get()), fresh_ref),
                              context_test::k_row_tolerance);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Nodes and names

// A model, a context, and the graph of a batch of n tokens at positions
// 0.. as a decode builds it once the cells are claimed.
struct GraphFixture {
    TempDir    dir;
    ModelPtr   model;
    ContextPtr ctx;

    explicit GraphFixture(const ModelSpec& spec) {
        model = write_and_load(dir, spec);
        if (model) ctx = new_context(model.get(), small_params(64));
    }

    ggml_cgraph* build(int n, bool has_shift = false) {
        llama_kv_cache& kv = ctx->kv_self;
        tokens.assign((size_t)n, 1);
        pos.resize((size_t)n);
        for (int i = 0; i < n; ++i) pos[i] = i;
        n_seq.assign((size_t)n, 1);
        seq.assign((size_t)n, &seq_0);
        batch          = {};
        batch.n_tokens = n;
        batch.token    = tokens.data();
        batch.pos      = pos.data();
        batch.n_seq_id = n_seq.data();
        batch.seq_id   = seq.data();
        llama_kv_cache_clear(ctx.get());
        EXPECT_TRUE(llama_kv_cache_find_slot(kv, batch));
        kv.n         = 32;
        kv.has_shift = has_shift;
        ggml_allocr_reset(ctx->alloc);
        return llama_build_graph(*ctx, batch);
    }

    std::vector<llama_token>   tokens;
    std::vector<llama_pos>     pos;
    std::vector<int32_t>       n_seq;
    llama_seq_id               seq_0 = 0;
    std::vector<llama_seq_id*> seq;
    llama_batch                batch = {};
};

int count_named(const ggml_cgraph* g, const char* name) {
    int n = 0;
    for (int i = 0; i < g->n_nodes; ++i) n += strcmp(g->nodes[i]->name, name) == 0;
    return n;
}

int count_op(const ggml_cgraph* g, ggml_op op) {
    int n = 0;
    for (int i = 0; i < g->n_nodes; ++i) n += g->nodes[i]->op == op;
    return n;
}

// The first node of that name (and op, unless GGML_OP_COUNT), or null.
ggml_tensor* node(const ggml_cgraph* g, const char* name, ggml_op op = GGML_OP_COUNT) {
    for (int i = 0; i < g->n_nodes; ++i) {
        if (strcmp(g->nodes[i]->name, name) == 0 && (op == GGML_OP_COUNT || g->nodes[i]->op == op)) {
            return g->nodes[i];
        }
    }
    return nullptr;
}

int index_of(const ggml_cgraph* g, const char* name) {
    for (int i = 0; i < g->n_nodes; ++i) {
        if (strcmp(g->nodes[i]->name, name) == 0) return i;
    }
    return -1;
}

// The source of the key copy into the cache of layer 0.
const ggml_tensor* stored_keys(const ggml_cgraph* g) {
    for (int i = 0; i < g->n_nodes; ++i) {
        const ggml_tensor* t = g->nodes[i];
        if (t->op == GGML_OP_CPY && strcmp(t->src[1]->name, "k_cache_view-0") == 0) return t->src[0];
    }
    return nullptr;
}

// What every graph shares: the inputs each architecture takes, the K shift
// of the rotary ones, and the two output nodes.
TEST(GraphArchs, InputsKShiftAndOutputs) {
    const struct {
        const char* arch;
        bool        positions; // "inp_pos"
        int         n_rot;     // of the K shift; 0: none
        const char* what;
    } cases[] = {
        {"falcon", true, 16, "rotary: K shift over whole heads"},
        {"starcoder", true, 0, "learned positions: no K shift"},
        {"bloom", false, 0, "ALiBi: no positions"},
        {"mpt", false, 0, "ALiBi: no positions"},
        {"persimmon", true, 32, "rotary: K shift over the first half of each head"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + ": " + c.what);
        GraphFixture f(arch_spec(c.arch));
        ASSERT_NE(f.ctx, nullptr);
        ggml_cgraph* g = f.build(3, /*has_shift*/ true);
        ASSERT_NE(g, nullptr);
        EXPECT_STREQ(g->nodes[g->n_nodes - 1]->name, "result_output");
        EXPECT_STREQ(g->nodes[g->n_nodes - 2]->name, "result_norm");
        EXPECT_EQ(ggml_graph_get_tensor(g, "inp_pos") != nullptr, c.positions);
        EXPECT_NE(ggml_graph_get_tensor(g, "inp_tokens"), nullptr);

        int shifted = 0;
        for (int i = 0; i < g->n_nodes; ++i) {
            const ggml_tensor* t = g->nodes[i];
            if (strncmp(t->name, "K_shifted", 9) != 0) continue;
            ++shifted;
            EXPECT_EQ(t->op, GGML_OP_ROPE);
            EXPECT_EQ(t->op_params[1], c.n_rot); // rotated dimensions
            EXPECT_EQ(t->op_params[2], 2);       // NeoX
            // a view of the first n_rot values of each cached key head
            EXPECT_EQ(t->src[0]->ne[0], c.n_rot);
            EXPECT_EQ(t->src[0]->nb[1], sizeof(float) * f.model->hparams.n_embd / f.model->hparams.n_head);
            EXPECT_LT(i, index_of(g, "attn_norm-0"));
        }
        EXPECT_EQ(shifted, c.n_rot > 0 ? 2 : 0);
    }
}

TEST(GraphArchs, FalconNodes) {
    for (const bool norm_2 : {false, true}) {
        SCOPED_TRACE(norm_2 ? "with attn_norm_2" : "without attn_norm_2");
        GraphFixture f(norm_2 ? falcon_norm_2() : arch_spec("falcon", 2));
        ASSERT_NE(f.ctx, nullptr);
        ggml_cgraph* g = f.build(3);
        // feed-forward plus attention, then plus the layer input
        for (const char* name : {"l_out-0", "l_out-1"}) EXPECT_EQ(count_named(g, name), 2) << name;
        const ggml_tensor* l_out = node(g, "l_out-1");
        ASSERT_NE(l_out, nullptr);
        EXPECT_STREQ(l_out->src[0]->name, "ffn_out-1");
        EXPECT_STREQ(l_out->src[1]->name, "kqv_out-1");

        const ggml_tensor* wqkv = node(g, "wqkv-0");
        ASSERT_NE(wqkv, nullptr);
        EXPECT_STREQ(wqkv->src[1]->name, norm_2 ? "attn_norm_2-0" : "attn_norm-0");
        EXPECT_EQ(index_of(g, "attn_norm_2-0") >= 0, norm_2);
        // the feed-forward network always reads the first norm
        const ggml_tensor* up = node(g, "ffn_up-0");
        ASSERT_NE(up, nullptr);
        EXPECT_STREQ(up->src[1]->name, "attn_norm-0");
        EXPECT_NE(node(g, "ffn_gelu-0", GGML_OP_UNARY), nullptr);

        // queries and keys rotated NeoX-wise over whole heads
        const ggml_tensor* k = node(g, "Kcur-0", GGML_OP_ROPE);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->op_params[1], 16);
        EXPECT_EQ(k->op_params[2], 2);
        EXPECT_EQ(k->ne[1], norm_2 ? 4 : 2); // the key heads
        EXPECT_EQ(count_op(g, GGML_OP_ROPE), 2 * 2);
        EXPECT_EQ(count_op(g, GGML_OP_ALIBI), 0);
        EXPECT_EQ(stored_keys(g), k);
    }
}

TEST(GraphArchs, StarcoderAndBloomNodes) {
    {
        SCOPED_TRACE("starcoder");
        GraphFixture f(arch_spec("starcoder", 1));
        ASSERT_NE(f.ctx, nullptr);
        ggml_cgraph* g = f.build(3);
        // rows of the learned table at the batch's positions, added once
        const ggml_tensor* pos = node(g, "pos_embd", GGML_OP_GET_ROWS);
        ASSERT_NE(pos, nullptr);
        EXPECT_EQ(pos->src[0], f.model->position_embd);
        EXPECT_EQ(pos->src[1], ggml_graph_get_tensor(g, "inp_pos"));
        const ggml_tensor* inpL = node(g, "inpL", GGML_OP_ADD);
        ASSERT_NE(inpL, nullptr);
        EXPECT_EQ(inpL->src[1], pos);
        EXPECT_LT(index_of(g, "inpL"), index_of(g, "attn_norm-0"));
        EXPECT_EQ(count_op(g, GGML_OP_ROPE), 0);
        EXPECT_EQ(count_op(g, GGML_OP_ALIBI), 0);
        // the keys stored as split: two-dimensional, one head's row
        const ggml_tensor* keys = stored_keys(g);
        ASSERT_NE(keys, nullptr);
        EXPECT_STREQ(keys->name, "Kcur-0");
        EXPECT_EQ(keys->op, GGML_OP_CONT);
        EXPECT_EQ(keys->ne[0], 16);
        EXPECT_EQ(keys->ne[1], 3);
        EXPECT_EQ(keys->ne[2], 1);
        for (const char* name : {"bqkv-0", "kqv_wo-1", "ffn_up_b-0", "ffn_down-1", "ffn_gelu-1"}) {
            EXPECT_NE(node(g, name), nullptr) << name;
        }
    }
    {
        SCOPED_TRACE("bloom");
        GraphFixture f(arch_spec("bloom"));
        ASSERT_NE(f.ctx, nullptr);
        ggml_cgraph* g = f.build(3);
        // the embeddings normalised before the first layer
        const int inp_norm = index_of(g, "inp_norm");
        ASSERT_GE(inp_norm, 0);
        EXPECT_EQ(g->nodes[inp_norm]->op, GGML_OP_ADD); // the norm's bias
        EXPECT_LT(inp_norm, index_of(g, "attn_norm-0"));
        EXPECT_EQ(count_op(g, GGML_OP_ROPE), 0);
        const ggml_tensor* alibi = node(g, "kq_scaled_alibi-0", GGML_OP_ALIBI);
        ASSERT_NE(alibi, nullptr);
        float bias;
        memcpy(&bias, alibi->op_params + 2, sizeof(bias));
        EXPECT_EQ(bias, 8.0f);
        EXPECT_EQ(count_op(g, GGML_OP_ALIBI), 2);
        EXPECT_NE(node(g, "kqv_wo-1"), nullptr);
    }
}

TEST(GraphArchs, MptClampAndAlibiNodes) {
    const struct {
        float       alibi, clamp;
        const char* what;
    } cases[] = {
        {8.0f, 0.0f, "clamp 0: no clamp node"},
        {8.0f, 8.0f, "clamp 8: the fused product clamped to [-8, 8]"},
        {0.0f, 0.0f, "max_alibi_bias 0: no ALiBi node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GraphFixture f(mpt_spec(c.alibi, c.clamp));
        ASSERT_NE(f.ctx, nullptr);
        ggml_cgraph* g = f.build(3);
        const ggml_tensor* clamped = node(g, "wqkv_clamped-0");
        EXPECT_EQ(clamped != nullptr, c.clamp > 0);
        EXPECT_EQ(count_op(g, GGML_OP_CLAMP), c.clamp > 0 ? 2 : 0);
        if (clamped != nullptr) {
            EXPECT_EQ(clamped->op, GGML_OP_CLAMP);
            EXPECT_STREQ(clamped->src[0]->name, "wqkv-0");
            float range[2];
            memcpy(range, clamped->op_params, sizeof(range));
            EXPECT_EQ(range[0], -8.0f);
            EXPECT_EQ(range[1], 8.0f);
            // the split reads the clamped product
            EXPECT_EQ(node(g, "Qcur-0")->src[0]->src[0], clamped);
        }
        EXPECT_EQ(count_op(g, GGML_OP_ALIBI), c.alibi > 0 ? 2 : 0);
        EXPECT_EQ(count_op(g, GGML_OP_ROPE), 0);
        // no biases anywhere: the norms name only "norm", the projections
        // stay unnamed
        EXPECT_EQ(node(g, "norm_w-0"), nullptr);
        EXPECT_EQ(node(g, "bqkv-0"), nullptr);
        EXPECT_EQ(node(g, "kqv_wo-0"), nullptr);
        EXPECT_NE(node(g, "ffn_gelu-0"), nullptr);
    }
}

TEST(GraphArchs, PersimmonNodes) {
    GraphFixture f(arch_spec("persimmon"));
    ASSERT_NE(f.ctx, nullptr);
    for (const int n : {1, 3}) {
        SCOPED_TRACE(testing::Message() << n << " tokens");
        ggml_cgraph* g = f.build(n);
        // [head, head count, tokens, q/k/v] after the permute
        const ggml_tensor* qkv = node(g, "tmpqkv-0", GGML_OP_CONT);
        ASSERT_NE(qkv, nullptr);
        EXPECT_EQ(qkv->ne[0], 64);
        EXPECT_EQ(qkv->ne[1], 2);
        EXPECT_EQ(qkv->ne[2], n);
        EXPECT_EQ(qkv->ne[3], 3);
        // the first half of each head rotates NeoX-wise, over 32 values
        const ggml_tensor* qrot = node(g, "qrotated-0", GGML_OP_ROPE);
        ASSERT_NE(qrot, nullptr);
        EXPECT_EQ(qrot->op_params[1], 32);
        EXPECT_EQ(qrot->op_params[2], 2);
        EXPECT_EQ(qrot->src[0]->ne[0], 32);
        EXPECT_EQ(qrot->src[0]->nb[1], 64 * sizeof(float));
        // a view of the normalised queries (the norm's bias add)
        EXPECT_STREQ(qrot->src[0]->view_src->name, "tmpq-0");
        EXPECT_EQ(qrot->src[0]->view_src->op, GGML_OP_ADD);
        EXPECT_EQ(count_op(g, GGML_OP_ROPE), 2 * 2);
        // the query reaches attention as [head, head count, tokens]
        const ggml_tensor* q = node(g, "Q-0");
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->ne[0], 64);
        EXPECT_EQ(q->ne[1], 2);
        EXPECT_EQ(q->ne[2], n);
        EXPECT_EQ(node(g, "q-0")->src[0], q);
        const ggml_tensor* keys = stored_keys(g);
        ASSERT_NE(keys, nullptr);
        EXPECT_STREQ(keys->name, "Kcur-0");
        EXPECT_EQ(keys->ne[0], 64);
        for (const char* name : {"ffn_relu-0", "ffn_sqr(relu)-0", "kqv_wo-0", "ffn_down-0"}) {
            EXPECT_NE(node(g, name), nullptr) << name;
        }
        EXPECT_EQ(count_op(g, GGML_OP_CONCAT), 2 * 2);
    }
}

// ---------------------------------------------------------------------------
// Refusals

// A Persimmon file its graph cannot take fails the load with a message: its
// fused projection needs one key and one value head per query head, and its
// q/k norms hold 64 values, one head's worth.
TEST(GraphArchs, PersimmonShapesRefusedAtLoad) {
    TempDir dir;
    auto shaped = [](uint32_t n_embd, uint32_t n_head, uint32_t n_head_kv) {
        ModelSpec spec = arch_spec("persimmon");
        spec.n_embd    = n_embd;
        spec.n_head    = n_head;
        spec.n_head_kv = n_head_kv;
        return spec;
    };
    const struct {
        ModelSpec   spec;
        const char* error;
    } cases[] = {
        {shaped(128, 2, 1),
         "persimmon: n_head_kv 1 differs from n_head 2 (the fused projection holds a key and a "
         "value head per query head)"},
        {shaped(64, 2, 0), "persimmon: n_embd 64 is not n_head 2 heads of 64 (the size of the q/k norms)"},
        // a norm of 64 values would be repeated over heads of 128
        {shaped(256, 2, 0), "persimmon: n_embd 256 is not n_head 2 heads of 64 (the size of the q/k norms)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string path = llama_test::write_model(dir, c.spec);
        model_test::LoadResult r = model_test::load(path, model_test::params_with(true));
        EXPECT_EQ(r.model, nullptr);
        EXPECT_EQ(r.error, c.error);
    }
}

// The builder's own check of the same invariant, for a model record that
// did not come through the load.
TEST(GraphArchs, PersimmonGraphNeedsEqualHeadCounts) {
    GraphFixture f(arch_spec("persimmon"));
    ASSERT_NE(f.ctx, nullptr);
    f.model->hparams.n_head_kv = 1;
    EXPECT_DEATH(f.build(2), hostlm_test::assert_regex("n_head_kv == n_head"));
}

TEST(GraphArchs, FalconOddHeadRefusedAtLoad) {
    TempDir dir;
    ModelSpec spec = arch_spec("falcon");
    spec.n_embd    = 36; // heads of 9
    model_test::LoadResult r =
        model_test::load(llama_test::write_model(dir, spec), model_test::params_with(true));
    EXPECT_EQ(r.model, nullptr);
    EXPECT_EQ(r.error, "falcon: head size 9 is odd (RoPE rotates pairs)");
}

// StarCoder's learned positions end at the trained context length: a
// context longer than that refuses positions past the table and keeps its
// cache as it was.
TEST(GraphArchs, StarcoderPositionsPastTheTableRefused) {
    TempDir dir;
    ModelSpec spec = arch_spec("starcoder");
    spec.n_ctx     = 16; // rows of the position table
    ModelPtr model = write_and_load(dir, spec);
    ASSERT_NE(model, nullptr);
    ContextPtr ctx = new_context(model.get(), small_params(32));
    ASSERT_NE(ctx, nullptr);

    llama_token token = 7;
    std::string log;
    EXPECT_EQ(decode(ctx.get(), llama_batch_get_one(&token, 1, 16, 0), &log), -1);
    EXPECT_NE(log.find("llama_decode_internal: pos[0] = 16 is not in [0, 16)\n"), std::string::npos) << log;
    std::vector<llama_token> two = {7, 8};
    EXPECT_EQ(decode(ctx.get(), llama_batch_get_one(two.data(), 2, -1, 0), &log), -1);
    EXPECT_NE(log.find("llama_decode_internal: pos[0] = -1 is not in [0, 16)\n"), std::string::npos) << log;
    EXPECT_EQ(ctx->kv_self.head, 0u);
    EXPECT_EQ(llama_get_kv_cache_token_count(ctx.get()), 0);

    // the last row of the table is still a position
    EXPECT_EQ(decode(ctx.get(), llama_batch_get_one(&token, 1, 15, 0)), 0);
    const auto ref = arch_test::reference_logits(*model, {token}, 15);
    EXPECT_LT(context_test::relative_error(llama_get_logits(ctx.get()), ref.back()),
              context_test::k_row_tolerance);
}

} // namespace
