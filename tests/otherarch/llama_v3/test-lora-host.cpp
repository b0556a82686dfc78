// LoRA adapters through the C host program on the shipped model in both
// legacy runtimes ("ggjt" v3 for v3, "ggjt" v2 for v2): an adapter whose B
// factors are zero keeps the reference continuation, and an adapter of a
// known delta continues as the file that holds the delta.
#include "legacy-writer.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using hostlm_test::CommandResult;
using hostlm_test::TempDir;

const struct {
    int         format;
    const char* threads; // the v2 executor's threads spin while they wait: one
} kFormats[] = {{5, "-t 2"}, {4, "-t 1"}};

// The README's greedy continuation of " You may" (the legacy tokenizers add no space).
const char* const kGreedy = " You may\n distribute the Document in any medium, either it is applies) or that\n"
                            " received it, you must make sure that theme\n";

const char* const kWq = "layers.0.attention.wq.weight";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

CommandResult hostlm_run(const std::string& threads, const std::string& args) {
    return hostlm_test::run_command(quoted(HOSTLM_RUN) + " " + threads + " " + args +
                                    " -p ' You may' -n 48 --temp 0 --rep-pen 1 2>&1");
}

// The shipped model in a legacy generation, each KV head repeated (the host
// passes no grouped-query factor), row 3 of kWq set to `row3` unless NaN.
std::string write_tiny(const TempDir& dir, int format, float row3, const std::string& name) {
    mkmodel::LlamaFileSpec spec;
    spec.format          = format;
    spec.from_gguf       = std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf";
    spec.repeat_kv_heads = true;
    if (!std::isnan(row3)) spec.edits.set_values.push_back({kWq, row3, 3});
    const std::string path = dir.file(name);
    mkmodel::write_llama_file(spec, path);
    return path;
}

// The text between the prompt and the context line.
std::string generated(const std::string& out) {
    const size_t begin = out.find(" You may\n");
    const size_t end   = out.find("ContextLimit:", begin == std::string::npos ? 0 : begin);
    if (begin == std::string::npos || end == std::string::npos) return "";
    return out.substr(begin, end - begin);
}

TEST(LegacyLoraHost, AdaptersWithZeroBKeepTheReferenceContinuation) {
    for (const auto& f : kFormats) {
        TempDir dir;
        const std::string model = write_tiny(dir, f.format, NAN, "tiny.bin");
        mkmodel::LoraAdapter adapter;
        const struct {
            const char* name;
            int32_t     n0, n1;
        } weights[] = {{"layers.0.attention.wq.weight", 64, 64},
                       {"layers.0.attention.wv.weight", 64, 64},
                       {"layers.1.attention.wo.weight", 64, 64},
                       {"layers.1.feed_forward.w2.weight", 172, 64}};
        for (const auto& w : weights) {
            for (mkmodel::LoraRecord& r : mkmodel::seeded_lora_pair(w.name, w.n0, w.n1, 4, 3)) {
                if (r.name.back() == 'B') std::fill(r.data.begin(), r.data.end(), 0.0f);
                adapter.records.push_back(r);
            }
        }
        const std::string lora = dir.file("zero-b.ggla");
        mkmodel::write_lora_adapter(adapter, lora);

        const CommandResult r = hostlm_run(f.threads, "-m " + quoted(model) + " --lora " + quoted(lora));
        EXPECT_EQ(r.status, 0) << f.format << "\n" << r.out;
        EXPECT_NE(r.out.find("Attempting to apply LORA adapter: " + lora + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("applying lora adapter from '" + lora + "'"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" done ("), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kGreedy), std::string::npos) << "format " << f.format << "\n" << r.out;
    }
}

TEST(LegacyLoraHost, AKnownDeltaContinuesAsTheFileThatHoldsIt) {
    for (const auto& f : kFormats) {
        TempDir dir;
        const std::string zero  = write_tiny(dir, f.format, 0.0f, "zero.bin");
        const std::string holds = write_tiny(dir, f.format, 2.5f, "delta.bin");
        // A all ones and B zero but at row 3: the product is 2.5 across row 3
        mkmodel::LoraRecord a{std::string(kWq) + ".loraA", {1, 64}, std::vector<float>(64, 1.0f)};
        mkmodel::LoraRecord b{std::string(kWq) + ".loraB", {1, 64}, std::vector<float>(64, 0.0f)};
        b.data[3] = 2.5f;
        mkmodel::LoraAdapter adapter;
        adapter.r = adapter.alpha = 1;
        adapter.records = {a, b};
        const std::string lora = dir.file("delta.ggla");
        mkmodel::write_lora_adapter(adapter, lora);

        const CommandResult adapted = hostlm_run(f.threads, "-m " + quoted(zero) + " --lora " + quoted(lora));
        const CommandResult want    = hostlm_run(f.threads, "-m " + quoted(holds));
        ASSERT_EQ(adapted.status, 0) << adapted.out;
        ASSERT_EQ(want.status, 0) << want.out;
        ASSERT_FALSE(generated(want.out).empty()) << want.out;
        EXPECT_EQ(generated(adapted.out), generated(want.out)) << "format " << f.format;
    }
}

} // namespace
