// LoRA adapters in both legacy runtimes, one column each: every adapted
// weight grows by s * sum_k A(k,i) B(k,j) (over a base model's weight when
// one is named) and nothing else changes; the refusal table leaves the
// weights untouched; a known delta gives the logits of the file that holds
// it.
#include "v3-fixture.h"

#include "llama_v2-impl.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

namespace {

using hostlm_test::Rng;
using hostlm_test::TempDir;
using mkmodel::LlamaFileSpec;
using Record  = mkmodel::LoraRecord;
using Adapter = mkmodel::LoraAdapter;

// ---------------------------------------------------------------------------
// The two runtimes behind one face

enum class Runtime { v3, v2 };

// Each test loops over kColumns, so one row here is enough to run every case against a runtime.
// The two names differ: the reader's own messages carry fn, while an error that comes out at the
// exported function carries wrapper.
struct Column {
    Runtime     runtime;
    const char* name;
    int         format;  // the file generation the runtime reads
    const char* fn;      // the reader's name in its messages
    const char* wrapper; // the exported function's
};

// The v3 row has to stay first, because the v3-only test at the end takes kColumns[0] to write its
// model file.
const Column kColumns[] = {
    {Runtime::v3, "v3", 5, "llama_v3_apply_lora_from_file_internal", "llama_v3_apply_lora_from_file"},
    {Runtime::v2, "v2", 4, "llama_v2_apply_lora_from_file_internal", "llama_v2_apply_lora_from_file"},
};

// "{fn}" and "{wrapper}" replaced by the column's names.
std::string for_column(std::string text, const Column& c) {
    // Expected messages are written once with placeholders and filled in per runtime. For the v3
    // column "{fn}: bad file magic" becomes "llama_v3_apply_lora_from_file_internal: bad file
    // magic". Text without a placeholder comes back as it was.
    for (const auto& kv : {std::make_pair(std::string("{fn}"), std::string(c.fn)),
                           std::make_pair(std::string("{wrapper}"), std::string(c.wrapper))}) {
        // The search restarts at the beginning after each replacement. It ends only because no
        // replacement contains the placeholder it stands in for, which must stay true of new names
        // in kColumns.
        for (size_t at; (at = text.find(kv.first)) != std::string::npos;) text.replace(at, kv.first.size(), kv.second);
    }
    return text;
}

// One model loaded with a context in either runtime.
class Model {
public:
    // Models are held and deleted through std::unique_ptr<Model>, so the destructor must be
    // virtual for V2Model to free its context.
    virtual ~Model() = default;
    // Applies the adapter (base: "" for none) with two threads; what the
    // runtime printed goes to *log.
    virtual int apply(const std::string& lora, const std::string& base, std::string* log) = 0;
    // Decodes the weight to floats whatever type it is stored in, so results can be compared with
    // a tolerance.
    virtual std::vector<float> values(const std::string& name) const = 0;
    // The stored bytes, undecoded. Use these to show that a weight did not change at all, and
    // values() to check how far it moved.
    virtual std::string        bytes(const std::string& name) const = 0;
    virtual std::vector<std::string> names() const = 0;
    // The last token's logits after evaluating tokens from position 0.
    virtual std::vector<float> logits(const std::vector<int>& tokens) = 0;
};

class V3Model : public Model {
public:
    // Takes over the context. The model's tensors are reached through it, so it lives as long as
    // this object.
    explicit V3Model(v3_test::ContextPtr ctx) : ctx_(std::move(ctx)) {}

    int apply(const std::string& lora, const std::string& base, std::string* log) override {
        // The capture has to exist before the call and still be alive when the text is read, since
        // it collects what the runtime logs in between.
        v3_test::LogCapture capture;
        // An empty base becomes a null pointer here, which is how the C function is told that
        // there is no base model.
        const int rc = llama_v3_apply_lora_from_file(ctx_.get(), lora.c_str(), base.empty() ? nullptr : base.c_str(), 2);
        *log = capture.all();
        return rc;
    }
    std::vector<float> values(const std::string& name) const override {
        const ggml_tensor* t = tensor(name);
        std::vector<float> out((size_t)ggml_nelements(t));
        if (t->type == GGML_TYPE_F32) {
            memcpy(out.data(), t->data, out.size() * sizeof(float));
        } else {
            // Halves and quantized blocks go through the type's own decoder. The count is in
            // elements, not bytes, and out already has that size.
            ggml_internal_get_type_traits(t->type).to_float(t->data, out.data(), (int)out.size());
        }
        return out;
    }
    std::string bytes(const std::string& name) const override {
        const ggml_tensor* t = tensor(name);
        // The length is passed explicitly because tensor data contains zero bytes, at which a
        // string built from the pointer alone would stop.
        return std::string((const char*)t->data, ggml_nbytes(t));
    }
    std::vector<std::string> names() const override {
        std::vector<std::string> out;
        for (const auto& kv : ctx_->model.tensors_by_name) out.push_back(kv.first);
        return out;
    }
    std::vector<float> logits(const std::vector<int>& tokens) override {
        // A failed evaluation gives an empty vector, so a caller must check for empty before
        // comparing: two failures would otherwise compare equal.
        if (v3_test::eval(ctx_.get(), tokens, 0) != 0) return {};
        const float* l = llama_v3_get_logits(ctx_.get());
        // Copies the logits out, since the pointer leads into the context's own buffer, which a
        // later evaluation may overwrite.
        return std::vector<float>(l, l + llama_v3_n_vocab(ctx_.get()));
    }

private:
    const ggml_tensor* tensor(const std::string& name) const {
        // A linear search over the name and tensor pairs. A name that is not found throws, which
        // fails the running test instead of handing a null tensor to the callers, none of which
        // check.
        for (const auto& kv : ctx_->model.tensors_by_name) {
            if (kv.first == name) return kv.second;
        }
        throw std::runtime_error("no tensor " + name);
    }
    v3_test::ContextPtr ctx_;
};

class V2Model : public Model {
public:
    // Takes ownership of the raw context, which the destructor frees. The caller must not free it
    // as well.
    explicit V2Model(llama_v2_context* ctx) : ctx_(ctx) {}
    ~V2Model() override { llama_v2_free(ctx_); }

    int apply(const std::string& lora, const std::string& base, std::string* log) override {
        // This runtime's messages are read from stderr. GoogleTest allows one stderr capture at a
        // time, so each start needs its matching GetCapturedStderr before any return, and apply()
        // must not be called inside another capture.
        testing::internal::CaptureStderr();
        const int rc = llama_v2_apply_lora_from_file(ctx_, lora.c_str(), base.empty() ? nullptr : base.c_str(), 2);
        *log = testing::internal::GetCapturedStderr();
        return rc;
    }
    std::vector<float> values(const std::string& name) const override {
        const ggml_v2_tensor* t = tensor(name);
        std::vector<float> out((size_t)ggml_v2_nelements(t));
        // Three ways to decode here against two in V3Model: F16 has its own row conversion, and
        // what remains is taken from the table of quantized types.
        if (t->type == GGML_V2_TYPE_F32) {
            memcpy(out.data(), t->data, out.size() * sizeof(float));
        } else if (t->type == GGML_V2_TYPE_F16) {
            ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t*)t->data, out.data(), out.size());
        } else {
            ggml_v2_internal_get_quantize_fn(t->type).dequantize_row(t->data, out.data(), (int)out.size());
        }
        return out;
    }
    std::string bytes(const std::string& name) const override {
        const ggml_v2_tensor* t = tensor(name);
        return std::string((const char*)t->data, ggml_v2_nbytes(t));
    }
    std::vector<std::string> names() const override {
        std::vector<std::string> out;
        for (const auto& kv : ctx_->model.tensors_by_name) out.push_back(kv.first);
        return out;
    }
    std::vector<float> logits(const std::vector<int>& tokens) override {
        testing::internal::CaptureStderr();
        const int rc = llama_v2_eval(ctx_, tokens.data(), (int)tokens.size(), 0, 2);
        // Ends the capture and drops the text. It comes before the check of rc so that a failed
        // evaluation does not leave the capture open for the next call.
        testing::internal::GetCapturedStderr();
        if (rc != 0) return {};
        const float* l = llama_v2_get_logits(ctx_);
        return std::vector<float>(l, l + llama_v2_n_vocab(ctx_));
    }

private:
    const ggml_v2_tensor* tensor(const std::string& name) const {
        for (const auto& kv : ctx_->model.tensors_by_name) {
            if (kv.first == name) return kv.second;
        }
        throw std::runtime_error("no tensor " + name);
    }
    llama_v2_context* ctx_;
};

// The model at path in the column's runtime, read into memory unless
// use_mmap; null when it does not load.
std::unique_ptr<Model> open_model(const Column& c, const std::string& path, bool use_mmap = false) {
    // Either branch gives a null pointer when loading fails, so callers assert on the result
    // before using it.
    if (c.runtime == Runtime::v3) {
        v3_test::ContextPtr ctx = v3_test::init(path, v3_test::small_params(use_mmap));
        return ctx ? std::unique_ptr<Model>(new V3Model(std::move(ctx))) : nullptr;
    }
    llama_v2_context_params p = llama_v2_context_default_params();
    // Room for 64 tokens is plenty here, as the longest prompt in these tests has three.
    p.n_ctx    = 64;
    // Applying an adapter writes into the weights, so the default is to read the file into memory.
    // Only the case that expects a mapped model to be refused passes true.
    p.use_mmap = use_mmap;
    // Both streams are captured while the model loads, and both captures are closed before the
    // result is looked at, so a failed load leaves none open.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    llama_v2_context* ctx = llama_v2_init_from_file(path.c_str(), p);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return ctx ? std::unique_ptr<Model>(new V2Model(ctx)) : nullptr;
}

// ---------------------------------------------------------------------------
// Factors and what they should do

const char* const kWq = "layers.0.attention.wq.weight";      // [64, 64]
// The only weight here whose first extent, 172, is not a multiple of 32. Models written with
// n_mult = 32 must have another row length, so the extents given below do not hold for this weight
// there; those tests use kWq and kOut.
const char* const kW2 = "layers.1.feed_forward.w2.weight";   // [172, 64]: rows and columns differ
const char* const kOut = "output.weight";                    // [64, 320]

// The extents of the small model's weights.
std::pair<int32_t, int32_t> extents(const std::string& name) {
    // Returns {n0, n1}, the row length first and the number of rows second. A name not listed
    // falls through to 64 x 64, which suits the attention weights; add a line here before using a
    // weight of another shape.
    if (name == kW2) return {172, 64};
    if (name == kOut) return {64, 320};
    return {64, 64};
}

// The factors of one weight [n0, n1] at rank r: A [r, n0], B [r, n1].
struct Pair {
    // The full name of the weight, without the suffix. The records add ".loraA" or ".loraB" to it.
    std::string base;
    int32_t n0, n1, r;
    // In both factors k runs fastest: A(k,i) is a[i * r + k] and B(k,j) is b[j * r + k]. At r = 4,
    // column i = 2 of A is therefore a[8] to a[11].
    std::vector<float> a, b;

    // The record's extents come from n0 and r, not from the adapter's header, so a test can give a
    // header rank that differs from the factors' own.
    Record rec_a() const { return {base + ".loraA", {r, n0}, a}; }
    Record rec_b() const { return {base + ".loraB", {r, n1}, b}; }
};

// Draws both factors from rng, so the values depend on how many draws came before. The same seed
// and the same order of calls give the same pair in both runtimes.
Pair make_pair(Rng& rng, const std::string& base, int32_t r = 4) {
    const auto ne = extents(base);
    // The elements of a braced list are evaluated from left to right, so A is drawn before B. As
    // arguments of an ordinary function call the order would be open, and the factors could differ
    // between compilers.
    return {base, ne.first, ne.second, r, rng.uniform_vector((size_t)r * ne.first),
            rng.uniform_vector((size_t)r * ne.second)};
}

// A weight's values with the sum of its terms' magnitudes, in double.
struct Expected {
    // The magnitude is kept apart from the value because rounding error follows the size of the
    // terms, not of their sum. Terms of 5 and -5 add up to 0 but may leave an error in proportion
    // to 10.
    std::vector<double> value, magnitude;
};

// The starting point before any product is added: the weight itself is the only term, so its
// magnitude is its absolute value.
Expected exact(const std::vector<float>& w) {
    Expected e{std::vector<double>(w.begin(), w.end()), std::vector<double>(w.size())};
    for (size_t i = 0; i < w.size(); ++i) e.magnitude[i] = std::fabs(w[i]);
    return e;
}

// from + s * sum_k A(k,i) B(k,j) at element j * n0 + i.
Expected add_pair(const Expected& from, const Pair& p, double s) {
    // Works on a copy, so calls can be chained to describe a pair that is added twice, and the
    // caller's starting values stay usable.
    Expected e = from;
    for (int64_t j = 0; j < p.n1; ++j) {
        for (int64_t i = 0; i < p.n0; ++i) {
            double sum = 0, mag = 0;
            for (int64_t k = 0; k < p.r; ++k) {
                // One factor is widened first so that the product is formed in double. The
                // reference's own rounding is then far below the float tolerance it is used with.
                const double t = (double)p.a[(size_t)(i * p.r + k)] * p.b[(size_t)(j * p.r + k)];
                sum += t;
                mag += std::fabs(t);
            }
            // Elements are stored row by row with i fastest. For n0 = 64, i = 2 and j = 1 this is
            // element 66, made from a[8..11] and b[4..7] at rank 4.
            const size_t at = (size_t)(j * p.n0 + i);
            e.value[at] += s * sum;
            // The absolute value of s keeps a negative scale from shrinking the tolerance.
            e.magnitude[at] += std::fabs(s) * mag;
        }
    }
    return e;
}

// Each value within the float rounding of its terms, plus `step(value)`
// for what the weight's type rounds away.
void expect_near(const std::vector<float>& got, const Expected& want, const std::string& what,
                 const std::function<double(size_t)>& step = nullptr) {
    // A fatal assertion returns from this helper only, not from the test that called it. It is
    // needed here because the loop indexes want by the size of got.
    ASSERT_EQ(got.size(), want.value.size()) << what;
    int bad = 0;
    // Stops after five bad elements, so a weight that is wrong throughout does not print thousands
    // of failures.
    for (size_t i = 0; i < got.size() && bad < 5; ++i) {
        // 16 * FLT_EPSILON is about 1.9e-6, so terms with magnitudes adding up to 10 allow an
        // error of about 1.9e-5. The step comes on top for weights not stored as F32.
        const double tol = 16 * FLT_EPSILON * want.magnitude[i] + (step ? step(i) : 0.0);
        // Written as a negated <= so that a NaN fails: every comparison with NaN is false, and a
        // plain > would let it pass.
        if (!(std::fabs(got[i] - want.value[i]) <= tol)) {
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", expected " << want.value[i]
                          << " within " << tol;
            ++bad;
        }
    }
}

// The small seeded model of a column's generation.
LlamaFileSpec small_spec(const Column& c, enum ggml_type wtype = GGML_TYPE_F32, uint32_t seed = 1) {
    // Fields not set here keep the defaults of LlamaFileSpec. Two specs with different seeds give
    // models of the same shape with different values.
    LlamaFileSpec spec;
    spec.format = c.format;
    spec.wtype  = wtype;
    spec.seed   = seed;
    return spec;
}

// The name defaults to the same file in dir, so a test that needs two adapters at once has to pass
// its own names.
std::string write_adapter(const TempDir& dir, const Adapter& a, const std::string& name = "adapter.ggla") {
    const std::string path = dir.file(name);
    mkmodel::write_lora_adapter(a, path);
    return path;
}

// Copies the bytes of every tensor, so it has to be taken before apply(), which changes the
// weights in place.
std::map<std::string, std::string> snapshot(const Model& m) {
    std::map<std::string, std::string> out;
    for (const std::string& n : m.names()) out[n] = m.bytes(n);
    return out;
}

// Every weight but those named keeps its bytes.
void expect_others_unchanged(const Model& m, const std::map<std::string, std::string>& before,
                             const std::vector<std::string>& changed, const std::string& what) {
    for (const auto& kv : before) {
        if (std::find(changed.begin(), changed.end(), kv.first) != changed.end()) continue;
        // Compares inside EXPECT_TRUE, so a mismatch prints the weight's name and not two tensors
        // of raw bytes.
        EXPECT_TRUE(m.bytes(kv.first) == kv.second) << what << ": " << kv.first << " changed";
    }
}

// ---------------------------------------------------------------------------

TEST(LegacyLora, EachPairAddsItsScaledProduct) {
    // The order of a pair's two records in the adapter. A_ONLY leaves B out, so the product can
    // never be formed.
    enum Step { AB, BA, A_ONLY };
    struct Use {
        const char* weight;
        Step        step;
        int         pair; // index into the row's pairs: the same index reuses the factors
    };
    const struct {
        int32_t          r, alpha;
        // The scaling the test expects, written out by hand and not computed from alpha and r, as
        // 0 / 0 in the fourth row would give NaN where the expected factor is 1.
        double           s;
        std::vector<Use> uses;
        const char*      what;
    } cases[] = {
        {4, 8, 2.0, {{kWq, AB, 0}}, "A then B, s = alpha / r"},
        {4, 8, 2.0, {{kW2, BA, 0}}, "B then A on a weight whose extents differ: the pair completes on its second"},
        {4, 4, 1.0, {{kWq, AB, 0}, {kOut, AB, 1}}, "alpha equal to r: unscaled, two weights"},
        {0, 0, 1.0, {{kWq, AB, 0}}, "r = alpha = 0: a scaling that is not a number is not applied"},
        {2, 1, 0.5, {{kWq, AB, 0}, {kWq, BA, 0}}, "the same pair twice: added twice"},
        {4, 8, 2.0, {{kOut, A_ONLY, 0}, {kWq, AB, 1}}, "a factor whose partner never comes is ignored"},
    };
    for (const Column& col : kColumns) {
        for (const auto& c : cases) {
            const std::string what = std::string(col.name) + ": " + c.what;
            TempDir dir;
            const std::string model_path = v3_test::write_file(dir, small_spec(col));
            // A fresh model for each case, because apply() changes the weights and the next case
            // would otherwise start from the sums of this one.
            std::unique_ptr<Model> m = open_model(col, model_path);
            ASSERT_TRUE(m) << what;
            const auto before = snapshot(*m);

            Rng rng(7);
            Adapter a;
            a.r     = c.r;
            a.alpha = c.alpha;
            std::map<int, Pair> pairs;
            std::map<std::string, Expected> want;
            std::vector<std::string> changed;
            for (const Use& u : c.uses) {
                // Factors are made at the first use of an index and shared by later ones. When the
                // header says r = 0 they get rank 3, since factors of rank 0 would have no
                // elements.
                if (!pairs.count(u.pair)) pairs.emplace(u.pair, make_pair(rng, u.weight, c.r > 0 ? c.r : 3));
                const Pair& p = pairs.at(u.pair);
                switch (u.step) {
                    case AB: a.records.push_back(p.rec_a()); a.records.push_back(p.rec_b()); break;
                    case BA: a.records.push_back(p.rec_b()); a.records.push_back(p.rec_a()); break;
                    // The continue belongs to the loop over the uses, not to the switch. It skips
                    // the bookkeeping below, so this weight does not count as changed and its
                    // bytes are checked like the others'.
                    case A_ONLY: a.records.push_back(p.rec_a()); continue;
                }
                // The model's values are read once per weight, before apply(). A second use adds
                // to what is already expected: the pair given twice at s = 0.5 comes to w + 0.5 P
                // + 0.5 P.
                if (!want.count(u.weight)) want.emplace(u.weight, exact(m->values(u.weight)));
                want[u.weight] = add_pair(want[u.weight], p, c.s);
                changed.push_back(u.weight);
            }

            std::string log;
            ASSERT_EQ(m->apply(write_adapter(dir, a), "", &log), 0) << what << "\n" << log;
            EXPECT_NE(log.find(for_column("{fn}: applying lora adapter from '", col)), std::string::npos) << log;
            for (const auto& kv : want) expect_near(m->values(kv.first), kv.second, what + ", " + kv.first);
            expect_others_unchanged(*m, before, changed, what);
        }
    }
}

TEST(LegacyLora, ABaseModelReplacesTheWeightByItsSum) {
    const struct {
        enum ggml_type model_type;
        int            uses; // the pair's records given this many times
        const char*    what;
    } cases[] = {
        {GGML_TYPE_F32, 1, "an F32 model: base + s P, the model's own values gone"},
        {GGML_TYPE_F16, 1, "an F16 model: the sum converted into halves"},
        {GGML_TYPE_Q8_0, 1, "a quantized model: the sum quantized into its blocks"},
        {GGML_TYPE_F32, 2, "the pair twice: each time base + s P (the base tensor is made once)"},
    };
    for (const Column& col : kColumns) {
        for (const auto& c : cases) {
            const std::string what = std::string(col.name) + ": " + c.what;
            TempDir dir;
            LlamaFileSpec model_spec = small_spec(col, c.model_type);
            model_spec.n_mult        = 32; // feed-forward rows of whole blocks
            // Another seed gives the base other values than the model, so a sum built on the
            // model's own weight would miss the expected one.
            LlamaFileSpec base_spec  = small_spec(col, GGML_TYPE_F32, /*seed*/ 9);
            base_spec.n_mult         = 32;
            const std::string model_path = v3_test::write_file(dir, model_spec);
            const std::string base_path  = v3_test::write_file(dir, base_spec, "base.bin");
            std::unique_ptr<Model> m    = open_model(col, model_path);
            // Opened only to read the values that the result is computed from. The runtime under
            // test is given the path and loads the base itself.
            std::unique_ptr<Model> base = open_model(col, base_path);
            ASSERT_TRUE(m && base) << what;
            const auto before = snapshot(*m);

            Rng rng(3);
            const Pair p = make_pair(rng, kWq);
            // The header keeps its default r = 4 and alpha = 8, which is where the factor 2.0 in
            // the expected sum comes from.
            Adapter a;
            for (int i = 0; i < c.uses; ++i) {
                a.records.push_back(p.rec_a());
                a.records.push_back(p.rec_b());
            }
            std::string log;
            ASSERT_EQ(m->apply(write_adapter(dir, a), base_path, &log), 0) << what << "\n" << log;
            EXPECT_NE(log.find(for_column("{fn}: loading base model from '" + base_path + "'", col)),
                      std::string::npos) << log;
            EXPECT_EQ(log.find("warning: using a lora adapter with a quantized model"), std::string::npos)
                << "the base decides the warning\n" << log;

            // The same expectation whether the pair is given once or twice. Adding up would give
            // base + 4 P in the last case, which is far outside the tolerance.
            const Expected want = add_pair(exact(base->values(kWq)), p, 2.0);
            std::function<double(size_t)> step;
            if (c.model_type == GGML_TYPE_F16) {
                // A half has 11 significant bits, so rounding to the nearest moves a value by at
                // most its size / 2048: between 1 and 2 the spacing is 1/1024 and the error at
                // most half of that.
                step = [&](size_t i) { return std::fabs(want.value[i]) / 2048.0; };
            } else if (c.model_type == GGML_TYPE_Q8_0) {
                // Q8_0 scales each block of 32 values by its largest magnitude / 127. The loop
                // finds that block: i = 70 gives elements 64 to 95. A largest value of 1.27 makes
                // the step 0.01, and a whole step is allowed although rounding alone needs half.
                step = [&](size_t i) {
                    double amax = 0;
                    for (size_t k = i / 32 * 32; k < i / 32 * 32 + 32; ++k) amax = std::max(amax, std::fabs(want.value[k]));
                    return amax / 127.0;
                };
            }
            expect_near(m->values(kWq), want, what, step);
            expect_others_unchanged(*m, before, {kWq}, what);
        }
    }
}

TEST(LegacyLora, AQuantizedModelWithoutABaseWarnsOnce) {
    for (const Column& col : kColumns) {
        TempDir dir;
        LlamaFileSpec spec = small_spec(col, GGML_TYPE_Q8_0);
        spec.n_mult        = 32; // feed-forward rows of whole blocks
        std::unique_ptr<Model> m = open_model(col, v3_test::write_file(dir, spec));
        ASSERT_TRUE(m) << col.name;
        Rng rng(5);
        const Pair p = make_pair(rng, kWq), q = make_pair(rng, kOut);
        // The numbers are magic, version, r and alpha, in that order, so the scale is 8 / 4 = 2.
        const Adapter a{0x67676c61, 1, 4, 8, {p.rec_a(), p.rec_b(), q.rec_a(), q.rec_b()}, ""};
        // Taken before apply() from the decoded blocks, because without a base the product is
        // added to what the quantized weight decodes to, not to the floats it was made from.
        const Expected want_p = add_pair(exact(m->values(kWq)), p, 2.0);
        const Expected want_q = add_pair(exact(m->values(kOut)), q, 2.0);

        std::string log;
        ASSERT_EQ(m->apply(write_adapter(dir, a), "", &log), 0) << col.name << "\n" << log;
        const std::string warning = for_column(
            "{fn}: warning: using a lora adapter with a quantized model may result in poor quality, use a f16 or "
            "f32 base model with --lora-base\n", col);
        const size_t first = log.find(warning);
        EXPECT_NE(first, std::string::npos) << log;
        // If the warning was not found at all, first + 1 wraps round to 0 and this check passes.
        // The failure then comes from the line above alone.
        EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "once per call\n" << log;
        // the sum is requantized in place: one step of each block
        for (const auto& w : {std::make_pair(kWq, &want_p), std::make_pair(kOut, &want_q)}) {
            const Expected& want = *w.second;
            expect_near(m->values(w.first), want, std::string(col.name) + ": " + w.first, [&](size_t i) {
                double amax = 0;
                for (size_t k = i / 32 * 32; k < i / 32 * 32 + 32; ++k) amax = std::max(amax, std::fabs(want.value[k]));
                return amax / 127.0;
            });
        }
    }
}

TEST(LegacyLora, ProgressIsLoggedAsTheRuntimeDoes) {
    const struct {
        int         weights;
        // Matched as one string together with the "r = 4, alpha = 8" line before it, so the number
        // of dots is checked exactly: an extra dot would break the match.
        const char* ending; // what precedes " done (" ... ms)
        const char* what;
    } cases[] = {
        {0, "scaling = 2.00\n done (", "a header without records: nothing applied, the done line"},
        {3, "scaling = 2.00\n done (", "three weights: no dot"},
        {7, "scaling = 2.00\n. done (", "seven weights: one dot, after the fourth"},
        {8, "scaling = 2.00\n.. done (", "eight weights: a dot after the fourth and the eighth"},
    };
    // Eight different 64 x 64 weights, so a case can take the first n of them and each pair
    // completes a new weight.
    const char* const weights[] = {
        "layers.0.attention.wq.weight", "layers.0.attention.wk.weight", "layers.0.attention.wv.weight",
        "layers.0.attention.wo.weight", "layers.1.attention.wq.weight", "layers.1.attention.wk.weight",
        "layers.1.attention.wv.weight", "layers.1.attention.wo.weight",
    };
    for (const Column& col : kColumns) {
        TempDir dir;
        std::unique_ptr<Model> m = open_model(col, v3_test::write_file(dir, small_spec(col)));
        ASSERT_TRUE(m) << col.name;
        // The cases share one model and their products pile up in its weights. That does no harm,
        // as only the log is checked here.
        for (const auto& c : cases) {
            Rng rng(11);
            Adapter a;
            for (int i = 0; i < c.weights; ++i) {
                const Pair p = make_pair(rng, weights[i]);
                a.records.push_back(p.rec_a());
                a.records.push_back(p.rec_b());
            }
            std::string log;
            EXPECT_EQ(m->apply(write_adapter(dir, a), "", &log), 0) << col.name << ": " << c.what << "\n" << log;
            EXPECT_NE(log.find(for_column("{fn}: r = 4, alpha = 8, ", col) + c.ending), std::string::npos)
                << col.name << ": " << c.what << "\n" << log;
            EXPECT_NE(log.find(" ms)\n"), std::string::npos) << log;
        }
    }
}

// What breaks an adapter or its use; the weights keep their bytes.
TEST(LegacyLora, RefusedAdaptersChangeNothing) {
    // Starts as an adapter that would apply, one pair for kWq, and each case then spoils a single
    // thing. A refusal can thus be put down to that one change.
    struct Setup {
        TempDir           dir;
        std::string       model_path;
        Rng               rng{21};
        Pair              wq;
        Adapter           adapter;
        std::string       base;      // a base model path, "" for none
        // A case that needs a file of its own, or none at all, sets this. The loop then leaves out
        // writing the adapter.
        std::string       lora_path; // "" until written
        bool              use_mmap = false;
        int               format   = 5; // the column's generation, for base models
    };
    const struct {
        std::function<void(Setup&)> make;
        // A part of the log, not a whole line, so a message that contains a temporary path is
        // matched by the text before or after it.
        const char*                 says; // "{fn}" and "{wrapper}" are the column's names
        const char*                 what;
    } cases[] = {
        {[](Setup& s) { s.lora_path = s.dir.file("missing.ggla"); },
         "{fn}: failed to open '", "a file that is not there"},
        {[](Setup& s) { s.adapter.magic = 0x67676d6c; }, "{fn}: bad file magic\n", "another magic"},
        {[](Setup& s) { s.adapter.version = 2; }, "{fn}: unsupported file version\n", "another version"},
        {[](Setup& s) {
             // The file has to be written here before it can be cut. Ten bytes hold the four of
             // magic, the four of version and only two of the four that make up r.
             s.lora_path = s.dir.file("cut.ggla");
             mkmodel::write_lora_adapter(s.adapter, s.lora_path);
             mkmodel::edit_file(s.lora_path, {}, 10);
         },
         "' ends inside its header\n", "a header cut inside r: not read as garbage"},
        {[](Setup& s) { s.adapter.records[0].name = "layers.0.attention.wq.weight.A"; },
         "{fn}: error: 'layers.0.attention.wq.weight.A' is not a lora tensor\n", "a name without .lora"},
        {[](Setup& s) { s.adapter.records[0].name = "layers.0.attention.wq.weight.loraA.loraB"; },
         "{fn}: unknown tensor 'layers.0.attention.wq.weight.loraA.loraB' in lora adapter\n",
         "a name with .lora twice splits at the last: its base is no weight"},
        {[](Setup& s) { s.adapter.records[1].name = "nope.weight.loraB"; },
         "{fn}: unknown tensor 'nope.weight.loraB' in lora adapter\n", "a weight the model lacks, quoted in full"},
        {[](Setup& s) { s.adapter.records[0].ftype = 2; }, "{fn}: invalid tensor data type '2'\n", "ftype 2"},
        {[](Setup& s) { s.adapter.records[0].ne = {4, 64, 7}; },
         "{fn}: unsupported tensor dimension 3\n", "three extents: the third is read and dropped, no overrun"},
        {[](Setup& s) { s.adapter.records[0].ne = {256}; s.adapter.records[0].data.resize(256); },
         "{fn}: unsupported tensor dimension 1\n", "one extent"},
        {[](Setup& s) { s.adapter.records[0].name_len = 1025; },
         "{fn}: error: tensor name of 1025 bytes (at most 1024)\n", "a name longer than 1024 bytes"},
        {[](Setup& s) { s.adapter.records[0].name_len = -5; },
         "{fn}: error: tensor name of -5 bytes (at most 1024)\n", "a negative name length"},
        {[](Setup& s) { s.adapter.records[1].ftype = 1; },
         "{fn}: error: tensor 'layers.0.attention.wq.weight.loraB' is f16; lora tensors must be f32\n",
         "an F16 factor: the product needs F32 factors"},
        {[](Setup& s) {
             // The data shrinks along with the extents, from 256 to 192 floats, so the record is
             // complete and the rank is the only thing wrong with it.
             s.adapter.records[1].ne = {3, 64};
             s.adapter.records[1].data.resize(3 * 64);
         },
         "{fn}: error: 'layers.0.attention.wq.weight.loraA' and 'layers.0.attention.wq.weight.loraB' have ranks "
         "4 and 3\n",
         "factors of unequal ranks: refused before the product"},
        {[](Setup& s) {
             s.adapter.records[0].ne = {4, 32};
             s.adapter.records[0].data.resize(4 * 32);
         },
         "{fn}: incompatible tensor dimensions (64 and 32); are you sure that this adapter is for this model?\n",
         "A for another width"},
        {[](Setup& s) {
             // Here it is the number of rows that does not fit, 32 against 64. The message gives
             // the row lengths, and these agree, hence "64 and 64".
             s.adapter.records[1].ne = {4, 32};
             s.adapter.records[1].data.resize(4 * 32);
         },
         "{fn}: incompatible tensor dimensions (64 and 64); are you sure that this adapter is for this model?\n",
         "B for another height"},
        {[](Setup& s) { s.adapter.records[1].ne = {0, 64}; s.adapter.records[1].data.clear(); },
         "{fn}: error: tensor 'layers.0.attention.wq.weight.loraB' has dimensions 0 x 64\n", "an empty factor"},
        {[](Setup& s) { s.adapter.records[1].data_bytes = 100; },
         "' ends inside a record's data\n", "B cut short: the adapter fails before the pair is applied"},
        {[](Setup& s) {
             // 4 x 2^28 floats: 4 GiB, far past the arena; the file holds none of it
             s.adapter.records[0].ne         = {4, 1 << 28};
             s.adapter.records[0].data_bytes = 0;
         },
         "{fn}: error: tensor 'layers.0.attention.wq.weight.loraA' (4 x 268435456) does not fit in the "
         "1073741824-byte lora arena\n",
         "a factor larger than the arena: refused before it is read"},
        {[](Setup& s) { s.use_mmap = true; },
         "{fn}: error: tensor 'layers.0.attention.wq.weight' lies in the read-only mapping of the model file; load "
         "the model without mmap to apply a lora adapter\n",
         "a mapped model: never written through"},
        {[](Setup& s) { s.base = s.dir.file("no-base.bin"); },
         "{wrapper}: failed to apply lora adapter: failed to open ", "a base model that is not there"},
        {[](Setup& s) {
             LlamaFileSpec spec;
             // The base must be of the generation the column's runtime reads. Otherwise loading it
             // would fail before the missing weight is looked up.
             spec.format              = s.format;
             spec.edits.omit_tensors  = {"layers.0.attention.wq.weight"};
             s.base                   = s.dir.file("base-without-wq.bin");
             mkmodel::write_llama_file(spec, s.base);
         },
         "{fn}: error: tensor 'layers.0.attention.wq.weight' not found in base model\n",
         "a base model without the weight, quoted by its base name"},
        {[](Setup& s) {
             LlamaFileSpec spec;
             spec.format = s.format;
             // Half the width of the model, so the base's weight is 32 x 32 where 64 x 64 is
             // needed.
             spec.n_embd = 32;
             s.base      = s.dir.file("base-narrow.bin");
             mkmodel::write_llama_file(spec, s.base);
         },
         "has wrong shape; expected    64 x    64, got    32 x    32", "a base model of another shape"},
        {[](Setup& s) {
             LlamaFileSpec spec;
             spec.format = s.format;
             spec.wtype  = GGML_TYPE_Q8_0;
             spec.n_mult = 32; // feed-forward rows of whole blocks
             s.base     = s.dir.file("base-q8_0.bin");
             mkmodel::write_llama_file(spec, s.base);
         },
         "{fn}: error: base tensor 'layers.0.attention.wq.weight' is q8_0 and the model's is f32; a quantized base "
         "model must match the model's type\n",
         "a quantized base of another type: its sum cannot be converted"},
    };
    for (const Column& col : kColumns) {
        for (const auto& c : cases) {
            const std::string what = std::string(col.name) + ": " + c.what;
            Setup s;
            // Set before make() runs, because the cases that write a base model read it. The sound
            // pair is put in place first for the same reason: the cases edit its records.
            s.format     = col.format;
            s.model_path = v3_test::write_file(s.dir, small_spec(col));
            s.wq         = make_pair(s.rng, kWq);
            s.adapter.records = {s.wq.rec_a(), s.wq.rec_b()};
            c.make(s);
            // Written only after make(), so that the file holds the case's changes.
            if (s.lora_path.empty()) s.lora_path = write_adapter(s.dir, s.adapter);
            // Opened after make() as well, since a case may have asked for a mapped model.
            std::unique_ptr<Model> m = open_model(col, s.model_path, s.use_mmap);
            ASSERT_TRUE(m) << what;
            const auto before = snapshot(*m);

            std::string log;
            // Not a fatal check, so a case that is wrongly accepted still has its log and its
            // weights examined.
            EXPECT_EQ(m->apply(s.lora_path, s.base, &log), 1) << what << "\n" << log;
            EXPECT_NE(log.find(for_column(c.says, col)), std::string::npos) << what << "\n" << log;
            EXPECT_EQ(log.find(" done ("), std::string::npos) << what << "\n" << log;
            // With no names given, every tensor must keep its bytes, including the one the adapter
            // was meant for.
            expect_others_unchanged(*m, before, {}, what);
        }
    }
}

// The shipped model with row 3 of the first query projection set to one
// value, in the column's generation.
std::string write_tiny_with_row(const TempDir& dir, const Column& col, float value, const std::string& name) {
    LlamaFileSpec spec;
    spec.format          = col.format;
    spec.from_gguf       = v3_test::tiny_model_path();
    spec.repeat_kv_heads = true;
    // Fills the whole of row 3 with the value. Starting from 0 matters to the test below: 0 + 0.75
    // is exact in float, so the adapted row can equal the file's bit for bit.
    spec.edits.set_values.push_back({kWq, value, 3});
    return v3_test::write_file(dir, spec, name);
}

TEST(LegacyLora, AKnownDeltaGivesTheLogitsOfTheFileThatHoldsIt) {
    const std::vector<int> prompt = {1, 395, 396};
    for (const Column& col : kColumns) {
        TempDir dir;
        std::unique_ptr<Model> adapted = open_model(col, write_tiny_with_row(dir, col, 0.0f, "zero.bin"));
        // Writes the same contents to the same name again. The model opened above has been read
        // into memory and does not depend on the file any more.
        std::unique_ptr<Model> plain   = open_model(col, write_tiny_with_row(dir, col, 0.0f, "zero.bin"));
        std::unique_ptr<Model> holds   = open_model(col, write_tiny_with_row(dir, col, 0.75f, "delta.bin"));
        ASSERT_TRUE(adapted && plain && holds) << col.name;

        // A all ones and B zero but at row 3: the product is 0.75 across row 3
        Record a{std::string(kWq) + ".loraA", {1, 64}, std::vector<float>(64, 1.0f)};
        Record b{std::string(kWq) + ".loraB", {1, 64}, std::vector<float>(64, 0.0f)};
        // At rank 1 the product is A(0,i) * B(0,j). It is 1 * 0.75 for j = 3, which is elements
        // 192 to 255, and 0 elsewhere.
        b.data[3] = 0.75f;
        // r and alpha are both 1, so the scale is 1 and the delta arrives as exactly 0.75.
        const Adapter adapter{0x67676c61, 1, 1, 1, {a, b}, ""};
        std::string log;
        ASSERT_EQ(adapted->apply(write_adapter(dir, adapter), "", &log), 0) << col.name << "\n" << log;

        const std::vector<float> got = adapted->logits(prompt), want = holds->logits(prompt);
        // Both logits() calls return an empty vector on failure, and two empty vectors are equal,
        // so this comes before the comparison.
        ASSERT_FALSE(got.empty()) << col.name;
        EXPECT_TRUE(got == want) << col.name << ": the adapted weights are the file's, bit for bit";
        // Guards the check above: if row 3 had no influence on this prompt, the logits would agree
        // even with an adapter that did nothing.
        EXPECT_FALSE(plain->logits(prompt) == want) << col.name << ": the delta changes the logits";
    }
}

TEST(LegacyLoraV3, TheModelFormAppliesAndNamesItselfInItsErrors) {
    TempDir dir;
    // Only a model is loaded, with no context around it, as the function under test takes the
    // model itself. Without mmap its weights can be written.
    v3_test::LoadResult r = v3_test::load(v3_test::write_file(dir, small_spec(kColumns[0])),
                                          v3_test::small_params(/*use_mmap*/ false));
    ASSERT_TRUE(r.model) << r.log;
    ggml_tensor* wq = nullptr;
    for (const auto& kv : r.model->tensors_by_name) {
        if (kv.first == kWq) wq = kv.second;
    }
    ASSERT_NE(wq, nullptr);
    // A copy, because wq->data is changed in place by the call below. Reading it as float is right
    // since small_spec writes F32 by default.
    std::vector<float> before((const float*)wq->data, (const float*)wq->data + ggml_nelements(wq));

    Rng rng(2);
    const Pair p = make_pair(rng, kWq);
    const std::string lora = write_adapter(dir, Adapter{0x67676c61, 1, 4, 8, {p.rec_a(), p.rec_b()}, ""});
    {
        // Each call has its own scope and capture, so the messages of the first cannot satisfy the
        // checks on the second.
        v3_test::LogCapture log;
        ASSERT_EQ(llama_v3_model_apply_lora_from_file(r.model.get(), lora.c_str(), nullptr, 2), 0) << log.all();
        const std::vector<float> after((const float*)wq->data, (const float*)wq->data + ggml_nelements(wq));
        expect_near(after, add_pair(exact(before), p, 2.0), "the model form");
    }
    {
        v3_test::LogCapture log;
        const std::string missing = dir.file("no-base.bin");
        // The weights already hold the product from the first call. That does not matter here,
        // where only the return value and the log are checked.
        EXPECT_EQ(llama_v3_model_apply_lora_from_file(r.model.get(), lora.c_str(), missing.c_str(), 2), 1);
        EXPECT_NE(log.all().find("llama_v3_model_apply_lora_from_file: failed to apply lora adapter: "),
                  std::string::npos) << log.all();
        bool error_level = false;
        // One message at error level is enough, as the call may log others at lower levels before
        // it fails.
        for (const auto& m : log.messages) error_level |= m.first == LLAMA_V3_LOG_LEVEL_ERROR;
        EXPECT_TRUE(error_level) << "logged at error level";
    }
}

} // namespace
