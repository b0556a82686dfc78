// LoRA adapters: adapter files written here change each adapted weight by
// s * sum_k A(k,i) B(k,j) and nothing else; pair order, dots, quantized
// models with and without a base model, and the refusal table.
#include "model-fixture.h"

#include "legacy-writer.h"

#include <cfloat>
#include <cmath>
#include <fstream>
#include <functional>

using hostlm_test::Rng;
using hostlm_test::TempDir;
using llama_test::LogCapture;
using mkmodel::ModelSpec;
using model_test::load;
using model_test::params_with;

namespace {

using Record  = mkmodel::LoraRecord;
using Adapter = mkmodel::LoraAdapter;

// The factors of one weight {n0, n1} at rank r: A {r, n0}, B {r, n1}.
struct Pair {
    // The full name of the weight, with its \".weight\" ending. The records add .loraA or .loraB
    // to it, and that suffix is how an adapter record is tied to a weight and to its partner.
    std::string base;
    int64_t n0, n1, r;
    // Both factors store the rank index fastest: A(k,i) is a[i * r + k] and B(k,j) is b[j * r +
    // k]. That matches the dimensions {r, n0} and {r, n1} in the records below.
    std::vector<float> a, b;

    Record rec_a() const { return {base + ".loraA", {(int32_t)r, (int32_t)n0}, a}; }
    Record rec_b() const { return {base + ".loraB", {(int32_t)r, (int32_t)n1}, b}; }
};

Pair make_pair(Rng& rng, const std::string& base, int64_t n0, int64_t n1, int64_t r = 4) {
    // A braced list is evaluated from left to right, so A is drawn before B on any compiler and a
    // seed gives the same pair each time.
    return {base, n0, n1, r, rng.uniform_vector(r * n0), rng.uniform_vector(r * n1)};
}

// The weight after the pair: W(i,j) + s * sum_k A(k,i) B(k,j), in double,
// with the sum of the terms' magnitudes for the tolerance.
struct Expected {
    // The magnitude is kept apart from the value because large terms can cancel to a small sum
    // while their rounding errors remain. A tolerance taken from the value alone would be too
    // tight there.
    std::vector<double> value, magnitude;
};

// Works from a copy of the weight taken before the adapter is applied, as apply changes the model
// in place. For a 64 x 128 weight at rank 4, the element i = 2, j = 3 lies at 3 * 64 + 2 = 194 and
// uses a[8..11] and b[12..15].
Expected expect_after(const std::vector<float>& w, const Pair& p, float s) {
    Expected e{std::vector<double>(w.size()), std::vector<double>(w.size())};
    for (int64_t j = 0; j < p.n1; ++j) {
        for (int64_t i = 0; i < p.n0; ++i) {
            double sum = 0, mag = 0;
            for (int64_t k = 0; k < p.r; ++k) {
                // The cast on the first factor makes the whole product double. Without it the
                // product would be rounded to float before the sum, and the reference would carry
                // the same kind of error it is meant to measure.
                const double t = (double)p.a[i * p.r + k] * p.b[j * p.r + k];
                sum += t;
                mag += std::fabs(t);
            }
            const size_t at = (size_t)(j * p.n0 + i);
            e.value[at]     = w[at] + s * sum;
            e.magnitude[at] = std::fabs(w[at]) + std::fabs(s) * mag;
        }
    }
    return e;
}

// Gives any weight as floats, so F32 and quantized models go through the same checks. Types other
// than F32 are decoded by their own to_float in a single call, which relies on the data lying in
// one contiguous piece.
std::vector<float> as_floats(const ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> out(n);
    if (t->type == GGML_TYPE_F32) {
        memcpy(out.data(), t->data, n * sizeof(float));
    } else {
        ggml_internal_get_type_traits(t->type).to_float(t->data, out.data(), (int)n);
    }
    return out;
}

ggml_tensor* weight(llama_model& m, const std::string& name) {
    // The check is an EXPECT because the fatal ASSERT macros work only in functions that return
    // void.
    ggml_tensor* t = llama_get_model_tensor(&m, name.c_str());
    EXPECT_NE(t, nullptr) << name;
    return t;
}

// Copies the raw bytes, not decoded values, so the comparison is exact and works for any tensor
// type. The length is passed to the string, as the data contains zero bytes.
std::map<std::string, std::string> snapshot(const llama_model& m) {
    std::map<std::string, std::string> bytes;
    for (const auto& it : m.named_tensors) {
        bytes[it.first] = std::string((const char*)it.second->data, ggml_nbytes(it.second));
    }
    return bytes;
}

// Names of the tensors whose bytes differ from the snapshot.
std::set<std::string> changed_since(const llama_model& m, const std::map<std::string, std::string>& before) {
    std::set<std::string> changed;
    for (const auto& it : snapshot(m)) {
        // at() throws if a tensor was not in the snapshot, so a name that appears later is not
        // passed over. Because bytes are compared, a change from 0.0 to -0.0 counts as well.
        if (before.at(it.first) != it.second) changed.insert(it.first);
    }
    return changed;
}

struct ApplyResult {
    int         status;
    std::string log;
    int         dots;
};

// Runs one adapter over the model and collects all that is logged meanwhile. A null base means
// that the sums start from the model's own weights. The changes stay in the model, so a test that
// needs the original weights has to load it again.
ApplyResult apply(llama_model& m, const std::string& path, float scale, const char* base = nullptr,
                  int n_threads = 2) {
    LogCapture log;
    const int status = llama_model_apply_lora_from_file(&m, path.c_str(), scale, base, n_threads);
    int dots = 0;
    // A progress dot is a log message consisting of \".\" alone. Dots within longer messages, such
    // as \"please wait ...\" or \"scaling = 1.50\", are not counted.
    for (const auto& msg : log.messages) dots += msg.second == ".";
    return {status, log.all(), dots};
}

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

const char* const kF = "llama_apply_lora_from_file_internal";

// The tolerance grows with the summed magnitude of each element, at float precision; rel_extra
// widens it by a fraction of that magnitude. A failed ASSERT leaves this helper only, and the
// calling test goes on.
void expect_near_all(const std::vector<float>& got, const Expected& want, double rel_extra = 0.0) {
    ASSERT_EQ(got.size(), want.value.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const double tol = hostlm_test::sum_tolerance(want.magnitude[i], FLT_EPSILON) +
                           rel_extra * want.magnitude[i];
        ASSERT_NEAR(got[i], want.value[i], tol) << "element " << i;
    }
}

} // namespace

// Three pairs in three orders (A then B, B then A, and A and B with a lone
// A of another weight between them): each weight changes by its product,
// the lone A changes nothing, and no other tensor moves.
TEST(Lora, AppliesEachPairsProduct) {
    TempDir dir;
    const std::string model_path = llama_test::write_model(dir, ModelSpec{});
    Rng rng(11);
    SCOPED_TRACE(rng.seed_text());
    // The two feed-forward weights are oblong in opposite directions, 64 x 128 and 128 x 64, so
    // code that mixes up n0 and n1 cannot get both right. The square ones alone would not show a
    // mix-up of sizes.
    const Pair q    = make_pair(rng, "blk.0.attn_q.weight", 64, 64);
    const Pair up   = make_pair(rng, "blk.1.ffn_up.weight", 64, 128);
    const Pair down = make_pair(rng, "blk.0.ffn_down.weight", 128, 64);
    const Pair lone = make_pair(rng, "blk.1.attn_k.weight", 64, 64);

    Adapter ad;
    ad.r = 4;
    ad.alpha = 8;
    // Partners are found by name, not by position: the factors of down have a stranger between
    // them, and B of up comes before its A. The factor of lone stays without a partner to the end
    // of the file, which is not an error.
    ad.records = {q.rec_a(), q.rec_b(), up.rec_b(), up.rec_a(), down.rec_a(), lone.rec_a(), down.rec_b()};
    const std::string path = dir.file("adapter.bin");
    mkmodel::write_lora_adapter(ad, path);

    // The factor is alpha * scale / r, so 0.75 gives 8 * 0.75 / 4 = 1.5 and 0.5 gives 1.0. The two
    // rows with 0.75 differ in thread count alone, which makes their results comparable.
    struct Row {
        float scale;
        int   n_threads;
        const char* scaling_text;
    } rows[] = {
        {0.75f, 1, "scaling = 1.50"},
        {0.75f, 4, "scaling = 1.50"},
        {0.5f, 2, "scaling = 1.00"}, // exactly 1: no scaling node
    };
    // Declared outside the loop so that the result with one thread is still there when the row
    // with four threads runs.
    std::vector<float> first_q;
    for (const Row& row : rows) {
        SCOPED_TRACE("scale " + std::to_string(row.scale) + " threads " + std::to_string(row.n_threads));
        // A fresh model for each row, as applying the adapter a second time would add the product
        // again. False turns mmap off; with a mapped model the adapter would be refused, as
        // MappedModelIsRefused shows.
        model_test::LoadResult r = load(model_path, params_with(false));
        ASSERT_NE(r.model, nullptr) << r.log;
        llama_model& m = *r.model;
        const auto before = snapshot(m);
        const float s = 8.0f * row.scale / 4.0f;
        // All three expectations are formed before apply runs, since afterwards the starting
        // weights are gone.
        const Expected want_q    = expect_after(as_floats(weight(m, q.base)), q, s);
        const Expected want_up   = expect_after(as_floats(weight(m, up.base)), up, s);
        const Expected want_down = expect_after(as_floats(weight(m, down.base)), down, s);

        const ApplyResult res = apply(m, path, row.scale, nullptr, row.n_threads);
        ASSERT_EQ(res.status, 0) << res.log;
        expect_near_all(as_floats(weight(m, q.base)), want_q);
        expect_near_all(as_floats(weight(m, up.base)), want_up);
        expect_near_all(as_floats(weight(m, down.base)), want_down);
        // The sets have to be equal, so this fails both when another tensor was touched and when
        // one of the three was missed. The lone factor's weight is covered by its absence from the
        // set.
        EXPECT_EQ(changed_since(m, before), (std::set<std::string>{q.base, up.base, down.base}));

        EXPECT_TRUE(has(res.log, std::string(kF) + ": applying lora adapter from '" + path +
                                     "' - please wait ...\n"));
        EXPECT_TRUE(has(res.log, std::string(kF) + ": r = 4, alpha = 8, " + row.scaling_text + "\n"));
        EXPECT_TRUE(has(res.log, " done ("));
        // Three complete pairs stay below the four that a dot takes; the lone factor does not
        // count as a pair.
        EXPECT_EQ(res.dots, 0);

        // the thread count only shares out the rows
        if (row.scale == 0.75f) {
            if (first_q.empty()) {
                first_q = as_floats(weight(m, q.base));
            } else {
                // Compared exactly, not within a tolerance: each element must come from the same
                // arithmetic however the rows are divided. The row with scale 0.5 is left out
                // because its weights differ by design.
                EXPECT_TRUE(first_q == as_floats(weight(m, q.base)));
            }
        }
    }
}

// Eight pairs log a dot after the fourth and the eighth, then " done".
TEST(Lora, DotsEveryFourthPair) {
    TempDir dir;
    const std::string model_path = llama_test::write_model(dir, ModelSpec{});
    Rng rng(12);
    Adapter ad;
    // Two blocks with four attention weights each make the eight pairs. All are 64 x 64 in the
    // default model, so one shape serves them all, and rank 2 keeps the factors small.
    for (int il = 0; il < 2; ++il) {
        for (const char* t : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
            const Pair p = make_pair(rng, "blk." + std::to_string(il) + "." + t + ".weight", 64, 64, 2);
            ad.records.push_back(p.rec_a());
            ad.records.push_back(p.rec_b());
        }
    }
    ad.r = 2;
    const std::string path = dir.file("adapter.bin");
    mkmodel::write_lora_adapter(ad, path);
    model_test::LoadResult r = load(model_path, params_with(false));
    ASSERT_NE(r.model, nullptr);
    const ApplyResult res = apply(*r.model, path, 1.0f);
    ASSERT_EQ(res.status, 0) << res.log;
    EXPECT_EQ(res.dots, 2);
    // The two dots have to stand directly before the closing text, so this also shows that nothing
    // else is logged between the fourth pair and the end.
    EXPECT_TRUE(has(res.log, ".. done (")) << res.log;
}

// A quantized model: without a base model the sums are formed in place in
// the quantized weights (one warning); with an F32 base model they are
// formed over its weights and copied into the quantized ones.
TEST(Lora, QuantizedModelWithAndWithoutBase) {
    TempDir dir;
    const std::string f32_path = llama_test::write_model(dir, ModelSpec{}, "f32.gguf");
    const std::string q8_path  = dir.file("q8.gguf");
    {
        // The quantized model is made from the F32 one, so both describe the same weights and the
        // F32 file can act as its base. The inner block ends the log capture before the adapter is
        // applied.
        llama_model_quantize_params p = llama_model_quantize_default_params();
        p.ftype = LLAMA_FTYPE_MOSTLY_Q8_0;
        LogCapture quiet;
        ASSERT_EQ(llama_model_quantize(f32_path.c_str(), q8_path.c_str(), &p), 0u);
    }
    Rng rng(13);
    SCOPED_TRACE(rng.seed_text());
    const Pair q = make_pair(rng, "blk.0.attn_q.weight", 64, 64);
    const Pair v = make_pair(rng, "blk.1.attn_v.weight", 64, 64);
    Adapter ad;
    ad.records = {q.rec_a(), q.rec_b(), v.rec_a(), v.rec_b()};
    const std::string path = dir.file("adapter.bin");
    mkmodel::write_lora_adapter(ad, path);
    // The adapter keeps its default r and alpha here, which together with scale 1 give this
    // factor. Changing those defaults means changing this number.
    const float s = 2.0f;

    // This copy serves the expectations alone. The call under test gets the path of the base model
    // and opens the file itself.
    model_test::LoadResult f32 = load(f32_path, params_with(false));
    ASSERT_NE(f32.model, nullptr);

    const std::string warning = std::string(kF) + ": warning: using a lora adapter with a quantized "
                                "model may result in poor quality, use a f16 or f32 base model with "
                                "--lora-base\n";
    for (bool with_base : {false, true}) {
        SCOPED_TRACE(with_base ? "base model" : "in place");
        model_test::LoadResult r = load(q8_path, params_with(false));
        ASSERT_NE(r.model, nullptr);
        llama_model& m = *r.model;
        // Makes sure that the weight really was quantized. Had it stayed F32, the test would pass
        // without touching the quantized path.
        ASSERT_EQ(weight(m, q.base)->type, GGML_TYPE_Q8_0);
        // the sum starts from the weight it is formed over
        const Pair* pairs[] = {&q, &v};
        std::vector<Expected> want;
        for (const Pair* p : pairs) {
            // With a base the sum starts from the F32 weight, without one from the decoded Q8_0
            // weight. The two differ by the first quantization's rounding, so each case needs its
            // own reference.
            const ggml_tensor* from = weight(with_base ? *f32.model : m, p->base);
            want.push_back(expect_after(as_floats(from), *p, s));
        }
        const ApplyResult res = apply(m, path, 1.0f, with_base ? f32_path.c_str() : nullptr);
        ASSERT_EQ(res.status, 0) << res.log;

        size_t n_warnings = 0;
        // Searching on from at + 1 counts each occurrence. Two quantized weights are adapted, and
        // one warning is expected for the whole adapter, not one per weight.
        for (size_t at = res.log.find(warning); at != std::string::npos; at = res.log.find(warning, at + 1)) {
            ++n_warnings;
        }
        EXPECT_EQ(n_warnings, with_base ? 0u : 1u);
        EXPECT_EQ(has(res.log, std::string(kF) + ": loading base model from '" + f32_path + "'\n"),
                  with_base);

        // the result is the sum stored in Q8_0: within half a step of its
        // block, the step itself rounded to half precision
        for (size_t i = 0; i < 2; ++i) {
            const ggml_tensor* t = weight(m, pairs[i]->base);
            EXPECT_EQ(t->type, GGML_TYPE_Q8_0);
            const std::vector<float> got = as_floats(t);
            // Q8_0 stores 32 values per block with one common scale, so the permitted error
            // depends on the largest value in the same block. The 4096 elements divide evenly into
            // 128 blocks.
            for (size_t b = 0; b < got.size(); b += 32) {
                double amax = 0;
                for (size_t k = b; k < b + 32; ++k) amax = std::max(amax, std::fabs(want[i].value[k]));
                for (size_t k = b; k < b + 32; ++k) {
                    const double step = amax / 127;
                    // Rounding to a whole step costs up to 0.5 of a step. Storing the step in half
                    // precision shifts it by up to 1/2048 of itself, which over at most 128 steps
                    // adds 0.0625. With a block maximum of 1.27 the step is 0.01 and the limit
                    // 0.005625, plus the float error of the sum.
                    ASSERT_NEAR(got[k], want[i].value[k],
                                step * (0.5 + 128.0 / 2048) +
                                    hostlm_test::sum_tolerance(want[i].magnitude[k], FLT_EPSILON))
                        << pairs[i]->base << " element " << k;
                }
            }
        }
    }
}

// Weights placed on the GPU take the sum only in F16 (computed there);
// others are refused with the thrown text, before anything is built.
TEST(Lora, GpuPlacedWeightsMustBeF16) {
    TempDir dir;
    const std::string f32_path = llama_test::write_model(dir, ModelSpec{}, "f32.gguf");
    Rng rng(14);
    const Pair q = make_pair(rng, "blk.1.attn_q.weight", 64, 64);
    Adapter ad;
    ad.records = {q.rec_a(), q.rec_b()};
    const std::string path = dir.file("adapter.bin");
    mkmodel::write_lora_adapter(ad, path);

    // The device has to exist before the model is loaded, because placement is decided during the
    // load. The 99 layers asked for below exceed the model's two blocks, so blk.1 is among those
    // placed on it.
    model_test::GpuDevices gpu(1);
    {
        model_test::LoadResult r = load(f32_path, params_with(false, 99));
        ASSERT_NE(r.model, nullptr);
        const auto before = snapshot(*r.model);
        // The refusal is reported twice, on standard output and through the log, so both are
        // captured. The 0 at the end of the logged text is the number of GGML_TYPE_F32.
        testing::internal::CaptureStdout();
        const ApplyResult res = apply(*r.model, path, 1.0f);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "\nError: the simultaneous use of LoRAs and GPU acceleration is only supported "
                  "for f16 models\n");
        EXPECT_EQ(res.status, 1);
        EXPECT_TRUE(has(res.log, "llama_model_apply_lora_from_file: failed to apply lora adapter: " +
                                     std::string(kF) +
                                     ": error: the simultaneous use of LoRAs and GPU acceleration is "
                                     "only supported for f16 models. dest_t->type: 0\n"))
            << res.log;
        EXPECT_TRUE(changed_since(*r.model, before).empty());
    }
}

// A model whose weights are its mapped file is refused, and the mapping is
// never written.
TEST(Lora, MappedModelIsRefused) {
    TempDir dir;
    const std::string model_path = llama_test::write_model(dir, ModelSpec{});
    Rng rng(15);
    const Pair q = make_pair(rng, "blk.0.attn_q.weight", 64, 64);
    Adapter ad;
    ad.records = {q.rec_a(), q.rec_b()};
    const std::string path = dir.file("adapter.bin");
    mkmodel::write_lora_adapter(ad, path);

    // True asks for mmap, the one difference from the loads in which such an adapter succeeds. The
    // refusal therefore comes from where the weight's data lies, not from the adapter.
    model_test::LoadResult r = load(model_path, params_with(true));
    ASSERT_NE(r.model, nullptr);
    const auto before = snapshot(*r.model);
    const ApplyResult res = apply(*r.model, path, 1.0f);
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(has(res.log, std::string(kF) + ": error: tensor 'blk.0.attn_q.weight' lies in the "
                             "read-only mapping of the model file; load the model without mmap to "
                             "apply a lora adapter\n"))
        << res.log;
    EXPECT_TRUE(changed_since(*r.model, before).empty());
}

// Pairs applied before a failure stay applied; the failing record and the
// ones after it change nothing.
TEST(Lora, FailureKeepsEarlierPairs) {
    TempDir dir;
    const std::string model_path = llama_test::write_model(dir, ModelSpec{});
    Rng rng(16);
    const Pair q = make_pair(rng, "blk.0.attn_q.weight", 64, 64);
    const Pair k = make_pair(rng, "blk.0.attn_k.weight", 64, 64);
    struct Row {
        const char* why;
        // Each edit appends to an adapter that already holds the complete q pair, so q is applied
        // before the reader meets the fault. In the last row the B factor needs 4 * 64 * 4 = 1024
        // bytes of data but only 100 are written.
        std::function<void(Adapter&)> edit;
        std::string want;
    } rows[] = {
        {"invalid type", [&](Adapter& a) { Record bad = k.rec_a(); bad.ftype = 2; a.records.push_back(bad); a.records.push_back(k.rec_b()); },
         std::string(kF) + ": invalid tensor data type '2'\n"},
        {"record header cut", [&](Adapter& a) { a.tail = std::string(5, '\1'); },
         std::string(kF) + ": error: '%s' ends inside a record header\n"},
        {"data cut", [&](Adapter& a) { Record cut = k.rec_b(); cut.data_bytes = 100; a.records.push_back(k.rec_a()); a.records.push_back(cut); },
         std::string(kF) + ": error: '%s' ends inside a record's data\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Adapter ad;
        ad.records = {q.rec_a(), q.rec_b()};
        row.edit(ad);
        const std::string path = dir.file("adapter.bin");
        mkmodel::write_lora_adapter(ad, path);
        // Loaded again for each row because q is really changed every time; the snapshot must show
        // the weights before any adapter.
        model_test::LoadResult r = load(model_path, params_with(false));
        ASSERT_NE(r.model, nullptr);
        const auto before = snapshot(*r.model);
        const ApplyResult res = apply(*r.model, path, 1.0f);
        EXPECT_EQ(res.status, 1);
        // The wanted text serves as a format string, with %s for the adapter's path. Texts without
        // %s get the path as well, and printf-style formatting ignores a surplus argument.
        EXPECT_TRUE(has(res.log, format(row.want.c_str(), path.c_str()))) << res.log;
        EXPECT_EQ(changed_since(*r.model, before), (std::set<std::string>{q.base}));
    }
}

// Adapter files and base models that are refused before any weight changes.
TEST(Lora, RefusalTable) {
    TempDir dir;
    const std::string model_path = llama_test::write_model(dir, ModelSpec{});
    ModelSpec without_q;
    without_q.omit_tensors = {"blk.0.attn_q.weight"};
    const std::string base_without_q = llama_test::write_model(dir, without_q, "base-no-q.gguf");
    ModelSpec narrow;
    // Half the width of the adapted model, so the base offers a 32 x 32 weight where 64 x 64 is
    // expected. The base file is valid by itself; only the combination is refused.
    narrow.n_embd = 32;
    const std::string base_narrow = llama_test::write_model(dir, narrow, "base-narrow.gguf");

    Rng rng(17);
    const Pair q = make_pair(rng, "blk.0.attn_q.weight", 64, 64);
    // Builds a new adapter from the valid q pair and applies one edit, so each row differs from an
    // accepted adapter in a single point. The pair is captured by reference and copied into the
    // records, which leaves q unchanged for the next row.
    auto with = [&](std::function<void(Adapter&)> edit) {
        Adapter a;
        a.records = {q.rec_a(), q.rec_b()};
        edit(a);
        return a;
    };
    // Where a row changes a shape it also resizes the data, so that the file stays consistent and
    // only the intended rule is broken: {2, 64} and {4, 32} both need 128 values. The long name
    // has 1025 + 6 = 1031 bytes with its suffix. The defaults let most rows leave out the last
    // three fields.
    struct Row {
        const char* why;
        Adapter     adapter;
        std::string want; // %s: the adapter's path
        std::string base = "";
        bool        no_file = false;
        std::string raw = ""; // written instead of the adapter
    } rows[] = {
        {"no such file", with([](Adapter&) {}), std::string(kF) + ": failed to open '%s'\n", "", true},
        {"version 2", with([](Adapter& a) { a.version = 2; }), std::string(kF) + ": unsupported file version\n"},
        {"header cut", with([](Adapter&) {}), std::string(kF) + ": error: '%s' ends inside its header\n", "", false,
         std::string("\x61\x6c\x67\x67\x01\0\0\0\x04\0", 10)},
        {"name without .lora", with([&](Adapter& a) { a.records[0].name = q.base; }),
         std::string(kF) + ": error: 'blk.0.attn_q.weight' is not a lora tensor\n"},
        {"unknown weight", with([](Adapter& a) { a.records[0].name = "blk.7.attn_q.weight.loraA"; }),
         std::string(kF) + ": unknown tensor 'blk.7.attn_q.weight.loraA' in lora adapter\n"},
        {"type 2", with([](Adapter& a) { a.records[0].ftype = 2; }), std::string(kF) + ": invalid tensor data type '2'\n"},
        {"one dimension", with([](Adapter& a) { a.records[0].ne = {256}; }), std::string(kF) + ": unsupported tensor dimension 1\n"},
        // refused before a third dimension is read into the two slots
        {"three dimensions", with([](Adapter& a) { a.records[0].ne = {4, 64, 1}; }), std::string(kF) + ": unsupported tensor dimension 3\n"},
        {"negative dimension count", with([](Adapter& a) { a.records[0].n_dims = -1000; a.records[0].ne = {}; }),
         std::string(kF) + ": unsupported tensor dimension -1000\n"},
        // refused before the name is read into its 1024-byte field
        {"name too long", with([](Adapter& a) { a.records[0].name = std::string(1025, 'x') + ".loraA"; }),
         std::string(kF) + ": error: tensor name of 1031 bytes (at most 1024)\n"},
        {"negative name length", with([](Adapter& a) { a.records[0].name_len = -2; }),
         std::string(kF) + ": error: tensor name of -2 bytes (at most 1024)\n"},
        {"f16 factor", with([](Adapter& a) { a.records[1].ftype = 1; }),
         std::string(kF) + ": error: tensor 'blk.0.attn_q.weight.loraB' is f16; lora tensors must be f32\n"},
        {"ranks differ", with([](Adapter& a) { a.records[1].ne = {2, 64}; a.records[1].data.resize(128); }),
         std::string(kF) + ": error: tensors 'blk.0.attn_q.weight.loraA' and 'blk.0.attn_q.weight.loraB' have ranks 4 and 2\n"},
        {"A for another weight shape", with([](Adapter& a) { a.records[0].ne = {4, 32}; a.records[0].data.resize(128); }),
         std::string(kF) + ": incompatible tensor dimensions (64 and 32); are you sure that this adapter is for this model?\n"},
        {"zero dimension", with([](Adapter& a) { a.records[0].ne = {0, 64}; }),
         std::string(kF) + ": error: tensor 'blk.0.attn_q.weight.loraA' has dimensions 0 x 64\n"},
        // 4 GiB of factor: refused before anything is read
        {"larger than the arena", with([](Adapter& a) { a.records[0].ne = {65536, 16384}; a.records[0].data.clear(); }),
         std::string(kF) + ": error: tensor 'blk.0.attn_q.weight.loraA' (65536 x 16384) does not fit in the 1073741824-byte lora arena\n"},
        {"base model lacks the weight", with([](Adapter&) {}),
         std::string(kF) + ": error: tensor 'blk.0.attn_q.weight' not found in base model\n", base_without_q},
        {"base model of another shape", with([](Adapter&) {}),
         "llama_model_apply_lora_from_file: failed to apply lora adapter: create_tensor: tensor 'blk.0.attn_q.weight' has wrong shape; expected    64,    64, got    32,    32,     1,     1\n",
         base_narrow},
        {"base model missing", with([](Adapter&) {}),
         "llama_model_apply_lora_from_file: failed to apply lora adapter: failed to open " + dir.file("none.gguf") +
             ": No such file or directory\n",
         dir.file("none.gguf")},
    };
    // One model serves all rows, which works because no row may change it. If one did, the
    // comparison with this snapshot would fail for the rows after it too.
    model_test::LoadResult r = load(model_path, params_with(false));
    ASSERT_NE(r.model, nullptr);
    const auto before = snapshot(*r.model);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string path = dir.file("adapter.bin");
        // The rows share one file name, so the previous adapter is removed first. Otherwise a row
        // that writes no file would open the one left by an earlier row.
        std::remove(path.c_str());
        if (!row.raw.empty()) {
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before apply opens it. Binary mode and an explicit length keep the
            // zero bytes intact.
            std::ofstream(path, std::ios::binary).write(row.raw.data(), (std::streamsize)row.raw.size());
        } else if (!row.no_file) {
            mkmodel::write_lora_adapter(row.adapter, path);
        }
        // An empty base in the row means no base model, which the call expects as a null pointer
        // and not as an empty path.
        const ApplyResult res = apply(*r.model, path, 1.0f, row.base.empty() ? nullptr : row.base.c_str());
        EXPECT_EQ(res.status, 1);
        EXPECT_TRUE(has(res.log, format(row.want.c_str(), path.c_str()))) << res.log;
        EXPECT_FALSE(has(res.log, " done (")) << res.log;
        EXPECT_TRUE(changed_since(*r.model, before).empty());
    }

    // the magic is not compared: version 1 with any magic is an adapter
    Adapter any_magic = with([](Adapter& a) { a.magic = 0x12345678; });
    // This case comes last because it succeeds and changes the shared model. It also shows that
    // the refusals before it left the model fit for use.
    mkmodel::write_lora_adapter(any_magic, dir.file("magic.bin"));
    EXPECT_EQ(apply(*r.model, dir.file("magic.bin"), 1.0f).status, 0);
    EXPECT_EQ(changed_since(*r.model, before), (std::set<std::string>{q.base}));
}

// The context entry applies to the context's model and names itself in the
// handler's message.
TEST(Lora, ContextEntry) {
    TempDir dir;
    const std::string model_path = llama_test::write_model(dir, ModelSpec{});
    Rng rng(18);
    const Pair q = make_pair(rng, "blk.0.attn_q.weight", 64, 64);
    Adapter ad;
    ad.records = {q.rec_a(), q.rec_b()};
    const std::string path = dir.file("adapter.bin");
    mkmodel::write_lora_adapter(ad, path);

    model_test::LoadResult r = load(model_path, params_with(false));
    ASSERT_NE(r.model, nullptr);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 16;
    LogCapture log;
    llama_context* ctx = llama_new_context_with_model(r.model.get(), cp);
    ASSERT_NE(ctx, nullptr);
    // The reference is taken while the weights are still unadapted. The factor 2 again comes from
    // the adapter's default r and alpha with scale 1.
    const Expected want = expect_after(as_floats(weight(*r.model, q.base)), q, 2.0f);
    EXPECT_EQ(llama_apply_lora_from_file(ctx, path.c_str(), 1.0f, nullptr, 2), 0);
    expect_near_all(as_floats(weight(*r.model, q.base)), want);

    // The log has been collecting since before the context was created. Clearing it ensures that
    // the message found below belongs to the second call.
    log.messages.clear();
    const std::string none = dir.file("none.gguf");
    // The base model's path does not exist, so the call fails with 1. The message must begin with
    // the context function's name, where the same failure in RefusalTable names
    // llama_model_apply_lora_from_file.
    EXPECT_EQ(llama_apply_lora_from_file(ctx, path.c_str(), 1.0f, none.c_str(), 2), 1);
    EXPECT_TRUE(has(log.all(), "llama_apply_lora_from_file: failed to apply lora adapter: failed to open " +
                                   none + ": No such file or directory\n"))
        << log.all();
    // The context uses the model held by r, so it is freed here, before r goes out of scope and
    // releases the model.
    llama_free(ctx);
}
