// The C host program as a user meets it: values that do not parse are
// refused with the usage text, --help lists every sampler value of the
// request record, the summary names the stop reason in words, and the load
// options reach the library's record as given.
#include "support/support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using hostlm_test::CommandResult;

// hostlm-run with these arguments (a shell word list), from the source
// folder so that it finds the shipped model; its output and errors together.
// Two threads unless the arguments say otherwise: a run on every core of a
// busy machine waits on the slowest of them.
CommandResult hostlm_run(const std::string& args) {
    return hostlm_test::run_command(std::string("cd '") + HOSTLM_SOURCE_DIR + "' && '" + HOSTLM_RUN +
                                    "' -t 2 " + args + " 2>&1");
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

} // namespace
