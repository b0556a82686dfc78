// YAML run dumps: the list and text entry writers, the whole dump against a
// golden file (in process and through the front-end, with and without a log
// folder), the EOS-ban rule and the adapter lists.
#include "common-fixture.h"

#include <cstdlib>
#include <thread>

using common_test::capture_fd;
using common_test::LogCapture;
using common_test::read_text;
using common_test::run_tool;
using common_test::tiny_model_path;
using hostlm_test::TempDir;

namespace {

// What fn writes to a fresh stream.
std::string written(const std::function<void(FILE*)>& fn) {
    // The writers take a FILE*, so the text goes through an unnamed temporary file, which the
    // system removes when it is closed.
    FILE* f = tmpfile();
    fn(f);
    fflush(f);
    // Output and input share one stream. The position has to return to the start before fread, or
    // the loop would begin at the end and read nothing.
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// An empty list writes the bare key with no brackets and no blank after the colon. Floats use
// exponent form with six decimals, so 1e-3f reads 1.000000e-03, while ints stay plain.
TEST(YamlWriters, Lists) {
    const struct {
        std::vector<float> data;
        const char* want;
    } floats[] = {
        {{}, "v:\n"},
        {{0.0f}, "v: [0.000000e+00]\n"},
        {{1.5f, -2.0f, 1e-3f}, "v: [1.500000e+00, -2.000000e+00, 1.000000e-03]\n"},
    };
    for (const auto& row : floats) {
        EXPECT_EQ(written([&](FILE* f) { dump_vector_float_yaml(f, "v", row.data); }), row.want);
    }
    const struct {
        std::vector<int> data;
        const char* want;
    } ints[] = {
        {{}, "t:\n"},
        {{7}, "t: [7]\n"},
        {{1, -2, 300}, "t: [1, -2, 300]\n"},
    };
    for (const auto& row : ints) {
        EXPECT_EQ(written([&](FILE* f) { dump_vector_int_yaml(f, "t", row.data); }), row.want);
    }
}

// The rows fix which form wins. A blank or newline at either end forces the quoted form even when
// there are newlines inside, so " a\nb" is quoted while "a\nb" becomes a block. In the quoted form
// newlines and quotes are escaped, but a tab stays a raw tab.
TEST(YamlWriters, TextEntries) {
    const struct {
        const char* text;
        const char* want;
        const char* what;
    } rows[] = {
        {"", "k:\n", "empty: the key alone"},
        {nullptr, "k:\n", "null counts as empty"},
        {"Hello", "k: Hello\n", "one line as it is"},
        {"say \"hi\"", "k: say \"hi\"\n", "inner quotes stay without end blanks"},
        {"Hello\n", "k: \"Hello\\n\"\n", "a trailing newline: quoted, newlines escaped"},
        {" a\nb", "k: \" a\\nb\"\n", "a leading blank likewise"},
        {"\tq\"x\" \\n ", "k: \"\tq\\\"x\\\" \\n \"\n", "quotes escaped, backslashes kept"},
        {"a\nb", "k: |\n  a\n  b\n", "a block, every line indented"},
        {"a\n\nb\nc", "k: |\n  a\n  \n  b\n  c\n", "empty lines inside a block"},
    };
    // The label goes into the failure message because the text itself may be null or blank.
    for (const auto& row : rows) {
        EXPECT_EQ(written([&](FILE* f) { dump_string_yaml_multiline(f, "k", row.text); }), row.want) << row.what;
    }
}

// ---------------------------------------------------------------------------
// The whole dump
// ---------------------------------------------------------------------------

std::vector<std::string> golden_args(const TempDir& dir) {
    // The thread count is fixed, so only its default varies by machine. The texts cover the
    // writer's forms: a block for the prompt, quotes for "User:\n" and " [", plain for "Bot:". The
    // two adapter files must exist before a model is loaded with these arguments.
    return {"-m", tiny_model_path(), "-t", "4", "-c", "64", "-b", "32", "-s", "42", "-n", "16", "--keep", "2",
            "--temp", "0.7", "--top-k", "20", "--mirostat", "2", "--repeat-penalty", "1.2",
            "-p", "Hello\nworld", "-r", "User:\n", "-r", "Bot:", "--in-prefix", " [", "--in-suffix", "]",
            "--cfg-negative-prompt", "bad", "--grammar", "root ::= \"a\"", "-l", "15043+1", "--ignore-eos",
            "--lora", dir.file("a.bin"), "--lora-scaled", dir.file("b.bin"), "0.5", "-ld", dir.file("logs"),
            "--color", "--memory-f32", "-a", "tiny"};
}

// Machine- and run-specific values become placeholders: folders, the time,
// the CPU features (checked on their own) and the hardware thread count.
std::string mask(std::string text, const TempDir& dir) {
    // The position moves past each replacement, so inserted text is not searched again and the
    // loop ends even if `to` contained `from`.
    auto replace_all = [&](const std::string& from, const std::string& to) {
        for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
            text.replace(pos, from.size(), to);
        }
    };
    // The temporary folder goes first. If it lay inside the source tree, replacing the source path
    // first would alter its prefix and it would no longer be found.
    replace_all(dir.path(), "<tmp>");
    replace_all(HOSTLM_SOURCE_DIR, "<source>");

    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        if (line.rfind("time: ", 0) == 0) {
            line = "time: <time>";
        } else if (line.rfind("cpu_has_", 0) == 0) {
            // The key stays and only the value is masked: "cpu_has_avx: true" becomes
            // "cpu_has_avx: <cpu>". A missing or renamed flag still breaks the comparison.
            line = line.substr(0, line.find(": ")) + ": <cpu>";
        } else if (line.rfind("threads: ", 0) == 0) {
            // The chosen count stays visible: "threads: 4 # default: 16" becomes "threads: 4 #
            // default: <hw>".
            line = line.substr(0, line.find(" # default: ")) + " # default: <hw>";
        }
        out += line;
        // A last line without a newline stays without one, so the golden comparison also covers
        // how the dump ends.
        if (nl != std::string::npos) out += '\n';
        start = end + 1;
    }
    return out;
}

// With the environment variable set to any value, even an empty one, the golden file is rewritten
// first and the output is then compared with itself. Both the in-process and the front-end test
// write this one file, so they must agree on its content.
void check_against_golden(const std::string& masked) {
    const std::string path = common_test::golden_path("run-dump.yml");
    if (getenv("HOSTLM_UPDATE_GOLDEN")) common_test::write_text(path, masked);
    EXPECT_EQ(masked, read_text(path));
}

void write_adapters(const TempDir& dir) {
    common_test::write_empty_adapter(dir.file("a.bin"));
    common_test::write_empty_adapter(dir.file("b.bin"));
}

// The dump a front-end writes: the record, its context, the prompt's tokens.
std::string dump_in_process(gpt_params& p, const std::string& timestamp) {
    // Both pointers start null, and a failed load is reported as an empty string. Callers check
    // for that before they search the text. The parameters are passed by non-const reference, so
    // the load may change the caller's copy.
    llama_model* model = nullptr;
    llama_context* ctx = nullptr;
    {
        LogCapture quiet;
        std::tie(model, ctx) = llama_init_from_gpt_params(p);
    }
    if (!ctx) return "";
    const std::vector<llama_token> tokens = llama_tokenize(ctx, p.prompt, true);
    char desc[128];
    llama_model_desc(model, desc, sizeof(desc));
    const std::string text =
        written([&](FILE* f) { dump_non_result_info_yaml(f, p, ctx, timestamp, tokens, desc); });
    // The text is already complete here. The context goes before the model it was created from.
    llama_free(ctx);
    llama_free_model(model);
    return text;
}

TEST(RunDump, Golden) {
    TempDir dir;
    write_adapters(dir);
    gpt_params p = common_test::parse(golden_args(dir));
    const std::string text = dump_in_process(p, "2026_01_02-03_04_05.000000006");
    ASSERT_FALSE(text.empty());
    // The time is checked on the raw text, since mask() would hide a wrong one.
    EXPECT_NE(text.find("\ntime: 2026_01_02-03_04_05.000000006\n"), std::string::npos);
    check_against_golden(mask(text, dir));

    // the masked lines: CPU features as the build reports them
    const struct {
        // The order of the rows matters: they are joined into one string and compared with the
        // dump's whole block of flags.
        const char* key;
        int (*has)(void);
    } features[] = {
        {"arm_fma", ggml_cpu_has_arm_fma}, {"avx", ggml_cpu_has_avx},     {"avx2", ggml_cpu_has_avx2},
        {"avx512", ggml_cpu_has_avx512},   {"avx512_vbmi", ggml_cpu_has_avx512_vbmi},
        {"avx512_vnni", ggml_cpu_has_avx512_vnni}, {"blas", ggml_cpu_has_blas}, {"cublas", ggml_cpu_has_cublas},
        {"clblast", ggml_cpu_has_clblast}, {"fma", ggml_cpu_has_fma},     {"gpublas", ggml_cpu_has_gpublas},
        {"neon", ggml_cpu_has_neon},       {"f16c", ggml_cpu_has_f16c},   {"fp16_va", ggml_cpu_has_fp16_va},
        {"wasm_simd", ggml_cpu_has_wasm_simd}, {"sse3", ggml_cpu_has_sse3}, {"vsx", ggml_cpu_has_vsx},
    };
    std::string want;
    for (const auto& f : features) want += std::string("cpu_has_") + f.key + ": " + (f.has() ? "true" : "false") + "\n";
    // The block runs from the first flag up to the "debug" entry, so an added, dropped or moved
    // flag in between fails. Both positions are asserted before substr, which throws on a start of
    // npos.
    const size_t begin = text.find("cpu_has_arm_fma");
    const size_t end = text.find("debug: false");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.substr(begin, end - begin), want);
    EXPECT_NE(text.find("\nthreads: 4 # default: " + std::to_string(std::thread::hardware_concurrency()) + "\n"),
              std::string::npos);
}

// The front-end writes the same dump: to standard output, or into the log
// folder (created with its parents) under the timestamp's name.
TEST(RunDump, FrontEnd) {
    TempDir dir;
    write_adapters(dir);
    std::vector<std::string> args = golden_args(dir);
    args.insert(args.begin(), "--yaml");
    const auto run = run_tool(args);
    ASSERT_EQ(run.status, 0) << run.err;

    // with -ld the dump went to <logdir><timestamp>.yml, its path printed
    const std::string path = run.out.substr(0, run.out.find('\n'));
    // The file name holds the time of the run, so the dump can only be found through the path the
    // tool printed.
    const std::string text = read_text(path);
    check_against_golden(mask(text, dir));
    const size_t time_at = text.find("\ntime: ");
    ASSERT_NE(time_at, std::string::npos);
    // "\ntime: " is 7 characters long, so the value starts at time_at + 7. The search for its end
    // starts at time_at + 1 because time_at is itself a newline. The name must carry the same
    // timestamp as the dump inside.
    EXPECT_EQ(path, dir.file("logs/") + text.substr(time_at + 7, text.find('\n', time_at + 1) - time_at - 7) + ".yml");

    // without -ld, standard output
    std::vector<std::string> no_logdir;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-ld") {
            // Skips the folder as well as the flag, which would otherwise be left as a stray
            // argument.
            ++i;
            continue;
        }
        no_logdir.push_back(args[i]);
    }
    const auto run2 = run_tool(no_logdir);
    ASSERT_EQ(run2.status, 0) << run2.err;
    std::string expected = read_text(common_test::golden_path("run-dump.yml"));
    // One golden file serves both runs. Only the logdir entry differs, and its empty value leaves
    // two blanks before the '#'.
    expected.replace(expected.find("logdir: <tmp>/logs/ #"), std::string("logdir: <tmp>/logs/ #").size(), "logdir:  #");
    EXPECT_EQ(mask(run2.out, dir), expected);

    // a model that does not load: status 1, nothing written
    const auto run3 = run_tool({"--yaml", "-m", dir.file("none.gguf")});
    EXPECT_EQ(run3.status, 1);
    EXPECT_EQ(run3.out, "");
}

// EOS banned outright reads as ignore_eos and leaves the bias list; a
// finite bias, however low, is listed as a bias.
TEST(RunDump, IgnoreEos) {
    llama_token eos = -1;
    {
        LogCapture quiet;
        llama_model_params mp = llama_model_default_params();
        // The vocabulary is enough to learn the EOS id, which is needed as a key of the bias map
        // before the real load.
        mp.vocab_only = true;
        llama_model* model = llama_load_model_from_file(tiny_model_path().c_str(), mp);
        ASSERT_NE(model, nullptr);
        eos = llama_token_eos(model);
        llama_free_model(model);
    }
    ASSERT_GE(eos, 0);

    gpt_params p;
    p.model = tiny_model_path();
    p.n_ctx = 32;
    p.n_threads = 2;
    p.logit_bias[eos] = 4.0f; // replaced by the ban
    p.ignore_eos = true;
    const std::string banned = dump_in_process(p, "t");
    ASSERT_FALSE(banned.empty());
    EXPECT_NE(banned.find("\nignore_eos: true # default: false\n"), std::string::npos);
    // "lora:" directly after "logit_bias:" shows that the list is empty, so the 4.0 set above is
    // gone.
    EXPECT_NE(banned.find("\nlogit_bias:\nlora:\n"), std::string::npos);

    // The same parameters are used again after a load that may have changed them, so both the flag
    // and the bias are set anew.
    p.ignore_eos = false;
    p.logit_bias[eos] = -1000.0f;
    const std::string finite = dump_in_process(p, "t");
    EXPECT_NE(finite.find("\nignore_eos: false # default: false\n"), std::string::npos);
    EXPECT_NE(finite.find("\nlogit_bias:\n  " + std::to_string(eos) + ": -1000.000000\nlora:\n"), std::string::npos);
}

} // namespace
