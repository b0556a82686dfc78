// The C host program as a user meets it: values that do not parse, or that
// no request means, are refused with the usage text, --help lists every
// sampler value of the request record, standard output carries the text
// alone, the summary names the stop reason in words, the load options
// reach the library's record as given, and mkmodel's files of every format
// code load as that code.
#include "support/support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using hostlm_test::CommandResult;

// hostlm-run with these arguments (a shell word list), from the source
// folder so that it finds the shipped model; its output and errors together.
// Two threads unless the arguments say otherwise: a run on every core of a
// busy machine waits on the slowest of them.
CommandResult hostlm_run(const std::string& args, const std::string& streams = " 2>&1") {
    return hostlm_test::run_command(std::string("cd '") + HOSTLM_SOURCE_DIR + "' && '" + HOSTLM_RUN +
                                    "' -t 2 " + args + streams);
}

TEST(HostlmRun, RefusesValuesThatDoNotParse) {
    const struct {
        const char* args;
        const char* says;
        const char* what;
    } cases[] = {
        {"-n abc", "-n takes a whole number, not 'abc'", "a budget read as 0 before"},
        {"--temp xyz", "--temp takes a number, not 'xyz'", "a temperature read as 0 (greedy)"},
        {"-n 12x", "-n takes a whole number, not '12x'", "a number with a tail"},
        {"-c 999999999999", "-c takes a whole number, not '999999999999'", "wrapped to 3567587327"},
        {"--top-p ''", "--top-p takes a number, not ''", "an empty value"},
        {"--mirostat-tau nan", "--mirostat-tau takes a number, not 'nan'", "not a finite number"},
        {"--sampler-order 6,0,9", "--sampler-order takes up to 7 codes 0 to 6, not '6,0,9'",
         "a code outside the samplers"},
        {"--sampler-order 0,1,2,3,4,5,6,0",
         "--sampler-order takes up to 7 codes 0 to 6, not '0,1,2,3,4,5,6,0'",
         "more codes than the record's 7 slots"},
        {"--seed", "--seed needs a value", "a missing value"},
        {"--forced-format ggjt", "--forced-format takes a whole number, not 'ggjt'", "a format by name"},
        {"--gpu-layers 2.5", "--gpu-layers takes a whole number, not '2.5'", "a fraction of layers"},
        {"--lora", "--lora needs a value", "an adapter option at the end"},
        {"--frobnicate", "unknown option --frobnicate", "an unknown option"},
        // Values that parse but that no request means.
        {"-n -1", "-n takes a whole number of 0 or more, not '-1'", "a budget the driver empties"},
        {"-c -5", "-c takes a whole number of 0 or more, not '-5'", "a context the load refuses"},
        {"-b 0", "-b takes a whole number of 1 or more, not '0'", "no prompt tokens per evaluation"},
        {"-b -7", "-b takes a whole number of 1 or more, not '-7'", "a negative batch"},
        {"--mirostat 7", "--mirostat takes a whole number from 0 to 2, not '7'", "a mode that is neither"},
        {"--temp -1", "--temp takes a number of 0 or more, not '-1'", "a negative temperature"},
        {"--top-k -3", "--top-k takes a whole number of 0 or more, not '-3'", "a negative count"},
        {"--top-p 5", "--top-p takes a number from 0 to 1, not '5'", "a share above the whole"},
        {"--min-p 1.5", "--min-p takes a number from 0 to 1, not '1.5'", "a share above the whole"},
        {"--typical -0.1", "--typical takes a number from 0 to 1, not '-0.1'", "a negative share"},
        {"--rep-pen -2", "--rep-pen takes a number above 0, not '-2'", "a penalty that flips signs"},
        {"--rep-pen 0", "--rep-pen takes a number above 0, not '0'", "a penalty that divides by zero"},
        {"--gpu-layers -1", "--gpu-layers takes a whole number of 0 or more, not '-1'", "negative layers"},
    };
    for (const auto& c : cases) {
        const CommandResult r = hostlm_run(c.args);
        EXPECT_EQ(r.status, 2) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(std::string("hostlm-run: ") + c.says), std::string::npos)
            << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find("usage: "), std::string::npos) << c.what;
        EXPECT_EQ(r.out.find("Identified as"), std::string::npos) << c.what << ": nothing was loaded";
    }
}

// The edges of each range are values a request means: the program takes them
// and hands them on (to a library that refuses the load).
TEST(HostlmRun, TakesTheEdgesOfEachRange) {
    for (const char* args : {"-n 0", "-c 0", "-b 1", "--temp 0", "--top-k 0", "--top-p 0", "--top-p 1",
                             "--min-p 1", "--tfs 0", "--typical 1", "--rep-pen 0.5", "--rep-range 0",
                             "--mirostat 0", "--mirostat 2", "--mirostat-tau 0", "--mirostat-eta 0",
                             "--forced-format 0", "--gpu-layers 0", "--seed -5"}) {
        const CommandResult r =
            hostlm_run(std::string("--lib '") + HOSTLM_RUN_RECORDER + "' " + args);
        EXPECT_EQ(r.status, 1) << args << "\n" << r.out;
        EXPECT_NE(r.out.find("hostlm-run: could not load"), std::string::npos) << args << "\n" << r.out;
        EXPECT_EQ(r.out.find("usage: "), std::string::npos) << args;
    }
}

TEST(HostlmRun, HelpListsEverySamplerValue) {
    const CommandResult r = hostlm_run("--help");
    EXPECT_EQ(r.status, 0);
    // One option for each sampling field of generation_inputs.
    for (const char* option : {"--temp", "--top-k", "--top-a", "--top-p", "--min-p", "--tfs", "--typical",
                               "--rep-pen", "--rep-range", "--mirostat", "--mirostat-tau", "--mirostat-eta",
                               "--sampler-order", "--seed"}) {
        EXPECT_NE(r.out.find(std::string("      ") + option + " "), std::string::npos) << option;
    }
    // And one for each load field beyond the model, context and threads.
    for (const char* option : {"--forced-format", "--gpu-layers", "--lora", "--lora-base", "--exe-dir"}) {
        EXPECT_NE(r.out.find(std::string("      ") + option + " "), std::string::npos) << option;
    }
    EXPECT_NE(r.out.find("physical cores)"), std::string::npos) << "the default thread count";
}

TEST(HostlmRun, SummaryNamesTheStopReason) {
    const struct {
        const char* args;
        const char* reason;
    } cases[] = {
        {"-n 2 --temp 0", "stopped by token budget used up"},
        {"-n 40 --temp 0 --rep-pen 1 --stop Document", "stopped by stop sequence"},
    };
    for (const auto& c : cases) {
        const CommandResult r = hostlm_run(c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << c.args << "\n" << r.out;
    }
}

// The shipped model's greedy continuation of 48 tokens (README).
const char* const kReference = "You may\n distribute the Document in any medium, either it is applies) or that\n"
                               " received it, you must make sure that theme\n";

// `hostlm-run > out.txt` holds the prompt and its continuation, nothing of
// the library's load lines or timing line, which go to standard error.
TEST(HostlmRun, StandardOutputCarriesTheTextAlone) {
    for (const char* args : {"-n 48 --temp 0 --rep-pen 1", "-n 48 --temp 0 --rep-pen 1 --no-stream"}) {
        const CommandResult out = hostlm_run(args, " 2>/dev/null");
        EXPECT_EQ(out.status, 0) << args;
        EXPECT_EQ(out.out, kReference) << args;

        const CommandResult err = hostlm_run(args, " 2>&1 >/dev/null");
        for (const char* line : {"Identified as LLAMA model: (ver 6)", "System Info: ", "ContextLimit: ",
                                 "hostlm-run: 48 tokens"}) {
            EXPECT_NE(err.out.find(line), std::string::npos) << args << ": " << line << "\n" << err.out;
        }
        EXPECT_EQ(err.out.find("distribute the Document"), std::string::npos) << args << "\n" << err.out;
    }
}

// -c 0 loads with the model's own context (256 for the shipped model) and
// asks for it in the request too, where 0 left no room for a single token.
TEST(HostlmRun, ContextZeroIsTheModelsOwn) {
    const CommandResult r = hostlm_run("-c 0 -n 8 --temp 0 --rep-pen 1", " 2>/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "You may\n distribute the Document in\n");

    const CommandResult err = hostlm_run("-c 0 -n 8 --temp 0 --rep-pen 1", " 2>&1 >/dev/null");
    EXPECT_NE(err.out.find("ContextLimit: 11/256,"), std::string::npos) << err.out;
    EXPECT_EQ(err.out.find("Warning: the request's context"), std::string::npos) << err.out;
    EXPECT_NE(err.out.find("hostlm-run: 8 tokens, stopped by token budget used up"), std::string::npos) << err.out;
}

TEST(HostlmRun, ThreadCountsBelowOneAreTheLibrarys) {
    const CommandResult r = hostlm_run("-t 0 -n 1 --temp 0");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Warning: threads 0, blas_threads 0: a count below 1 takes the "), std::string::npos)
        << r.out;
}

// The load record as hostlm-run fills it, printed by a library that records
// it (and loads nothing).
CommandResult recorded_load(const std::string& args) {
    return hostlm_run(std::string("--lib '") + HOSTLM_RUN_RECORDER + "' " + args);
}

TEST(HostlmRun, LoadOptionsFillTheRecord) {
    const std::string program_dir = [] {
        const std::string run = HOSTLM_RUN;
        return run.substr(0, run.rfind('/') + 1);
    }();
    const struct {
        std::string args;
        std::string fields;
        const char* what;
    } cases[] = {
        {"", "executable_path '" + program_dir + "'\nforced_format 0\ngpu_layers 0\nlora_filename ''\nlora_base ''\n",
         "the defaults: the program's directory, no forced format, no adapter"},
        {"--forced-format 405 --gpu-layers 3 --lora a.ggla --lora-base b.gguf",
         "forced_format 405\ngpu_layers 3\nlora_filename 'a.ggla'\nlora_base 'b.gguf'\n", "every value in its field"},
        {"--exe-dir /opt/side", "executable_path '/opt/side/'\n",
         "a separator added: the vocabulary readers append the file name directly"},
        {"--exe-dir /opt/side/", "executable_path '/opt/side/'\n", "no second separator"},
        {"--exe-dir ''", "executable_path ''\n", "empty is the current directory, not the root"},
        {"--exe-dir a --exe-dir bc", "executable_path 'bc/'\n", "the last one given, not a mixture"},
    };
    for (const auto& c : cases) {
        const CommandResult r = recorded_load(c.args);
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.fields), std::string::npos) << c.what << "\n" << r.out;
    }

    // A directory that cannot take its separator is refused, not cut short.
    const CommandResult r = recorded_load("--exe-dir " + std::string(5000, 'd'));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("hostlm-run: --exe-dir takes a path of at most"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("executable_path"), std::string::npos) << "nothing was loaded";
}

// The shipped model's greedy continuation (README), its first line: 29 tokens.
const char* const kGreedy = "You may\n distribute the Document in any medium, either it is applies) or that\n";

TEST(HostlmRun, ForcedFormatReachesTheLibrary) {
    const struct {
        const char* args;
        int         status;
        const char* says;
        const char* what;
    } cases[] = {
        {"--forced-format 6", 0, "WARNING: FILE FORMAT FORCED TO VER 6\nIf incorrect, loading may fail or crash.",
         "the detected code forced: a warning, then the same model"},
        {"--forced-format 7", 1, "WARNING: FILE FORMAT FORCED TO VER 7",
         "a code no family answers: the host refuses it"},
    };
    for (const auto& c : cases) {
        const CommandResult r = hostlm_run(std::string(c.args) + " -n 30 --temp 0 --rep-pen 1");
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << "\n" << r.out;
        if (c.status == 0) {
            EXPECT_NE(r.out.find(kGreedy), std::string::npos) << c.what << "\n" << r.out;
        } else {
            EXPECT_NE(r.out.find("Unknown Model, cannot load."), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("hostlm-run: could not load"), std::string::npos) << r.out;
        }
    }
    // Without the option nothing is forced.
    const CommandResult r = hostlm_run("-n 1 --temp 0");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("FILE FORMAT FORCED"), std::string::npos) << r.out;
}

TEST(HostlmRun, GpuLayersAreIgnoredWithoutAGpu) {
    const CommandResult r = hostlm_run("--gpu-layers 4 -n 30 --temp 0 --rep-pen 1");
    EXPECT_EQ(r.status, 0) << r.out;
    if (r.out.find("llm_load_tensors: offloaded 4/") != std::string::npos) {
        GTEST_SKIP() << "a usable GPU took the layers";
    }
    EXPECT_NE(r.out.find("llm_load_tensors: no usable GPU: n_gpu_layers = 4 ignored, all layers stay on the CPU"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(kGreedy), std::string::npos) << "the CPU computes the same\n" << r.out;
}

TEST(HostlmRun, LoraAdapterAndBaseReachTheHost) {
    const std::string adapter = HOSTLM_RUN_ADAPTER;
    const std::string base    = "models/tiny-licenses-f32.gguf";
    {
        const CommandResult r = hostlm_run("--lora '" + adapter + "' --lora-base " + base + " -n 4 --temp 0");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Attempting to apply LORA adapter: " + adapter + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Using LORA base model: " + base + "\n"), std::string::npos) << r.out;
    }
    {
        // An adapter alone: no base is named to the library.
        const CommandResult r = hostlm_run("--lora '" + adapter + "' -n 4 --temp 0");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Attempting to apply LORA adapter: " + adapter + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Using LORA base model"), std::string::npos) << r.out;
    }
}

// The last family or retry line of a load names the code it loaded as.
int loaded_as(const std::string& out) {
    int code = -1;
    for (size_t at = 0; (at = out.find(" model: (ver ", at)) != std::string::npos;) {
        at += 13;
        code = std::atoi(out.c_str() + at);
    }
    return code;
}

// `mkmodel --format N OUT` with no other option writes a file hostlm-run
// loads as N: detected as N, or, for the codes mkmodel --help and the README
// name, with --forced-format N.
TEST(HostlmRun, MkmodelDefaultsLoadAsTheirCode) {
    const std::string forced_codes = "101, 400, 402 and 500";
    const struct {
        int         code;
        bool        forced;
        const char* what; // what the defaults gave before
    } cases[] = {
        {1, false, "320 tokens: detected as GPT-NeoX"},
        {2, false, "ggmf"},
        {3, false, "ggjt v1"},
        {4, false, "ggjt v2"},
        {5, false, "ggjt v3"},
        {100, false, "heads 8 wide: refused by tensor library v1"},
        {101, true, "detected as 100, loaded at the retry as 103"},
        {102, false, "an F32 file type word: detected as 100"},
        {103, false, "v2, new nibble order"},
        {104, false, "current library"},
        {200, false, "heads 8 wide: refused by tensor library v1"},
        {201, false, "an F32 file type word: detected as 200"},
        {202, false, "v2, new nibble order"},
        {203, false, "current library"},
        {300, false, "RWKV file version 100"},
        {301, false, "RWKV file version 101"},
        {400, true, "detected as 406, then its token lengths misread"},
        {401, false, "detected as 406, then its token lengths misread"},
        {402, true, "detected as 406, then its token lengths misread"},
        {403, false, "v2, new nibble order, parallel residual"},
        {404, false, "v2, new nibble order"},
        {405, false, "current library, parallel residual"},
        {406, false, "current library"},
        {500, true, "d_model 32: detected as GPT-NeoX"},
    };

    // Where detection cannot tell, the user is told.
    const CommandResult help = hostlm_test::run_command(std::string("'") + MKMODEL_PATH + "' --help");
    std::string flat_help;
    for (char c : help.out) flat_help += c == '\n' ? ' ' : c;
    while (flat_help.find("  ") != std::string::npos) flat_help.erase(flat_help.find("  "), 1);
    EXPECT_NE(flat_help.find("detection gives it that code but for " + forced_codes), std::string::npos) << help.out;
    std::ifstream     readme(std::string(HOSTLM_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << readme.rdbuf();
    std::string flat_readme = text.str();
    for (char& c : flat_readme) c = c == '\n' ? ' ' : c;
    EXPECT_NE(flat_readme.find("but " + forced_codes + ", which"), std::string::npos);

    hostlm_test::TempDir dir;
    const CommandResult  vocab = hostlm_test::run_command(std::string("'") + MKMODEL_PATH +
                                                         "' --format rwkv-vocab '" + dir.file("rwkv_vocab.embd") + "'");
    ASSERT_EQ(vocab.status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + ": " + c.what);
        const std::string   model = dir.file("model.bin");
        const CommandResult made  = hostlm_test::run_command(std::string("'") + MKMODEL_PATH + "' --format " +
                                                            std::to_string(c.code) + " '" + model + "' 2>&1");
        ASSERT_EQ(made.status, 0) << made.out;
        const std::string forced = c.forced ? " --forced-format " + std::to_string(c.code) : "";
        const CommandResult r = hostlm_run("-m '" + model + "' --exe-dir '" + dir.path() + "' -p The -n 2" + forced);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(loaded_as(r.out), c.code) << r.out;
        EXPECT_NE(r.out.find("hostlm-run: 2 tokens"), std::string::npos) << r.out;
        // the request takes what the load made (64 positions for the GPT files)
        EXPECT_EQ(r.out.find("Warning: the request's context"), std::string::npos) << r.out;
        std::remove(model.c_str());
    }
}

} // namespace
