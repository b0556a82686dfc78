// The several-row dot products: every row of the list gives, for each of its
// rows, the bits of the one-row vec_dot of the type-traits table, whatever
// the row count, row length, stride and alignment, and writes nothing past
// its nr results.
#include "cpu/cpu-impl.h"
#include "cpu/vec.h"
#include "quant/k-quants.h"
#include "quant/quants.h"
#include "support/support.h"

#include <cmath>
#include <cstring>
#include <vector>

using hostlm_test::Context;
using hostlm_test::GuardedBuffer;
using hostlm_test::Rng;

namespace {

struct RowsVariant {
    ggml_type type;
    ggml_vec_dot_t one;
    ggml_vec_dot_rows_t rows; // NULL in a scalar-only build
};

#if defined(HOSTLM_AVX2)
#define ROWS_AVX2_OR_NULL(fn) fn
#else
#define ROWS_AVX2_OR_NULL(fn) nullptr
#endif

const RowsVariant kVariants[] = {
#define VEC_DOT_ROWS_VARIANT(type, one, rows, apart) {type, one, ROWS_AVX2_OR_NULL(rows)},
#include "cpu/vec-dot-rows.inc"
#undef VEC_DOT_ROWS_VARIANT
};

// Test names and failure lines show the variant by its type.
void PrintTo(const RowsVariant& v, std::ostream* os) { *os << ggml_type_name(v.type); }

class VecDotRows : public testing::TestWithParam<RowsVariant> {
protected:
    Context ctx_{16}; // fills the half-precision table
};

size_t row_bytes(ggml_type type, int n) { return ggml_type_size(type) * (size_t)(n / ggml_blck_size(type)); }

TEST_P(VecDotRows, TheLookupGivesThisBuildsForm) {
    const RowsVariant& v = GetParam();
    EXPECT_EQ(ggml_get_vec_dot_rows(v.type), v.rows);
    EXPECT_EQ(ggml_internal_get_type_traits(v.type).vec_dot, v.one);
#if defined(HOSTLM_AVX2)
    EXPECT_NE(v.rows, nullptr);
#endif
}

TEST_P(VecDotRows, EveryRowGivesTheOneRowBits) {
    const RowsVariant& v = GetParam();
    if (v.rows == nullptr) GTEST_SKIP() << "scalar-only build: MUL_MAT takes one row at a time";
    const ggml_type_traits_t traits = ggml_internal_get_type_traits(v.type);
    const ggml_type partner = traits.vec_dot_type;
    const int blck = ggml_blck_size(v.type);
    Rng rng(4321);
    SCOPED_TRACE(rng.seed_text());

    const int row_counts[] = {
        1, // no group at all
        3, // below a group
        4, // one group of four (two of two for F16)
        5, // a group and one row
        7, // a group and three rows
        9, // two groups and one row
    };
    // below one block (the result is 0), one, a few, a model row; F16 rows
    // around its 32-element step
    const std::vector<int> lengths = blck == 1 ? std::vector<int>{1, 31, 32, 33, 128, 4096}
                                               : std::vector<int>{blck - 1, blck, 3 * blck, 4096};
    struct Layout {
        const char* what;
        size_t extra_stride; // bytes between rows beyond the row itself
        size_t misalign;     // keeps the blocks' own alignment
    } layouts[] = {
        {"packed rows", 0, 0},
        {"packed rows off 32-byte alignment", 0, 4},
        {"rows with a gap between them", 12, 0},
    };
    for (const Layout& layout : layouts)
    for (int n : lengths)
    for (int nr : row_counts) {
        SCOPED_TRACE(testing::Message() << layout.what << ", n " << n << ", " << nr << " rows");
        const size_t rb = row_bytes(v.type, n);
        const size_t stride = rb + layout.extra_stride;
        GuardedBuffer w(stride * nr + 64, layout.misalign);
        GuardedBuffer a(row_bytes(partner, n) + 4, layout.misalign);
        std::vector<float> x(n);
        for (int r = 0; r < nr; ++r) {
            // block scales over six decades: a change in the order of the
            // float sums shows in the last bits
            for (int i = 0; i < n; ++i) x[i] = rng.normal() * std::pow(10.0f, (float)(i / 32 % 7) - 3.0f);
            if (v.type == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(x.data(), (ggml_fp16_t*)(w.data() + r * stride), n);
            } else {
                traits.from_float_reference(x.data(), w.data() + r * stride, n);
            }
        }
        for (float& f : x) f = rng.normal();
        ggml_internal_get_type_traits(partner).from_float(x.data(), a.data(), n);

        GuardedBuffer out(nr * sizeof(float));
        v.rows(n, (float*)out.data(), w.data(), stride, a.data(), nr);
        for (int r = 0; r < nr; ++r) {
            float want = NAN;
            v.one(n, &want, w.data() + r * stride, a.data());
            float got;
            memcpy(&got, out.data() + r * sizeof(float), sizeof(float));
            EXPECT_EQ(memcmp(&got, &want, sizeof(float)), 0) << "row " << r << ": " << got << " vs " << want;
        }
        EXPECT_TRUE(out.guards_intact()) << "wrote past its results";
        EXPECT_TRUE(w.guards_intact() && a.guards_intact());
    }
}

std::string variant_name(const testing::TestParamInfo<RowsVariant>& info) {
    return ggml_type_name(info.param.type);
}

INSTANTIATE_TEST_SUITE_P(Variants, VecDotRows, testing::ValuesIn(kVariants), variant_name);

} // namespace
