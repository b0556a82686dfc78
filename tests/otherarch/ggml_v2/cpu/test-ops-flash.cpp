// Tensor library v2's fused attention and feed-forward blocks against
// double-precision references: the causal mask, key counts that leave spare
// score slots, both element types, and the checks of the operand shapes.
#include "cpu-fixture.h"

namespace {

using namespace v2_test;

// q D x N x H, k D x M x H, v M x D x H (values transposed): dst D x N x H.
std::vector<double> attention_reference(const std::vector<float>& q, const std::vector<float>& k,
                                        const std::vector<float>& v, int D, int N, int M, int H,
                                        bool masked) {
    // The result is laid out as the kernel's dst: D values for a query, the queries of one h
    // together, then the next h.
    std::vector<double> out((size_t)D * N * H);
    for (int h = 0; h < H; ++h)
    for (int i = 0; i < N; ++i) {
        std::vector<double> s(M);
        double max = -INFINITY;
        // With the mask, query i sees the M - N past keys and the keys up to its own position. For
        // N = 4 and M = 9, row 0 sees 6 keys and row 3 sees all 9. M must be at least N, or the
        // first rows would see no key and sum would be 0.
        const int seen = masked ? (M - N) + i + 1 : M;
        for (int j = 0; j < seen; ++j) {
            double d = 0;
            for (int c = 0; c < D; ++c) d += (double)q[(h * N + i) * D + c] * k[(h * M + j) * D + c];
            s[j] = d / sqrt((double)D);
            max = std::max(max, s[j]);
        }
        double sum = 0;
        // Taking off the maximum makes the largest term exp(0) = 1, so nothing overflows and sum
        // is at least 1. The scores are replaced by their exponentials here and divided by sum
        // further down. Keys past seen are left out of both.
        for (int j = 0; j < seen; ++j) sum += s[j] = exp(s[j] - max);
        for (int c = 0; c < D; ++c) {
            double o = 0;
            // The values are stored transposed, with the M entries of one channel next to each
            // other, so j moves by single elements here, while a step of j in k skips a whole row
            // of D.
            for (int j = 0; j < seen; ++j) o += s[j] / sum * v[(h * D + c) * M + j];
            out[((size_t)h * N + i) * D + c] = o;
        }
    }
    return out;
}

// One shape for the attention test. A masked case needs N <= M, which the reference relies on and
// the kernel checks.
struct AttentionCase {
    const char* what;
    ggml_v2_type type;
    int D, N, M, H;
    bool masked;
};

TEST(V2FlashAttn, AgainstAReference) {
    const AttentionCase cases[] = {
        {"masked with N = M: row i sees keys 0..i", GGML_V2_TYPE_F32, 32, 6, 6, 2, true},
        {"unmasked: every key counts", GGML_V2_TYPE_F32, 16, 3, 7, 2, false},
        {"M = 4k + 1 past keys, masked, halves", GGML_V2_TYPE_F16, 40, 4, 9, 3, true},
        {"one query row of halves against 12 keys", GGML_V2_TYPE_F16, 64, 1, 12, 2, false},
    };
    // A single generator with a fixed seed runs through all the cases, so adding or moving a case
    // changes the random inputs of those after it.
    hostlm_test::Rng rng(51);
    SCOPED_TRACE(rng.seed_text());
    for (const AttentionCase& c : cases) {
        SCOPED_TRACE(c.what);
        const bool half = c.type == GGML_V2_TYPE_F16;
        std::vector<float> q = rng.uniform_vector(c.D * c.N * c.H);
        std::vector<float> k = rng.uniform_vector(c.D * c.M * c.H);
        std::vector<float> v = rng.uniform_vector(c.M * c.D * c.H);
        // The rounding comes before the reference is computed, so both sides start from the same
        // numbers and the tolerance needn't cover the loss of storing the inputs as halves.
        if (half) q = rounded_to_half(q), k = rounded_to_half(k), v = rounded_to_half(v);
        const std::vector<double> want = attention_reference(q, k, v, c.D, c.N, c.M, c.H, c.masked);
        for (int n_threads : {1, 4}) {
            Context ctx(1 << 20);
            auto make = [&](std::initializer_list<int64_t> ne, const std::vector<float>& x) {
                return half ? values_f16(ctx, ne, x) : values_f32(ctx, ne, x);
            };
            ggml_v2_tensor* out = ggml_v2_flash_attn(ctx, make({c.D, c.N, c.H}, q),
                                                     make({c.D, c.M, c.H}, k),
                                                     make({c.M, c.D, c.H}, v), c.masked);
            // The graph is kept in a variable because its work buffer is read after the run.
            std::unique_ptr<ggml_v2_cgraph> g = compute(ctx, out, n_threads);
            const std::vector<float> got = values(out);
            for (size_t i = 0; i < want.size(); ++i) {
                // the exp table and the half weights keep about 3 digits
                EXPECT_NEAR(got[i], want[i], 4e-3) << "element " << i;
            }
            // thread 0's spare score slots past M end at 0
            const int Mup = (c.M + 3) / 4 * 4;
            const float* S = (const float*)g->work->data;
            // Mup is M rounded up to a multiple of 4. M = 9 gives 12 and checks slots 9, 10 and
            // 11; M = 12 has no spare slots, so the loop does nothing.
            for (int i = c.M; i < Mup; ++i) EXPECT_EQ(S[i], 0.0f) << "slot " << i;
        }
    }
}

// The tanh form of GELU in double precision, without the rounding of a half table.
double gelu(double x) { return 0.5 * x * (1 + tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))); }

// The reference takes each row of a through b0 plus b1, then GELU, then c0 plus c1. That leads
// from D values to M hidden ones and back to D, so the output has the shape of a.
TEST(V2FlashFF, AgainstAReference) {
    const int D = 48, M = 20, N = 3;
    hostlm_test::Rng rng(52);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> a = rounded_to_half(rng.uniform_vector(D * N));
    // The tolerance below is absolute, so it depends on the sums staying moderate. Weights of a
    // wider range would make the rounding errors grow along with the sums.
    const std::vector<float> b0 = rounded_to_half(rng.uniform_vector(D * M, -0.3f, 0.3f));
    // b1 and c1 aren't rounded, since they are passed as F32 tensors and keep their full
    // precision.
    const std::vector<float> b1 = rng.uniform_vector(M);
    const std::vector<float> c0 = rounded_to_half(rng.uniform_vector(M * D, -0.3f, 0.3f));
    const std::vector<float> c1 = rng.uniform_vector(D);
    for (int n_threads : {1, 2}) {
        Context ctx(1 << 20);
        ggml_v2_tensor* out = ggml_v2_flash_ff(ctx, values_f16(ctx, {D, N}, a), values_f16(ctx, {D, M}, b0),
                                               values_f32(ctx, {M}, b1), values_f16(ctx, {M, D}, c0),
                                               values_f32(ctx, {D}, c1));
        const std::vector<float> got = computed(ctx, out, n_threads);
        for (int r = 0; r < N; ++r) {
            std::vector<double> hidden(M);
            for (int i = 0; i < M; ++i) {
                double s = b1[i];
                for (int c = 0; c < D; ++c) s += (double)b0[i * D + c] * a[r * D + c];
                hidden[i] = gelu(s);
            }
            for (int o = 0; o < D; ++o) {
                double s = c1[o];
                // A row of c0 holds the M weights of one output, so it is indexed by o * M + i,
                // whereas a row of b0 holds the D weights of one hidden value.
                for (int i = 0; i < M; ++i) s += (double)c0[o * M + i] * hidden[i];
                EXPECT_NEAR(got[r * D + o], s, 1e-2) << "row " << r << " output " << o;
            }
        }
    }
}

TEST(V2FlashFF, Stops) {
    const DeathCase cases[] = {
        {"b1 of M + 1 values",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* h = tensor(c, GGML_V2_TYPE_F16, {8, 2});
             run_pass(ggml_v2_flash_ff(c, h, tensor(c, GGML_V2_TYPE_F16, {8, 6}), f32(c, {7}),
                                       tensor(c, GGML_V2_TYPE_F16, {6, 8}), f32(c, {8})),
                      GGML_V2_TASK_INIT);
         },
         "neb10 == M"},
        {"b1 of M x 2",
         [](ggml_v2_context* c) {
             // The first size of b1 is the right one, 6, so the check of neb10 passes and the stop
             // comes from the second size.
             ggml_v2_tensor* h = tensor(c, GGML_V2_TYPE_F16, {8, 2});
             run_pass(ggml_v2_flash_ff(c, h, tensor(c, GGML_V2_TYPE_F16, {8, 6}), f32(c, {6, 2}),
                                       tensor(c, GGML_V2_TYPE_F16, {6, 8}), f32(c, {8})),
                      GGML_V2_TASK_INIT);
         },
         "neb11 == 1"},
        {"attention with fewer keys than queries",
         [](ggml_v2_context* c) {
             // Three keys for four queries would leave -1 past keys. The values have the matching
             // shape 3 x 8, so the other operands give no reason to stop.
             run_pass(ggml_v2_flash_attn(c, f32(c, {8, 4}), f32(c, {8, 3}), f32(c, {3, 8}), true),
                      GGML_V2_TASK_INIT);
         },
         "P >= 0"},
        {"attention with values of another width",
         [](ggml_v2_context* c) {
             // Three keys for two queries are enough, so only the values' second size, 6 in place
             // of 8, is wrong.
             run_pass(ggml_v2_flash_attn(c, f32(c, {8, 2}), f32(c, {8, 3}), f32(c, {3, 6}), true),
                      GGML_V2_TASK_INIT);
         },
         "nev1 == D"},
    };
    expect_deaths(cases);
}

} // namespace
