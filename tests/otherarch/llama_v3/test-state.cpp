// State blobs and session files of both legacy LLaMA runtimes, one typed
// suite with a v3 and a v2 column: round trips, the blob's layout, the
// blobs and session files they refuse (without reading past their bounds),
// and a session that continues a trained model's greedy run.
#include "v3-fixture.h"
#include "../llama_v2/v2-fixture.h"
#include "llama_v3-state.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

using hostlm_test::TempDir;

namespace {

const std::vector<int32_t> k_prompt = {1, 395, 396}; // [BOS] « You may»

// Offsets of the blob's fields that do not move.
const size_t k_rng_text   = 8;
const size_t k_logits_cap = 8 + 65536;
const size_t k_logits     = k_logits_cap + 16;

std::vector<uint8_t> read_bytes(const std::string& path) {
    const std::string bytes = hostlm_test::read_file(path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

template <typename T> T get_at(const std::vector<uint8_t>& b, size_t at) {
    T v;
    memcpy(&v, b.data() + at, sizeof(v));
    return v;
}

template <typename T> void put_at(std::vector<uint8_t>& b, size_t at, T v) {
    memcpy(b.data() + at, &v, sizeof(v));
}

// The v3 column: the trained model with its two query heads per KV head,
// and a seeded model whose cache is n_embd / 2 wide.
struct V3 {
    using ctx_t = llama_v3_context;
    using Ptr   = v3_test::ContextPtr;
    static constexpr const char* name = "v3";
    static constexpr size_t hparams_size = 52;
    static constexpr const char* load_fn = "llama_v3_load_session_file_internal";

    static std::string trained(const TempDir& dir) { return v3_test::write_tiny(dir); }
    static std::string seeded(const TempDir& dir) {
        mkmodel::LlamaFileSpec spec;
        spec.n_head_kv = 2;
        return v3_test::write_file(dir, spec, "seeded-v3.bin");
    }
    static Ptr make(const std::string& path, int n_ctx, bool logits_all = false, bool embedding = false) {
        llama_v3_context_params p = v3_test::tiny_params();
        p.n_ctx      = n_ctx;
        p.seed       = 7;
        p.logits_all = logits_all;
        p.embedding  = embedding;
        return v3_test::init(path, p);
    }
    static int eval(ctx_t* c, const std::vector<int32_t>& t, int n_past) { return v3_test::eval(c, t, n_past); }
    static const float* logits(ctx_t* c) { return llama_v3_get_logits(c); }
    static int n_vocab(ctx_t* c) { return llama_v3_n_vocab(c); }
    static int kv_count(ctx_t* c) { return llama_v3_get_kv_cache_token_count(c); }
    static std::mt19937& rng(ctx_t* c) { return c->rng; }
    static std::vector<float>& logits_vec(ctx_t* c) { return c->logits; }
    static std::vector<float>& embedding_vec(ctx_t* c) { return c->embedding; }
    static size_t kv_buf_size(ctx_t* c) { return c->kv_self.buf.size; }
    static size_t token_bytes(ctx_t* c) {
        const llama_v3_hparams& hp = c->model.hparams;
        return ggml_element_size(c->kv_self.k) * (hp.n_embd / (hp.n_head / hp.n_head_kv)) * hp.n_layer;
    }
    // Key (l, t, d) and value (l, d, t) of the cache as raw element bytes.
    static std::vector<uint8_t> cache_positions(ctx_t* c, int n_tok) {
        const llama_v3_hparams& hp = c->model.hparams;
        const size_t elt = ggml_element_size(c->kv_self.k);
        const size_t w   = hp.n_embd / (hp.n_head / hp.n_head_kv);
        return gather(static_cast<const uint8_t*>(c->kv_self.k->data),
                      static_cast<const uint8_t*>(c->kv_self.v->data), hp.n_layer, hp.n_ctx, w, elt, n_tok);
    }
    static size_t state_size(ctx_t* c) { return llama_v3_get_state_size(c); }
    static size_t copy(ctx_t* c, uint8_t* dst) { return llama_v3_copy_state_data(c, dst); }
    static size_t set(ctx_t* c, const uint8_t* src) {
        v3_test::LogCapture quiet;
        return llama_v3_set_state_data(c, src);
    }
    static bool save(ctx_t* c, const std::string& path, const std::vector<int32_t>& tokens) {
        v3_test::LogCapture quiet;
        return llama_v3_save_session_file(c, path.c_str(), tokens.data(), tokens.size());
    }
    // The loader's result and what it logged (info-level lines marked "[info] ").
    static bool load(ctx_t* c, const std::string& path, int32_t* out, size_t cap, size_t* n, std::string* log) {
        v3_test::LogCapture capture;
        const bool ok = llama_v3_load_session_file(c, path.c_str(), out, cap, n);
        for (const auto& m : capture.messages) {
            *log += (m.first == LLAMA_V3_LOG_LEVEL_INFO ? "[info] " : "") + m.second;
        }
        return ok;
    }

    static std::vector<uint8_t> gather(const uint8_t* k, const uint8_t* v, size_t n_layer, size_t n_ctx,
                                       size_t w, size_t elt, int n_tok) {
        std::vector<uint8_t> out;
        for (size_t l = 0; l < n_layer; ++l)
            for (int t = 0; t < n_tok; ++t)
                for (size_t d = 0; d < w; ++d) {
                    const uint8_t* at = k + ((l * n_ctx + t) * w + d) * elt;
                    out.insert(out.end(), at, at + elt);
                }
        for (size_t l = 0; l < n_layer; ++l)
            for (size_t d = 0; d < w; ++d)
                for (int t = 0; t < n_tok; ++t) {
                    const uint8_t* at = v + (l * n_ctx * w + d * n_ctx + t) * elt;
                    out.insert(out.end(), at, at + elt);
                }
        return out;
    }
};

// The v2 column: "ggjt" v2 files, each KV head repeated (no grouped heads).
struct V2 {
    using ctx_t = llama_v2_context;
    using Ptr   = v2_test::ContextPtr;
    static constexpr const char* name = "v2";
    static constexpr size_t hparams_size = 32;
    static constexpr const char* load_fn = "llama_v2_load_session_file";

    static std::string trained(const TempDir& dir) { return v2_test::write_tiny(dir, 4); }
    static std::string seeded(const TempDir& dir) {
        mkmodel::LlamaFileSpec spec;
        spec.format = 4;
        return v2_test::write_file(dir, spec, "seeded-v2.bin");
    }
    static Ptr make(const std::string& path, int n_ctx, bool logits_all = false, bool embedding = false) {
        llama_v2_context_params p = v2_test::small_params();
        p.n_ctx      = n_ctx;
        p.seed       = 7;
        p.logits_all = logits_all;
        p.embedding  = embedding;
        return v2_test::init(path, p);
    }
    static int eval(ctx_t* c, const std::vector<int32_t>& t, int n_past) { return v2_test::eval(c, t, n_past); }
    static const float* logits(ctx_t* c) { return llama_v2_get_logits(c); }
    static int n_vocab(ctx_t* c) { return llama_v2_n_vocab(c); }
    static int kv_count(ctx_t* c) { return llama_v2_get_kv_cache_token_count(c); }
    static std::mt19937& rng(ctx_t* c) { return c->rng; }
    static std::vector<float>& logits_vec(ctx_t* c) { return c->logits; }
    static std::vector<float>& embedding_vec(ctx_t* c) { return c->embedding; }
    static size_t kv_buf_size(ctx_t* c) { return c->model.kv_self.buf.size; }
    static size_t token_bytes(ctx_t* c) {
        const llama_v2_hparams& hp = c->model.hparams;
        return ggml_v2_element_size(c->model.kv_self.k) * hp.n_embd * hp.n_layer;
    }
    static std::vector<uint8_t> cache_positions(ctx_t* c, int n_tok) {
        const llama_v2_hparams& hp = c->model.hparams;
        return V3::gather(static_cast<const uint8_t*>(c->model.kv_self.k->data),
                          static_cast<const uint8_t*>(c->model.kv_self.v->data), hp.n_layer, hp.n_ctx,
                          hp.n_embd, ggml_v2_element_size(c->model.kv_self.k), n_tok);
    }
    static size_t state_size(ctx_t* c) { return llama_v2_get_state_size(c); }
    static size_t copy(ctx_t* c, uint8_t* dst) { return llama_v2_copy_state_data(c, dst); }
    static size_t set(ctx_t* c, const uint8_t* src) {
        testing::internal::CaptureStderr();
        const size_t n = llama_v2_set_state_data(c, src);
        testing::internal::GetCapturedStderr();
        return n;
    }
    static bool save(ctx_t* c, const std::string& path, const std::vector<int32_t>& tokens) {
        testing::internal::CaptureStderr();
        const bool ok = llama_v2_save_session_file(c, path.c_str(), tokens.data(), tokens.size());
        testing::internal::GetCapturedStderr();
        return ok;
    }
    static bool load(ctx_t* c, const std::string& path, int32_t* out, size_t cap, size_t* n, std::string* log) {
        testing::internal::CaptureStderr();
        const bool ok = llama_v2_load_session_file(c, path.c_str(), out, cap, n);
        *log += testing::internal::GetCapturedStderr();
        return ok;
    }
};

template <typename R> class LegacyState : public testing::Test {
protected:
    using ctx_t = typename R::ctx_t;

    // The blob of a context as copy writes it into a buffer of the bound.
    static std::vector<uint8_t> blob(ctx_t* c, uint8_t fill = 0) {
        std::vector<uint8_t> b(R::state_size(c), fill);
        b.resize(R::copy(c, b.data()));
        return b;
    }

    // Greedy ids after the logits the context holds, from position n_past.
    static std::vector<int32_t> greedy_from(ctx_t* c, int n_past, int n) {
        std::vector<int32_t> out;
        for (int i = 0; i < n; ++i) {
            const int32_t t = v3_test::argmax(R::logits(c), R::n_vocab(c));
            out.push_back(t);
            if (R::eval(c, {t}, n_past++) != 0) break;
        }
        return out;
    }

    TempDir dir_;
};

using Columns = testing::Types<V3, V2>;
struct ColumnName {
    template <typename R> static std::string GetName(int) { return R::name; }
};
TYPED_TEST_SUITE(LegacyState, Columns, ColumnName);

// ---------------------------------------------------------------------------
// Blobs

// Copy, change the context, then set: the byte count, the logits, the
// cache's filled positions, its count and the generator come back, and the
// next evaluation gives the logits it gave before.
TYPED_TEST(LegacyState, CopyThenSetRestores) {
    using R = TypeParam;
    auto ctx = R::make(R::seeded(this->dir_), 32, false, /*embedding*/ true);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(R::eval(ctx.get(), {1, 5, 9, 14}, 0), 0);

    std::vector<uint8_t> saved(R::state_size(ctx.get()));
    const size_t written = R::copy(ctx.get(), saved.data());
    const int    n_vocab = R::n_vocab(ctx.get());
    const std::vector<float> logits(R::logits(ctx.get()), R::logits(ctx.get()) + n_vocab);
    const std::vector<float> embedding = R::embedding_vec(ctx.get());
    const std::vector<uint8_t> cache = R::cache_positions(ctx.get(), 4);
    std::mt19937 rng = R::rng(ctx.get());

    // the fixed part, the whole logits area, the embedding, two blocks
    EXPECT_EQ(written, 65580 + 4 * R::logits_vec(ctx.get()).capacity() + 4 * embedding.size() +
                           2 * 4 * R::token_bytes(ctx.get()));
    EXPECT_EQ(R::state_size(ctx.get()), 65580 + 4 * R::logits_vec(ctx.get()).capacity() +
                                            4 * embedding.size() + R::kv_buf_size(ctx.get()));

    ASSERT_EQ(R::eval(ctx.get(), {20}, 4), 0);
    const std::vector<float> next(R::logits(ctx.get()), R::logits(ctx.get()) + n_vocab);
    ASSERT_EQ(R::eval(ctx.get(), {30, 31}, 5), 0);
    R::rng(ctx.get()).discard(5);

    EXPECT_EQ(R::set(ctx.get(), saved.data()), written);
    EXPECT_EQ(R::kv_count(ctx.get()), 4);
    EXPECT_EQ(std::vector<float>(R::logits(ctx.get()), R::logits(ctx.get()) + n_vocab), logits);
    EXPECT_EQ(R::embedding_vec(ctx.get()), embedding);
    EXPECT_EQ(R::cache_positions(ctx.get(), 4), cache);
    EXPECT_EQ(R::rng(ctx.get())(), rng()) << "the generator continues where it was";

    ASSERT_EQ(R::eval(ctx.get(), {20}, 4), 0);
    EXPECT_EQ(std::vector<float>(R::logits(ctx.get()), R::logits(ctx.get()) + n_vocab), next);

    // a second copy of the restored context is the same blob
    ASSERT_EQ(R::set(ctx.get(), saved.data()), written);
    std::vector<uint8_t> again(R::state_size(ctx.get()));
    ASSERT_EQ(R::copy(ctx.get(), again.data()), written);
    EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + written, again.begin()));
}

// The layout of a fresh context's blob: generator text, an empty logits
// area, no embedding, an empty cache.
TYPED_TEST(LegacyState, FreshContextLayout) {
    using R = TypeParam;
    auto ctx = R::make(R::seeded(this->dir_), 32);
    ASSERT_NE(ctx, nullptr);
    const std::vector<uint8_t> b = this->blob(ctx.get());
    const size_t cap = R::logits_vec(ctx.get()).capacity();
    ASSERT_GT(cap, 0u);
    ASSERT_EQ(b.size(), 65580 + 4 * cap) << "no embedding, no cached tokens";

    std::ostringstream text;
    text << R::rng(ctx.get());
    const uint64_t rng_size = get_at<uint64_t>(b, 0);
    EXPECT_EQ(rng_size, text.str().size());
    EXPECT_EQ(std::string((const char*)b.data() + k_rng_text, rng_size), text.str());
    EXPECT_TRUE(std::all_of(b.begin() + k_rng_text + rng_size, b.begin() + k_logits_cap,
                            [](uint8_t x) { return x == 0; }))
        << "the generator field is zero past its text";
    EXPECT_EQ(get_at<uint64_t>(b, k_logits_cap), cap);
    EXPECT_EQ(get_at<uint64_t>(b, k_logits_cap + 8), 0u) << "no logits yet";
    const size_t after_logits = k_logits + 4 * cap;
    EXPECT_EQ(get_at<uint64_t>(b, after_logits), 0u) << "embedding_size";
    EXPECT_EQ(get_at<uint64_t>(b, after_logits + 8), R::kv_buf_size(ctx.get())) << "kv_size";
    EXPECT_EQ(get_at<int32_t>(b, after_logits + 16), 0) << "kv_ntok";

    // restoring it sets the count to 0 again
    ASSERT_EQ(R::eval(ctx.get(), {1, 2}, 0), 0);
    ASSERT_EQ(R::set(ctx.get(), b.data()), b.size());
    EXPECT_EQ(R::kv_count(ctx.get()), 0);
}

// The logits area past logits_size: v3 writes zeros over whatever the
// destination held, v2 leaves the destination's bytes; a session file holds
// zeros there in both.
TYPED_TEST(LegacyState, LogitsPadding) {
    using R = TypeParam;
    const bool keeps_destination = std::string(R::name) == "v2";
    // logits_all: room for every position, one batch's rows filled
    auto ctx = R::make(R::seeded(this->dir_), 8, /*logits_all*/ true);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(R::eval(ctx.get(), {1, 5}, 0), 0);
    const size_t cap  = R::logits_vec(ctx.get()).capacity();
    const size_t size = R::logits_vec(ctx.get()).size();
    ASSERT_LT(size, cap);

    const std::vector<uint8_t> b = this->blob(ctx.get(), 0xA5);
    EXPECT_EQ(get_at<uint64_t>(b, k_logits_cap + 8), size);
    const auto pad_begin = b.begin() + k_logits + 4 * size;
    const auto pad_end   = b.begin() + k_logits + 4 * cap;
    const uint8_t expect = keeps_destination ? 0xA5 : 0x00;
    EXPECT_TRUE(std::all_of(pad_begin, pad_end, [&](uint8_t x) { return x == expect; }));
    EXPECT_EQ(memcmp(&b[k_logits], R::logits_vec(ctx.get()).data(), 4 * size), 0);

    const std::string path = this->dir_.file("padding.session");
    ASSERT_TRUE(R::save(ctx.get(), path, {1, 5}));
    const std::vector<uint8_t> file = read_bytes(path);
    const size_t state = 8 + R::hparams_size + 4 + 4 * 2;
    ASSERT_EQ(file.size(), state + b.size());
    EXPECT_TRUE(std::all_of(file.begin() + state + k_logits + 4 * size, file.begin() + state + k_logits + 4 * cap,
                            [](uint8_t x) { return x == 0; }));
}

// Blobs set refuses with 0, the context left as it was; the blob buffer is
// exactly the bound, so a read past it is an AddressSanitizer error.
TYPED_TEST(LegacyState, SetRefusesBlobs) {
    using R = TypeParam;
    auto ctx = R::make(R::seeded(this->dir_), 32);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(R::eval(ctx.get(), {1, 5, 9}, 0), 0);
    const std::vector<uint8_t> good = this->blob(ctx.get());
    const size_t cap   = R::logits_vec(ctx.get()).capacity();
    const size_t kv_at = k_logits + 4 * cap + 8; // embedding_size 0, no embedding

    struct Row {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> tamper;
    };
    const Row rows[] = {
        // a length beyond the 64 KiB field would read past it
        {"rng_size > 65536", [](std::vector<uint8_t>& b) { put_at<uint64_t>(b, 0, 65537); }},
        {"rng_size huge", [](std::vector<uint8_t>& b) { put_at<uint64_t>(b, 0, ~0ull); }},
        // text that is no generator state leaves a half-set engine
        {"generator text", [](std::vector<uint8_t>& b) { memcpy(&b[k_rng_text], "x y z", 5); }},
        // a logits area of another size shifts every later field
        {"logits_cap", [](std::vector<uint8_t>& b) { put_at<uint64_t>(b, k_logits_cap, get_at<uint64_t>(b, k_logits_cap) + 1); }},
        {"logits_cap huge", [](std::vector<uint8_t>& b) { put_at<uint64_t>(b, k_logits_cap, ~0ull / 2); }},
        // more logits than the area holds would overrun the logits buffer
        {"logits_size > logits_cap", [cap](std::vector<uint8_t>& b) { put_at<uint64_t>(b, k_logits_cap + 8, cap + 1); }},
        // an embedding the context does not keep would be written past it
        {"embedding_size", [cap](std::vector<uint8_t>& b) { put_at<uint64_t>(b, k_logits + 4 * cap, 64); }},
        // a cache of another size: another context's blob
        {"kv_size", [kv_at](std::vector<uint8_t>& b) { put_at<uint64_t>(b, kv_at, get_at<uint64_t>(b, kv_at) - 1); }},
        // more tokens than positions would copy past the cache
        {"kv_ntok > n_ctx", [kv_at](std::vector<uint8_t>& b) { put_at<int32_t>(b, kv_at + 8, 33); }},
        {"kv_ntok negative", [kv_at](std::vector<uint8_t>& b) { put_at<int32_t>(b, kv_at + 8, -1); }},
    };
    const int n_vocab = R::n_vocab(ctx.get());
    const std::vector<float> logits(R::logits(ctx.get()), R::logits(ctx.get()) + n_vocab);
    const std::vector<uint8_t> cache = R::cache_positions(ctx.get(), 3);
    for (const Row& row : rows) {
        std::vector<uint8_t> b(R::state_size(ctx.get()), 0);
        std::copy(good.begin(), good.end(), b.begin());
        row.tamper(b);
        const std::mt19937 rng = R::rng(ctx.get());
        EXPECT_EQ(R::set(ctx.get(), b.data()), 0u) << row.what;
        EXPECT_EQ(R::kv_count(ctx.get()), 3) << row.what;
        EXPECT_TRUE(R::rng(ctx.get()) == rng) << row.what << ": the generator is unchanged";
        EXPECT_EQ(std::vector<float>(R::logits(ctx.get()), R::logits(ctx.get()) + n_vocab), logits) << row.what;
        EXPECT_EQ(R::cache_positions(ctx.get(), 3), cache) << row.what;
    }
    // the blob a context of another n_ctx wrote: its cache size differs
    auto other = R::make(R::seeded(this->dir_), 16);
    ASSERT_NE(other, nullptr);
    std::vector<uint8_t> b(std::max(R::state_size(ctx.get()), good.size()), 0);
    const std::vector<uint8_t> small = this->blob(other.get());
    std::copy(small.begin(), small.end(), b.begin());
    EXPECT_EQ(R::set(ctx.get(), b.data()), 0u);
}

// ---------------------------------------------------------------------------
// Session files

// A session file's header and tokens, and loading it back with room for
// exactly its tokens; no tokens and no room also load.
TYPED_TEST(LegacyState, SessionLayoutAndEdges) {
    using R = TypeParam;
    auto ctx = R::make(R::seeded(this->dir_), 32);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(R::eval(ctx.get(), {1, 5, 9}, 0), 0);
    const std::string path = this->dir_.file("s.session");
    ASSERT_TRUE(R::save(ctx.get(), path, {1, 5, 9}));

    const std::vector<uint8_t> file = read_bytes(path);
    const size_t h = R::hparams_size;
    ASSERT_GE(file.size(), 8 + h + 16);
    EXPECT_EQ(get_at<uint32_t>(file, 0), 0x6767736eu);
    EXPECT_EQ(get_at<uint32_t>(file, 4), 1u);
    EXPECT_EQ(get_at<uint32_t>(file, 12), 32u) << "n_ctx is the second hyper-parameter";
    EXPECT_EQ(get_at<uint32_t>(file, 8 + h), 3u);
    EXPECT_EQ(get_at<int32_t>(file, 8 + h + 4 + 8), 9);
    const std::vector<uint8_t> b = this->blob(ctx.get());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), file.begin() + 8 + h + 16)) << "then the blob";

    auto fresh = R::make(R::seeded(this->dir_), 32);
    ASSERT_NE(fresh, nullptr);
    std::vector<int32_t> tokens(3, -1);
    size_t n = 99;
    std::string log;
    EXPECT_TRUE(R::load(fresh.get(), path, tokens.data(), 3, &n, &log)) << log;
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(tokens, std::vector<int32_t>({1, 5, 9}));
    EXPECT_EQ(R::kv_count(fresh.get()), 3);

    auto empty = R::make(R::seeded(this->dir_), 32);
    ASSERT_NE(empty, nullptr);
    const std::string none = this->dir_.file("none.session");
    ASSERT_TRUE(R::save(empty.get(), none, {}));
    EXPECT_EQ(read_bytes(none).size(), 8 + h + 4 + this->blob(empty.get()).size()) << "no token bytes";
    n = 99;
    EXPECT_TRUE(R::load(fresh.get(), none, nullptr, 0, &n, &log)) << log;
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(R::kv_count(fresh.get()), 0);

    // a path that cannot be opened: false, nothing thrown
    EXPECT_FALSE(R::save(ctx.get(), this->dir_.file("no/such/dir/s.session"), {1}));
}

// Session files the loader refuses: false, the message, the tokens stored
// only where the checks before it passed, and the context unchanged.
TYPED_TEST(LegacyState, SessionTamperTable) {
    using R = TypeParam;
    auto ctx = R::make(R::seeded(this->dir_), 32);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(R::eval(ctx.get(), {1, 5, 9}, 0), 0);
    const std::string path = this->dir_.file("good.session");
    ASSERT_TRUE(R::save(ctx.get(), path, {1, 5, 9}));
    const std::vector<uint8_t> good = read_bytes(path);
    const size_t h      = R::hparams_size;
    const size_t state  = 8 + h + 4 + 12;
    const size_t cap    = R::logits_vec(ctx.get()).capacity();
    const size_t kv_at  = state + k_logits + 4 * cap + 8;

    struct Row {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> tamper;
        size_t      capacity;
        const char* message;
        int         stored; // 0: nothing, 1: count and tokens, 2: no count (the ids may be half read)
    };
    const size_t extra = R::state_size(ctx.get());
    const Row rows[] = {
        // another file kind
        {"magic", [](std::vector<uint8_t>& b) { put_at<uint32_t>(b, 0, 0x67676a74); }, 8,
         "unknown (magic, version) for session file: 67676a74, 00000001", 0},
        // the current runtime's version 2 sessions
        {"version", [](std::vector<uint8_t>& b) { put_at<uint32_t>(b, 4, 2); }, 8,
         "unknown (magic, version) for session file: 6767736e, 00000002", 0},
        // the same model loaded with another context size
        {"hparams n_ctx", [](std::vector<uint8_t>& b) { put_at<uint32_t>(b, 12, 64); }, 8,
         "model hparams didn't match from session file!", 0},
        {"hparams later field", [h](std::vector<uint8_t>& b) { b[8 + h - 12] ^= 1; }, 8,
         "model hparams didn't match from session file!", 0},
        // more tokens than the caller has room for
        {"tokens over capacity", [](std::vector<uint8_t>&) {}, 2,
         "token count in session file exceeded capacity! 3 > 2", 0},
        {"token count huge", [h](std::vector<uint8_t>& b) { put_at<uint32_t>(b, 8 + h, 0xFFFFFFFFu); }, 8,
         "token count in session file exceeded capacity! 4294967295 > 8", 0},
        // a cut file: the tokens end early
        {"cut in the tokens", [h](std::vector<uint8_t>& b) { b.resize(8 + h + 8); }, 8,
         "unexpectedly reached end of file", 2},
        // a state longer than the context's bound
        {"state too big", [extra](std::vector<uint8_t>& b) { b.resize(b.size() + extra, 0); }, 8,
         "the state size in session file is too big!", 1},
        // fields of the blob itself
        {"rng_size > 65536", [state](std::vector<uint8_t>& b) { put_at<uint64_t>(b, state, 65537); }, 8,
         "generator text of 65537 bytes (at most 65536)", 1},
        {"logits_cap", [state](std::vector<uint8_t>& b) { put_at<uint64_t>(b, state + k_logits_cap, 7); }, 8,
         "logits capacity 7", 1},
        {"kv_ntok > n_ctx", [kv_at](std::vector<uint8_t>& b) { put_at<int32_t>(b, kv_at + 8, 33); }, 8,
         "33 cached tokens (0 to 32)", 1},
        {"kv_size", [kv_at](std::vector<uint8_t>& b) { put_at<uint64_t>(b, kv_at, 12345); }, 8,
         "cache buffer of 12345 bytes", 1},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> bytes = good;
        row.tamper(bytes);
        const std::string bad = this->dir_.file("bad.session");
        hostlm_test::write_file(bad, std::string(bytes.begin(), bytes.end()));

        auto target = R::make(R::seeded(this->dir_), 32);
        ASSERT_NE(target, nullptr);
        ASSERT_EQ(R::eval(target.get(), {2}, 0), 0);
        const std::vector<uint8_t> before = this->blob(target.get());
        std::vector<int32_t> tokens(8, -1);
        size_t n = 99;
        std::string log;
        EXPECT_FALSE(R::load(target.get(), bad, tokens.data(), row.capacity, &n, &log)) << row.what;
        EXPECT_NE(log.find(row.message), std::string::npos) << row.what << ": " << log;
        if (row.stored == 1) {
            EXPECT_EQ(n, 3u) << row.what;
            EXPECT_EQ(std::vector<int32_t>(tokens.begin(), tokens.begin() + 3), std::vector<int32_t>({1, 5, 9}))
                << row.what;
        } else {
            EXPECT_EQ(n, 99u) << row.what;
            if (row.stored == 0) {
                EXPECT_EQ(tokens, std::vector<int32_t>(8, -1)) << row.what;
            }
        }
        EXPECT_EQ(this->blob(target.get()), before) << row.what << ": the context is unchanged";
    }
}

// v3 logs a hyper-parameter mismatch at information level, the other
// refusals as errors; v2 prints both.
TEST(LegacyStateV3, MismatchIsInformation) {
    TempDir dir;
    auto ctx = V3::make(V3::seeded(dir), 32);
    ASSERT_NE(ctx, nullptr);
    const std::string path = dir.file("s.session");
    ASSERT_TRUE(V3::save(ctx.get(), path, {}));
    auto other = V3::make(V3::seeded(dir), 16);
    ASSERT_NE(other, nullptr);
    size_t n = 0;
    std::string log;
    EXPECT_FALSE(V3::load(other.get(), path, nullptr, 0, &n, &log));
    EXPECT_EQ(log, "[info] llama_v3_load_session_file_internal : model hparams didn't match from session file!\n");
}

// The blob goes through any writer: one that keeps what it is given gets
// the bytes of the buffer writer, and both count them.
TEST(LegacyStateV3, AnyWriterGetsTheSameBytes) {
    struct keeper : llama_v3_data_context {
        std::vector<uint8_t> bytes;
        void write(const void* src, size_t size) override {
            bytes.insert(bytes.end(), (const uint8_t*)src, (const uint8_t*)src + size);
        }
        size_t get_size_written() override { return bytes.size(); }
    };
    TempDir dir;
    auto ctx = V3::make(V3::seeded(dir), 32);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(V3::eval(ctx.get(), {1, 5, 9}, 0), 0);
    keeper k;
    llama_v3_copy_state_data_internal(ctx.get(), &k);
    std::vector<uint8_t> buffer(llama_v3_get_state_size(ctx.get()));
    llama_v3_data_buffer_context b(buffer.data());
    llama_v3_copy_state_data_internal(ctx.get(), &b);
    ASSERT_EQ(b.get_size_written(), k.get_size_written());
    buffer.resize(b.get_size_written());
    EXPECT_EQ(k.bytes, buffer);
}

// ---------------------------------------------------------------------------
// End to end

// A session saved after the prompt and loaded into a fresh context
// continues the trained model's greedy run with the same ids.
TYPED_TEST(LegacyState, SessionContinuesGreedyRun) {
    using R = TypeParam;
    const std::string model = R::trained(this->dir_);
    const int n = 16;

    std::vector<int32_t> straight;
    {
        auto ctx = R::make(model, 64);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(R::eval(ctx.get(), k_prompt, 0), 0);
        straight = this->greedy_from(ctx.get(), (int)k_prompt.size(), n);
    }
    ASSERT_EQ(straight, std::vector<int32_t>(v3_test::tiny_greedy_ids().begin(), v3_test::tiny_greedy_ids().begin() + n));

    const std::string path = this->dir_.file("prompt.session");
    {
        auto ctx = R::make(model, 64);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(R::eval(ctx.get(), k_prompt, 0), 0);
        ASSERT_TRUE(R::save(ctx.get(), path, k_prompt));
    }
    auto fresh = R::make(model, 64);
    ASSERT_NE(fresh, nullptr);
    std::vector<int32_t> tokens(64);
    size_t n_tokens = 0;
    std::string log;
    ASSERT_TRUE(R::load(fresh.get(), path, tokens.data(), tokens.size(), &n_tokens, &log)) << log;
    tokens.resize(n_tokens);
    EXPECT_EQ(tokens, k_prompt);
    EXPECT_EQ(this->greedy_from(fresh.get(), (int)n_tokens, n), straight);
}

} // namespace
