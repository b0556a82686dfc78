// Stand-ins for the legacy tensor libraries, the GPT-family models, RWKV and
// the legacy LLaMA runtimes: the interface of otherarch.h, answering
// "cannot load" (or what a test scripted in stand-in.h) and never crashing.
// Replaced by the real runtimes when those subsystems are built.
#include "otherarch.h"
#include "stand-in.h"

namespace stand_in {

script& current() {
    static script s;
    return s;
}

// Assigning a fresh script drops queued answers and recorded calls together, while references
// obtained from current() stay valid. rwkv_vocab lives outside the script and keeps its contents.
void reset() { current() = script{}; }

namespace {

// The call is logged before the queue is looked at, so a refused load is recorded too. Each load
// takes one answer from a queue shared by all models: with {2, 1} queued, the first load gets 2,
// the second 1 and a third 0.
int next_load_answer(const char* name) {
    script& s = current();
    s.calls.emplace_back(name);
    if (s.load_answers.empty()) return 0;
    const int answer = s.load_answers.front();
    s.load_answers.erase(s.load_answers.begin());
    return answer;
}

// Only answer 1 fills the vocabulary; any other value is passed on with vocab untouched. Entries
// are added to what vocab already holds, since nothing is cleared first.
int load(const char* name, gpt_vocab& vocab) {
    const int answer = next_load_answer(name);
    if (answer == 1) {
        for (const auto& it : current().vocab) {
            vocab.id_to_token[it.first]  = it.second;
            // If two ids share a text, the reverse map keeps the id visited last, while
            // id_to_token keeps both.
            vocab.token_to_id[it.second] = it.first;
        }
    }
    return answer;
}

// Each successful call consumes one logits vector, in order, whichever model asks. With none left
// the result is false, and logits and mem_per_token stay as the caller passed them.
bool eval(const char* name, std::vector<float>& logits, size_t& mem_per_token) {
    script& s = current();
    s.calls.emplace_back(name);
    if (s.logits.empty()) return false;
    logits = s.logits.front();
    s.logits.erase(s.logits.begin());
    // Zero becomes 1, so a caller that treats zero as not yet measured sees a measurement after
    // one successful call; a nonzero value is kept.
    if (mem_per_token == 0) mem_per_token = 1;
    return true;
}

} // namespace
} // namespace stand_in

using stand_in::eval;
using stand_in::load;

// Only the call is recorded and the pointer is never touched, so null is accepted and nothing is
// released.
void ggml_v1_free(ggml_v1_context*) { stand_in::current().calls.emplace_back("ggml_v1_free"); }
void ggml_v2_free(ggml_v2_context*) { stand_in::current().calls.emplace_back("ggml_v2_free"); }

// Only the latest setting is kept, and the call isn't logged.
void SetQuantsUnshuffled(bool unshuffled) { stand_in::current().quants_unshuffled = unshuffled; }

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab&, const std::string&) { return {}; }

// The path, model and format are ignored, so the model stays as the caller built it and the
// outcome rests on the scripted answer alone. The name passed on is what appears in the call log.
int legacy_gptj_model_load(const std::string&, gptj_v1_model&, gpt_vocab& vocab, FileFormat) {
    return load("legacy_gptj_model_load", vocab);
}
bool legacy_gptj_eval(const gptj_v1_model&, int, int, const std::vector<gpt_vocab::id>&,
                      std::vector<float>& logits, size_t& mem, FileFormat) {
    return eval("legacy_gptj_eval", logits, mem);
}
int gptj_v2_model_load(const std::string&, gptj_v2_model&, gpt_vocab& vocab, int) {
    return load("gptj_v2_model_load", vocab);
}
bool gptj_v2_eval(const gptj_v2_model&, int, int, const std::vector<gpt_vocab::id>&,
                  std::vector<float>& logits, size_t& mem) {
    return eval("gptj_v2_eval", logits, mem);
}
int gptj_model_load(const std::string&, gptj_model&, gpt_vocab& vocab, int) {
    return load("gptj_model_load", vocab);
}
bool gptj_eval(const gptj_model&, int, int, const std::vector<gpt_vocab::id>&,
               std::vector<float>& logits, size_t& mem, bool) {
    return eval("gptj_eval", logits, mem);
}

int legacy_gpt2_model_load(const std::string&, gpt2_v1_model&, gpt_vocab& vocab, FileFormat) {
    return load("legacy_gpt2_model_load", vocab);
}
bool legacy_gpt2_eval(const gpt2_v1_model&, int, int, const std::vector<gpt_vocab::id>&,
                      std::vector<float>& logits, size_t& mem, FileFormat) {
    return eval("legacy_gpt2_eval", logits, mem);
}
int gpt2_v2_model_load(const std::string&, gpt2_v2_model&, gpt_vocab& vocab, FileFormat, int) {
    return load("gpt2_v2_model_load", vocab);
}
bool gpt2_v2_eval(const gpt2_v2_model&, int, int, const std::vector<gpt_vocab::id>&,
                  std::vector<float>& logits, size_t& mem, FileFormat) {
    return eval("gpt2_v2_eval", logits, mem);
}
int gpt2_model_load(const std::string&, gpt2_model&, gpt_vocab& vocab, FileFormat, int) {
    return load("gpt2_model_load", vocab);
}
bool gpt2_eval(const gpt2_model&, int, int, const std::vector<gpt_vocab::id>&,
               std::vector<float>& logits, size_t& mem, bool) {
    return eval("gpt2_eval", logits, mem);
}

int gpt_neox_v2_model_load(const std::string&, gpt_neox_v2_model&, gpt_vocab& vocab, FileFormat) {
    return load("gpt_neox_v2_model_load", vocab);
}
bool gpt_neox_v2_eval(const gpt_neox_v2_model& model, int, int, const std::vector<gpt_vocab::id>&,
                      std::vector<float>& logits, size_t& mem) {
    // Recorded before the logits queue is consulted, so a failing evaluation leaves an entry too.
    // gpt_neox_eval appends to the same list, which therefore shows the order of calls across
    // both.
    stand_in::current().eval_par_res.push_back(model.hparams.par_res);
    return eval("gpt_neox_v2_eval", logits, mem);
}
int gpt_neox_model_load(const std::string&, gpt_neox_model&, gpt_vocab& vocab, FileFormat, int) {
    return load("gpt_neox_model_load", vocab);
}
bool gpt_neox_eval(const gpt_neox_model& model, int, int, const std::vector<gpt_vocab::id>&,
                   std::vector<float>& logits, size_t& mem, bool) {
    stand_in::current().eval_par_res.push_back(model.hparams.par_res);
    return eval("gpt_neox_eval", logits, mem);
}

bool mpt_model_load(const std::string&, mpt_model&, gpt_vocab& vocab, int) {
    // The result is a bool, so a scripted answer such as 2 counts as failure here, yet it is still
    // used up.
    return load("mpt_model_load", vocab) == 1;
}
bool mpt_eval(const mpt_model&, int, int, const std::vector<gpt_vocab::id>&,
              std::vector<float>& logits, bool, size_t& mem, bool) {
    return eval("mpt_eval", logits, mem);
}

// RWKV: a context only when a test scripts one.
std::vector<std::string> rwkv_vocab;

static void read_vocab(const char* name) {
    stand_in::current().calls.emplace_back(name);
    // The list is copied and replaces the previous vocabulary whole; later changes to the script
    // show only after another read.
    rwkv_vocab = stand_in::current().rwkv_texts;
}
void read_rwkv_vocab() { read_vocab("read_rwkv_vocab"); }
void read_rwkv_world_vocab() { read_vocab("read_rwkv_world_vocab"); }

// Each Context type has one static object, so repeated calls return the same address and the
// caller must not delete it. A scripted vocabulary size of zero means the load fails, though it is
// still logged.
template <typename Context>
static Context* rwkv_init(const char* name) {
    stand_in::current().calls.emplace_back(name);
    static Context ctx;
    if (stand_in::current().rwkv_n_vocab == 0) return nullptr;
    // Clears whatever a caller wrote into the shared object after an earlier init, such as its
    // buffer pointers.
    ctx = Context{};
    return &ctx;
}

static bool rwkv_eval_stand_in(const char* name, float* logits_out) {
    const stand_in::script& s = stand_in::current();
    stand_in::current().calls.emplace_back(name);
    if (logits_out != nullptr) {
        // Logits rise with the index, so the last token scores highest: a vocabulary of 4 gives 0,
        // 1, 2, 3. They are written even when the scripted result is false, and the buffer must
        // hold rwkv_n_vocab floats.
        for (size_t i = 0; i < s.rwkv_n_vocab; ++i) logits_out[i] = (float)i;
    }
    return s.rwkv_eval_ok;
}

rwkv_context* rwkv_init_from_file(const char*, uint32_t) {
    return rwkv_init<rwkv_context>("rwkv_init_from_file");
}
bool rwkv_gpu_offload_layers(rwkv_context*, uint32_t) { return false; }
// The state buffers are neither read nor written, so an output state keeps its previous contents.
bool rwkv_eval(rwkv_context*, int, int32_t, const float*, float*, float* logits_out) {
    return rwkv_eval_stand_in("rwkv_eval", logits_out);
}
size_t rwkv_get_state_buffer_element_count(const rwkv_context*) {
    return stand_in::current().rwkv_state_count;
}
size_t rwkv_get_logits_buffer_element_count(const rwkv_context*) {
    return stand_in::current().rwkv_n_vocab;
}

rwkv_v2_context* rwkv_v2_init_from_file(const char*, uint32_t) {
    return rwkv_init<rwkv_v2_context>("rwkv_v2_init_from_file");
}
bool rwkv_v2_eval(rwkv_v2_context*, int32_t, const float*, float*, float* logits_out) {
    return rwkv_eval_stand_in("rwkv_v2_eval", logits_out);
}
// Both counts come from the script and not from the context, so they follow later script changes
// and accept a null context.
size_t rwkv_v2_get_state_buffer_element_count(const rwkv_v2_context*) {
    return stand_in::current().rwkv_state_count;
}
size_t rwkv_v2_get_logits_buffer_element_count(const rwkv_v2_context*) {
    return stand_in::current().rwkv_n_vocab;
}

// Legacy LLaMA runtime v3: no context can be made.
llama_v3_context_params llama_v3_context_default_params() { return {}; }
// The attempt is logged before null is returned, so a test can tell that this runtime was tried.
llama_v3_context* llama_v3_init_from_file(const char*, llama_v3_context_params) {
    stand_in::current().calls.emplace_back("llama_v3_init_from_file");
    return nullptr;
}
int    llama_v3_apply_lora_from_file(llama_v3_context*, const char*, const char*, int) { return 1; }
int    llama_v3_n_vocab(const llama_v3_context*) { return 0; }
int    llama_v3_eval(llama_v3_context*, const int32_t*, int, int, int) { return 1; }
float* llama_v3_get_logits(llama_v3_context*) { return nullptr; }
int32_t     llama_v3_token_eos() { return 2; }
const char* llama_v3_token_to_str(const llama_v3_context*, int32_t) { return ""; }
std::vector<int32_t> llama_v3_tokenize(llama_v3_context*, const std::string&, bool) { return {}; }

// Legacy LLaMA runtime v2: no context can be made.
llama_v2_context_params llama_v2_context_default_params() { return {}; }
llama_v2_context* llama_v2_init_from_file(const char*, llama_v2_context_params) {
    stand_in::current().calls.emplace_back("llama_v2_init_from_file");
    return nullptr;
}
int    llama_v2_apply_lora_from_file(llama_v2_context*, const char*, const char*, int) { return 1; }
int    llama_v2_n_vocab(const llama_v2_context*) { return 0; }
int    llama_v2_eval(llama_v2_context*, const int32_t*, int, int, int) { return 1; }
float* llama_v2_get_logits(llama_v2_context*) { return nullptr; }
// Null here, unlike the empty string of the v3 counterpart, so the result can't be turned into a
// std::string unchecked.
const char* llama_v2_token_to_str(const llama_v2_context*, int32_t) { return nullptr; }
std::vector<int32_t> llama_v2_tokenize(llama_v2_context*, const std::string&, bool) { return {}; }
std::vector<int32_t> legacy_llama_v2_tokenize(llama_v2_context*, const std::string&, bool) {
    return {};
}
