// The command-line parser: every option into its field, the special rules,
// the errors with their texts, escape decoding, the usage text and layout,
// and the front-end's exits run as a child process.
#include "common-fixture.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

using common_test::Argv;
using common_test::parse;
using common_test::run_tool;
using hostlm_test::TempDir;

namespace {

// Checks an option parser mostly through tables: a row holds a command line and the field,
// exception text or output it must give. A loop turns the row into argv, parses it into a fresh
// gpt_params record and compares, so rows do not influence one another. Tests of printed text take
// over a file descriptor while the call runs, and the last group starts the front-end program and
// reads its exit status and both streams. The thread count below is shared by in-process and
// child-process tests, which therefore have to run on the same machine to agree.
const int32_t k_hw_threads = static_cast<int32_t>(std::thread::hardware_concurrency());

// ---------------------------------------------------------------------------
// Each option reaches its field
// ---------------------------------------------------------------------------

TEST(ParseOptions, IntegerOptions) {
    // Pairs an option's spelling with a pointer to the member it must set, so one loop serves
    // short and long forms alike. The pointer type admits int32_t members only; an option of
    // another type needs its own table or check.
    const struct {
        const char* opt;
        int32_t gpt_params::*field;
    } rows[] = {
        {"-n", &gpt_params::n_predict},        {"--n-predict", &gpt_params::n_predict},
        {"--top-k", &gpt_params::top_k},       {"-c", &gpt_params::n_ctx},
        {"--ctx-size", &gpt_params::n_ctx},    {"--yarn-orig-ctx", &gpt_params::yarn_orig_ctx},
        {"--mirostat", &gpt_params::mirostat}, {"-b", &gpt_params::n_batch},
        {"--batch-size", &gpt_params::n_batch}, {"--keep", &gpt_params::n_keep},
        {"--draft", &gpt_params::n_draft},     {"--chunks", &gpt_params::n_chunks},
        {"-np", &gpt_params::n_parallel},      {"--parallel", &gpt_params::n_parallel},
        {"-ns", &gpt_params::n_sequences},     {"--sequences", &gpt_params::n_sequences},
        {"--ppl-stride", &gpt_params::ppl_stride}, {"--ppl-output-type", &gpt_params::ppl_output_type},
        {"-t", &gpt_params::n_threads},        {"--threads", &gpt_params::n_threads},
        {"-tb", &gpt_params::n_threads_batch}, {"--threads-batch", &gpt_params::n_threads_batch},
        {"--repeat-last-n", &gpt_params::repeat_last_n},
    };
    for (const auto& row : rows) {
        // The number 37 is positive on purpose for -t and -tb, where 0 and below mean the hardware
        // thread count, and it lies below the n_prev default of 64. The record is a temporary that
        // lives until the comparison is done.
        EXPECT_EQ(parse({row.opt, "37"}).*row.field, 37) << row.opt;
    }
    // Kept out of the table because the value is expected to widen to size_t; SpecialRules shows
    // the same field taking -1 to the largest size_t.
    EXPECT_EQ(parse({"--hellaswag-tasks", "37"}).hellaswag_tasks, 37u);
}

// Covers options that store the number as given. --rope-scale is left to SpecialRules because it
// stores the inverse, and so are the clamped values of --temp.
TEST(ParseOptions, FloatOptions) {
    const struct {
        const char* opt;
        float gpt_params::*field;
    } rows[] = {
        {"--rope-freq-base", &gpt_params::rope_freq_base},
        {"--rope-freq-scale", &gpt_params::rope_freq_scale},
        {"--yarn-ext-factor", &gpt_params::yarn_ext_factor},
        {"--yarn-attn-factor", &gpt_params::yarn_attn_factor},
        {"--yarn-beta-fast", &gpt_params::yarn_beta_fast},
        {"--yarn-beta-slow", &gpt_params::yarn_beta_slow},
        {"--top-p", &gpt_params::top_p},
        {"--min-p", &gpt_params::min_p},
        {"--tfs", &gpt_params::tfs_z},
        {"--typical", &gpt_params::typical_p},
        {"--repeat-penalty", &gpt_params::repeat_penalty},
        {"--frequency-penalty", &gpt_params::frequency_penalty},
        {"--presence-penalty", &gpt_params::presence_penalty},
        {"--mirostat-lr", &gpt_params::mirostat_eta},
        {"--mirostat-ent", &gpt_params::mirostat_tau},
        {"--cfg-scale", &gpt_params::cfg_scale},
        {"--p-accept", &gpt_params::p_accept},
        {"-pa", &gpt_params::p_accept},
        {"--p-split", &gpt_params::p_split},
        {"-ps", &gpt_params::p_split},
        {"--temp", &gpt_params::temp},
    };
    for (const auto& row : rows) {
        // 0.375 is 3/8, which a binary float holds exactly, so the test can compare with plain
        // equality and needs no tolerance.
        EXPECT_EQ(parse({row.opt, "0.375"}).*row.field, 0.375f) << row.opt;
    }
}

// Covers options whose text lands unchanged in a std::string. Options that read a file, collect a
// list or adjust the text, such as -f, -r and --logdir, are checked in SpecialRules.
TEST(ParseOptions, StringOptions) {
    const struct {
        const char* opt;
        std::string gpt_params::*field;
    } rows[] = {
        {"-p", &gpt_params::prompt},
        {"--prompt", &gpt_params::prompt},
        {"--prompt-cache", &gpt_params::prompt_cache_path},
        {"--cfg-negative-prompt", &gpt_params::cfg_negative_prompt},
        {"-m", &gpt_params::model},
        {"--model", &gpt_params::model},
        {"-md", &gpt_params::model_draft},
        {"--model-draft", &gpt_params::model_draft},
        {"-a", &gpt_params::model_alias},
        {"--alias", &gpt_params::model_alias},
        {"--lora-base", &gpt_params::lora_base},
        {"--mmproj", &gpt_params::mmproj},
        {"--image", &gpt_params::image},
        {"--in-prefix", &gpt_params::input_prefix},
        {"--in-suffix", &gpt_params::input_suffix},
        {"--grammar", &gpt_params::grammar},
    };
    for (const auto& row : rows) {
        // values are read raw: underscores and a leading "--" stay
        EXPECT_EQ(parse({row.opt, "--a_b c"}).*row.field, "--a_b c") << row.opt;
    }
}

// The value column is needed because some flags switch a field off: --memory-f32, --no-mmap and
// --no-penalize-nl clear members that start out true.
TEST(ParseOptions, FlagOptions) {
    const struct {
        const char* opt;
        bool gpt_params::*field;
        bool value;
    } rows[] = {
        {"-e", &gpt_params::escape, true},
        {"--escape", &gpt_params::escape, true},
        {"--prompt-cache-all", &gpt_params::prompt_cache_all, true},
        {"--prompt-cache-ro", &gpt_params::prompt_cache_ro, true},
        {"-i", &gpt_params::interactive, true},
        {"--interactive", &gpt_params::interactive, true},
        {"--embedding", &gpt_params::embedding, true},
        {"--interactive-first", &gpt_params::interactive_first, true},
        {"-ins", &gpt_params::instruct, true},
        {"--instruct", &gpt_params::instruct, true},
        {"--infill", &gpt_params::infill, true},
        {"--multiline-input", &gpt_params::multiline_input, true},
        {"--simple-io", &gpt_params::simple_io, true},
        {"-cb", &gpt_params::cont_batching, true},
        {"--cont-batching", &gpt_params::cont_batching, true},
        {"--color", &gpt_params::color, true},
        {"--mlock", &gpt_params::use_mlock, true},
        {"--numa", &gpt_params::numa, true},
        {"--verbose-prompt", &gpt_params::verbose_prompt, true},
        {"--perplexity", &gpt_params::logits_all, true},
        {"--all-logits", &gpt_params::logits_all, true},
        {"--hellaswag", &gpt_params::hellaswag, true},
        {"--ignore-eos", &gpt_params::ignore_eos, true},
        {"--random-prompt", &gpt_params::random_prompt, true},
        {"--in-prefix-bos", &gpt_params::input_prefix_bos, true},
        {"--memory-f32", &gpt_params::memory_f16, false},
        {"--no-mmap", &gpt_params::use_mmap, false},
        {"--no-penalize-nl", &gpt_params::penalize_nl, false},
    };
    for (const auto& row : rows) {
        const gpt_params fresh;
        // A flag that expects the value a fresh record already has would pass even if the parser
        // ignored it, so the starting value must differ. ASSERT ends the whole test here, so a
        // changed default stops the remaining rows too.
        ASSERT_NE(fresh.*row.field, row.value) << row.opt;
        EXPECT_EQ(parse({row.opt}).*row.field, row.value) << row.opt;
    }
}

// ---------------------------------------------------------------------------
// Options with their own rules
// ---------------------------------------------------------------------------

TEST(ParseOptions, SpecialRules) {
    // The folder has to stay in scope until the loop below is done, because the files are opened
    // when a row is parsed, not when the table is built.
    TempDir dir;
    const std::string prompt_file = dir.file("prompt.txt");
    // Two trailing newlines tell the possible behaviours apart: dropping one leaves "def\n",
    // dropping both would leave "def", and dropping none would leave the text as written.
    common_test::write_text(prompt_file, "def\n\n");
    const std::string grammar_file = dir.file("g.gbnf");
    common_test::write_text(grammar_file, "root ::= \"a\"\n");

    // A row carries its own check function because these rules touch several fields or types at
    // once. Rows that compare against a path from above capture it by reference, which is fine
    // while they run inside this test.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::function<void(const gpt_params&)> check;
    } rows[] = {
        {"-- arguments read _ as -", {"--n_predict", "5"}, [](const gpt_params& p) { EXPECT_EQ(p.n_predict, 5); }},
        {"integers stop at the first non-digit", {"-c", " 12abc"}, [](const gpt_params& p) { EXPECT_EQ(p.n_ctx, 12); }},
        {"threads 0: every hardware thread", {"-t", "0"}, [](const gpt_params& p) { EXPECT_EQ(p.n_threads, k_hw_threads); }},
        {"threads below 0 likewise", {"-t", "-3"}, [](const gpt_params& p) { EXPECT_EQ(p.n_threads, k_hw_threads); }},
        {"batch threads 0 likewise", {"-tb", "0"}, [](const gpt_params& p) { EXPECT_EQ(p.n_threads_batch, k_hw_threads); }},
        {"seed keeps its low 32 bits", {"-s", "4294967297"}, [](const gpt_params& p) { EXPECT_EQ(p.seed, 1u); }},
        {"seed -1 is the default", {"--seed", "-1"}, [](const gpt_params& p) { EXPECT_EQ(p.seed, 0xFFFFFFFFu); }},
        {"repeat-last-n raises n_prev", {"--repeat-last-n", "128"},
         [](const gpt_params& p) {
             EXPECT_EQ(p.repeat_last_n, 128);
             // A fresh record has n_prev at 64, so a window of 128 tokens has to pull it up to
             // 128.
             EXPECT_EQ(p.n_prev, 128);
         }},
        {"repeat-last-n never lowers n_prev", {"--repeat-last-n", "16"},
         [](const gpt_params& p) {
             EXPECT_EQ(p.repeat_last_n, 16);
             // The larger of the two wins: 16 is below the 64 already there, so n_prev stays while
             // repeat_last_n still takes the 16.
             EXPECT_EQ(p.n_prev, 64);
         }},
        {"negative temperature is 0", {"--temp", "-1"},
         [](const gpt_params& p) {
             EXPECT_EQ(p.temp, 0.0f);
             // Needed beside the equality above, because -0.0f == 0.0f is true; the sign bit shows
             // that the clamp gives a positive zero.
             EXPECT_FALSE(std::signbit(p.temp));
         }},
        {"NaN temperature is 0", {"--temp", "nan"}, [](const gpt_params& p) { EXPECT_EQ(p.temp, 0.0f); }},
        {"hexadecimal floats", {"--top-p", "0x1p-2"}, [](const gpt_params& p) { EXPECT_EQ(p.top_p, 0.25f); }},
        {"rope-scale is the inverse scale", {"--rope-scale", "4"},
         [](const gpt_params& p) { EXPECT_EQ(p.rope_freq_scale, 0.25f); }},
        {"rope-scaling none", {"--rope-scaling", "none"}, [](const gpt_params& p) { EXPECT_EQ(p.rope_scaling_type, 0); }},
        {"rope-scaling linear", {"--rope-scaling", "linear"}, [](const gpt_params& p) { EXPECT_EQ(p.rope_scaling_type, 1); }},
        {"rope-scaling yarn", {"--rope-scaling", "yarn"}, [](const gpt_params& p) { EXPECT_EQ(p.rope_scaling_type, 2); }},
        {"hellaswag tasks widen with their sign", {"--hellaswag-tasks", "-1"},
         [](const gpt_params& p) { EXPECT_EQ(p.hellaswag_tasks, std::numeric_limits<size_t>::max()); }},
        {"-f appends and drops one trailing newline", {"-p", "abc", "-f", prompt_file},
         [&](const gpt_params& p) {
             // The file text is joined to what -p gave: "abc" plus "def\n\n" less one newline is
             // "abcdef\n".
             EXPECT_EQ(p.prompt, "abcdef\n");
             EXPECT_EQ(p.prompt_file, prompt_file);
         }},
        {"negative prompt file: same, prompt_file untouched", {"--cfg-negative-prompt", "x", "--cfg-negative-prompt-file", prompt_file},
         [](const gpt_params& p) {
             EXPECT_EQ(p.cfg_negative_prompt, "xdef\n");
             // Unlike -f, this option leaves no trace of the path in the record.
             EXPECT_EQ(p.prompt_file, "");
         }},
        {"grammar file appends and keeps newlines", {"--grammar", "# g\n", "--grammar-file", grammar_file},
         [](const gpt_params& p) { EXPECT_EQ(p.grammar, "# g\nroot ::= \"a\"\n"); }},
        {"logit bias with +", {"-l", "15043+1"}, [](const gpt_params& p) {
             // Comparing the whole map, not just one key, also proves that no other token received
             // a bias.
             EXPECT_EQ(p.logit_bias, (std::unordered_map<llama_token, float>{{15043, 1.0f}}));
         }},
        {"a second bias of one token replaces the first", {"-l", "15043+1", "--logit-bias", "15043-2"},
         [](const gpt_params& p) {
             // The later value overwrites instead of adding up: a sum would give 1 - 2 = -1, but
             // -2 is expected.
             EXPECT_EQ(p.logit_bias, (std::unordered_map<llama_token, float>{{15043, -2.0f}}));
         }},
        {"2-inf bans token 2", {"-l", "2-inf"}, [](const gpt_params& p) {
             // The record is const here, so operator[] is not available; at() throws when the
             // token is absent, which fails the test instead of inserting a zero bias. The minus
             // sign applied to "inf" gives negative infinity.
             EXPECT_EQ(p.logit_bias.at(2), -std::numeric_limits<float>::infinity());
         }},
        {"blanks before the sign are skipped", {"-l", "7 +0.5"}, [](const gpt_params& p) { EXPECT_EQ(p.logit_bias.at(7), 0.5f); }},
        {"adapters in order; mapping off", {"--lora", "a", "--lora-scaled", "b", "0.5"},
         [](const gpt_params& p) {
             // A vector keeps the order of the command line, and the plain --lora form stands for
             // a scale of 1. --lora-scaled consumes two values, the name and then the factor.
             const std::vector<std::pair<std::string, float>> want = {{"a", 1.0f}, {"b", 0.5f}};
             EXPECT_EQ(p.lora_adapters, want);
             EXPECT_FALSE(p.use_mmap);
         }},
        {"reverse prompts accumulate", {"-r", "User:", "--reverse-prompt", "Bot:"},
         [](const gpt_params& p) { EXPECT_EQ(p.reverse_prompts, (std::vector<std::string>{"User:", "Bot:"})); }},
        {"logdir gets a slash", {"-ld", "logs"}, [](const gpt_params& p) { EXPECT_EQ(p.logdir, "logs/"); }},
        {"logdir with its slash stays", {"--logdir", "logs/"}, [](const gpt_params& p) { EXPECT_EQ(p.logdir, "logs/"); }},
        {"an empty logdir stays empty (no dump)", {"-ld", ""}, [](const gpt_params& p) { EXPECT_EQ(p.logdir, ""); }},
        {"escapes decoded in the prompt texts", {"-e", "-p", "a\\nb\\q", "--in-prefix", "\\t", "--in-suffix", "\\\"",
                                                 "--cfg-negative-prompt", "\\'", "-r", "x\\\\"},
         [](const gpt_params& p) {
             // The argument is six characters: a, backslash, n, b, backslash, q. The first pair
             // becomes a newline, while the unknown pair \q keeps its backslash, leaving five
             // characters.
             EXPECT_EQ(p.prompt, "a\nb\\q");
             EXPECT_EQ(p.input_prefix, "\t");
             EXPECT_EQ(p.input_suffix, "\"");
             EXPECT_EQ(p.cfg_negative_prompt, "'");
             // The argument is x followed by two backslashes; the pair collapses to one. List
             // entries are decoded as well as the single strings.
             EXPECT_EQ(p.reverse_prompts, std::vector<std::string>{"x\\"});
         }},
        {"escapes: file names and grammar stay", {"--escape", "--grammar", "a\\n", "-m", "m\\n"},
         [](const gpt_params& p) {
             // Still a, backslash, n as three characters: decoding a grammar would change its own
             // escapes, and decoding a path would name another file.
             EXPECT_EQ(p.grammar, "a\\n");
             EXPECT_EQ(p.model, "m\\n");
         }},
        {"no escapes without -e", {"-p", "a\\nb"}, [](const gpt_params& p) { EXPECT_EQ(p.prompt, "a\\nb"); }},
        {"prompt cache alone is fine", {"--prompt-cache-all"}, [](const gpt_params& p) { EXPECT_TRUE(p.prompt_cache_all); }},
        {"GPU layers ignored", {"-ngl", "35", "--gpu-layers-draft", "3", "-mg", "1", "-ts", "3,1", "-nommq"},
         [](const gpt_params& p) {
             // The options consume their values, or the next word would be taken for an option,
             // yet the record must look as if they had not been given.
             EXPECT_EQ(p.n_gpu_layers, -1);
             EXPECT_EQ(p.n_gpu_layers_draft, -1);
             EXPECT_EQ(p.main_gpu, 0);
             // One zero per device, so the expected length follows the library's device count; the
             // 3,1 passed in leaves no mark.
             EXPECT_EQ(p.tensor_split, std::vector<float>(llama_max_devices(), 0.0f));
             EXPECT_TRUE(p.mul_mat_q);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts out false so that a true afterwards can only have come from the parser.
        bool ok = false;
        gpt_params p;
        // Standard error is captured to keep the warnings of the GPU row out of the test's own
        // output; their wording is checked in GpuOptionWarnings.
        const std::string err = common_test::capture_fd(2, [&] { p = parse(row.args, &ok); });
        EXPECT_TRUE(ok);
        row.check(p);
    }
}

TEST(ParseOptions, GpuOptionWarnings) {
    // This second line goes with the two layer-offload options alone; the other rows expect a
    // single line.
    const std::string readme = "warning: see main README.md for information on enabling GPU BLAS support\n";
    const struct {
        std::vector<std::string> args;
        std::string warning;
    } rows[] = {
        {{"-ngl", "35"}, "warning: not compiled with GPU offload support, --n-gpu-layers option will be ignored\n" + readme},
        {{"--n-gpu-layers-draft", "2"},
         "warning: not compiled with GPU offload support, --n-gpu-layers-draft option will be ignored\n" + readme},
        {{"--main-gpu", "1"}, "warning: rozud.evo was compiled without cuBLAS. It is not possible to set a main GPU.\n"},
        {{"--tensor-split", "1,1"},
         "warning: rozud.evo was compiled without cuBLAS. It is not possible to set a tensor split.\n"},
        {{"--no-mul-mat-q"}, "warning: rozud.evo was compiled without cuBLAS. Disabling mul_mat_q kernels has no effect.\n"},
    };
    for (const auto& row : rows) {
        // The complete captured text is compared, so an extra message, a missing newline or a
        // warning printed twice fails as well.
        EXPECT_EQ(common_test::capture_fd(2, [&] { parse(row.args); }), row.warning) << row.args[0];
    }
}

// -h ends the parse at once: nothing after it is read or checked.
TEST(ParseOptions, HelpStopsParsing) {
    // Starts out true so that the false checked below must have been written by the parser.
    bool ok = true;
    const gpt_params p = parse({"-n", "3", "-h", "--bogus", "-c", "9"}, &ok);
    EXPECT_FALSE(ok);
    // Options before -h have already taken effect, while the -c 9 after it leaves n_ctx at its
    // default of 512. --bogus would throw if it were looked at.
    EXPECT_EQ(p.n_predict, 3);
    EXPECT_EQ(p.n_ctx, 512);

    // Set back to true, because the first parse left false behind and the second check would
    // otherwise prove nothing.
    ok = true;
    parse({"--prompt-cache-all", "-i", "--help"}, &ok); // the final checks do not run
    EXPECT_FALSE(ok);
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

enum class Thrown { invalid_argument, out_of_range };

// A row expects one exception type and its exact what() text. The bare words stoi, stof and stoul
// are what libstdc++ puts into its own exceptions when no number can be read, so these rows depend
// on that library. Range failures are reworded to name value and option: -2147483649, for
// instance, is one below the smallest int32_t.
TEST(ParseErrors, MessagesAndKinds) {
    TempDir dir;
    // Just a path in the fresh folder; no file is created there, so opening it must fail.
    const std::string missing = dir.file("missing.txt");
    const struct {
        std::vector<std::string> args;
        Thrown kind;
        std::string message;
    } rows[] = {
        // unknown, shown after the underscore rule; single-dash ones keep theirs
        {{"--bogus"}, Thrown::invalid_argument, "error: unknown argument: --bogus"},
        {{"--bogus_opt"}, Thrown::invalid_argument, "error: unknown argument: --bogus-opt"},
        {{"-n_predict", "5"}, Thrown::invalid_argument, "error: unknown argument: -n_predict"},
        {{"--logits-all"}, Thrown::invalid_argument, "error: unknown argument: --logits-all"},
        // a value missing at the end: never read past argv
        {{"-n"}, Thrown::invalid_argument, "error: invalid parameter for argument: -n"},
        {{"--n_predict"}, Thrown::invalid_argument, "error: invalid parameter for argument: --n-predict"},
        {{"-p"}, Thrown::invalid_argument, "error: invalid parameter for argument: -p"},
        {{"--temp"}, Thrown::invalid_argument, "error: invalid parameter for argument: --temp"},
        {{"-ngl"}, Thrown::invalid_argument, "error: invalid parameter for argument: -ngl"},
        {{"-ts"}, Thrown::invalid_argument, "error: invalid parameter for argument: -ts"},
        {{"--lora-scaled", "b"}, Thrown::invalid_argument, "error: invalid parameter for argument: --lora-scaled"},
        {{"--lora-scaled"}, Thrown::invalid_argument, "error: invalid parameter for argument: --lora-scaled"},
        // values the option does not accept
        {{"--rope-scaling", "cubic"}, Thrown::invalid_argument, "error: invalid parameter for argument: --rope-scaling"},
        {{"-l", "15043*2"}, Thrown::invalid_argument, "error: invalid parameter for argument: -l"},
        {{"-l", "15043"}, Thrown::invalid_argument, "error: invalid parameter for argument: -l"},
        {{"-l", "15043+"}, Thrown::invalid_argument, "error: invalid parameter for argument: -l"},
        {{"-l", "15043+x"}, Thrown::invalid_argument, "error: invalid parameter for argument: -l"},
        {{"--logit_bias", "x+1"}, Thrown::invalid_argument, "error: invalid parameter for argument: --logit-bias"},
        {{"-l", "99999999999+1"}, Thrown::invalid_argument, "error: invalid parameter for argument: -l"},
        {{"-l", "1+1e99"}, Thrown::invalid_argument, "error: invalid parameter for argument: -l"},
        // files that cannot be read (a folder opens but does not read)
        {{"-f", missing}, Thrown::invalid_argument, "error: invalid parameter for argument: -f"},
        {{"--file", dir.path()}, Thrown::invalid_argument, "error: invalid parameter for argument: --file"},
        {{"--cfg-negative-prompt-file", missing}, Thrown::invalid_argument,
         "error: invalid parameter for argument: --cfg-negative-prompt-file"},
        {{"--grammar-file", missing}, Thrown::invalid_argument, "error: invalid parameter for argument: --grammar-file"},
        // numbers without digits: the conversion's own word
        {{"-n", "abc"}, Thrown::invalid_argument, "stoi"},
        {{"-t", ""}, Thrown::invalid_argument, "stoi"},
        {{"--hellaswag-tasks", "x"}, Thrown::invalid_argument, "stoi"},
        {{"--temp", "warm"}, Thrown::invalid_argument, "stof"},
        {{"--lora-scaled", "b", "half"}, Thrown::invalid_argument, "stof"},
        {{"-s", "x"}, Thrown::invalid_argument, "stoul"},
        // numbers outside their type name the option
        {{"-n", "99999999999"}, Thrown::out_of_range, "error: value '99999999999' out of range for argument: -n"},
        {{"-t", "-2147483649"}, Thrown::out_of_range, "error: value '-2147483649' out of range for argument: -t"},
        {{"--temp", "1e999"}, Thrown::out_of_range, "error: value '1e999' out of range for argument: --temp"},
        {{"--rope-scale", "1e999"}, Thrown::out_of_range, "error: value '1e999' out of range for argument: --rope-scale"},
        {{"-s", "99999999999999999999999"}, Thrown::out_of_range,
         "error: value '99999999999999999999999' out of range for argument: -s"},
        // the final check
        {{"--prompt-cache-all", "-i"}, Thrown::invalid_argument,
         "error: --prompt-cache-all not supported in interactive mode yet\n"},
        {{"--interactive-first", "--prompt-cache-all"}, Thrown::invalid_argument,
         "error: --prompt-cache-all not supported in interactive mode yet\n"},
        {{"--prompt-cache-all", "-ins"}, Thrown::invalid_argument,
         "error: --prompt-cache-all not supported in interactive mode yet\n"},
    };
    for (const auto& row : rows) {
        // The label shows up to two arguments. The size test comes first because one-word rows
        // have no args[1] to read.
        SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : std::string()));
        std::string message;
        bool invalid = false, range = false;
        // The exceptions are caught inside the captured function, so that capture_fd runs to its
        // end and puts the real standard error back before the checks report.
        common_test::capture_fd(2, [&] {
            try {
                parse(row.args);
            } catch (const std::invalid_argument& e) {
                invalid = true;
                message = e.what();
            } catch (const std::out_of_range& e) {
                range = true;
                message = e.what();
            }
        });
        // The two flags together require exactly the right type. If nothing is thrown both stay
        // false, so one of these two checks fails whichever kind the row expects.
        EXPECT_EQ(invalid, row.kind == Thrown::invalid_argument);
        EXPECT_EQ(range, row.kind == Thrown::out_of_range);
        EXPECT_EQ(message, row.message);
    }
}

// Uses the parser directly instead of the parse helper, since the helper returns its record only
// on success. Here the record belongs to the test and can be inspected after the throw.
TEST(ParseErrors, FileErrorIsPrintedAndEarlierFieldsStay) {
    TempDir dir;
    const std::string missing = dir.file("missing.txt");
    Argv argv({"-n", "5", "-f", missing, "-c", "9"});
    gpt_params p;
    const std::string err = common_test::capture_fd(2, [&] {
        EXPECT_THROW(gpt_params_parse_ex(argv.argc(), argv.argv(), p), std::invalid_argument);
    });
    // The message for the user goes to standard error and names the path, while the exception
    // itself names the option, as the table above checks.
    EXPECT_EQ(err, "error: failed to open file '" + missing + "'\n");
    EXPECT_EQ(p.n_predict, 5); // set before the failing option
    EXPECT_EQ(p.n_ctx, 512);   // never reached
}

// ---------------------------------------------------------------------------
// Escapes
// ---------------------------------------------------------------------------

TEST(ProcessEscapes, Table) {
    // Doubled backslashes belong to the C++ literals. The fourth row's input is really backslash,
    // backslash, n; the first two become one backslash and the decoder must continue after both,
    // so the n stays a letter.
    const struct {
        const char* in;
        const char* out;
        const char* what;
    } rows[] = {
        {"a\\nb", "a\nb", "newline"},
        {"\\r\\t", "\r\t", "carriage return and tab"},
        {"\\'\\\"", "'\"", "quotes"},
        {"\\\\n", "\\n", "an escaped backslash does not start another escape"},
        {"\\q", "\\q", "unknown escapes stay whole"},
        {"end\\", "end\\", "a trailing backslash stays"},
        {"", "", "empty"},
        {"plain", "plain", "nothing to decode"},
    };
    for (const auto& row : rows) {
        // A fresh copy, because process_escapes rewrites the string it is handed.
        std::string s = row.in;
        process_escapes(s);
        EXPECT_EQ(s, row.out) << row.what;
    }
}

// ---------------------------------------------------------------------------
// Usage text
// ---------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
    // Cuts at newlines and drops them. Blank lines are kept as empty strings, so indexes match the
    // printed text: "a\n\nb" gives "a", "" and "b". A final newline does not add an empty line at
    // the end.
    std::vector<std::string> lines;
    size_t start = 0, nl = 0;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // Keeps a last line that has no newline; without this it would be lost, since the loop stores
    // a line only on finding its end.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Checks the layout in two passes: the first finds the expected entries in order, the second
// counts the entry lines so that an unexpected one is noticed too.
TEST(Usage, FrameAndEntryOrder) {
    const std::string usage = common_test::usage_text("tool");
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // prefix test.
    ASSERT_EQ(usage.rfind("\nusage: tool [options]\n\noptions:\n", 0), 0u);
    // Guards the subtraction below: with a shorter text, size() - 2 would wrap round to a huge
    // position.
    ASSERT_GE(usage.size(), 2u);
    EXPECT_EQ(usage.substr(usage.size() - 2), "\n\n");

    // The order matters, and so does completeness: a new option in the usage text has to be added
    // here at its place, or the count at the end fails. The GPU options are not in the list, so
    // printing them would fail as well.
    const std::vector<std::string> want = {
        "-h, --help", "-i, --interactive", "--interactive-first", "-ins, --instruct", "--multiline-input",
        "-r PROMPT, --reverse-prompt PROMPT", "--color", "-s SEED, --seed SEED", "-t N, --threads N",
        "-tb N, --threads-batch N", "-p PROMPT, --prompt PROMPT", "-e, --escape", "--prompt-cache FNAME",
        "--prompt-cache-all", "--prompt-cache-ro", "--random-prompt", "--in-prefix-bos", "--in-prefix STRING",
        "--in-suffix STRING", "-f FNAME, --file FNAME", "-n N, --n-predict N", "-c N, --ctx-size N",
        "-b N, --batch-size N", "--top-k N", "--top-p N", "--min-p N", "--tfs N", "--typical N",
        "--repeat-last-n N", "--repeat-penalty N", "--presence-penalty N", "--frequency-penalty N",
        "--mirostat N", "--mirostat-lr N", "--mirostat-ent N",
        "-l TOKEN_ID(+/-)BIAS, --logit-bias TOKEN_ID(+/-)BIAS", "--grammar GRAMMAR", "--grammar-file FNAME",
        "--cfg-negative-prompt PROMPT", "--cfg-negative-prompt-file FNAME", "--cfg-scale N",
        "--rope-scaling {none,linear,yarn}", "--rope-scale N", "--rope-freq-base N", "--rope-freq-scale N",
        "--yarn-orig-ctx N", "--yarn-ext-factor N", "--yarn-attn-factor N", "--yarn-beta-slow N",
        "--yarn-beta-fast N", "--ignore-eos", "--no-penalize-nl", "--memory-f32", "--temp N", "--logits-all",
        "--hellaswag", "--hellaswag-tasks N", "--keep N", "--draft N", "--chunks N", "-np N, --parallel N",
        "-ns N, --sequences N", "-pa N, --p-accept N", "-ps N, --p-split N", "-cb, --cont-batching",
        "--mmproj MMPROJ_FILE", "--image IMAGE_FILE", "--mlock", "--no-mmap", "--numa", "--verbose-prompt",
        "--simple-io", "--lora FNAME", "--lora-scaled FNAME S", "--lora-base FNAME", "-m FNAME, --model FNAME",
        "-md FNAME, --model-draft FNAME", "-ld LOGDIR, --logdir LOGDIR",
    };
    // The list contains --mlock and --no-mmap, so it holds only where the library reports both
    // features; elsewhere the test stops here with a clear reason.
    ASSERT_TRUE(llama_mlock_supported() && llama_mmap_supported());

    // Entry heads in order, each followed by its description from column 25
    // (after 24 characters): on the same line when the head leaves room for
    // a blank, else on the next one.
    const std::vector<std::string> lines = lines_of(usage);
    const std::string indent(24, ' ');
    // The frame takes up four lines: an empty one, the usage line, another empty one and
    // "options:". Entries therefore begin at index 4.
    size_t li = 4;
    for (const std::string& head : want) {
        SCOPED_TRACE(head);
        const std::string prefix = "  " + head;
        while (li < lines.size() && lines[li].compare(0, prefix.size(), prefix) != 0) ++li;
        // The search moves forward only, so running off the end means that the entry is missing or
        // stands earlier than the list says. The assert also protects the access to lines[li]
        // below.
        ASSERT_LT(li, lines.size());
        const std::string& line = lines[li];
        if (line.size() == prefix.size()) {
            // "  -m FNAME, --model FNAME" is 25 characters long and leaves no room before the
            // description column, so the description must start on the next line.
            EXPECT_GE(prefix.size(), 24u);
            ASSERT_LT(li + 1, lines.size());
            EXPECT_EQ(lines[li + 1].compare(0, 24, indent), 0);
        } else {
            // At most 23 characters leave at least one blank: "  --frequency-penalty N" is exactly
            // 23 and is followed by a single one.
            ASSERT_LE(prefix.size(), 23u);
            // Also exposes a match on a longer option. "  --hellaswag" is 13 characters, so 11
            // blanks must follow; on the --hellaswag-tasks line a "-" would come next and fail.
            EXPECT_EQ(line.substr(prefix.size(), 24 - prefix.size()), std::string(24 - prefix.size(), ' '));
            EXPECT_NE(line[24], ' ');
        }
        // Moves past the matched line, so that two expected entries cannot be satisfied by the
        // same one.
        ++li;
    }
    // no other entries: every other line continues a description
    size_t n_heads = 0;
    // Sorts the lines after the frame: 24 leading blanks mark a continuation, whose text must
    // begin right at the description column; other lines that are not empty count as entries.
    for (size_t i = 4; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        if (lines[i].compare(0, 24, indent) == 0) {
            EXPECT_NE(lines[i][24], ' ') << lines[i];
        } else {
            ++n_heads;
        }
    }
    // The first pass found the expected entries on separate lines, so an equal count means that
    // there are no others.
    EXPECT_EQ(n_heads, want.size());
}

// The lines that show values of the record, with a fresh record's values,
// and the fixed lines of note, exactly.
TEST(Usage, ExactLines) {
    // Supplies the thread default, which may differ between machines; the other expected lines can
    // be written out because their defaults are fixed.
    const gpt_params p;
    char buf[256];
    snprintf(buf, sizeof(buf), "  -t N, --threads N     number of threads to use during generation (default: %d)\n",
             p.n_threads);
    const std::string threads_line = buf;
    const std::string usage = common_test::usage_text();
    // Number formats are part of the check: most fractions show one decimal, while --cfg-scale
    // shows six. Some entries span several lines and include the line breaks and the indent.
    const std::vector<std::string> want = {
        threads_line,
        "  -n N, --n-predict N   number of tokens to predict (default: -1, -1 = infinity, -2 = until context filled)\n",
        "  -c N, --ctx-size N    size of the prompt context (default: 512, 0 = loaded from model)\n",
        "  -b N, --batch-size N  batch size for prompt processing (default: 512)\n",
        "  --top-k N             top-k sampling (default: 40, 0 = disabled)\n",
        "  --top-p N             top-p sampling (default: 0.9, 1.0 = disabled)\n",
        "  --min-p N             min-p sampling (default: 0.1, 0.0 = disabled)\n",
        "  --tfs N               tail free sampling, parameter z (default: 1.0, 1.0 = disabled)\n",
        "  --typical N           locally typical sampling, parameter p (default: 1.0, 1.0 = disabled)\n",
        "  --repeat-last-n N     last n tokens to consider for penalize (default: 64, 0 = disabled, -1 = ctx_size)\n",
        "  --repeat-penalty N    penalize repeat sequence of tokens (default: 1.1, 1.0 = disabled)\n",
        "  --presence-penalty N  repeat alpha presence penalty (default: 0.0, 0.0 = disabled)\n",
        "  --frequency-penalty N repeat alpha frequency penalty (default: 0.0, 0.0 = disabled)\n",
        "  --mirostat N          use Mirostat sampling.\n"
        "                        Top K, Nucleus, Tail Free and Locally Typical samplers are ignored if used.\n"
        "                        (default: 0, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)\n",
        "  --mirostat-lr N       Mirostat learning rate, parameter eta (default: 0.1)\n",
        "  --mirostat-ent N      Mirostat target entropy, parameter tau (default: 5.0)\n",
        "  --cfg-scale N         strength of guidance (default: 1.000000, 1.0 = disable)\n",
        "  --yarn-beta-slow N    YaRN: high correction dim or alpha (default: 1.0)\n",
        "  --yarn-beta-fast N    YaRN: low correction dim or beta (default: 32.0)\n",
        "  --temp N              temperature (default: 0.8)\n",
        "  --hellaswag-tasks N   number of tasks to use when computing the HellaSwag score (default: 400)\n",
        "  --keep N              number of tokens to keep from the initial prompt (default: 0, -1 = all)\n",
        "  --draft N             number of tokens to draft for speculative decoding (default: 16)\n",
        "  --chunks N            max number of chunks to process (default: -1, -1 = all)\n",
        "  -np N, --parallel N   number of parallel sequences to decode (default: 1)\n",
        "  -ns N, --sequences N  number of sequences to decode (default: 1)\n",
        "  -pa N, --p-accept N   speculative decoding accept probability (default: 0.5)\n",
        "  -ps N, --p-split N    speculative decoding split probability (default: 0.1)\n",
        "  -m FNAME, --model FNAME\n                        model path (default: models/7B/ggml-model-f16.gguf)\n",
        "  -md FNAME, --model-draft FNAME\n                        draft model for speculative decoding (default: )\n",
        "  -s SEED, --seed SEED  RNG seed (default: -1, use random seed for < 0)\n",
        "  --yarn-ext-factor N   YaRN: extrapolation mix factor (default: 1.0, 0.0 = full interpolation)\n",
        "  --logits-all          return logits for all tokens in the batch (default: disabled)\n",
        "  --ignore-eos          ignore end of stream token and continue generating (implies --logit-bias 2-inf)\n",
        "  --mlock               force system to keep model in RAM rather than swapping or compressing\n",
        "  --no-mmap             do not memory-map model (slower load but may reduce pageouts if not using mlock)\n",
        "  -e, --escape          process prompt escapes sequences (\\n, \\r, \\t, \\', \\\", \\\\)\n",
        "  --numa                attempt optimizations that help on some NUMA systems\n"
        "                        if run without this previously, it is recommended to drop the system page cache before using this\n",
    };
    for (const std::string& line : want) {
        // The newline in front ties the match to the start of a line, and the one that ends the
        // expected text ties it to the end, so the whole line has to agree.
        EXPECT_NE(usage.find("\n" + line), std::string::npos) << line;
    }
    EXPECT_NE(usage.find("--logit-bias 15043+1"), std::string::npos);
    EXPECT_NE(usage.find("--logit-bias 15043-1"), std::string::npos);
}

// The text shows the record it is given.
TEST(Usage, ShowsTheRecordPassedIn) {
    gpt_params p;
    p.n_ctx = 77;
    // Lies exactly halfway between 0.2 and 0.3 and is exact in binary; printing with one decimal
    // rounds the tie to the even digit, hence the "0.2" expected below.
    p.top_p = 0.25f;
    p.hellaswag_tasks = 12;
    p.model = "m.gguf";
    // The cast is needed because the function takes char**; the closing null pointer follows the
    // usual form of argv and is not counted in the 1 passed as argc.
    std::vector<char*> argv = {const_cast<char*>("prog"), nullptr};
    const std::string usage = common_test::capture_fd(1, [&] { gpt_print_usage(1, argv.data(), p); });
    EXPECT_NE(usage.find("(default: 77, 0 = loaded from model)"), std::string::npos);
    EXPECT_NE(usage.find("top-p sampling (default: 0.2, 1.0 = disabled)"), std::string::npos);
    EXPECT_NE(usage.find("HellaSwag score (default: 12)"), std::string::npos);
    EXPECT_NE(usage.find("model path (default: m.gguf)"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The front-end as a user runs it
// ---------------------------------------------------------------------------

TEST(FrontEnd, ParsesTheCommandLine) {
    // Combines several special rules in one command line to show that they survive the way through
    // a real process and the printed record.
    const auto run = run_tool({"--n_predict", "5", "-t", "0", "--temp", "-1", "--rope-scale", "4", "-l", "15043-2",
                               "--lora", "a", "--lora-scaled", "b", "0.5"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Not const, because operator[] may insert. A field missing from the print-out reads as an
    // empty string and fails its comparison instead of ending the test.
    auto fields = common_test::record_fields(run.out);
    EXPECT_EQ(fields["n_predict"], "5");
    EXPECT_EQ(fields["n_threads"], std::to_string(k_hw_threads));
    // The -1 is clamped to zero; a negative zero printed as "-0" would fail this text comparison.
    EXPECT_EQ(fields["temp"], "0");
    EXPECT_EQ(fields["rope_freq_scale"], "0.25");
    EXPECT_EQ(fields["logit_bias"], "{15043: -2}");
    EXPECT_EQ(fields["lora_adapters"], "[(\"a\", 1), (\"b\", 0.5)]");
    EXPECT_EQ(fields["use_mmap"], "false");
    // untouched fields keep their defaults
    EXPECT_EQ(fields["n_ctx"], "512");
    // No seed was given, and the default of -1 kept in 32 unsigned bits is 4294967295.
    EXPECT_EQ(fields["seed"], "4294967295");
    std::string zeros = "0";
    // Starts at 1 because the first zero is already there without a comma: two devices give "0,
    // 0", a single one just "0".
    for (int i = 1; i < llama_max_devices(); ++i) zeros += ", 0";
    EXPECT_EQ(fields["tensor_split"], "[" + zeros + "]");
    // Compares the beginning only, since what follows the slash is left open here.
    EXPECT_EQ(run.err.rfind("system_info: n_threads = " + std::to_string(k_hw_threads) + " / ", 0), 0u);
}

TEST(FrontEnd, ExitStatusAndMessages) {
    // Built with the path that run_tool passes as argv[0], because the usage text names the
    // program; with another name the comparison with the child's output would fail.
    const std::string tool_usage = common_test::usage_text(HOSTLM_PARAMS_TOOL);
    // Errors end with status 1 and help with 0. The front-end puts a newline after the message, so
    // the prompt cache error, whose text already ends in one, shows two. In the -c 77 row the
    // usage must still say 512, the default, although 77 was parsed before the failure.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err; // exact standard error
        bool usage;      // standard output is the usage text
    } rows[] = {
        {{"--bogus"}, 1, "error: unknown argument: --bogus\n", true},
        {{"-h"}, 0, "", true},
        {{"--help", "--bogus"}, 0, "", true},              // nothing after -h is read
        {{"-c", "77", "-n"}, 1, "error: invalid parameter for argument: -n\n", true}, // fresh defaults shown
        {{"-n", "abc"}, 1, "stoi\n", true},
        {{"-n", "99999999999"}, 1, "error: value '99999999999' out of range for argument: -n\n", true},
        {{"--prompt-cache-all", "-i"}, 1, "error: --prompt-cache-all not supported in interactive mode yet\n\n", true},
        {{"-ngl"}, 1, "error: invalid parameter for argument: -ngl\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[0]);
        // A status of 127 here would mean that the program could not be started, and -1 that it
        // did not exit normally.
        const auto run = run_tool(row.args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.err, row.err);
        if (row.usage) {
            EXPECT_EQ(run.out, tool_usage);
        }
    }
}

// Confirms that an ignored GPU option is no error: the run succeeds, the warnings come first on
// standard error and the record keeps its default.
TEST(FrontEnd, IgnoredGpuLayers) {
    const auto run = run_tool({"-ngl", "35"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err.rfind("warning: not compiled with GPU offload support, --n-gpu-layers option will be ignored\n"
                            "warning: see main README.md for information on enabling GPU BLAS support\n",
                            0),
              0u);
    EXPECT_EQ(common_test::record_fields(run.out)["n_gpu_layers"], "-1");
}

} // namespace
