// The state blob: its layout field by field against the context it came
// from, its size bound, copy and restore into a fresh context giving the
// same next logits (F32 and F16 caches, used cells above the head, a full
// cache), and the refusal table of blobs that do not fit or are corrupt.
#include "state-fixture.h"
#include "state.h"

#include <functional>
#include <sstream>

using context_test::ContextPtr;
using context_test::new_context;
using context_test::small_params;
using hostlm_test::TempDir;
using llama_test::LogCapture;
using model_test::ModelPtr;
using state_test::blob_of;
using state_test::blob_value;
using state_test::cells_of;
using state_test::decode_at;
using state_test::next_logits;
using state_test::prompt;

namespace {

// The blob's fields, read with the layout written out here on its own.
struct BlobView {
    uint64_t rng_size = 0;
    std::string rng_text;
    bool rng_tail_zero = true;
    uint64_t logits_cap = 0, logits_size = 0;
    std::vector<float> logits;
    bool logits_tail_zero = true;
    uint64_t embedding_size = 0;
    std::vector<float> embedding;
    uint64_t kv_buf_size = 0;
    uint32_t kv_head = 0, kv_size = 0;
    size_t at_embedding_size = 0, at_kv_buf_size = 0, at_kv_head = 0, at_kv_size = 0,
           at_keys = 0, at_values = 0, at_cells = 0;
    std::vector<std::pair<int32_t, std::vector<int32_t>>> cells;
    size_t end = 0;
};

BlobView view_of(const std::vector<uint8_t>& b, const llama_context* ctx) {
    BlobView v;
    size_t at = 0;
    auto u64 = [&]() { const uint64_t x = blob_value<uint64_t>(b, at); at += 8; return x; };
    auto u32 = [&]() { const uint32_t x = blob_value<uint32_t>(b, at); at += 4; return x; };
    v.rng_size = u64();
    v.rng_text.assign((const char*)&b[at], (size_t)v.rng_size);
    for (size_t i = at + v.rng_size; i < at + 65536; ++i) v.rng_tail_zero &= b[i] == 0;
    at += 65536;
    v.logits_cap  = u64();
    v.logits_size = u64();
    v.logits.resize(v.logits_size);
    if (v.logits_size) memcpy(v.logits.data(), &b[at], v.logits_size * 4);
    for (size_t i = at + v.logits_size * 4; i < at + v.logits_cap * 4; ++i) v.logits_tail_zero &= b[i] == 0;
    at += v.logits_cap * 4;
    v.at_embedding_size = at;
    v.embedding_size = u64();
    v.embedding.resize(v.embedding_size);
    if (v.embedding_size) memcpy(v.embedding.data(), &b[at], v.embedding_size * 4);
    at += v.embedding_size * 4;
    v.at_kv_buf_size = at;
    v.kv_buf_size = u64();
    v.at_kv_head = at;
    v.kv_head = u32();
    v.at_kv_size = at;
    v.kv_size = u32();
    v.at_keys = at;
    if (v.kv_buf_size != 0) {
        const llama_hparams& hp = ctx->model.hparams;
        const size_t n = (size_t)hp.n_layer * v.kv_head * (hp.n_embd / (hp.n_head / hp.n_head_kv));
        at += n * ggml_element_size(ctx->kv_self.k);
        v.at_values = at;
        at += n * ggml_element_size(ctx->kv_self.v);
    }
    v.at_cells = at;
    for (uint32_t i = 0; i < v.kv_size; ++i) {
        const int32_t pos = blob_value<int32_t>(b, at);
        at += 4;
        const uint64_t n = u64();
        std::vector<int32_t> ids(n);
        if (n) memcpy(ids.data(), &b[at], n * 4);
        at += n * 4;
        v.cells.push_back({pos, ids});
    }
    v.end = at;
    return v;
}

std::string rng_text(const std::mt19937& rng) {
    std::ostringstream s;
    s << rng;
    return s.str();
}

// A cache element as a float, for either element type.
float cache_at(const ggml_tensor* t, size_t i) {
    return t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(((const ggml_fp16_t*)t->data)[i])
                                    : ((const float*)t->data)[i];
}
float section_at(const std::vector<uint8_t>& b, size_t at, ggml_type type, size_t i) {
    return type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(blob_value<ggml_fp16_t>(b, at + 2 * i))
                                 : blob_value<float>(b, at + 4 * i);
}

struct Fixture {
    TempDir  dir;
    ModelPtr model;
    Fixture() : model(context_test::load_model(llama_test::write_model(dir, state_test::model_spec()))) {}
};

const size_t kFixed = 65580 + 4; // rng, the three sizes, kv_buf_size, kv_head, kv_size

} // namespace

// Every field of the blob of a context that decoded the prompt, with an
// embedding and a cell shared by sequences 0 and 3.
TEST(State, BlobLayout) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    for (bool f16 : {false, true}) {
        SCOPED_TRACE(f16 ? "f16 cache" : "f32 cache");
        llama_context_params p = small_params(64, f16);
        p.embedding = true;
        ContextPtr ctx = new_context(f.model.get(), p);
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(decode_at(ctx.get(), prompt(), 0));
        llama_kv_cache_seq_cp(ctx.get(), 0, 3, 4, 5);

        const std::vector<uint8_t> blob = blob_of(ctx.get());
        const BlobView v = view_of(blob, ctx.get());
        EXPECT_EQ(v.rng_text, rng_text(ctx->rng));
        EXPECT_EQ(v.rng_size, v.rng_text.size());
        EXPECT_TRUE(v.rng_tail_zero);

        const int n_vocab = llama_n_vocab(f.model.get());
        EXPECT_EQ(v.logits_cap, ctx->logits.capacity());
        ASSERT_EQ(v.logits_size, (uint64_t)n_vocab);
        EXPECT_EQ(memcmp(v.logits.data(), llama_get_logits(ctx.get()), n_vocab * 4), 0);
        EXPECT_TRUE(v.logits_tail_zero);
        ASSERT_EQ(v.embedding_size, 64u);
        EXPECT_EQ(memcmp(v.embedding.data(), llama_get_embeddings(ctx.get()), 64 * 4), 0);

        EXPECT_EQ(v.kv_buf_size, ctx->kv_self.buf.size);
        EXPECT_EQ(v.kv_head, 10u);
        EXPECT_EQ(v.kv_size, 64u);

        // keys: layer, cell, element; values: layer, element, cell
        const size_t gqa = 16, n_ctx = 64;
        const ggml_type type = f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        EXPECT_EQ(v.at_values - v.at_keys, 2 * 10 * gqa * ggml_type_size(type));
        for (size_t l = 0; l < 2; ++l) {
            for (size_t c = 0; c < 10; ++c) {
                for (size_t e = 0; e < gqa; ++e) {
                    ASSERT_EQ(section_at(blob, v.at_keys, type, (l * 10 + c) * gqa + e),
                              cache_at(ctx->kv_self.k, l * n_ctx * gqa + c * gqa + e));
                    ASSERT_EQ(section_at(blob, v.at_values, type, (l * gqa + e) * 10 + c),
                              cache_at(ctx->kv_self.v, l * n_ctx * gqa + e * n_ctx + c));
                }
            }
        }

        ASSERT_EQ(v.cells.size(), 64u);
        for (size_t c = 0; c < 64; ++c) {
            SCOPED_TRACE("cell " + std::to_string(c));
            const std::vector<int32_t> ids = c == 4 ? std::vector<int32_t>{0, 3}
                                           : c < 10 ? std::vector<int32_t>{0}
                                                    : std::vector<int32_t>{};
            EXPECT_EQ(v.cells[c].first, c < 10 ? (int32_t)c : -1);
            EXPECT_EQ(v.cells[c].second, ids);
        }
        EXPECT_EQ(v.end, blob.size());
        // the bound counts the whole cache buffer instead of the cells saved
        EXPECT_EQ(llama_get_state_size(ctx.get()) - blob.size(),
                  v.kv_buf_size - (v.at_cells - v.at_keys));
    }
}

// A context that has not decoded: no logits but their padding, no key or
// value sections, every cell record.
TEST(State, FreshContext) {
    Fixture f;
    ContextPtr ctx = new_context(f.model.get(), small_params(64));
    ASSERT_NE(ctx, nullptr);
    const std::vector<uint8_t> blob = blob_of(ctx.get());
    const BlobView v = view_of(blob, ctx.get());
    const size_t cap = (size_t)llama_n_vocab(f.model.get());
    EXPECT_EQ(v.logits_cap, cap);
    EXPECT_EQ(v.logits_size, 0u);
    EXPECT_TRUE(v.logits_tail_zero);
    EXPECT_EQ(v.embedding_size, 0u);
    EXPECT_EQ(v.kv_head, 0u);
    EXPECT_EQ(v.at_cells, v.at_keys);
    ASSERT_EQ(v.cells.size(), 64u);
    for (const auto& c : v.cells) EXPECT_EQ(c, (std::pair<int32_t, std::vector<int32_t>>{-1, {}}));
    EXPECT_EQ(blob.size(), kFixed + 4 * cap + 12 * 64);
    EXPECT_EQ(llama_get_state_size(ctx.get()), blob.size() + ctx->kv_self.buf.size);
}

// Each sequence id added to a cell adds 4 bytes to the bound.
TEST(State, SizeGrowsPerSequenceId) {
    Fixture f;
    ContextPtr ctx = new_context(f.model.get(), small_params(64));
    ASSERT_TRUE(decode_at(ctx.get(), prompt(), 0));
    const size_t before = llama_get_state_size(ctx.get());
    llama_kv_cache_seq_cp(ctx.get(), 0, 1, 0, 3); // three cells
    EXPECT_EQ(llama_get_state_size(ctx.get()), before + 3 * 4);
    llama_kv_cache_seq_cp(ctx.get(), 0, 2, 0, -1); // ten cells
    EXPECT_EQ(llama_get_state_size(ctx.get()), before + 13 * 4);
}

// Copy, then restore into a fresh context of the same model and settings:
// the same byte count, cells, generator and bit-identical next logits.
TEST(State, CopyRestoreGivesSameNextLogits) {
    Fixture f;
    struct Row {
        bool f16, embedding, logits_all;
    } rows[] = {{false, false, false}, {true, false, false}, {false, true, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.f16 ? "f16" : "f32") + (r.embedding ? " embedding" : "") +
                     (r.logits_all ? " logits_all" : ""));
        llama_context_params p = small_params(64, r.f16);
        p.embedding  = r.embedding;
        p.logits_all = r.logits_all;
        p.seed       = 99;
        ContextPtr a = new_context(f.model.get(), p);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(decode_at(a.get(), prompt(), 0));
        a->rng.discard(17); // a generator that has moved on
        const std::vector<uint8_t> blob = blob_of(a.get());

        p.seed = 1;
        ContextPtr b = new_context(f.model.get(), p);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(llama_set_state_data(b.get(), blob.data()), blob.size());
        EXPECT_EQ(cells_of(b.get()), cells_of(a.get()));
        EXPECT_EQ(b->kv_self.head, a->kv_self.head);
        EXPECT_TRUE(b->rng == a->rng);
        EXPECT_TRUE(b->logits == a->logits);
        EXPECT_TRUE(b->embedding == a->embedding);
        EXPECT_TRUE(blob_of(b.get()) == blob);

        const std::vector<float> la = next_logits(a.get(), 42, 10);
        const std::vector<float> lb = next_logits(b.get(), 42, 10);
        EXPECT_TRUE(la == lb);
    }
}

// Used cells above the head keep their keys and values: the head moves back
// to a freed cell, and wraps to 0 when the last cell is filled.
TEST(State, UsedCellsAboveHeadTravel) {
    Fixture f;
    hostlm_test::Rng rng(3);
    std::vector<llama_token> tokens(32);
    for (llama_token& t : tokens) t = rng.uniform_int(3, 300);

    using Step = std::function<void(llama_context*)>;
    const Step nothing = [](llama_context*) {};
    struct Row {
        const char* why;
        size_t      n_prompt;
        Step        before_save;   // on the saved context
        Step        after_restore; // on both
        llama_pos   next_pos;
        uint32_t    want_saved;
        bool        same_slot; // the next token lands in the same cell of both
    } rows[] = {
        // head 10, cells 15-19 still used; the restored head is 20
        {"cells 10-14 freed", 20, [](llama_context* c) { llama_kv_cache_seq_rm(c, 0, 10, 15); }, nothing, 20, 20, false},
        // head wrapped to 0: every cell travels, and the head is 0 again
        {"cache full", 32, nothing, [](llama_context* c) { llama_kv_cache_seq_rm(c, 0, 31, -1); }, 31, 32, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        ContextPtr a = new_context(f.model.get(), small_params(32));
        ASSERT_TRUE(decode_at(a.get(), {tokens.begin(), tokens.begin() + (long)r.n_prompt}, 0));
        r.before_save(a.get());
        const std::vector<uint8_t> blob = blob_of(a.get());
        EXPECT_EQ(view_of(blob, a.get()).kv_head, r.want_saved);

        ContextPtr b = new_context(f.model.get(), small_params(32));
        ASSERT_EQ(llama_set_state_data(b.get(), blob.data()), blob.size());
        EXPECT_EQ(cells_of(b.get()), cells_of(a.get()));
        r.after_restore(a.get());
        r.after_restore(b.get());
        const std::vector<float> la = next_logits(a.get(), 42, r.next_pos);
        const std::vector<float> lb = next_logits(b.get(), 42, r.next_pos);
        if (r.same_slot) {
            EXPECT_TRUE(la == lb);
        } else {
            // another cell, so another order of the attention sums; keys lost
            // would move the logits by far more
            std::vector<double> ref(la.begin(), la.end());
            EXPECT_LT(context_test::relative_error(lb.data(), ref), 1e-5);
        }
    }
}

// Blobs that do not fit the context or are corrupt: refused whole, with the
// check named, and the context left as it was.
TEST(State, RefusalTable) {
    Fixture f;
    ContextPtr a = new_context(f.model.get(), small_params(64));
    ASSERT_TRUE(decode_at(a.get(), prompt(), 0));
    const std::vector<uint8_t> good = blob_of(a.get());
    const BlobView v = view_of(good, a.get());

    ContextPtr small = new_context(f.model.get(), small_params(32));
    ASSERT_TRUE(decode_at(small.get(), prompt(), 0));
    const std::vector<uint8_t> from_small = blob_of(small.get());

    using Edit = std::function<void(std::vector<uint8_t>&)>;
    auto set_u64 = [](size_t at, uint64_t x) { return [=](std::vector<uint8_t>& b) { state_test::set_blob_value(b, at, x); }; };
    auto set_u32 = [](size_t at, uint32_t x) { return [=](std::vector<uint8_t>& b) { state_test::set_blob_value(b, at, x); }; };
    auto cut_at  = [](size_t n) { return [=](std::vector<uint8_t>& b) { b.resize(n); }; };
    struct Row {
        const char* why;
        Edit        edit;
        std::string want;
    } rows[] = {
        {"generator text longer than its field", set_u64(0, 70000), "generator text of 70000 bytes (at most 65536)"},
        {"generator text that does not parse", [](std::vector<uint8_t>& b) { b[8] = 'x'; },
         "the generator text does not parse (!rng_ss.fail())"},
        {"empty generator text", set_u64(0, 0), "the generator text does not parse (!rng_ss.fail())"},
        {"other logits capacity", set_u64(state_test::k_logits_cap_at, v.logits_cap + 1),
         "(ctx->logits.capacity() == logits_cap)"},
        {"more logits than their capacity", set_u64(state_test::k_logits_cap_at + 8, v.logits_cap + 1),
         "beyond their capacity"},
        {"an embedding the context does not keep", set_u64(v.at_embedding_size, 64),
         "embedding of 64 values, the context's holds 0 (ctx->embedding.capacity() == embedding_size)"},
        {"other cache buffer", set_u64(v.at_kv_buf_size, v.kv_buf_size + 1), "(kv_self.buf.size == kv_buf_size)"},
        {"more cells than the cache", set_u32(v.at_kv_size, 65), "cache of 65 cells with head 10, the context's has 64 cells"},
        {"head beyond the cells", set_u32(v.at_kv_head, 65), "cache of 64 cells with head 65, the context's has 64 cells"},
        {"another context size", [&](std::vector<uint8_t>& b) { b = from_small; }, "(kv_self.buf.size == kv_buf_size)"},
        {"cut inside the generator", cut_at(1000), "the state ends inside the generator text"},
        {"cut inside the keys", cut_at(v.at_keys + 100), "the state ends inside the keys"},
        {"cut inside the values", cut_at(v.at_values + 100), "the state ends inside the values"},
        {"cut inside the cells", cut_at(v.at_cells + 24), "the state ends inside a cell record"},
        {"a cell with more ids than bytes", set_u64(v.at_cells + 4, (uint64_t)1 << 40),
         "the state ends inside a cell's sequence ids"},
        {"nothing at all", cut_at(0), "the state ends inside the generator size"},
    };

    ContextPtr b = new_context(f.model.get(), small_params(64));
    ASSERT_TRUE(decode_at(b.get(), {7, 8, 9}, 0));
    const std::vector<uint8_t> b_before = blob_of(b.get());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        std::vector<uint8_t> blob = good;
        r.edit(blob);
        std::string error;
        EXPECT_EQ(llama_set_state_data_internal(b.get(), blob.data(), blob.size(), false, &error, nullptr), 0u);
        EXPECT_NE(error.find(r.want), std::string::npos) << error;
        EXPECT_TRUE(blob_of(b.get()) == b_before);
    }

    // the exported entry logs the refusal and returns 0
    std::vector<uint8_t> blob = good;
    state_test::set_blob_value<uint64_t>(blob, v.at_kv_buf_size, 1);
    LogCapture log;
    EXPECT_EQ(llama_set_state_data(b.get(), blob.data()), 0u);
    EXPECT_NE(log.all().find("llama_set_state_data: state refused: cache buffer of 1 bytes"), std::string::npos)
        << log.all();
    EXPECT_TRUE(blob_of(b.get()) == b_before);
    // and the good blob still restores
    EXPECT_EQ(llama_set_state_data(b.get(), good.data()), good.size());
    EXPECT_TRUE(blob_of(b.get()) == good);
}

// The exported restore takes no length: in a buffer of exactly
// llama_get_state_size bytes, a cell whose id count runs past the buffer is
// refused before anything is read beyond it.
TEST(State, ExportedRestoreReadsNoFurtherThanTheStateSize) {
    Fixture f;
    ContextPtr a = new_context(f.model.get(), small_params(64));
    ASSERT_TRUE(decode_at(a.get(), prompt(), 0));
    const std::vector<uint8_t> good = blob_of(a.get());
    const BlobView v = view_of(good, a.get());

    std::vector<uint8_t> blob = good;
    blob.resize(llama_get_state_size(a.get()));
    // the last cell's id count, raised by the bytes the buffer has left
    const size_t last_count = v.end - 8 - 4 * v.cells.back().second.size();
    const size_t spare      = (blob.size() - v.end) / 4;
    state_test::set_blob_value<uint64_t>(blob, last_count, v.cells.back().second.size() + spare + 1);

    LogCapture log;
    EXPECT_EQ(llama_set_state_data(a.get(), blob.data()), 0u);
    EXPECT_NE(log.all().find("the state ends inside a cell's sequence ids"), std::string::npos)
        << log.all();
    EXPECT_TRUE(blob_of(a.get()) == good);
}
