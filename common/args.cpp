// Command-line options into gpt_params, the usage text and escape decoding.
// Options match exactly; in an argument starting with "--" every "_" reads
// as "-". Errors are exceptions that only gpt_params_parse turns into exits.
#include "common-impl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

std::invalid_argument invalid_param(const std::string& arg) {
    // Builds the exception and leaves the throw to the caller, so that the compiler sees the
    // control flow end there. The option appears in its normalized spelling: "--ctx_size" is
    // reported as "--ctx-size".
    return std::invalid_argument("error: invalid parameter for argument: " + arg);
}

std::out_of_range value_out_of_range(const std::string& arg, const std::string& value) {
    return std::out_of_range("error: value '" + value + "' out of range for argument: " + arg);
}

// The standard conversions: leading blanks and a sign allowed, parsing stops
// at the first character that does not belong to the number. No number at
// all is "stoi" / "stof" / "stoul"; a number outside the type names the option.
int32_t to_int(const std::string& arg, const std::string& value) {
    // The library exceptions are replaced because their text differs between standard libraries.
    // "12abc" gives 12, "abc" ends as "stoi", and "3000000000" does not fit an int, so the message
    // names the option and the value.
    try {
        return std::stoi(value);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("stoi");
    } catch (const std::out_of_range&) {
        throw value_out_of_range(arg, value);
    }
}

float to_float(const std::string& arg, const std::string& value) {
    // Same scheme as to_int. std::stof also reads "inf" and "nan", so callers that need a finite
    // number must check for it themselves.
    try {
        return std::stof(value);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("stof");
    } catch (const std::out_of_range&) {
        throw value_out_of_range(arg, value);
    }
}

// The low 32 bits of the unsigned conversion, so "-1" is 0xFFFFFFFF.
uint32_t to_seed(const std::string& arg, const std::string& value) {
    try {
        // Where unsigned long has 64 bits, "4294967298" is in range for the conversion and the
        // cast leaves 2. Only text too large for unsigned long reaches the out-of-range branch.
        return static_cast<uint32_t>(std::stoul(value));
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("stoul");
    } catch (const std::out_of_range&) {
        throw value_out_of_range(arg, value);
    }
}

// 0 or less: every hardware thread.
int32_t to_threads(const std::string& arg, const std::string& value) {
    const int32_t n = to_int(arg, value);
    // "-t 0" and "-t -1" both take the hardware count, while "-t 6" stays 6.
    return n > 0 ? n : static_cast<int32_t>(std::thread::hardware_concurrency());
}

// "TOKEN_ID(+/-)BIAS": an integer, one non-blank "+" or "-", then a float
// (so "2-inf" bans token 2). False when any part is missing or malformed.
bool parse_logit_bias(const std::string& value, llama_token& token, float& bias) {
    // Traced on "15043-1": strtol reads 15043 and leaves end at the "-", the sign is taken by
    // hand, stof reads 1, and the bias becomes -1. The outputs are written only after every part
    // has parsed, so a false return leaves the caller's variables as they were.
    const char* s = value.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like a failure here.
    errno = 0;
    const long id = std::strtol(s, &end, 10);
    // end == s means no digits were found. The explicit limits matter where long is wider than the
    // 32-bit token, since the cast below would otherwise change the id.
    if (end == s || errno == ERANGE || id < INT32_MIN || id > INT32_MAX) return false;
    s = end;
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    const char sign = *s;
    if (sign != '+' && sign != '-') return false;
    ++s;
    float magnitude = 0.0f;
    try {
        // The number is parsed without the sign consumed above. Catching std::logic_error covers
        // both exceptions stof throws, no number and out of range, because both derive from it.
        magnitude = std::stof(std::string(s));
    } catch (const std::logic_error&) {
        return false;
    }
    token = static_cast<llama_token>(id);
    bias  = sign == '-' ? -magnitude : magnitude;
    return true;
}

// The whole file; an unopenable or unreadable one is reported and is an
// invalid parameter of the option.
std::string read_file_arg(const std::string& arg, const std::string& fname) {
    // Binary mode keeps the bytes as stored, with no newline translation. An empty file is a
    // success and gives an empty string; only a failed open or read throws.
    FILE* f = std::fopen(fname.c_str(), "rb");
    bool failed = f == nullptr;
    std::string data;
    if (f) {
        char buf[1 << 16];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.append(buf, n);
        // fread returns 0 at the end of the file and on an error alike, so ferror tells them
        // apart. It must be asked before fclose ends the stream's life. On Linux this also catches
        // a directory, which can be opened for reading but fails at the first read.
        failed = std::ferror(f) != 0;
        std::fclose(f);
    }
    if (failed) {
        fprintf(stderr, "error: failed to open file '%s'\n", fname.c_str());
        throw invalid_param(arg);
    }
    return data;
}

// Removes a single newline, so "a\n\n" becomes "a\n" and text ending in "\r\n" keeps its "\r".
// Empty text is left alone, since back() needs at least one character.
void remove_one_trailing_newline(std::string& text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

// The arguments after argv[0]; values are read raw, options get the "_" rule.
class arg_cursor {
public:
    // Keeps the argv pointer without copying the strings, so the array must outlive the cursor.
    // Reading starts at index 1, past the program name, so argc of 0 or 1 is done at once.
    arg_cursor(int argc, char** argv) : argc_(argc), argv_(argv) {}

    bool done() const { return i_ >= argc_; }

    // Call only while done() is false, because there is no bounds check here. "--ctx_size" comes
    // back as "--ctx-size", while a single-dash argument is returned unchanged. The comparison is
    // valid even for an empty or one-character argument, as it looks at no more characters than
    // there are.
    std::string next_option() {
        std::string arg = argv_[i_++];
        if (arg.compare(0, 2, "--") == 0) {
            for (char& c : arg) {
                if (c == '_') c = '-';
            }
        }
        return arg;
    }

    // The argument after the option; none left is an invalid parameter.
    std::string value(const std::string& arg) {
        if (i_ >= argc_) throw invalid_param(arg);
        // Whatever comes next is the value, even if it looks like an option: "-n -1" gives "-1",
        // and "-p -m" makes "-m" the prompt. Underscores are kept, which matters for file names
        // and prompts.
        return argv_[i_++];
    }

private:
    int    argc_;
    char** argv_;
    int    i_ = 1;
};

// Ties an option name to a gpt_params field through a pointer to member, so a new plain option
// needs only a table row. Aliases are separate rows with the same field, and the last one on the
// command line wins.
struct int_option {
    const char* name;
    int32_t gpt_params::*field;
};

struct float_option {
    const char* name;
    float gpt_params::*field;
};

struct string_option {
    const char* name;
    std::string gpt_params::*field;
};

// A flag takes no argument from the command line; the row itself holds what to store. That lets
// switches which turn something off, such as "--no-mmap", share the table with those that turn
// something on.
struct flag_option {
    const char* name;
    bool gpt_params::*field;
    bool value;
};

// Numbers stored as parsed, with no range check. An option that limits its value, changes a second
// field or adds to earlier input belongs in apply_special_option instead.
const int_option k_int_options[] = {
    {"-n", &gpt_params::n_predict},
    {"--n-predict", &gpt_params::n_predict},
    {"--top-k", &gpt_params::top_k},
    {"-c", &gpt_params::n_ctx},
    {"--ctx-size", &gpt_params::n_ctx},
    {"--yarn-orig-ctx", &gpt_params::yarn_orig_ctx},
    {"--mirostat", &gpt_params::mirostat},
    {"-b", &gpt_params::n_batch},
    {"--batch-size", &gpt_params::n_batch},
    {"--keep", &gpt_params::n_keep},
    {"--draft", &gpt_params::n_draft},
    {"--chunks", &gpt_params::n_chunks},
    {"-np", &gpt_params::n_parallel},
    {"--parallel", &gpt_params::n_parallel},
    {"-ns", &gpt_params::n_sequences},
    {"--sequences", &gpt_params::n_sequences},
    {"--ppl-stride", &gpt_params::ppl_stride},
    {"--ppl-output-type", &gpt_params::ppl_output_type},
};

const float_option k_float_options[] = {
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
};

// Each of these replaces the whole string. The file options in apply_special_option append to the
// same prompt, negative prompt and grammar fields, so order matters: "-p" followed by "-f" joins
// the two texts, while "-f" followed by "-p" keeps only the latter.
const string_option k_string_options[] = {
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

const flag_option k_flag_options[] = {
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

// Searches the four tables by exact name and stores the value. An argument is taken from the
// cursor only after a name has matched, so a false return leaves the cursor where it was and the
// next handler can try the same option. A bad or absent value throws instead of returning false.
bool apply_table_option(const std::string& arg, arg_cursor& args, gpt_params& params) {
    for (const auto& o : k_flag_options) {
        if (arg == o.name) {
            // The member access o.field binds tighter than .*, so this reads as params.*(o.field).
            params.*o.field = o.value;
            return true;
        }
    }
    for (const auto& o : k_int_options) {
        if (arg == o.name) {
            params.*o.field = to_int(arg, args.value(arg));
            return true;
        }
    }
    for (const auto& o : k_float_options) {
        if (arg == o.name) {
            params.*o.field = to_float(arg, args.value(arg));
            return true;
        }
    }
    for (const auto& o : k_string_options) {
        if (arg == o.name) {
            params.*o.field = args.value(arg);
            return true;
        }
    }
    return false;
}

// Handles the options that need more than a plain store: conversions, fixed words, several fields
// at once, or values that accumulate. It keeps the same contract as apply_table_option: true when
// the option was handled, false with the cursor untouched when the name is unknown, and an
// exception for a bad value.
bool apply_special_option(const std::string& arg, arg_cursor& args, gpt_params& params) {
    if (arg == "-s" || arg == "--seed") {
        params.seed = to_seed(arg, args.value(arg));
    } else if (arg == "-t" || arg == "--threads") {
        params.n_threads = to_threads(arg, args.value(arg));
    } else if (arg == "-tb" || arg == "--threads-batch") {
        params.n_threads_batch = to_threads(arg, args.value(arg));
    } else if (arg == "--repeat-last-n") {
        params.repeat_last_n = to_int(arg, args.value(arg));
        // n_prev only grows here, so that the history is at least as long as the penalty window.
        // With n_prev at 64, "--repeat-last-n 256" raises it to 256, while 32 or -1 leaves it at
        // 64.
        params.n_prev = std::max(params.n_prev, params.repeat_last_n);
    } else if (arg == "--temp") {
        const float temp = to_float(arg, args.value(arg));
        params.temp = temp > 0.0f ? temp : 0.0f; // negative and NaN alike
    } else if (arg == "--rope-scale") {
        // Stores the reciprocal: "--rope-scale 4" gives a frequency scale of 0.25.
        // "--rope-freq-scale" writes the same field directly, so whichever comes later on the
        // command line decides.
        params.rope_freq_scale = 1.0f / to_float(arg, args.value(arg));
    } else if (arg == "--rope-scaling") {
        const std::string value = args.value(arg);
        // The words are compared exactly, so "Linear" is refused as an invalid parameter.
        if (value == "none") {
            params.rope_scaling_type = LLAMA_ROPE_SCALING_NONE;
        } else if (value == "linear") {
            params.rope_scaling_type = LLAMA_ROPE_SCALING_LINEAR;
        } else if (value == "yarn") {
            params.rope_scaling_type = LLAMA_ROPE_SCALING_YARN;
        } else {
            throw invalid_param(arg);
        }
    } else if (arg == "--hellaswag-tasks") {
        // a 32-bit count widened with its sign
        params.hellaswag_tasks = static_cast<size_t>(static_cast<int64_t>(to_int(arg, args.value(arg))));
    } else if (arg == "-f" || arg == "--file") {
        const std::string fname = args.value(arg);
        // Appends, so several "-f" options and an earlier "-p" join into one prompt with no
        // separator added. A failed read throws before prompt_file is set, so that name is always
        // one whose contents were read.
        params.prompt += read_file_arg(arg, fname);
        params.prompt_file = fname;
        remove_one_trailing_newline(params.prompt);
    } else if (arg == "--cfg-negative-prompt-file") {
        params.cfg_negative_prompt += read_file_arg(arg, args.value(arg));
        remove_one_trailing_newline(params.cfg_negative_prompt);
    } else if (arg == "--grammar-file") {
        // Unlike the prompt files, a grammar file keeps its final newline. Several files are
        // joined directly, so that newline is what separates the last rule of one from the first
        // rule of the next.
        params.grammar += read_file_arg(arg, args.value(arg));
    } else if (arg == "--lora") {
        // A plain adapter is a scaled one with factor 1. Adapters collect in command-line order,
        // and either form turns memory mapping off, as the usage text promises.
        params.lora_adapters.emplace_back(args.value(arg), 1.0f);
        params.use_mmap = false;
    } else if (arg == "--lora-scaled") {
        // The name and the scale are read in separate statements because C++ does not fix the
        // order in which function arguments are evaluated. With both value() calls inside
        // emplace_back, the scale could be read where the name stands.
        const std::string fname = args.value(arg);
        const float scale = to_float(arg, args.value(arg));
        params.lora_adapters.emplace_back(fname, scale);
        params.use_mmap = false;
    } else if (arg == "-r" || arg == "--reverse-prompt") {
        params.reverse_prompts.push_back(args.value(arg));
    } else if (arg == "-ld" || arg == "--logdir") {
        params.logdir = args.value(arg);
        // The trailing slash lets a file name be appended directly: "logs" becomes "logs/", and
        // "logs/" stays as it is. An empty value must stay empty, since adding a slash would turn
        // it into the root directory.
        if (!params.logdir.empty() && params.logdir.back() != '/') params.logdir += '/';
    } else if (arg == "-l" || arg == "--logit-bias") {
        llama_token token = 0;
        float bias = 0.0f;
        if (!parse_logit_bias(args.value(arg), token, bias)) throw invalid_param(arg);
        // Biases for different tokens add up to a set; a second one for the same token replaces
        // the first.
        params.logit_bias[token] = bias;
    } else {
        return false;
    }
    return true;
}

const char* const k_gpu_readme_line = "warning: see main README.md for information on enabling GPU BLAS support\n";

// This build has no GPU offload: these options are accepted (their value
// skipped unread), warned about and change nothing.
bool apply_ignored_gpu_option(const std::string& arg, arg_cursor& args) {
    if (arg == "--gpu-layers" || arg == "-ngl" || arg == "--n-gpu-layers") {
        // The value is dropped but must still be consumed. Otherwise the "35" of "-ngl 35" would
        // be read as the next option and end in an unknown-argument error. An option with no value
        // after it still throws.
        args.value(arg);
        fprintf(stderr, "warning: not compiled with GPU offload support, --n-gpu-layers option will be ignored\n");
        fprintf(stderr, "%s", k_gpu_readme_line);
    } else if (arg == "--gpu-layers-draft" || arg == "-ngld" || arg == "--n-gpu-layers-draft") {
        args.value(arg);
        fprintf(stderr, "warning: not compiled with GPU offload support, --n-gpu-layers-draft option will be ignored\n");
        fprintf(stderr, "%s", k_gpu_readme_line);
    } else if (arg == "--main-gpu" || arg == "-mg") {
        args.value(arg);
        fprintf(stderr, "warning: rozud.evo was compiled without cuBLAS. It is not possible to set a main GPU.\n");
    } else if (arg == "--tensor-split" || arg == "-ts") {
        args.value(arg);
        fprintf(stderr, "warning: rozud.evo was compiled without cuBLAS. It is not possible to set a tensor split.\n");
    } else if (arg == "--no-mul-mat-q" || arg == "-nommq") {
        // This option takes no value, so nothing is skipped; calling value() here would swallow
        // the option that follows.
        fprintf(stderr, "warning: rozud.evo was compiled without cuBLAS. Disabling mul_mat_q kernels has no effect.\n");
    } else {
        return false;
    }
    return true;
}

} // namespace

// Offers each option to the three handlers in turn; their names do not overlap, so the order does
// not affect the result. A false return means help was asked for: options before it have already
// been stored, later ones are not looked at, and the checks and escape decoding below are skipped.
// Errors leave as exceptions, with params possibly half filled.
bool gpt_params_parse_ex(int argc, char** argv, gpt_params& params) {
    arg_cursor args(argc, argv);
    while (!args.done()) {
        const std::string arg = args.next_option();
        if (arg == "-h" || arg == "--help") return false;
        if (apply_table_option(arg, args, params)) continue;
        if (apply_special_option(arg, args, params)) continue;
        if (apply_ignored_gpu_option(arg, args)) continue;
        // Reached by stray words too, since there are no positional arguments.
        throw std::invalid_argument("error: unknown argument: " + arg);
    }

    // Checked after the loop, so the combination is refused whichever of the options came first.
    if (params.prompt_cache_all && (params.interactive || params.interactive_first || params.instruct)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }

    // Decoding waits until all options are read, so "-e" also covers a prompt given after it, as
    // well as text loaded from files. Doing it once per string matters: a second pass over an
    // already decoded backslash pair could turn it into another escape.
    if (params.escape) {
        process_escapes(params.prompt);
        process_escapes(params.input_prefix);
        process_escapes(params.input_suffix);
        process_escapes(params.cfg_negative_prompt);
        for (auto& antiprompt : params.reverse_prompts) process_escapes(antiprompt);
    }

    return true;
}

// The exiting wrapper around gpt_params_parse_ex. Help prints the usage and exits with 0; a parse
// error prints its message to stderr, then the usage to stdout, and exits with 1. It therefore
// returns only on success, always with true. Exceptions of other types pass through to the caller.
bool gpt_params_parse(int argc, char** argv, gpt_params& params) {
    // the usage shows the defaults, not what was parsed before the failure
    auto fail = [&](const std::exception& ex) {
        fprintf(stderr, "%s\n", ex.what());
        gpt_print_usage(argc, argv, gpt_params());
        exit(1);
    };
    try {
        if (!gpt_params_parse_ex(argc, argv, params)) {
            gpt_print_usage(argc, argv, gpt_params());
            exit(0);
        }
    } catch (const std::invalid_argument& ex) {
        // The two exception types are siblings, so neither handler would catch the other.
        fail(ex);
    } catch (const std::out_of_range& ex) {
        fail(ex);
    }
    return true;
}

// Decodes in place with separate read and write positions. An escape reads two characters and
// writes one or two, so writing never overtakes reading. The four characters a, backslash, n, b
// become three: a, newline, b. A backslash at the very end has nothing to pair with and is copied
// as it is.
void process_escapes(std::string& input) {
    const size_t input_len = input.length();
    size_t output_idx = 0;

    for (size_t input_idx = 0; input_idx < input_len; ++input_idx) {
        if (input[input_idx] == '\\' && input_idx + 1 < input_len) {
            // The increment consumes the character after the backslash, so the pair is handled as
            // a unit. Two backslashes followed by n therefore give one backslash and a plain n,
            // not a newline.
            switch (input[++input_idx]) {
                case 'n':  input[output_idx++] = '\n'; break;
                case 'r':  input[output_idx++] = '\r'; break;
                case 't':  input[output_idx++] = '\t'; break;
                case '\'': input[output_idx++] = '\''; break;
                case '\"': input[output_idx++] = '\"'; break;
                case '\\': input[output_idx++] = '\\'; break;
                default:
                    // An unknown escape keeps both characters, so "\q" stays "\q". The first write
                    // lands at or before the backslash just read, so it cannot overwrite the
                    // character that the next line copies.
                    input[output_idx++] = '\\';
                    input[output_idx++] = input[input_idx];
                    break;
            }
        } else {
            input[output_idx++] = input[input_idx];
        }
    }

    // Cuts off the leftover characters behind the write position; without it the decoded text
    // would end in a piece of the original.
    input.resize(output_idx);
}

// ---------------------------------------------------------------------------
// Usage text
// ---------------------------------------------------------------------------

namespace {

// The separate declaration carries the attribute, which GCC does not accept after the parameter
// list of a definition. It makes the compiler check the arguments from the second on against the
// format in the first.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats in two passes: the first measures the text, the second writes it into a string of that
// size. An empty result or a formatting error gives an empty string.
std::string strf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf uses up its argument list, so the second needs a copy taken beforehand.
    // Each list needs its own va_end.
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    std::string text(size > 0 ? size : 0, '\0');
    // The size excludes the terminator, so size + 1 lets vsnprintf write the last character; its
    // closing zero falls on the string's own terminator.
    if (size > 0) vsnprintf(&text[0], size + 1, fmt, ap2);
    va_end(ap2);
    va_end(ap);
    return text;
}

constexpr size_t k_desc_column = 24; // descriptions start after 24 characters

// "  " and the option, then the description lines from the description
// column; the first on the same line when the option leaves room for a blank.
void usage_entry(const std::string& option, std::initializer_list<std::string> lines) {
    const std::string head = "  " + option;
    const std::string indent(k_desc_column, ' ');
    bool first = true;
    // "-h, --help" makes a 12-character head and gets 12 blanks. "-p PROMPT, --prompt PROMPT"
    // makes 28, so its description starts on the next line. The comparison is strict because a
    // head of exactly 24 would touch the description.
    if (head.size() < k_desc_column) {
        printf("%s%s", head.c_str(), std::string(k_desc_column - head.size(), ' ').c_str());
    } else {
        printf("%s\n%s", head.c_str(), indent.c_str());
    }
    for (const std::string& line : lines) {
        // The cursor already stands in the description column for the first line, so only later
        // lines are indented.
        printf("%s%s\n", first ? "" : indent.c_str(), line.c_str());
        first = false;
    }
}

} // namespace

// The defaults shown come from params, so the caller decides what they are; gpt_params_parse
// passes a freshly built object. Descriptions without a format call are fixed text and do not
// follow a changed default.
void gpt_print_usage(int /*argc*/, char** argv, const gpt_params& params) {
    // Covers a null argv and an empty argument list, whose first entry is null; printing a null
    // pointer with %s is undefined.
    const char* program = argv && argv[0] ? argv[0] : "";

    printf("\n");
    printf("usage: %s [options]\n", program);
    printf("\n");
    printf("options:\n");
    usage_entry("-h, --help", {"show this help message and exit"});
    usage_entry("-i, --interactive", {"run in interactive mode"});
    usage_entry("--interactive-first", {"run in interactive mode and wait for input right away"});
    usage_entry("-ins, --instruct", {"run in instruction mode (use with Alpaca models)"});
    usage_entry("--multiline-input", {"allows you to write or paste multiple lines without ending each in '\\'"});
    usage_entry("-r PROMPT, --reverse-prompt PROMPT",
                {"halt generation at PROMPT, return control in interactive mode",
                 "(can be specified more than once for multiple prompts)."});
    usage_entry("--color", {"colorise output to distinguish prompt and user input from generations"});
    usage_entry("-s SEED, --seed SEED", {"RNG seed (default: -1, use random seed for < 0)"});
    usage_entry("-t N, --threads N", {strf("number of threads to use during generation (default: %d)", params.n_threads)});
    usage_entry("-tb N, --threads-batch N",
                {"number of threads to use during batch and prompt processing (default: same as --threads)"});
    usage_entry("-p PROMPT, --prompt PROMPT", {"prompt to start generation with (default: empty)"});
    usage_entry("-e, --escape", {"process prompt escapes sequences (\\n, \\r, \\t, \\', \\\", \\\\)"});
    usage_entry("--prompt-cache FNAME", {"file to cache prompt state for faster startup (default: none)"});
    usage_entry("--prompt-cache-all", {"if specified, saves user input and generations to cache as well.",
                                       "not supported with --interactive or other interactive options"});
    usage_entry("--prompt-cache-ro", {"if specified, uses the prompt cache but does not update it."});
    usage_entry("--random-prompt", {"start with a randomized prompt."});
    usage_entry("--in-prefix-bos", {"prefix BOS to user inputs, preceding the `--in-prefix` string"});
    usage_entry("--in-prefix STRING", {"string to prefix user inputs with (default: empty)"});
    usage_entry("--in-suffix STRING", {"string to suffix after user inputs with (default: empty)"});
    usage_entry("-f FNAME, --file FNAME", {"prompt file to start generation."});
    usage_entry("-n N, --n-predict N",
                {strf("number of tokens to predict (default: %d, -1 = infinity, -2 = until context filled)",
                      params.n_predict)});
    usage_entry("-c N, --ctx-size N",
                {strf("size of the prompt context (default: %d, 0 = loaded from model)", params.n_ctx)});
    usage_entry("-b N, --batch-size N", {strf("batch size for prompt processing (default: %d)", params.n_batch)});
    usage_entry("--top-k N", {strf("top-k sampling (default: %d, 0 = disabled)", params.top_k)});
    usage_entry("--top-p N", {strf("top-p sampling (default: %.1f, 1.0 = disabled)", (double)params.top_p)});
    // One decimal rounds the figure, so a value of 0.05 is shown as 0.1; the field itself is
    // unaffected.
    usage_entry("--min-p N", {strf("min-p sampling (default: %.1f, 0.0 = disabled)", (double)params.min_p)});
    usage_entry("--tfs N",
                {strf("tail free sampling, parameter z (default: %.1f, 1.0 = disabled)", (double)params.tfs_z)});
    usage_entry("--typical N", {strf("locally typical sampling, parameter p (default: %.1f, 1.0 = disabled)",
                                     (double)params.typical_p)});
    usage_entry("--repeat-last-n N",
                {strf("last n tokens to consider for penalize (default: %d, 0 = disabled, -1 = ctx_size)",
                      params.repeat_last_n)});
    usage_entry("--repeat-penalty N", {strf("penalize repeat sequence of tokens (default: %.1f, 1.0 = disabled)",
                                            (double)params.repeat_penalty)});
    usage_entry("--presence-penalty N", {strf("repeat alpha presence penalty (default: %.1f, 0.0 = disabled)",
                                              (double)params.presence_penalty)});
    usage_entry("--frequency-penalty N", {strf("repeat alpha frequency penalty (default: %.1f, 0.0 = disabled)",
                                               (double)params.frequency_penalty)});
    // Fixed and formatted lines can be mixed, as each becomes a std::string. Every list element is
    // one printed line, so long text has to be split by hand.
    usage_entry("--mirostat N",
                {"use Mirostat sampling.",
                 "Top K, Nucleus, Tail Free and Locally Typical samplers are ignored if used.",
                 strf("(default: %d, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)", params.mirostat)});
    usage_entry("--mirostat-lr N",
                {strf("Mirostat learning rate, parameter eta (default: %.1f)", (double)params.mirostat_eta)});
    usage_entry("--mirostat-ent N",
                {strf("Mirostat target entropy, parameter tau (default: %.1f)", (double)params.mirostat_tau)});
    usage_entry("-l TOKEN_ID(+/-)BIAS, --logit-bias TOKEN_ID(+/-)BIAS",
                {"modifies the likelihood of token appearing in the completion,",
                 "i.e. `--logit-bias 15043+1` to increase likelihood of token ' Hello',",
                 "or `--logit-bias 15043-1` to decrease likelihood of token ' Hello'"});
    usage_entry("--grammar GRAMMAR", {"BNF-like grammar to constrain generations"});
    usage_entry("--grammar-file FNAME", {"file to read grammar from"});
    usage_entry("--cfg-negative-prompt PROMPT", {"negative prompt to use for guidance. (default: empty)"});
    usage_entry("--cfg-negative-prompt-file FNAME", {"negative prompt file to use for guidance. (default: empty)"});
    usage_entry("--cfg-scale N", {strf("strength of guidance (default: %f, 1.0 = disable)", (double)params.cfg_scale)});
    usage_entry("--rope-scaling {none,linear,yarn}",
                {"RoPE frequency scaling method, defaults to linear unless specified by the model"});
    usage_entry("--rope-scale N", {"RoPE context scaling factor, expands context by a factor of N"});
    usage_entry("--rope-freq-base N", {"RoPE base frequency, used by NTK-aware scaling (default: loaded from model)"});
    usage_entry("--rope-freq-scale N", {"RoPE frequency scaling factor, expands context by a factor of 1/N"});
    usage_entry("--yarn-orig-ctx N", {"YaRN: original context size of model (default: 0 = model training context size)"});
    usage_entry("--yarn-ext-factor N", {"YaRN: extrapolation mix factor (default: 1.0, 0.0 = full interpolation)"});
    usage_entry("--yarn-attn-factor N", {"YaRN: scale sqrt(t) or attention magnitude (default: 1.0)"});
    usage_entry("--yarn-beta-slow N",
                {strf("YaRN: high correction dim or alpha (default: %.1f)", (double)params.yarn_beta_slow)});
    usage_entry("--yarn-beta-fast N",
                {strf("YaRN: low correction dim or beta (default: %.1f)", (double)params.yarn_beta_fast)});
    usage_entry("--ignore-eos", {"ignore end of stream token and continue generating (implies --logit-bias 2-inf)"});
    usage_entry("--no-penalize-nl", {"do not penalize newline token"});
    usage_entry("--memory-f32", {"use f32 instead of f16 for memory key+value (default: disabled)",
                                 "not recommended: doubles context memory required and no measurable increase in quality"});
    usage_entry("--temp N", {strf("temperature (default: %.1f)", (double)params.temp)});
    usage_entry("--logits-all", {"return logits for all tokens in the batch (default: disabled)"});
    usage_entry("--hellaswag", {"compute HellaSwag score over random tasks from datafile supplied with -f"});
    // The field is a size_t, hence %zu; the attribute on strf lets the compiler flag a mismatch if
    // the type changes.
    usage_entry("--hellaswag-tasks N",
                {strf("number of tasks to use when computing the HellaSwag score (default: %zu)", params.hellaswag_tasks)});
    usage_entry("--keep N",
                {strf("number of tokens to keep from the initial prompt (default: %d, -1 = all)", params.n_keep)});
    usage_entry("--draft N",
                {strf("number of tokens to draft for speculative decoding (default: %d)", params.n_draft)});
    usage_entry("--chunks N", {strf("max number of chunks to process (default: %d, -1 = all)", params.n_chunks)});
    usage_entry("-np N, --parallel N", {strf("number of parallel sequences to decode (default: %d)", params.n_parallel)});
    usage_entry("-ns N, --sequences N", {strf("number of sequences to decode (default: %d)", params.n_sequences)});
    usage_entry("-pa N, --p-accept N",
                {strf("speculative decoding accept probability (default: %.1f)", (double)params.p_accept)});
    usage_entry("-ps N, --p-split N",
                {strf("speculative decoding split probability (default: %.1f)", (double)params.p_split)});
    usage_entry("-cb, --cont-batching", {"enable continuous batching (a.k.a dynamic batching) (default: disabled)"});
    usage_entry("--mmproj MMPROJ_FILE", {"path to a multimodal projector file"});
    usage_entry("--image IMAGE_FILE", {"path to an image file for multimodal models"});
    // The locking and mapping entries are listed only where the library reports support. This
    // affects the help alone: the parser accepts "--mlock" and "--no-mmap" either way.
    if (llama_mlock_supported()) {
        usage_entry("--mlock", {"force system to keep model in RAM rather than swapping or compressing"});
    }
    if (llama_mmap_supported()) {
        usage_entry("--no-mmap", {"do not memory-map model (slower load but may reduce pageouts if not using mlock)"});
    }
    usage_entry("--numa", {"attempt optimizations that help on some NUMA systems",
                           "if run without this previously, it is recommended to drop the system page cache before using this",
                           "see https://www.kernel.org/doc/html/latest/admin-guide/mm/numa_memory_policy.html"});
    usage_entry("--verbose-prompt", {"print prompt before generation"});
    usage_entry("--simple-io", {"use basic IO for better compatibility in subprocesses and limited consoles"});
    usage_entry("--lora FNAME", {"apply LoRA adapter (implies --no-mmap)"});
    usage_entry("--lora-scaled FNAME S", {"apply LoRA adapter with user defined scaling S (implies --no-mmap)"});
    usage_entry("--lora-base FNAME", {"optional model to use as a base for the layers modified by the LoRA adapter"});
    // A std::string cannot go through the variable arguments of strf, so the C string is passed;
    // it is read before the call returns.
    usage_entry("-m FNAME, --model FNAME", {strf("model path (default: %s)", params.model.c_str())});
    usage_entry("-md FNAME, --model-draft FNAME",
                {strf("draft model for speculative decoding (default: %s)", params.model_draft.c_str())});
    usage_entry("-ld LOGDIR, --logdir LOGDIR", {"path under which to save YAML logs (no logging if unset)"});
    printf("\n");
}
