// Graph assembly: the layer blocks' nodes and names, the LLaMA, Baichuan and
// Refact graphs' shape (inputs, outputs, K shift, RoPE or ALiBi, grouped
// heads), and the KQ mask the callback fills from the cache.
#include "context-fixture.h"
#include "graph.h"

#include <cmath>

using context_test::ContextPtr;
using context_test::new_context;
using context_test::small_params;
using hostlm_test::TempDir;
using mkmodel::ModelSpec;
using model_test::ModelPtr;

namespace {

// ---------------------------------------------------------------------------
// Blocks

// What a block handed to the callback: "name@il" per tensor, in order.
struct Recorder {
    // Kept in call order, so comparing it with an expected list checks the sequence of callback
    // calls as well as the names.
    std::vector<std::string> names;
    // The lambda captures this, so a Recorder has to stay where it was built: a copy's cb would
    // still append to the original. The tensor gets the bare name without the layer, which is why
    // the block tests look up "k" or "ffn_up", where the whole graphs use "k-0".
    llm_tensor_callback cb = [this](ggml_tensor* cur, const char* name, int il) {
        names.push_back(std::string(name) + "@" + std::to_string(il));
        ggml_set_name(cur, name);
    };
};

// Hyperparameters and a key/value cache small enough to work out every size by hand. Blocks are
// only built here, not computed, so tests inspect ops, shapes, strides and offsets.
struct BlockFixture {
    // With no_alloc the context holds tensor headers without data, so no test on this fixture may
    // read or write a tensor's data. It is declared before kv because the cache tensors are
    // created in it.
    hostlm_test::Context ctx{16 * 1024 * 1024, nullptr, /*no_alloc*/ true};
    llama_hparams hparams = {};
    llama_kv_cache kv;

    // n_head_kv has to divide the 4 query heads and must not be zero, because the constructor
    // divides by it.
    BlockFixture(uint32_t n_head_kv = 2) {
        hparams.n_embd         = 32;
        hparams.n_head         = 4;
        hparams.n_head_kv      = n_head_kv;
        hparams.n_layer        = 2;
        hparams.n_rot          = 8;
        // The two epsilons differ on purpose of the checks: the value found in a norm node tells
        // which of the fields it was taken from.
        hparams.f_norm_eps     = 1e-5f;
        hparams.f_norm_rms_eps = 1e-6f;
        // Width of one cached key or value row. With 2 key heads each is shared by 4 / 2 = 2 query
        // heads, giving 32 / 2 = 16; with 4 key heads it would be the full 32.
        const int64_t n_embd_gqa = 32 / (4 / n_head_kv);
        // Room for 2 layers of 16 slots, each slot one row: 16 * 2 * 16 = 512 half floats. The
        // offsets expected in the tests below follow from this layout.
        kv.k = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n_embd_gqa * 2 * 16);
        kv.v = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n_embd_gqa * 2 * 16);
    }
    ggml_tensor* vec(int64_t n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); }
    ggml_tensor* mat(int64_t a, int64_t b) { return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b); }
};

TEST(GraphBlocks, NormNames) {
    BlockFixture f;
    const struct {
        bool          weight, bias;
        llm_norm_kind kind;
        std::vector<std::string> names;
        // The outermost op shows which step came last: the bare norm, the multiplication by the
        // weight, or the addition of the bias.
        ggml_op       op; // of the result
        const char*   what;
    } cases[] = {
        {false, false, LLM_NORM_KIND_RMS, {}, GGML_OP_RMS_NORM, "bare norm: nothing named"},
        {true, false, LLM_NORM_KIND_RMS, {"norm@3"}, GGML_OP_MUL, "weight only: only the norm named"},
        {true, true, LLM_NORM_KIND_LAYER, {"norm@3", "norm_w@3"}, GGML_OP_ADD, "weight and bias"},
        {false, true, LLM_NORM_KIND_LAYER, {"norm@3"}, GGML_OP_ADD, "bias only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        ggml_tensor* x = f.mat(32, 3);
        // Layer 3 lies beyond the fixture's two layers, which does no harm: here the index just
        // ends up in the recorded names.
        ggml_tensor* out = llm_graph_norm(f.ctx, x, f.hparams, c.weight ? f.vec(32) : nullptr,
                                          c.bias ? f.vec(32) : nullptr, c.kind, r.cb, 3);
        EXPECT_EQ(r.names, c.names);
        EXPECT_EQ(out->op, c.op);
        // the epsilon of the kind
        ggml_tensor* norm = out;
        while (norm->op != GGML_OP_NORM && norm->op != GGML_OP_RMS_NORM) norm = norm->src[0];
        // The walk above goes down src[0], since the multiplication and the addition take the
        // running value as their first operand, and it stops at the norm itself. ggml keeps op
        // parameters as 32-bit integers, so the float's bits are copied out rather than converted.
        float eps;
        memcpy(&eps, norm->op_params, sizeof(eps));
        // Exact comparison is right here, as the epsilon is carried through without arithmetic.
        EXPECT_EQ(eps, c.kind == LLM_NORM_KIND_RMS ? 1e-6f : 1e-5f);
    }
}

TEST(GraphBlocks, FeedForwardNames) {
    BlockFixture f;
    const struct {
        bool               up_b, gate, down_b;
        llm_ffn_activation act;
        llm_ffn_gate_kind  gate_kind;
        std::vector<std::string> names;
        const char*        what;
    } cases[] = {
        {false, true, false, LLM_FFN_ACT_SILU, LLM_FFN_GATE_PARALLEL,
         {"ffn_up@1", "ffn_gate@1", "ffn_silu@1", "ffn_gate_par@1"},
         "LLaMA form: parallel gate, no biases, the down projection left unnamed"},
        {true, false, true, LLM_FFN_ACT_GELU, LLM_FFN_GATE_SEQUENTIAL,
         {"ffn_up@1", "ffn_up_b@1", "ffn_gelu@1", "ffn_down@1"},
         "no gate: the activation takes the up projection; biases named"},
        {false, true, false, LLM_FFN_ACT_RELU_SQR, LLM_FFN_GATE_SEQUENTIAL,
         {"ffn_up@1", "ffn_gate@1", "ffn_relu@1", "ffn_sqr(relu)@1"},
         "sequential gate with squared relu"},
        {false, false, false, LLM_FFN_ACT_RELU, LLM_FFN_GATE_SEQUENTIAL,
         {"ffn_up@1", "ffn_relu@1"}, "relu"},
        {false, false, false, (llm_ffn_activation)9, LLM_FFN_GATE_SEQUENTIAL,
         {"ffn_up@1", "ffn_silu@1"}, "an unknown activation acts as SiLU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        ggml_tensor* x    = f.mat(32, 3);
        ggml_tensor* up   = f.mat(32, 48);
        // A matrix's first dimension must match the width of what it multiplies. A parallel gate
        // reads the block input, 32 wide; a sequential one reads the up projection's output, 48
        // wide.
        ggml_tensor* gate = c.gate ? f.mat(c.gate_kind == LLM_FFN_GATE_PARALLEL ? 32 : 48, 48) : nullptr;
        ggml_tensor* down = f.mat(48, 32);
        ggml_tensor* out  = llm_graph_ffn(f.ctx, x, up, c.up_b ? f.vec(48) : nullptr, gate, down,
                                          c.down_b ? f.vec(32) : nullptr, c.act, c.gate_kind, r.cb, 1);
        EXPECT_EQ(r.names, c.names);
        // Whatever the gate and activation, the block returns to the input's shape, 32 wide by 3
        // tokens, so that it can be added to a residual.
        EXPECT_EQ(out->ne[0], 32);
        EXPECT_EQ(out->ne[1], 3);
        if (c.gate) {
            // the gate reads the block input (parallel) or the up projection
            ggml_tensor* g = ggml_get_tensor(f.ctx, "ffn_gate");
            ASSERT_NE(g, nullptr);
            // In a matrix product src[0] is the weight and src[1] the input, so this pointer shows
            // where the gate is wired.
            EXPECT_EQ(g->src[1], c.gate_kind == LLM_FFN_GATE_PARALLEL ? x : ggml_get_tensor(f.ctx, "ffn_up"));
        }
        if (c.gate_kind == LLM_FFN_GATE_PARALLEL) {
            ggml_tensor* par = ggml_get_tensor(f.ctx, "ffn_gate_par");
            // The parallel form multiplies the activated gate by the up projection, so the second
            // factor must be the up tensor itself, without an activation.
            EXPECT_EQ(par->src[1], ggml_get_tensor(f.ctx, "ffn_up"));
        }
        // names are per context; clear them for the next row
        for (ggml_tensor* t = ggml_get_first_tensor(f.ctx); t; t = ggml_get_next_tensor(f.ctx, t)) {
            // ggml_get_tensor returns the first match in the context. Without this reset the third
            // row's "ffn_gate" lookup would find the first row's tensor and compare against the
            // wrong input.
            ggml_set_name(t, "");
        }
    }
}

TEST(GraphBlocks, AttentionNodes) {
    // Both -1 and 0 mean no ALiBi; a bias node appears just for a positive value.
    for (const float alibi : {-1.0f, 0.0f, 8.0f}) {
        for (const bool out_bias : {false, true}) {
            SCOPED_TRACE(testing::Message() << "alibi " << alibi << ", out bias " << out_bias);
            BlockFixture f(/*n_head_kv*/ 2);
            Recorder r;
            // Queries as head width 8, 4 heads, 3 tokens.
            ggml_tensor* q = ggml_new_tensor_3d(f.ctx, GGML_TYPE_F32, 8, 4, 3);
            ggml_tensor* out = llm_graph_attention(f.ctx, f.hparams, f.kv, f.mat(32, 32),
                                                   out_bias ? f.vec(32) : nullptr, q, f.vec(1),
                                                   ggml_new_tensor_3d(f.ctx, GGML_TYPE_F32, 16, 3, 1),
                                                   16, 3, 16, alibi, r.cb, 1);
            // Expected callback order: scores first, then scaling, the optional ALiBi bias, the
            // mask and the softmax, and after those the values. The mask has to precede the
            // softmax for hidden slots to get zero weight.
            std::vector<std::string> names = {"q@1", "k@1", "kq@1", "kq_scaled@1"};
            if (alibi > 0) names.push_back("kq_scaled_alibi@1");
            for (const char* n : {"kq_masked@1", "kq_soft_max@1", "v@1", "kqv@1", "kqv_merged@1",
                                  "kqv_merged_cont@1"}) {
                names.push_back(n);
            }
            // The output projection is named only when it has a bias. Without one the result goes
            // back to the caller unnamed.
            if (out_bias) names.push_back("kqv_wo@1");
            EXPECT_EQ(r.names, names);
            EXPECT_EQ(out->ne[0], 32);
            EXPECT_EQ(out->ne[1], 3);

            // two key heads over n_kv slots of layer 1, rows n_embd_gqa = 16 wide
            ggml_tensor* k = ggml_get_tensor(f.ctx, "k");
            EXPECT_EQ(k->ne[0], 8);
            EXPECT_EQ(k->ne[1], 16);
            EXPECT_EQ(k->ne[2], 2);
            // One slot's row holds both key heads side by side, 16 half floats or 32 bytes, so
            // stepping from slot to slot skips the other head's 8 elements.
            EXPECT_EQ(k->nb[1], 2u * 16);
            // Layer 1 starts after layer 0's 16 slots of 16 elements, 512 bytes in.
            EXPECT_EQ(k->view_offs, 2u * 16 * 16 * 1);
            ggml_tensor* v = ggml_get_tensor(f.ctx, "v");
            // Values are cached transposed: the slots run along the first dimension, then the 8
            // elements of a head, then the 2 heads. Softmax weights over the slots can thus be
            // multiplied with them directly.
            EXPECT_EQ(v->ne[0], 16);
            EXPECT_EQ(v->ne[1], 8);
            EXPECT_EQ(v->ne[2], 2);
            EXPECT_EQ(v->nb[1], 2u * 16);
            // One head spans 8 rows of 16 slots at 2 bytes, so the second head starts 256 bytes
            // after the first.
            EXPECT_EQ(v->nb[2], 2u * 16 * 8);
            if (alibi > 0) {
                ggml_tensor* a = ggml_get_tensor(f.ctx, "kq_scaled_alibi");
                EXPECT_EQ(a->op, GGML_OP_ALIBI);
                EXPECT_EQ(a->op_params[1], 4); // every query head
            }
        }
    }
}

TEST(GraphBlocks, KvStoreAndKShift) {
    BlockFixture f(2);
    auto graph = hostlm_test::new_graph();
    Recorder r;
    ggml_tensor* keys   = ggml_new_tensor_3d(f.ctx, GGML_TYPE_F32, 8, 2, 3);
    ggml_tensor* values = f.mat(16, 3);
    // Stores 3 tokens from slot 5 on in layer 1, in a cache of 16 slots per layer.
    llm_graph_kv_store(f.ctx, f.hparams, f.kv, graph.get(), keys, values, 16, 3, 5, r.cb, 1);
    EXPECT_EQ(r.names, (std::vector<std::string>{"v_cur_t@1", "k_cache_view@1", "v_cache_view@1"}));
    ggml_tensor* kview = ggml_get_tensor(f.ctx, "k_cache_view");
    // Keys of neighbouring slots are contiguous, so one flat view of 3 rows of 16 elements takes
    // them all.
    EXPECT_EQ(kview->ne[0], 3 * 16);
    // Layer 0's 16 rows plus 5 rows of layer 1 make 21 rows of 32 bytes, an offset of 672.
    EXPECT_EQ(kview->view_offs, 2u * 16 * (1 * 16 + 5)); // slots 5.. of layer 1
    ggml_tensor* vview = ggml_get_tensor(f.ctx, "v_cache_view");
    EXPECT_EQ(vview->ne[0], 3);
    EXPECT_EQ(vview->ne[1], 16);
    EXPECT_EQ(vview->nb[1], 2u * 16);
    // In the transposed layout a slot is a column, so slot 5 moves the start by 5 elements and not
    // by 5 rows: 2 * (256 + 5) = 522 bytes. The row stride stays the full 16 slots, which leaves
    // gaps between the 3 written columns.
    EXPECT_EQ(vview->view_offs, 2u * (1 * 16 * 16 + 5));
    // two copies in the graph: keys, then values; the values' closes it
    std::vector<ggml_tensor*> copies;
    for (int i = 0; i < graph->n_nodes; ++i) {
        if (graph->nodes[i]->op == GGML_OP_CPY) copies.push_back(graph->nodes[i]);
    }
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0]->src[0], keys);
    EXPECT_EQ(copies[0]->src[1], kview);
    EXPECT_EQ(copies[1]->src[0], ggml_get_tensor(f.ctx, "v_cur_t"));
    EXPECT_EQ(copies[1]->src[1], vview);
    // Attention reads the cache through its own views, which do not have these copies as a source.
    // The store therefore has to put the copies into the graph itself, and their position there
    // decides that they run before a later read.
    EXPECT_EQ(graph->nodes[graph->n_nodes - 1], copies[1]);

    llama_cparams cparams = {};
    cparams.n_yarn_orig_ctx = 16;
    // With no layers the shift input is still handed to the callback, but no rotation follows.
    for (uint32_t n_layer : {2u, 0u}) {
        SCOPED_TRACE(testing::Message() << n_layer << " layers");
        f.hparams.n_layer = n_layer;
        auto g = hostlm_test::new_graph();
        Recorder shift;
        llm_graph_k_shift(f.ctx, f.hparams, cparams, f.kv, g.get(), LLM_ROPE_KIND_NEOX, 16, 8,
                          10000.0f, 1.0f, shift.cb);
        // The shift input is shared by the layers and belongs to none of them, hence index -1.
        std::vector<std::string> names = {"K_shift@-1"};
        for (uint32_t il = 0; il < n_layer; ++il) names.push_back("K_shifted@" + std::to_string(il));
        EXPECT_EQ(shift.names, names);
        int ropes = 0;
        for (int i = 0; i < g->n_nodes; ++i) {
            ggml_tensor* t = g->nodes[i];
            if (t->op != GGML_OP_ROPE) continue;
            ++ropes;
            EXPECT_EQ(t->op_params[2], 2); // mode = 2 x kind
            // Each rotation covers a layer's whole key cache, 8 wide by 2 heads by 16 slots, and
            // not just the slots in use.
            EXPECT_EQ(t->src[0]->ne[0], 8);
            EXPECT_EQ(t->src[0]->ne[1], 2);
            EXPECT_EQ(t->src[0]->ne[2], 16);
        }
        // One rotation per layer: the keys carry the position, the values are left alone.
        EXPECT_EQ(ropes, (int)n_layer);
    }
}

TEST(GraphBlocks, KShiftRotationMustDivideTheHead) {
    BlockFixture f(2);
    auto g = hostlm_test::new_graph();
    Recorder r;
    llama_cparams cparams = {};
    // The head is 32 / 4 = 8 wide and 8 % 3 leaves 2, so a rotation width of 3 trips the
    // assertion. The death test runs the call in a child process, so the abort does not end the
    // test run.
    EXPECT_DEATH(llm_graph_k_shift(f.ctx, f.hparams, cparams, f.kv, g.get(), LLM_ROPE_KIND_NORMAL,
                                   16, 3, 10000.0f, 1.0f, r.cb),
                 hostlm_test::assert_regex("n_embd_head % n_rot == 0"));
}

// ---------------------------------------------------------------------------
// Whole graphs

struct GraphFixture {
    // Members are destroyed in reverse order: the context goes before the model it was made from,
    // and the model before the directory holding its file. Keep this order.
    TempDir    dir;
    ModelPtr   model;
    ContextPtr ctx;

    explicit GraphFixture(const ModelSpec& spec) {
        model = context_test::load_model(llama_test::write_model(dir, spec));
        // A failed load leaves ctx null, so tests assert on ctx before they call build, which
        // dereferences it.
        if (model) ctx = new_context(model.get(), small_params(64));
    }

    // The graph of a batch of n tokens (or embeddings) at positions 0.., as
    // a decode builds it once the slots are claimed.
    ggml_cgraph* build(int n, bool embd = false, bool has_shift = false) {
        llama_kv_cache& kv = ctx->kv_self;
        // The batch holds raw pointers into these member vectors. They stay valid until the next
        // build call refills them, which lets a test compare a graph's inputs with them
        // afterwards.
        tokens.assign((size_t)n, 1);
        embeddings.assign((size_t)n * model->hparams.n_embd, 0.25f);
        pos.resize((size_t)n);
        n_seq.assign((size_t)n, 1);
        // All entries point at the same sequence id, 0.
        seq.assign((size_t)n, &seq_0);
        for (int i = 0; i < n; ++i) pos[i] = i;
        batch          = {};
        batch.n_tokens = n;
        // Exactly one of token and embd is set, and that chooses which kind of input the graph
        // gets.
        batch.token    = embd ? nullptr : tokens.data();
        batch.embd     = embd ? embeddings.data() : nullptr;
        batch.pos      = pos.data();
        batch.n_seq_id = n_seq.data();
        batch.seq_id   = seq.data();
        // Clearing first makes a second build on the same fixture start from an empty cache.
        // Claiming the slots then writes the positions and sequences that the mask is filled from.
        llama_kv_cache_clear(ctx.get());
        EXPECT_TRUE(llama_kv_cache_find_slot(kv, batch));
        // Set by hand, after the slots are claimed and before the graph is built, as the graph
        // takes the number of cells to attend over from it.
        kv.n         = 32;
        kv.has_shift = has_shift;
        // Building allocates and fills the inputs, so the allocator starts afresh each time. This
        // reuses the memory of an earlier graph, whose data should not be read after another
        // build.
        ggml_allocr_reset(ctx->alloc);
        return llama_build_graph(*ctx, batch);
    }

    std::vector<llama_token>  tokens;
    std::vector<float>        embeddings;
    std::vector<llama_pos>    pos;
    std::vector<int32_t>      n_seq;
    llama_seq_id              seq_0 = 0;
    std::vector<llama_seq_id*> seq;
    llama_batch               batch = {};
};

int count_op(const ggml_cgraph* g, ggml_op op) {
    int n = 0;
    for (int i = 0; i < g->n_nodes; ++i) n += g->nodes[i]->op == op;
    return n;
}

int count_prefix(const ggml_cgraph* g, const std::string& prefix) {
    int n = 0;
    // rfind with start 0 can match at the beginning alone, which makes it a prefix test. Only
    // computed nodes are scanned, not leaves, and "K_shifted" does not match the shorter
    // "K_shift".
    for (int i = 0; i < g->n_nodes; ++i) n += std::string(g->nodes[i]->name).rfind(prefix, 0) == 0;
    return n;
}

// The first node of that name (and op, unless GGML_OP_COUNT), or -1.
int index_of(const ggml_cgraph* g, const char* name, ggml_op op = GGML_OP_COUNT) {
    for (int i = 0; i < g->n_nodes; ++i) {
        // Nodes can share a name, for example when a tensor is named again after a further step;
        // the op then picks the one wanted.
        if (strcmp(g->nodes[i]->name, name) == 0 && (op == GGML_OP_COUNT || g->nodes[i]->op == op)) {
            return i;
        }
    }
    return -1;
}

// Head width is 32 / 4 = 8. The default of 2 key heads gives grouped heads; passing 4 gives each
// query head its own key head.
ModelSpec spec_of(const std::string& arch, uint32_t n_layer = 2, uint32_t n_head_kv = 2) {
    ModelSpec spec;
    spec.arch      = arch;
    spec.n_embd    = 32;
    spec.n_head    = 4;
    spec.n_head_kv = n_head_kv;
    spec.n_ff      = 48;
    spec.n_layer   = n_layer;
    return spec;
}

TEST(Graph, LlamaShape) {
    GraphFixture f(spec_of("llama"));
    ASSERT_NE(f.ctx, nullptr);
    ggml_cgraph* g = f.build(3);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->nodes[g->n_nodes - 1]->name, "result_output");
    EXPECT_STREQ(g->nodes[g->n_nodes - 2]->name, "result_norm");
    EXPECT_EQ(g->nodes[g->n_nodes - 1]->ne[0], 320);
    EXPECT_EQ(g->nodes[g->n_nodes - 1]->ne[1], 3);
    for (const char* name : {"attn_norm-0", "Qcur-0", "Kcur-1", "Vcur-1", "kqv_out-0", "ffn_inp-1",
                             "ffn_norm-0", "ffn_out-1", "l_out-1", "ffn_gate_par-0"}) {
        // Names in a whole graph end in "-" and the layer, so layers 0 and 1 can be told apart.
        EXPECT_GE(index_of(g, name), 0) << name;
    }
    // grouped heads: the keys keep two heads, the queries four
    ggml_tensor* k = ggml_graph_get_tensor(g, "k-0");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->ne[2], 2);
    EXPECT_EQ(ggml_graph_get_tensor(g, "q-0")->ne[2], 4);
    const int rope_k = index_of(g, "Kcur-0", GGML_OP_ROPE);
    ASSERT_GE(rope_k, 0);
    // A key's dimensions are head width, heads, tokens, so the second one shows the rotation
    // already works on the 2 grouped heads.
    EXPECT_EQ(g->nodes[rope_k]->ne[1], 2);
    // Two layers, each rotating its queries and its keys.
    EXPECT_EQ(count_op(g, GGML_OP_ROPE), 2 * 2);
    EXPECT_EQ(count_op(g, GGML_OP_ALIBI), 0);
    EXPECT_EQ(count_prefix(g, "K_shifted"), 0);

    // the inputs are filled: tokens, positions, scale
    ggml_tensor* tokens = ggml_graph_get_tensor(g, "inp_tokens");
    ASSERT_NE(tokens, nullptr);
    EXPECT_EQ(tokens->op, GGML_OP_NONE);
    // The graph was built but not computed, so this data can come only from the fill during the
    // build.
    EXPECT_EQ(memcmp(tokens->data, f.tokens.data(), 3 * sizeof(llama_token)), 0);
    EXPECT_EQ(ggml_get_i32_1d(ggml_graph_get_tensor(g, "inp_pos"), 2), 2);
    // Scores are scaled by the head width, not the embedding width: 1 / sqrt(8) is about 0.354.
    EXPECT_EQ(ggml_get_f32_1d(ggml_graph_get_tensor(g, "KQ_scale"), 0), 1.0f / sqrtf(8.0f));
    // a token batch's embedding lookup also carries the name inp_embd
    EXPECT_EQ(ggml_graph_get_tensor(g, "inp_embd")->op, GGML_OP_GET_ROWS);
}

TEST(Graph, LlamaEmbeddingsBatch) {
    GraphFixture f(spec_of("llama"));
    ASSERT_NE(f.ctx, nullptr);
    ggml_cgraph* g = f.build(3, /*embd*/ true);
    EXPECT_EQ(ggml_graph_get_tensor(g, "inp_tokens"), nullptr);
    ggml_tensor* embd = ggml_graph_get_tensor(g, "inp_embd");
    ASSERT_NE(embd, nullptr);
    EXPECT_EQ(embd->op, GGML_OP_NONE); // a leaf holding the batch's rows
    EXPECT_EQ(memcmp(embd->data, f.embeddings.data(), f.embeddings.size() * sizeof(float)), 0);
}

TEST(Graph, KShiftLeadsTheGraph) {
    // For Baichuan the layer count alone separates the variants here: the same architecture name
    // gives RoPE at 32 layers and ALiBi at 40.
    const struct {
        ModelSpec   spec;
        int         shifted; // K_shifted nodes with has_shift set
        int         ropes;   // RoPE nodes of the layers
        int         alibis;
        const char* what;
    } cases[] = {
        {spec_of("llama"), 2, 4, 0, "LLaMA: one K_shifted per layer"},
        {spec_of("refact", 2, 4), 0, 0, 2, "Refact: ALiBi, never a K shift"},
        {spec_of("baichuan", 32, 4), 32, 64, 0, "Baichuan 7B: RoPE and the K shift"},
        {spec_of("baichuan", 40, 4), 0, 0, 40, "Baichuan 13B: ALiBi, no RoPE, no K shift"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GraphFixture f(c.spec);
        ASSERT_NE(f.ctx, nullptr);
        // The flag is set for all rows, so a row expecting 0 shows that the architecture ignores
        // it.
        ggml_cgraph* g = f.build(2, false, /*has_shift*/ true);
        EXPECT_EQ(count_prefix(g, "K_shifted"), c.shifted);
        // The shift is made of RoPE nodes too, so they add to the layers' own: 2 + 4 = 6 for
        // LLaMA, 32 + 64 = 96 for Baichuan 7B.
        EXPECT_EQ(count_op(g, GGML_OP_ROPE), c.shifted + c.ropes);
        EXPECT_EQ(count_op(g, GGML_OP_ALIBI), c.alibis);
        EXPECT_EQ(count_prefix(g, "kq_scaled_alibi"), c.alibis);
        // The shift rotates the cached keys in place. A layer that ran before it would score
        // against keys still at their old positions.
        if (c.shifted > 0) {
            // ahead of the first layer, filled with the slots' deltas
            EXPECT_LT(index_of(g, ("K_shifted-" + std::to_string(c.shifted - 1)).c_str()),
                      index_of(g, "attn_norm-0"));
            EXPECT_NE(ggml_graph_get_tensor(g, "K_shift"), nullptr);
        }
        g = f.build(2, false, false);
        EXPECT_EQ(count_prefix(g, "K_shifted"), 0);
    }
}

// The mask of a batch over the cells: 0 where an entry may attend, -inf
// elsewhere.
TEST(Graph, KqMask) {
    GraphFixture f(spec_of("llama"));
    ASSERT_NE(f.ctx, nullptr);
    llama_kv_cache& kv = f.ctx->kv_self;

    // cells 0-4 as the table's columns, the rest empty
    const struct {
        // Position -1 marks an empty cell.
        llama_pos              pos;
        std::set<llama_seq_id> seqs;
    } cells[] = {{0, {0}}, {1, {0, 1}}, {2, {1}}, {3, {0}}, {-1, {}}};
    // entries: position and sequence ids
    const struct {
        llama_pos                 pos;
        // Only the first id decides visibility. For {1, 0} at position 5 that opens cells 1 and 2;
        // if id 0 counted too, cells 0 and 3 would open as well.
        std::vector<llama_seq_id> seqs;
        const char*               visible; // cells 0-4: 1 where the entry sees the cell
        const char*               what;
    } entries[] = {
        {2, {0}, "11000", "sequence 0 at 2: its cell 0 and the shared cell 1; cell 3 is later"},
        {3, {0}, "11010", "same position is visible: the entry's own key"},
        {3, {1}, "01100", "sequence 1 sees the shared cell and its own"},
        {5, {1, 0}, "01100", "two ids: only the first counts"},
        {0, {2}, "00000", "a sequence with no cells sees nothing; empty cells never"},
    };
    std::vector<llama_pos> pos;
    std::vector<int32_t> n_seq;
    std::vector<std::vector<llama_seq_id>> ids;
    for (const auto& e : entries) {
        pos.push_back(e.pos);
        ids.push_back(e.seqs);
    }
    std::vector<llama_seq_id*> seq;
    for (auto& v : ids) {
        // The reference in the loop matters: a copy's buffer would be gone after the iteration,
        // leaving the batch with a dangling pointer.
        seq.push_back(v.data());
        n_seq.push_back((int32_t)v.size());
    }
    std::vector<llama_token> tokens(pos.size(), 1);
    llama_batch batch = {};
    batch.n_tokens = (int32_t)pos.size();
    batch.token    = tokens.data();
    batch.pos      = pos.data();
    batch.n_seq_id = n_seq.data();
    batch.seq_id   = seq.data();

    llama_kv_cache_clear(f.ctx.get());
    for (size_t i = 0; i < 5; ++i) {
        // Cells are written directly instead of claimed with llama_kv_cache_find_slot, so the
        // table can mix sequences and positions freely. The batch's own entries get no cells.
        kv.cells[i].pos    = cells[i].pos;
        kv.cells[i].seq_id = cells[i].seqs;
    }
    // Places the batch's five slots at 8 to 12, past the table's cells and inside the 32 the mask
    // covers. Those cells are still empty, so their columns are expected to be hidden.
    kv.head = 8;
    kv.n    = 32;
    ggml_allocr_reset(f.ctx->alloc);
    ggml_cgraph* g = llama_build_graph(*f.ctx, batch);
    ggml_tensor* mask = ggml_graph_get_tensor(g, "KQ_mask");
    ASSERT_NE(mask, nullptr);
    ASSERT_EQ(mask->ne[0], 32);
    ASSERT_EQ(mask->ne[1], (int64_t)pos.size());
    for (size_t j = 0; j < pos.size(); ++j) {
        SCOPED_TRACE(entries[j].what);
        for (int i = 0; i < 32; ++i) {
            // One row per batch entry and one column per cell: entry 2 and cell 3 are at 2 * 32 +
            // 3 = 67.
            const float v = ((const float*)mask->data)[j * 32 + i];
            // The test on i comes first because the visible strings have just 5 characters; cells
            // from 5 on are empty and expected hidden.
            const bool visible = i < 5 && entries[j].visible[i] == '1';
            if (visible) {
                EXPECT_EQ(v, 0.0f) << "cell " << i;
            } else {
                // The mask is added to the scores before the softmax, where minus infinity becomes
                // a weight of zero and 0 leaves the score unchanged.
                EXPECT_EQ(v, -INFINITY) << "cell " << i;
            }
        }
    }
}

} // namespace
