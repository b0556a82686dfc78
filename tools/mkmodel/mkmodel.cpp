// mkmodel: writes a small model file for tests and experiments: GGUF of any
// supported architecture, or a legacy file of any FileFormat code, a LoRA
// adapter or an RWKV vocabulary file, e.g.
//   mkmodel --arch llama --n-embd 64 --n-layer 2 --seed 1 --type f16 out.gguf
//   mkmodel --format 405 --par-res 0 --type f16 neox.bin
#include "legacy-writer.h"
#include "model-writer.h"
#include "vocab-sources.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Turns a command line into one call of a model writer. A single pass over the arguments gathers
// values in shared locals and per-format specs, and notes for each option which formats it applies
// to, since --format may come after options it rules out. Then the format is resolved, the noted
// options are checked against it, and one switch branch lays the gathered values over the spec's
// defaults and writes the file. Command-line errors exit with status 2, exceptions from the
// writers with status 1.
const char* const k_usage =
    "usage: mkmodel [options] OUT\n"
    "\n"
    "  --format F          gguf (default); a FileFormat code: 1 ggml, 2 ggmf, 3-5 ggjt v1-v3\n"
    "                      (LLaMA), 100-104 GPT-J, 200-203 GPT-2, 300 and 301 RWKV (file\n"
    "                      versions 100 and 101), 400-406 GPT-NeoX, 500 MPT; ggla (LoRA\n"
    "                      adapter); rwkv-vocab or rwkv-world-vocab (RWKV vocabulary files)\n"
    "                      With the defaults below a code's file loads as that code, and\n"
    "                      detection gives it that code but for 101, 400, 402 and 500: no\n"
    "                      small file shows them (101 is reached by a retry alone, 400\n"
    "                      differs from 401 in record types only, 402 in how the model\n"
    "                      behaves, and MPT is detected at d_model 4096 or 7168 only);\n"
    "                      load those with hostlm-run --forced-format and the code\n"
    "\n"
    "model (the formats each applies to in brackets; defaults are GGUF's):\n"
    "  --arch NAME         [gguf] llama, falcon, baichuan, gpt2, gptj, gptneox, mpt, starcoder,\n"
    "                      persimmon, refact or bloom (default llama)\n"
    "  --name TEXT         [gguf] general.name (default mkmodel)\n"
    "  --n-vocab N         tokens (default 320; 1 32000, which detection takes for LLaMA;\n"
    "                      legacy GPT: the family's usual count; RWKV 50257; vocabulary\n"
    "                      files 50257 and 65536)\n"
    "  --n-ctx N           [gguf, GPT] context length (default 128; GPT 64)\n"
    "  --n-embd N          embedding width (default 64; RWKV 32)\n"
    "  --n-head N          [gguf, GPT, LLaMA] attention heads (default 4; GPT 2, heads 32\n"
    "                      wide as tensor library v1 needs)\n"
    "  --n-head-kv N       [gguf, LLaMA] KV heads (default: gguf not written, LLaMA n-head)\n"
    "  --n-layer N         layers (default 2)\n"
    "  --n-ff N            [gguf, RWKV] feed-forward width (default 128; RWKV 4 n-embd)\n"
    "  --n-rot N           [gguf, GPT, LLaMA] rotary dimensions (default: the head size)\n"
    "  --n-mult N          [LLaMA] n_ff = 8 n-embd / 3 rounded up to a multiple of N (default 4)\n"
    "  --norm-eps F        [gguf] attention.layer_norm_epsilon (default 1e-5)\n"
    "  --rms-eps F         [gguf] attention.layer_norm_rms_epsilon (default 1e-5)\n"
    "  --rope-freq-base F  [gguf] rope.freq_base (default 10000)\n"
    "  --alibi-bias F      [gguf mpt, 500] maximum ALiBi bias (default 8)\n"
    "  --clamp-kqv F       [gguf mpt, 500] clamp of the fused projection (default: none)\n"
    "  --par-res N         [403-406] the par_res word (default 1 for 403 and 405, else 0)\n"
    "  --no-lm-head        [201-203] leave out model/lm_head\n"
    "  --falcon-norm-2     [gguf falcon] add the attn_norm_2 pair to every block\n"
    "  --type T            matrix type: f32, f16 or a block format such as q4_0 (default f32;\n"
    "                      102, 201 and 400-402 q4_0, a file type word detection reads as\n"
    "                      theirs; vectors are f32; gguf f32 or f16)\n"
    "  --file-type N|none  the file-type word: gguf general.file_type, GPT and LLaMA ftype,\n"
    "                      RWKV data type (default: from --type; none: gguf only)\n"
    "  --seed N            weight seed (default 1)\n"
    "  --vocab V           gguf: spm, bpe or none (default by architecture);\n"
    "                      LLaMA: spm (synthetic) or llama2 (the 32,000 LLaMA-2 pieces)\n"
    "  --vocab-entries N   [GPT, LLaMA] vocabulary entries (and GPT's count word) written\n"
    "  --gguf-version N    [gguf] version field of the header (default 3)\n"
    "  --from-gguf PATH    [LLaMA] convert this llama GGUF model (F32 or F16)\n"
    "  --repeat-kv         [LLaMA] with --from-gguf: repeat each KV head for its query heads\n"
    "  --parts N           [LLaMA] write OUT, OUT.1, ... as a model in N parts\n"
    "  --rank N, --alpha N [ggla] the header's r (default 4) and alpha (default 8)\n"
    "  --lora-tensor NAME=D0xD1  [ggla] seeded factors NAME.loraA and NAME.loraB of a weight\n"
    "  --final-newline     [vocabulary files] end the last line with a line feed\n"
    "\n"
    "edits for failure fixtures (repeatable, applied in this order):\n"
    "  --retype KEY=TYPE         [gguf] convert a key's value to another type\n"
    "  --key KEY=TYPE:VALUE      [gguf] set or add a key; TYPE u8 i8 u16 i16 u32 i32 f32 bool\n"
    "                            str u64 i64 f64, or arr.TYPE with comma-separated VALUE\n"
    "  --omit-key KEY            [gguf] leave a key out\n"
    "  --shape NAME=TYPE:D0xD1.. give a tensor another type and shape\n"
    "  --omit-tensor NAME        leave a tensor out\n"
    "  --add-tensor NAME=TYPE:D0xD1..  add a tensor\n"
    "  --type-code NAME=N        [legacy] write N as a record's type word\n"
    "  --set-values NAME=X[@ROW] [legacy] set a tensor's values (or one row) to X (nan, inf, 0, ...)\n"
    "  --set-word I=V            [legacy, ggla, vocabulary files] 32-bit word I of the file (0: magic)\n"
    "  --cut N                   [legacy, ggla, vocabulary files] end the file after N bytes\n";

// Being noreturn, it lets the parsers and kind_of use it as their last step without a value to
// return. It leaves through exit, not an exception, so the catch block in main doesn't see it even
// when the call comes from inside the try.
[[noreturn]] void usage_error(const std::string& what) {
    fprintf(stderr, "mkmodel: %s\n\n%s", what.c_str(), k_usage);
    exit(2);
}

// Base 0 takes decimal, hex and octal: 0x10 is 16 and 010 is 8. errno is cleared first because
// strtoul sets it on overflow but never resets it.
uint32_t parse_u32(const std::string& opt, const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    // Empty text needs its own test, since strtoul would give 0 with end at the terminator. The
    // minus test is there because strtoul negates and wraps: where long has 32 bits, -1 would pass
    // as 4294967295. The upper limit matters where long is wider.
    if (*text == '\0' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul || text[0] == '-') {
        usage_error(opt + ": '" + text + "' is not an unsigned 32-bit number");
    }
    return (uint32_t)v;
}

// The signed counterpart of parse_u32, with the same bases and the same full-match rule. The INT32
// limits act where long has 64 bits; where it has 32, overflow shows in errno instead.
int32_t parse_i32(const std::string& opt, const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 0);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
        usage_error(opt + ": '" + text + "' is not a 32-bit number");
    }
    return (int32_t)v;
}

// strtof also reads nan and inf, which --set-values relies on. There is no range test, so 1e50
// comes back as infinity.
float parse_f32(const std::string& opt, const char* text) {
    char* end = nullptr;
    const float v = strtof(text, &end);
    if (*text == '\0' || *end != '\0') usage_error(opt + ": '" + text + "' is not a number");
    return v;
}

// "NAME=REST"
void split_eq(const std::string& opt, const std::string& arg, std::string* name, std::string* rest) {
    // The first '=' splits, so the rest may hold more of them: "k=str:a=b" gives "k" and
    // "str:a=b". An empty name is refused here, while an empty rest is passed on for the caller's
    // own parser to judge.
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) usage_error(opt + ": expected NAME=..., got '" + arg + "'");
    *name = arg.substr(0, eq);
    *rest = arg.substr(eq + 1);
}

// "D0xD1..."
std::vector<int64_t> parse_dims(const std::string& opt, const std::string& dims) {
    // "64x32" gives {64, 32}. As 'x' separates the extents, hex can't be used here: "0x10" is read
    // as the two extents 0 and 10.
    std::vector<int64_t> out;
    size_t start = 0;
    // The <= lets a trailing 'x' yield one last empty piece: for "64x" start becomes 3, the size,
    // and parse_u32 refuses the empty text. An empty string fails the same way, so a returned list
    // has at least one extent.
    while (start <= dims.size()) {
        const size_t x = dims.find('x', start);
        const std::string d = dims.substr(start, x == std::string::npos ? std::string::npos : x - start);
        out.push_back(parse_u32(opt, d.c_str()));
        if (x == std::string::npos) break;
        start = x + 1;
    }
    return out;
}

// "NAME=TYPE:D0xD1..."
mkmodel::TensorSpec parse_tensor(const std::string& opt, const std::string& arg) {
    mkmodel::TensorSpec t;
    std::string rest;
    split_eq(opt, arg, &t.name, &rest);
    const size_t colon = rest.find(':');
    // The order of the tests matters: the type is looked up only once a colon is known to exist,
    // as substr(0, npos) would otherwise offer the whole text as a type name.
    if (colon == std::string::npos || !mkmodel::parse_ggml_type(rest.substr(0, colon), &t.type)) {
        usage_error(opt + ": expected NAME=TYPE:D0xD1..., got '" + arg + "'");
    }
    t.shape = parse_dims(opt, rest.substr(colon + 1));
    return t;
}

// The value stays text in kv.value; only its type is resolved here. Splitting at the first '=' and
// then the first ':' leaves both characters usable in the value: "k=str:a:b=c" has the value
// "a:b=c".
mkmodel::KeyValue parse_key(const std::string& opt, const std::string& arg) {
    mkmodel::KeyValue kv;
    std::string rest;
    split_eq(opt, arg, &kv.key, &rest);
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) usage_error(opt + ": expected KEY=TYPE:VALUE, got '" + arg + "'");
    std::string type = rest.substr(0, colon);
    kv.value = rest.substr(colon + 1);
    // "arr.u32" sets type to array and elem_type to u32. A bare array type is refused below
    // because it would leave the element type unset, and an array as element type is refused too,
    // so arrays can't nest.
    if (type.compare(0, 4, "arr.") == 0) {
        kv.type = GGUF_TYPE_ARRAY;
        if (!mkmodel::parse_gguf_type(type.substr(4), &kv.elem_type) ||
            kv.elem_type == GGUF_TYPE_ARRAY) {
            usage_error(opt + ": unknown element type in '" + arg + "'");
        }
    } else if (!mkmodel::parse_gguf_type(type, &kv.type) || kv.type == GGUF_TYPE_ARRAY) {
        usage_error(opt + ": unknown type in '" + arg + "'");
    }
    return kv;
}

// "NAME=X[@ROW]"
mkmodel::SetValues parse_set_values(const std::string& opt, const std::string& arg) {
    mkmodel::SetValues s;
    std::string rest;
    split_eq(opt, arg, &s.tensor, &rest);
    const size_t at = rest.find('@');
    // Without '@', at is npos and substr(0, npos) is the whole rest, so one line serves both
    // forms. "w=nan@3" sets row 3 to NaN; "w=0" leaves row at -1, which means the whole tensor.
    s.value = parse_f32(opt, rest.substr(0, at).c_str());
    if (at != std::string::npos) s.row = parse_u32(opt, rest.substr(at + 1).c_str());
    return s;
}

// What --format names: the container family and the code.
enum Kind { GGUF = 1, GPT = 2, RWKV = 4, LLAMA = 8, GGLA = 16, VOCAB = 32 };
// The kinds are single bits so that an option can carry a set of them: LEGACY is 2 + 4 + 8 = 14,
// ANY is 63, and ANY & ~GGLA excludes the adapter alone.
const int LEGACY = GPT | RWKV | LLAMA;
const int ANY    = GGUF | LEGACY | GGLA | VOCAB;

// Named formats leave *code at 0, so the two vocabulary formats can be told apart later only by
// the format string. Codes are read in base 10, unlike the other numbers, and must match to the
// end of the text.
Kind kind_of(const std::string& f, int* code) {
    *code = 0;
    if (f == "gguf") return GGUF;
    if (f == "ggla") return GGLA;
    if (f == "rwkv-vocab" || f == "rwkv-world-vocab") return VOCAB;
    char* end = nullptr;
    const long c = strtol(f.c_str(), &end, 10);
    *code = (int)c;
    if (!f.empty() && *end == '\0') {
        // The ranges are tested on the long, not on the narrowed *code, so a huge number can't
        // wrap round into a valid code.
        if (c >= 1 && c <= 5) return LLAMA;
        if (c == 300 || c == 301) return RWKV;
        if ((c >= 100 && c <= 104) || (c >= 200 && c <= 203) || (c >= 400 && c <= 406) || c == 500) return GPT;
    }
    usage_error("--format: unknown format '" + f + "'");
}

} // namespace

int main(int argc, char** argv) {
    mkmodel::ModelSpec    gguf;
    mkmodel::GptSpec      gpt;
    mkmodel::RwkvSpec     rwkv;
    mkmodel::LlamaFileSpec llama;
    mkmodel::LoraAdapter  lora;
    // Each kind of edit has its own list, so the order on the command line counts only among edits
    // of one kind. GGUF shares the three tensor lists, which its branch copies into its own spec;
    // the option masks keep the other edits away from it.
    mkmodel::LegacyEdits  edits;
    std::vector<std::pair<std::string, int>> used; // option, the kinds it applies to
    std::string format = "gguf", out, vocab;
    std::vector<std::pair<std::string, std::vector<int64_t>>> lora_tensors;
    enum ggml_type wtype = GGML_TYPE_F32;
    bool type_given = false;
    // -1 means not given and is handed on so that the writer derives the value. file_type has a
    // second marker, -2, for "none".
    int64_t file_type = -1, vocab_entries = -1;
    // 0 means not given, because the defaults differ by format: n_embd is 64 for GGUF but 32 for
    // RWKV, and the format isn't known until the loop ends. Passing an explicit 0 therefore has
    // the same effect as leaving the option out.
    uint32_t seed = 1, n_vocab = 0, n_embd = 0, n_layer = 0, n_head = 0, n_ctx = 0, n_ff = 0, n_rot = 0,
             n_head_kv = 0;
    // NaN marks these two as not given, since 0 is a usable value for a float option. An option
    // value of nan thus counts as omitted.
    float alibi = NAN, clamp = NAN;
    bool final_newline = false;

    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Tested before the output-file rule below, which would otherwise take "-h" as a file
        // name.
        if (opt == "-h" || opt == "--help") {
            fputs(k_usage, stdout);
            return 0;
        }
        // Anything without two leading dashes is the output path, wherever it stands. Option
        // values don't get here, since the ++i further down consumes them.
        if (opt.compare(0, 2, "--") != 0) {
            if (!out.empty()) usage_error("more than one output file");
            out = opt;
            continue;
        }
        // Compares and, on a match, records the option with its kinds for the check after the
        // loop. A new option must be matched through this lambda, or it would be accepted for
        // formats that ignore it.
        auto flag = [&](const char* name, int kinds) {
            if (opt != name) return false;
            used.push_back({opt, kinds});
            return true;
        };
        if (flag("--falcon-norm-2", GGUF)) { gguf.falcon_attn_norm_2 = true; continue; }
        if (flag("--no-lm-head", GPT)) { gpt.lm_head = false; continue; }
        if (flag("--repeat-kv", LLAMA)) { llama.repeat_kv_heads = true; continue; }
        if (flag("--final-newline", VOCAB)) { final_newline = true; continue; }
        // Options without a value have to be matched above this line. From here on the next
        // argument is taken whatever it looks like, which lets "--par-res -1" work; an unknown
        // option in last place is reported as lacking a value.
        if (i + 1 >= argc) usage_error(opt + " needs a value");
        const char* val = argv[++i];
        auto is = [&](const char* name, int kinds) { return flag(name, kinds); };

        // Whole names are compared, so --n-head and --n-head-kv can be tested in either order. A
        // repeated single-value option keeps its last value, while edits and LoRA tensors
        // accumulate.
        if (is("--format", ANY)) format = val;
        else if (is("--arch", GGUF)) gguf.arch = val;
        else if (is("--name", GGUF)) gguf.name = val;
        else if (is("--n-vocab", ANY & ~GGLA)) n_vocab = parse_u32(opt, val);
        else if (is("--n-ctx", GGUF | GPT)) n_ctx = parse_u32(opt, val);
        else if (is("--n-embd", GGUF | LEGACY)) n_embd = parse_u32(opt, val);
        else if (is("--n-head", GGUF | GPT | LLAMA)) n_head = parse_u32(opt, val);
        else if (is("--n-head-kv", GGUF | LLAMA)) n_head_kv = parse_u32(opt, val);
        else if (is("--n-layer", GGUF | LEGACY)) n_layer = parse_u32(opt, val);
        else if (is("--n-ff", GGUF | RWKV)) n_ff = parse_u32(opt, val);
        else if (is("--n-rot", GGUF | GPT | LLAMA)) n_rot = parse_u32(opt, val);
        else if (is("--n-mult", LLAMA)) llama.n_mult = parse_u32(opt, val);
        else if (is("--norm-eps", GGUF)) gguf.norm_eps = parse_f32(opt, val);
        else if (is("--rms-eps", GGUF)) gguf.norm_rms_eps = parse_f32(opt, val);
        else if (is("--rope-freq-base", GGUF)) gguf.rope_freq_base = parse_f32(opt, val);
        else if (is("--alibi-bias", GGUF | GPT)) alibi = parse_f32(opt, val);
        else if (is("--clamp-kqv", GGUF | GPT)) clamp = parse_f32(opt, val);
        else if (is("--par-res", GPT)) gpt.par_res = parse_i32(opt, val);
        else if (is("--seed", ANY & ~VOCAB)) seed = parse_u32(opt, val);
        else if (is("--gguf-version", GGUF)) gguf.gguf_version = parse_u32(opt, val);
        else if (is("--type", GGUF | LEGACY)) {
            if (!mkmodel::parse_ggml_type(val, &wtype)) usage_error(opt + ": unknown type '" + val + "'");
            // Separates an explicit "--type f32" from the F32 default, which some legacy GPT codes
            // replace with Q4_0.
            type_given = true;
        } else if (is("--file-type", GGUF | LEGACY)) {
            // parse_u32 can't give a negative number, so no numeric argument collides with the
            // markers -1 and -2.
            file_type = strcmp(val, "none") == 0 ? -2 : (int64_t)parse_u32(opt, val);
        } else if (is("--vocab", GGUF | LLAMA)) vocab = val;
        else if (is("--vocab-entries", GPT | LLAMA)) vocab_entries = parse_u32(opt, val);
        else if (is("--from-gguf", LLAMA)) llama.from_gguf = val;
        else if (is("--parts", LLAMA)) llama.n_parts = parse_u32(opt, val);
        else if (is("--rank", GGLA)) lora.r = parse_i32(opt, val);
        else if (is("--alpha", GGLA)) lora.alpha = parse_i32(opt, val);
        else if (is("--lora-tensor", GGLA)) {
            std::string name, dims;
            split_eq(opt, val, &name, &dims);
            const std::vector<int64_t> d = parse_dims(opt, dims);
            if (d.size() != 2) usage_error(opt + ": expected NAME=D0xD1, got '" + val + "'");
            // Only the name and extents are kept for now. The factors depend on the rank and the
            // seed, and --rank or --seed may still follow on the command line.
            lora_tensors.push_back({name, d});
        } else if (is("--retype", GGUF)) {
            std::string key, type;
            split_eq(opt, val, &key, &type);
            gguf_type t;
            if (!mkmodel::parse_gguf_type(type, &t)) usage_error(opt + ": unknown type '" + type + "'");
            gguf.retype_keys.push_back({key, t});
        } else if (is("--key", GGUF)) gguf.set_keys.push_back(parse_key(opt, val));
        else if (is("--omit-key", GGUF)) gguf.omit_keys.push_back(val);
        else if (is("--shape", GGUF | LEGACY)) edits.reshape_tensors.push_back(parse_tensor(opt, val));
        else if (is("--omit-tensor", GGUF | LEGACY)) edits.omit_tensors.push_back(val);
        else if (is("--add-tensor", GGUF | LEGACY)) edits.add_tensors.push_back(parse_tensor(opt, val));
        else if (is("--type-code", LEGACY)) {
            std::string name, code;
            split_eq(opt, val, &name, &code);
            edits.type_codes.push_back({name, parse_u32(opt, code.c_str())});
        } else if (is("--set-values", LEGACY)) edits.set_values.push_back(parse_set_values(opt, val));
        else if (is("--set-word", LEGACY | GGLA | VOCAB)) {
            std::string index, value;
            split_eq(opt, val, &index, &value);
            // Both halves go through parse_u32, so a word can be given in hex: "0=0x67676c61"
            // writes the \"ggla\" magic into word 0.
            edits.set_words.push_back({parse_u32(opt, index.c_str()), parse_u32(opt, value.c_str())});
        } else if (is("--cut", LEGACY | GGLA | VOCAB)) edits.cut_at = parse_u32(opt, val);
        else usage_error("unknown option " + opt);
    }
    if (out.empty()) usage_error("no output file");
    int code = 0;
    const Kind kind = kind_of(format, &code);
    for (const auto& u : used) {
        // One common bit is enough. --n-ctx carries GGUF | GPT = 3, so with format 301 (RWKV = 4)
        // 3 & 4 is 0 and the option is refused, while with format 104 (GPT = 2) it passes.
        if (!(u.second & kind)) usage_error(u.first + " does not apply to --format " + format);
    }
    // The legacy specs use -1 alone as the marker for a derived word, so -2 must not get through
    // to them.
    if (file_type == -2 && kind != GGUF) usage_error("--file-type none: gguf only");

    try {
        switch (kind) {
            case GGUF:
                // This waits until here because --type is parsed before the format is certain;
                // block types are valid for the legacy formats.
                if (wtype != GGML_TYPE_F32 && wtype != GGML_TYPE_F16) usage_error("--type: gguf matrices are f32 or f16");
                // With no --vocab none of these branches is taken and the spec keeps its own
                // choice.
                if (vocab == "spm") gguf.vocab = mkmodel::Vocab::Spm;
                else if (vocab == "bpe") gguf.vocab = mkmodel::Vocab::Bpe;
                else if (vocab == "none") gguf.vocab = mkmodel::Vocab::None;
                else if (!vocab.empty()) usage_error("--vocab: spm, bpe or none");
                // The guarded assignments keep the spec's default when an option was left out.
                // n_head_kv and n_rot below are assigned without a guard, so their 0 reaches the
                // writer as it is.
                if (n_vocab) gguf.n_vocab = n_vocab;
                if (n_ctx) gguf.n_ctx = n_ctx;
                if (n_embd) gguf.n_embd = n_embd;
                if (n_head) gguf.n_head = n_head;
                if (n_layer) gguf.n_layer = n_layer;
                if (n_ff) gguf.n_ff = n_ff;
                gguf.n_head_kv = n_head_kv;
                gguf.n_rot     = n_rot;
                if (!std::isnan(alibi)) gguf.max_alibi_bias = alibi;
                if (!std::isnan(clamp)) gguf.clamp_kqv = clamp;
                gguf.wtype           = wtype;
                gguf.file_type       = file_type;
                gguf.seed            = seed;
                gguf.reshape_tensors = edits.reshape_tensors;
                gguf.omit_tensors    = edits.omit_tensors;
                gguf.add_tensors     = edits.add_tensors;
                mkmodel::write_model(gguf, out);
                break;
            case GPT:
                gpt.format = code;
                // 0 is passed through on purpose: GptSpec takes it as a request for the family's
                // own count, such as 50400 for GPT-J.
                gpt.n_vocab = n_vocab;
                if (n_ctx) gpt.n_ctx = n_ctx;
                // Heads 32 wide, which tensor library v1 multiplies in groups of.
                gpt.n_embd = n_embd ? n_embd : 64;
                // Replaces GptSpec's own defaults of 32 and 4, whose heads are 8 wide, by 64 / 2 =
                // 32. Each default is filled in separately: --n-embd 128 alone gives heads 64
                // wide, --n-head 4 alone 16.
                gpt.n_head = n_head ? n_head : 2;
                // Detection reads a v2 file's file type word as 102, 201 or 401
                // only for a block format (F32 and F16 read as 100, 200, 406).
                if (!type_given && (code == 102 || code == 201 || (code >= 400 && code <= 402))) {
                    // A type given by the user wins, even f32, so a file that detection takes for
                    // another code can still be made.
                    wtype = GGML_TYPE_Q4_0;
                }
                if (n_layer) gpt.n_layer = n_layer;
                gpt.n_rot = n_rot;
                if (!std::isnan(alibi)) gpt.alibi_bias_max = alibi;
                if (!std::isnan(clamp)) gpt.clip_qkv = clamp;
                gpt.wtype         = wtype;
                gpt.ftype         = file_type;
                gpt.seed          = seed;
                gpt.vocab_entries = vocab_entries;
                gpt.edits         = edits;
                mkmodel::write_gpt_model(gpt, out);
                break;
            case RWKV:
                rwkv.format = code;
                if (n_vocab) rwkv.n_vocab = n_vocab;
                if (n_embd) rwkv.n_embed = n_embd;
                if (n_layer) rwkv.n_layer = n_layer;
                // 0 lets the writer use four times the embedding width: 4 x 32 = 128 by default,
                // or 256 with --n-embd 64.
                rwkv.n_ffn     = n_ff;
                rwkv.wtype     = wtype;
                rwkv.data_type = file_type;
                rwkv.seed      = seed;
                rwkv.edits     = edits;
                mkmodel::write_rwkv_model(rwkv, out);
                break;
            case LLAMA:
                llama.format = code;
                if (vocab == "llama2") llama.vocab = mkmodel::LegacyVocab::Llama2;
                else if (!vocab.empty() && vocab != "spm") usage_error("--vocab: spm or llama2");
                // A "ggml" file is detected as LLaMA at 31998 to 33000 tokens.
                llama.n_vocab = n_vocab;
                // Applies to the synthetic vocabulary alone, whose default of 320 lies outside
                // that range. LLaMA-2 already defaults to 32000, and a converted model brings its
                // own vocabulary. llama.vocab must be set before this test.
                if (!n_vocab && code == 1 && llama.vocab == mkmodel::LegacyVocab::Synthetic && llama.from_gguf.empty()) {
                    llama.n_vocab = 32000;
                }
                if (n_embd) llama.n_embd = n_embd;
                if (n_head) llama.n_head = n_head;
                if (n_layer) llama.n_layer = n_layer;
                llama.n_head_kv     = n_head_kv;
                llama.n_rot         = n_rot;
                llama.wtype         = wtype;
                llama.ftype         = file_type;
                llama.seed          = seed;
                llama.vocab_entries = vocab_entries;
                llama.edits         = edits;
                mkmodel::write_llama_file(llama, out);
                break;
            case GGLA:
                // Rank and seed are final by now, so the factors can be made. Records follow the
                // order of the options, A before B for each weight; with no --lora-tensor the
                // adapter has no records.
                for (const auto& t : lora_tensors) {
                    for (mkmodel::LoraRecord& r :
                         mkmodel::seeded_lora_pair(t.first, (int32_t)t.second[0], (int32_t)t.second[1], lora.r, seed)) {
                        lora.records.push_back(r);
                    }
                }
                mkmodel::write_lora_adapter(lora, out);
                // LoraAdapter has no edits of its own, so the word edits and the cut are applied
                // to the file after it is written. The vocabulary branch does the same.
                mkmodel::edit_file(out, edits.set_words, edits.cut_at);
                break;
            case VOCAB: {
                const bool world = format == "rwkv-world-vocab";
                // The nested choice reads as: the given count if there is one, else 65536 for the
                // world format and 50257 for the plain one.
                const std::vector<std::string> tokens = mkmodel::gpt_vocab_texts(n_vocab ? n_vocab : world ? 65536 : 50257);
                if (world) {
                    mkmodel::write_rwkv_world_vocab(out, tokens, final_newline);
                } else {
                    mkmodel::write_rwkv_vocab(out, tokens, final_newline);
                }
                mkmodel::edit_file(out, edits.set_words, edits.cut_at);
                break;
            }
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
