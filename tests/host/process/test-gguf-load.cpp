// load_model on GGUF files: the shipped model end to end (format line,
// warm-up, token functions, grammar filter over its vocabulary), LoRA
// adapters (applied, over a mapped model, or failing), a file the runtime
// refuses, thread counts and context sizes the runtime cannot take, and the
// older-tokenizer switch of version-1 files. Under CTest every test runs in
// a process of its own.
#include "host-fixture.h"
#include "llama-fixture.h"

#include "common.h"
#include "grammar.h"
#include "vocab.h"

#include <cfloat>
#include <cmath>
#include <fstream>
#include <memory>
#include <sys/resource.h>
#include <thread>

namespace {

using host_test::Capture;

// Takes the inputs by value, so only this copy gets the shipped model's path: a caller passes a
// record built with an empty name and can change a field and load again with the same record. Both
// streams are captured during the load, and out and err are assigned rather than appended to, so a
// string reused for a second load holds that load's text alone.
bool load_shipped(load_model_inputs in, std::string* out = nullptr, std::string* err = nullptr) {
    const std::string path = host_test::tiny_model_path();
    // The record holds a bare pointer into path, which therefore has to stay alive until
    // load_model returns.
    in.model_filename      = path.c_str();
    Capture    cap(true);
    const bool ok = load_model(in);
    if (out) *out = cap.out();
    if (err) *err = cap.err();
    return ok;
}

TEST(GgufLoad, ShippedModel) {
    std::string out;
    ASSERT_TRUE(load_shipped(host_test::load_inputs(""), &out));
    EXPECT_NE(out.find("\n---\nIdentified as LLAMA model: (ver 6)\nAttempting to Load...\n---\n"),
              std::string::npos);
    EXPECT_NE(out.find("Using automatic RoPE scaling (scale:1.000, base:10000.0)\n"),
              std::string::npos);
    EXPECT_EQ(out.find("Retrying"), std::string::npos);
    EXPECT_EQ(out.find("LLAMA EVAL returned nonzero!"), std::string::npos);

    ASSERT_NE(driver::llama_ctx_v4, nullptr);
    EXPECT_EQ(driver::file_format, FF_LLAMA_GGUF);
    EXPECT_EQ(driver::n_vocab, llama_n_vocab(driver::llama_model_v4));
    EXPECT_EQ(llama_n_ctx(driver::llama_ctx_v4), 512);
    EXPECT_EQ(llama_get_kv_cache_token_count(driver::llama_ctx_v4), 4) << "the warm-up tokens";

    // Special texts on: the start of the text still gets the space marker.
    EXPECT_EQ(token_count("You may"), 3);
    std::vector<int> tokens;
    driver::tokenize_for_format("", tokens, FF_LLAMA_GGUF);
    EXPECT_EQ(tokens, (std::vector<int>{1})) << "the empty text is BOS alone";
    // The vector still holds the BOS of the call before. Expecting exactly 1, 395, 396 also shows
    // that tokenizing replaces the contents; appending would give 1, 1, 395, 396.
    driver::tokenize_for_format("You may", tokens, FF_LLAMA_GGUF);
    EXPECT_EQ(tokens, (std::vector<int>{1, 395, 396}));
    EXPECT_EQ(driver::eos_token_for_format(FF_LLAMA_GGUF, driver::n_vocab), 2);
    EXPECT_EQ(driver::token_text_for_format(13, FF_LLAMA_GGUF), "\n");
    // Valid ids run from 0 to n_vocab - 1, so -1 and n_vocab are the nearest ids outside on either
    // side.
    EXPECT_EQ(driver::token_text_for_format(-1, FF_LLAMA_GGUF), "") << "outside the vocabulary";
    EXPECT_EQ(driver::token_text_for_format(driver::n_vocab, FF_LLAMA_GGUF), "");
    EXPECT_EQ(driver::dump_token_vector({13}), "'\\n (13)', ");
}

// Runs the grammar filter over the whole vocabulary at once and checks which ids survive, which
// ties the grammar code to the token texts of a real model.
TEST(GgufLoad, GrammarOverTheModelsVocabulary) {
    ASSERT_TRUE(load_shipped(host_test::load_inputs("")));
    driver::load_grammar("root ::= \"You\"");
    ASSERT_NE(grammar, nullptr);

    const int                     n = driver::n_vocab;
    std::vector<llama_token_data> data;
    // Every logit starts at a finite 0, so one that is not finite afterwards was refused by the
    // filter. Entry i holds id i, which the lookups of data[1] and data[2] below rely on.
    for (int i = 0; i < n; ++i) data.push_back({i, 0.0f, 0.0f});
    // The array only points at data, so what the filter writes is read back from data itself.
    llama_token_data_array candidates = {data.data(), data.size(), false};
    sample_grammar(FF_LLAMA_GGUF, n, &candidates, grammar);

    int allowed = 0;
    for (const auto& d : data) {
        if (!std::isfinite(d.logit)) continue;
        ++allowed;
        const std::string text = driver::token_text_for_format(d.id, FF_LLAMA_GGUF);
        // An empty text would pass the prefix check below, so it is ruled out separately.
        EXPECT_FALSE(text.empty()) << d.id;
        // A survivor must be a prefix of "You". For "Yo" the first two characters are compared and
        // match; for "Your" the range is cut to the three there are, and "You" differs from
        // "Your".
        EXPECT_EQ(std::string("You").compare(0, text.size(), text), 0) << "'" << text << "'";
    }
    // Without this, a filter that refused everything would pass, as the loop would check nothing.
    EXPECT_GT(allowed, 0);
    EXPECT_FALSE(std::isfinite(data[2].logit)) << "eos before the grammar is complete";
    EXPECT_FALSE(std::isfinite(data[1].logit)) << "BOS has an empty text";
}

// A failing adapter makes load_model return false although the model itself loaded, so a false
// result does not imply that the context is null.
TEST(GgufLoad, LoraThatCannotBeApplied) {
    load_model_inputs in = host_test::load_inputs("");
    in.lora_filename     = "/nonexistent/adapter.bin";
    in.lora_base         = "/nonexistent/base.gguf";
    std::string out, err;
    EXPECT_FALSE(load_shipped(in, &out, &err));
    EXPECT_NE(out.find("\nAttempting to apply LORA adapter: /nonexistent/adapter.bin\n"),
              std::string::npos);
    EXPECT_NE(out.find("Using LORA base model: /nonexistent/base.gguf\n"), std::string::npos);
    EXPECT_NE(err.find("gpttype_load_model: error: failed to apply lora adapter\n"), std::string::npos);
    EXPECT_NE(driver::llama_ctx_v4, nullptr) << "the model stays loaded";
}

// An adapter of one pair for a square weight of n x n: every A entry a, every
// B entry b, rank r, alpha 2r (scale 2).
void write_adapter(const std::string& path, const std::string& weight, int32_t n, int32_t r, float a,
                   float b) {
    std::string out;
    auto put = [&](const void* p, size_t bytes) { out.append((const char*)p, bytes); };
    // The scale is alpha over rank, here 2r / r = 2 whatever r is.
    const uint32_t head[4] = {0x67676c61, 1, (uint32_t)r, (uint32_t)(2 * r)};
    put(head, sizeof head);
    for (const char* suffix : {".loraA", ".loraB"}) {
        const std::string name = weight + suffix;
        // Number of dimensions, length of the name, element type 0 for 32-bit floats, then the two
        // dimensions. Both matrices can share the shape r by n only because the weight is square.
        const int32_t rec[5]   = {2, (int32_t)name.size(), 0, r, n};
        put(rec, sizeof rec);
        out += name;
        // The data starts on a multiple of 32 bytes, counted from the start of the file. For
        // blk.0.attn_q.weight the first name ends at 16 + 20 + 25 = 61, so 3 zero bytes follow.
        // The outer remainder turns a padding of 32 into 0 when the offset is already aligned.
        out.append((32 - out.size() % 32) % 32, '\0');
        // Index 5 of the suffix is its last letter, A or B, which selects the constant that fills
        // the matrix.
        const std::vector<float> data((size_t)r * n, suffix[5] == 'A' ? a : b);
        put(data.data(), data.size() * sizeof(float));
    }
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the adapter is complete when the function returns.
    std::ofstream(path, std::ios::binary).write(out.data(), (std::streamsize)out.size());
}

// Returns a copy, so the values outlive the model they came from. A tensor that is missing or not
// stored as 32-bit floats gives an empty vector, which the callers catch by asserting the size.
std::vector<float> weight_of(llama_model* model, const char* name) {
    const ggml_tensor* t = llama_get_model_tensor(model, name);
    if (t == nullptr || t->type != GGML_TYPE_F32) return {};
    const float* p = (const float*)t->data;
    return std::vector<float>(p, p + ggml_nelements(t));
}

// Compares the weights of a plain load made directly through the runtime with those of a host load
// that applies the adapter. The constant matrices make the expected change the same for every
// entry.
TEST(GgufLoad, LoraApplied) {
    const char* weight = "blk.0.attn_q.weight";
    llama_model_params mp = llama_model_default_params();
    mp.use_mmap           = false;
    llama_model* plain;
    {
        Capture quiet(true);
        plain = llama_load_model_from_file(host_test::tiny_model_path().c_str(), mp);
    }
    ASSERT_NE(plain, nullptr);
    // Must come before the model is freed, since the tensor data goes with it.
    const std::vector<float> before = weight_of(plain, weight);
    const int32_t            n      = llama_n_embd(plain);
    // Besides catching an empty result, this confirms the n by n shape that write_adapter assumes.
    ASSERT_EQ(before.size(), (size_t)n * n);
    llama_free_model(plain);

    hostlm_test::TempDir dir;
    const std::string    adapter = dir.file("adapter.bin");
    write_adapter(adapter, weight, n, 4, 0.25f, 0.5f);
    load_model_inputs in = host_test::load_inputs("");
    in.lora_filename     = adapter.c_str();
    in.use_mmap          = false; // the adapter writes into the weights
    std::string out, err;
    ASSERT_TRUE(load_shipped(in, &out, &err)) << err;
    EXPECT_NE(out.find("\nAttempting to apply LORA adapter: " + adapter + "\n"), std::string::npos);
    EXPECT_EQ(err.find("failed to apply lora adapter"), std::string::npos);

    // Every entry gains scale 2 x rank 4 x 0.25 x 0.5 = 1.
    const std::vector<float> after = weight_of(driver::llama_model_v4, weight);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        // The allowed rounding error grows with the size of the sum, which is at most |before| +
        // 1. For an entry of 0 it is 8 x FLT_EPSILON, about 0.00000095, far below the change of 1
        // being tested.
        const float tol = (std::fabs(before[i]) + 1.0f) * 8 * FLT_EPSILON;
        ASSERT_NEAR(after[i], before[i] + 1.0f, tol) << i;
    }
}

TEST(GgufLoad, LoraLoadsTheModelUnmapped) {
    // The runtime refuses an adapter over a mapped file: the host reads the
    // model instead, and says so.
    const char* weight = "blk.0.attn_q.weight";
    load_model_inputs in = host_test::load_inputs("");
    ASSERT_TRUE(load_shipped(in));
    // Copied now because the second load below replaces the model that driver::llama_model_v4
    // points to.
    const std::vector<float> before = weight_of(driver::llama_model_v4, weight);
    const int32_t            n      = llama_n_embd(driver::llama_model_v4);
    ASSERT_EQ(before.size(), (size_t)n * n);

    hostlm_test::TempDir dir;
    const std::string    adapter = dir.file("adapter.bin");
    write_adapter(adapter, weight, n, 4, 0.25f, 0.5f);
    in.lora_filename = adapter.c_str();
    // Asks for mapping explicitly, so that the switch to reading has to come from the host and not
    // from the request.
    in.use_mmap      = true;
    std::string out, err;
    ASSERT_TRUE(load_shipped(in, &out, &err)) << out << err;
    EXPECT_EQ(host_test::count_of(out, "LoRA adapter is applied: the model is read into memory, not "
                                       "mapped."),
              1u)
        << out;
    const std::vector<float> after = weight_of(driver::llama_model_v4, weight);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        const float tol = (std::fabs(before[i]) + 1.0f) * 8 * FLT_EPSILON;
        // A gain of exactly 1 shows that the adapter really reached the weights, not just that the
        // message was printed.
        ASSERT_NEAR(after[i], before[i] + 1.0f, tol) << i;
    }
}

TEST(GgufLoad, LoraWithoutBase) {
    load_model_inputs in = host_test::load_inputs("");
    in.lora_filename     = "/nonexistent/adapter.bin";
    std::string out, err;
    EXPECT_FALSE(load_shipped(in, &out, &err));
    EXPECT_NE(out.find("Attempting to apply LORA adapter"), std::string::npos);
    EXPECT_EQ(out.find("Using LORA base model"), std::string::npos) << "no base is passed";
    EXPECT_NE(err.find("failed to apply lora adapter"), std::string::npos);
}

TEST(GgufLoad, NoLoraWhenNoneIsNamed) {
    load_model_inputs in = host_test::load_inputs("");
    in.lora_base         = "/nonexistent/base.gguf"; // a base alone asks for nothing
    std::string out;
    EXPECT_TRUE(load_shipped(in, &out));
    EXPECT_EQ(out.find("LORA"), std::string::npos);
}

// Leaves one tensor out of an otherwise ordinary written model, so the file is found and opened
// but the runtime cannot build a model from it.
TEST(GgufLoad, FileTheRuntimeRefuses) {
    hostlm_test::TempDir dir;
    mkmodel::ModelSpec   spec;
    spec.omit_tensors.push_back("output_norm.weight");
    const std::string path = llama_test::write_model(dir, spec);
    load_model_inputs in   = host_test::load_inputs(path);
    Capture           cap(true);
    const bool ok = load_model(in);
    cap.finish();
    EXPECT_FALSE(ok);
    EXPECT_NE(cap.err().find("gpttype_load_model: error: failed to load model '" + path + "'"),
              std::string::npos);
    EXPECT_EQ(driver::llama_ctx_v4, nullptr);
    // The token functions can be called after a failed load, and have to cope with the null
    // context checked above.
    EXPECT_EQ(token_count("some text"), 0) << "no context: no tokens, no crash";
}

TEST(GgufLoad, Version1FilesSwitchToTheOlderTokenizer) {
    const std::string path = host_test::tiny_model_path();
    load_model_inputs in   = host_test::load_inputs(path);
    // The flag outlives a load, as the end of this test shows, so this starting point needs a
    // process in which no version-1 load has run.
    ASSERT_FALSE(use_old_tokenizer.load());
    Capture cap(true);
    // Calling the inner loader directly lets the test state the file version itself: the same
    // shipped file is presented as version 1 here and as version 3 below.
    const ModelLoadResult first = gpttype_load_model(in, FF_LLAMA_GGUF, FileFormatExtraMeta{2048, 1, 0.0f});
    cap.finish();
    EXPECT_EQ(first, SUCCESS);
    EXPECT_NE(cap.out().find("\nUsing older tokenizer for GGUFv1..."), std::string::npos);
    EXPECT_TRUE(use_old_tokenizer.load());
    Capture quiet(true);
    const ModelLoadResult second = gpttype_load_model(in, FF_LLAMA_GGUF, FileFormatExtraMeta{2048, 3, 0.0f});
    quiet.finish();
    EXPECT_EQ(second, SUCCESS);
    EXPECT_TRUE(use_old_tokenizer.load()) << "a later version-3 load keeps it on";
}

TEST(GgufLoad, ThreadCountsBelowOneTakeThePhysicalCores) {
    // The runtime asserts a positive count: the warm-up would end the process.
    load_model_inputs in = host_test::load_inputs("");
    in.threads           = 0;
    in.blas_threads      = -3;
    std::string out;
    ASSERT_TRUE(load_shipped(in, &out)) << out;
    const int32_t cores = get_num_physical_cores();
    EXPECT_EQ(host_test::count_of(out, "\nWarning: threads 0, blas_threads -3: a count below 1 takes the " +
                                           std::to_string(cores) + " physical cores.\n"),
              1u)
        << out;
    EXPECT_EQ(driver::threads, cores);
    EXPECT_EQ(driver::blas_threads, cores);
    EXPECT_EQ(driver::host_settings.n_threads, cores);

    // The load is only half of the check: a short greedy request also has to decode with the
    // thread counts that were stored.
    generation_inputs g{};
    g.prompt             = "You may";
    g.max_context_length = 512;
    g.max_new_tokens     = 2;
    g.temperature        = 0.0f;
    g.repetition_range   = 1;
    g.grammar            = "";
    for (auto& s : g.stop_strings) s = "";
    std::unique_ptr<generation_outputs> result(new generation_outputs);
    Capture quiet(true);
    generate(g, result.get());
    quiet.finish();
    // Reads the caller's record instead of the returned one, so it also shows that generate filled
    // it in.
    EXPECT_EQ(result->status, 1) << quiet.out() << quiet.err();
}

TEST(GgufLoad, ThreadCountsAboveTheCpusTakeTheCpus) {
    // Threads beyond the logical CPUs only wait for one another, and a count
    // of thousands is more threads than a process may create.
    const int32_t cpus = (int32_t)std::thread::hardware_concurrency();
    // The standard library may report 0 when it cannot tell the number of CPUs, and the expected
    // values below would then mean nothing.
    ASSERT_GT(cpus, 0);
    load_model_inputs in = host_test::load_inputs("");
    in.threads           = 100000;
    // One count far above the limit and one just past it: both must be lowered to cpus.
    in.blas_threads      = cpus + 1;
    std::string out;
    ASSERT_TRUE(load_shipped(in, &out)) << out;
    EXPECT_EQ(host_test::count_of(out, "\nWarning: threads 100000, blas_threads " + std::to_string(cpus + 1) +
                                           ": a count above the " + std::to_string(cpus) + " logical CPUs takes " +
                                           std::to_string(cpus) + ".\n"),
              1u)
        << out;
    EXPECT_EQ(driver::threads, cpus);
    EXPECT_EQ(driver::blas_threads, cpus);
    EXPECT_EQ(driver::host_settings.n_threads, cpus);

    // a count within them is kept, without a word
    in.threads      = cpus;
    // Together with threads equal to cpus, this covers both ends of the accepted range, 1 and the
    // CPU count itself.
    in.blas_threads = 1;
    ASSERT_TRUE(load_shipped(in, &out)) << out;
    EXPECT_EQ(out.find("logical CPUs"), std::string::npos) << out;
    EXPECT_EQ(driver::threads, cpus);
    EXPECT_EQ(driver::blas_threads, 1);
}

TEST(GgufLoad, ContextSizes) {
    const struct {
        int32_t     n_ctx;
        bool        loads;
        uint32_t    cells; // of the context made
        // An empty text is found at position 0 of any string, so rows that expect no particular
        // line pass the search.
        const char* says;  // a line of the load, on either stream
        const char* what;
    } cases[] = {
        {-1, false, 0,
         "\nCannot load with a context size of -1 tokens: it must be positive, or 0 for the model's own.\n",
         "negative: refused, not a cache of four billion cells"},
        {INT32_MIN, false, 0, "a context size of -2147483648 tokens", "the most negative"},
        {0, true, 256, "", "0 keeps the model's trained length"},
        {96, true, 96, "", "a size of one's own"},
    };
    for (const auto& c : cases) {
        load_model_inputs in  = host_test::load_inputs("");
        in.max_context_length = c.n_ctx;
        std::string out, err;
        // Expectations that do not stop the test let the remaining rows run after a mismatch; only
        // a null context, which the next call would use, ends it.
        EXPECT_EQ(load_shipped(in, &out, &err), c.loads) << c.what << "\n" << out << err;
        EXPECT_NE((out + err).find(c.says), std::string::npos) << c.what << "\n" << out << err;
        // Checked for the refused sizes too: they are turned down with a message of their own, not
        // reported as a general failure.
        EXPECT_EQ((out + err).find("Model load failed"), std::string::npos) << c.what;
        if (c.loads) {
            ASSERT_NE(driver::llama_ctx_v4, nullptr) << c.what;
            EXPECT_EQ(llama_n_ctx(driver::llama_ctx_v4), c.cells) << c.what;
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves far more address space than the cap allows, hence the condition around
// this test.
TEST(GgufLoad, ContextThatCannotBeMadeIsNamed) {
    // The address space capped, the cache of a billion cells cannot be had
    // (whatever the system's overcommit rule); the message names the size.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    struct rlimit cap = saved;
    // Only the soft limit is lowered; the hard one stays as saved, so the process may raise the
    // soft limit again afterwards. The cast comes before the shift because 8 << 30 is 2^33, too
    // large for a 32-bit int.
    cap.rlim_cur      = (rlim_t)8 << 30;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &cap), 0);
    load_model_inputs in  = host_test::load_inputs("");
    // 2^30 cells: even at 8 bytes a cell, the cache alone would fill the whole 8 GiB.
    in.max_context_length = 1 << 30;
    std::string out, err;
    const bool  ok = load_shipped(in, &out, &err);
    // Restored before any expectation runs, so that the checks and whatever follows in the process
    // are not held to the cap.
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("gpttype_load_model: error: no context of 1073741824 tokens could be made\n"),
              std::string::npos)
        << out << err;
}
#endif

TEST(GgufLoad, LargeContextStaysForGguf) {
    load_model_inputs in  = host_test::load_inputs("");
    in.max_context_length = 32768;
    std::string out;
    // The result is not looked at: the test is about the size, which has to reach the settings as
    // 32768 without the message about lowering it.
    load_shipped(in, &out);
    EXPECT_EQ(out.find("Max context lowered to 16k"), std::string::npos);
    EXPECT_EQ(driver::host_settings.n_ctx, 32768);
}

} // namespace
