// Every multi-thread kernel of tensor library v2, computed by the executor
// on 1, 3 and 8 threads, gives the same bytes: each thread writes only its
// own rows. The operands are large enough for each node to be shared (about
// 150 KiB each); under ThreadSanitizer these runs also check the hand-off.
#include "../cpu-fixture.h"

using namespace v2_test;

namespace {

// Builds one result node per table entry from random operands and computes that same node again
// for each thread count in turn. Operands carries what the builders may use, and ThreadCase pairs
// a label with a builder. The test loop makes a new context and new operands for a case,
// overwrites the result buffer before a run, and keeps the bytes of the first run as the value the
// later ones must equal. Nothing here says whether a result is right, only that it does not depend
// on the thread count.
struct Operands {
    ggml_v2_context* ctx;
    ggml_v2_tensor* x;  // 37 x 13 x 80 values in (-2, 2)
    ggml_v2_tensor* y;  // another of the same shape
    ggml_v2_tensor* h;  // x in half precision
};

struct ThreadCase {
    const char* what;
    // A plain function pointer, so a lambda converts to it only while it captures nothing;
    // whatever a builder needs has to come in through Operands.
    ggml_v2_tensor* (*build)(const Operands& in);
};

TEST(V2ThreadCounts, SameBytesOnAnyThreadCount) {
    // The label is also read as data: one that starts with "rope" gets rows of 36 instead of 37,
    // so a new rotary case must keep that prefix. The acc window starts 8 bytes, that is two
    // floats, into x.
    const ThreadCase cases[] = {
        {"mul", [](const Operands& in) { return ggml_v2_mul(in.ctx, in.x, in.y); }},
        {"add", [](const Operands& in) { return ggml_v2_add(in.ctx, in.x, in.y); }},
        {"add1", [](const Operands& in) { return ggml_v2_add1(in.ctx, in.x, ggml_v2_new_f32(in.ctx, 0.5f)); }},
        {"gelu", [](const Operands& in) { return ggml_v2_gelu(in.ctx, in.x); }},
        {"silu", [](const Operands& in) { return ggml_v2_silu(in.ctx, in.x); }},
        {"silu_back", [](const Operands& in) { return ggml_v2_silu_back(in.ctx, in.x, in.y); }},
        {"norm", [](const Operands& in) { return ggml_v2_norm(in.ctx, in.x); }},
        {"rms_norm", [](const Operands& in) { return ggml_v2_rms_norm(in.ctx, in.x); }},
        {"rms_norm_back", [](const Operands& in) { return ggml_v2_rms_norm_back(in.ctx, in.x, in.y); }},
        {"scale", [](const Operands& in) { return ggml_v2_scale(in.ctx, in.x, ggml_v2_new_f32(in.ctx, -3.0f)); }},
        {"diag_mask_inf", [](const Operands& in) { return ggml_v2_diag_mask_inf(in.ctx, in.x, 4); }},
        {"soft_max", [](const Operands& in) { return ggml_v2_soft_max(in.ctx, in.x); }},
        {"soft_max of masked scores",
         [](const Operands& in) {
             // With 1 as the past count, row 0 keeps its first two scores and later rows one more
             // each; the rest reach the softmax as minus infinity.
             return ggml_v2_soft_max(in.ctx, ggml_v2_diag_mask_inf(in.ctx, in.x, 1));
         }},
        {"rope", [](const Operands& in) { return ggml_v2_rope(in.ctx, in.y, 3, 36, 0); }},
        {"rope, neox", [](const Operands& in) { return ggml_v2_rope(in.ctx, in.y, 3, 12, 2); }},
        {"rope of half values", [](const Operands& in) { return ggml_v2_rope(in.ctx, in.h, 0, 36, 1); }},
        {"rope_back", [](const Operands& in) { return ggml_v2_rope_back(in.ctx, in.y, 2, 36, 0); }},
        {"mul_mat of floats", [](const Operands& in) { return ggml_v2_mul_mat(in.ctx, in.x, in.y); }},
        {"mul_mat of half weights", [](const Operands& in) { return ggml_v2_mul_mat(in.ctx, in.h, in.y); }},
        {"cont of a transposed view", [](const Operands& in) { return ggml_v2_cont(in.ctx, ggml_v2_transpose(in.ctx, in.x)); }},
        {"cpy into half precision", [](const Operands& in) { return ggml_v2_cpy(in.ctx, in.x, ggml_v2_dup_tensor(in.ctx, in.h)); }},
        {"acc", [](const Operands& in) { return ggml_v2_acc(in.ctx, in.x, ggml_v2_view_2d(in.ctx, in.y, 5, 6, in.y->nb[1], 0), in.x->nb[1], in.x->nb[2], in.x->nb[3], 8); }},
        {"conv_1d_1s", [](const Operands& in) { return ggml_v2_conv_1d_1s(in.ctx, ggml_v2_view_3d(in.ctx, in.h, 3, 13, 2, in.h->nb[1], in.h->nb[2], 0), ggml_v2_view_2d(in.ctx, in.x, 37, 13, in.x->nb[1], 0)); }},
        {"flash_attn", [](const Operands& in) { return ggml_v2_flash_attn(in.ctx, ggml_v2_view_3d(in.ctx, in.x, 37, 5, 80, in.x->nb[1], in.x->nb[2], 0), in.x, ggml_v2_reshape_3d(in.ctx, in.y, 13, 37, 80), true); }},
    };
    hostlm_test::Rng rng(31);
    SCOPED_TRACE(rng.seed_text());
    for (const ThreadCase& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(16 << 20);
        // rope pairs need an even row: 36
        const int64_t n = std::string(c.what).rfind("rope", 0) == 0 ? 36 : 37;
        // Braced initializers run left to right, so x is drawn before y. h stays null until the
        // next line, as it is made from x's values.
        Operands in{ctx, random_f32(ctx, rng, {n, 13, 80}), random_f32(ctx, rng, {n, 13, 80}), nullptr};
        in.h = values_f16(ctx, {n, 13, 80}, values(in.x));
        ggml_v2_tensor* result = c.build(in);
        std::vector<uint8_t> want;
        for (int n_threads : {1, 3, 8}) {
            // The runs share one buffer. Without this fill, a row skipped on 3 threads would still
            // hold the right bytes from the run before and pass.
            memset(result->data, 0xCD, ggml_v2_nbytes(result));
            compute(ctx, result, n_threads);
            // Empty only on the first pass, so the 1 at the head of the list makes the
            // single-thread run the baseline.
            if (want.empty()) {
                want = bytes(result);
            } else {
                EXPECT_EQ(bytes(result), want) << n_threads << " threads";
            }
        }
    }
}

} // namespace
