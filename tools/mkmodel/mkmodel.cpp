// mkmodel: writes a small GGUF model of any supported architecture, for
// tests and experiments, e.g.
//   mkmodel --arch llama --n-embd 64 --n-layer 2 --seed 1 --type f16 out.gguf
#include "model-writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

const char* const k_usage =
    "usage: mkmodel [options] OUT.gguf\n"
    "\n"
    "model:\n"
    "  --arch NAME         llama, falcon, baichuan, gpt2, gptj, gptneox, mpt, starcoder,\n"
    "                      persimmon, refact or bloom (default llama)\n"
    "  --name TEXT         general.name (default mkmodel)\n"
    "  --n-vocab N         tokens (default 320)\n"
    "  --n-ctx N           context_length (default 128)\n"
    "  --n-embd N          embedding_length (default 64)\n"
    "  --n-head N          attention.head_count (default 4)\n"
    "  --n-head-kv N       attention.head_count_kv (default: not written)\n"
    "  --n-layer N         block_count (default 2)\n"
    "  --n-ff N            feed_forward_length (default 128)\n"
    "  --n-rot N           rope.dimension_count (default: not written)\n"
    "  --norm-eps F        attention.layer_norm_epsilon (default 1e-5)\n"
    "  --rms-eps F         attention.layer_norm_rms_epsilon (default 1e-5)\n"
    "  --rope-freq-base F  rope.freq_base (default 10000)\n"
    "  --alibi-bias F      mpt: attention.max_alibi_bias (default 8)\n"
    "  --clamp-kqv F       mpt: attention.clamp_kqv (default: not written)\n"
    "  --falcon-norm-2     falcon: add the attn_norm_2 pair to every block\n"
    "  --type f32|f16      matrix type (default f32; vectors are f32)\n"
    "  --file-type N|none  general.file_type (default: from --type)\n"
    "  --seed N            weight seed (default 1)\n"
    "  --vocab spm|bpe|none  vocabulary (default by architecture)\n"
    "  --gguf-version N    version field of the header (default 3)\n"
    "\n"
    "edits for failure fixtures (repeatable, applied in this order):\n"
    "  --retype KEY=TYPE         convert a key's value to another type\n"
    "  --key KEY=TYPE:VALUE      set or add a key; TYPE u8 i8 u16 i16 u32 i32 f32 bool str\n"
    "                            u64 i64 f64, or arr.TYPE with comma-separated VALUE\n"
    "  --omit-key KEY            leave a key out\n"
    "  --shape NAME=TYPE:D0xD1.. give a tensor another type and shape\n"
    "  --omit-tensor NAME        leave a tensor out\n"
    "  --add-tensor NAME=TYPE:D0xD1..  add a tensor\n";

[[noreturn]] void usage_error(const std::string& what) {
    fprintf(stderr, "mkmodel: %s\n\n%s", what.c_str(), k_usage);
    exit(2);
}

uint32_t parse_u32(const std::string& opt, const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (*text == '\0' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul || text[0] == '-') {
        usage_error(opt + ": '" + text + "' is not an unsigned 32-bit number");
    }
    return (uint32_t)v;
}

float parse_f32(const std::string& opt, const char* text) {
    char* end = nullptr;
    const float v = strtof(text, &end);
    if (*text == '\0' || *end != '\0') usage_error(opt + ": '" + text + "' is not a number");
    return v;
}

// "NAME=REST"
void split_eq(const std::string& opt, const std::string& arg, std::string* name, std::string* rest) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) usage_error(opt + ": expected NAME=..., got '" + arg + "'");
    *name = arg.substr(0, eq);
    *rest = arg.substr(eq + 1);
}

// "TYPE:D0xD1..."
mkmodel::TensorSpec parse_tensor(const std::string& opt, const std::string& arg) {
    mkmodel::TensorSpec t;
    std::string rest;
    split_eq(opt, arg, &t.name, &rest);
    const size_t colon = rest.find(':');
    if (colon == std::string::npos || !mkmodel::parse_ggml_type(rest.substr(0, colon), &t.type)) {
        usage_error(opt + ": expected NAME=TYPE:D0xD1..., got '" + arg + "'");
    }
    std::string dims = rest.substr(colon + 1);
    size_t start = 0;
    while (start <= dims.size()) {
        const size_t x = dims.find('x', start);
        const std::string d = dims.substr(start, x == std::string::npos ? std::string::npos : x - start);
        t.shape.push_back(parse_u32(opt, d.c_str()));
        if (x == std::string::npos) break;
        start = x + 1;
    }
    return t;
}

mkmodel::KeyValue parse_key(const std::string& opt, const std::string& arg) {
    mkmodel::KeyValue kv;
    std::string rest;
    split_eq(opt, arg, &kv.key, &rest);
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) usage_error(opt + ": expected KEY=TYPE:VALUE, got '" + arg + "'");
    std::string type = rest.substr(0, colon);
    kv.value = rest.substr(colon + 1);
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

} // namespace

int main(int argc, char** argv) {
    mkmodel::ModelSpec spec;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            fputs(k_usage, stdout);
            return 0;
        }
        if (opt == "--falcon-norm-2") {
            spec.falcon_attn_norm_2 = true;
            continue;
        }
        if (opt.compare(0, 2, "--") != 0) {
            if (!out.empty()) usage_error("more than one output file");
            out = opt;
            continue;
        }
        if (i + 1 >= argc) usage_error(opt + " needs a value");
        const char* val = argv[++i];

        if (opt == "--arch") spec.arch = val;
        else if (opt == "--name") spec.name = val;
        else if (opt == "--n-vocab") spec.n_vocab = parse_u32(opt, val);
        else if (opt == "--n-ctx") spec.n_ctx = parse_u32(opt, val);
        else if (opt == "--n-embd") spec.n_embd = parse_u32(opt, val);
        else if (opt == "--n-head") spec.n_head = parse_u32(opt, val);
        else if (opt == "--n-head-kv") spec.n_head_kv = parse_u32(opt, val);
        else if (opt == "--n-layer") spec.n_layer = parse_u32(opt, val);
        else if (opt == "--n-ff") spec.n_ff = parse_u32(opt, val);
        else if (opt == "--n-rot") spec.n_rot = parse_u32(opt, val);
        else if (opt == "--norm-eps") spec.norm_eps = parse_f32(opt, val);
        else if (opt == "--rms-eps") spec.norm_rms_eps = parse_f32(opt, val);
        else if (opt == "--rope-freq-base") spec.rope_freq_base = parse_f32(opt, val);
        else if (opt == "--alibi-bias") spec.max_alibi_bias = parse_f32(opt, val);
        else if (opt == "--clamp-kqv") spec.clamp_kqv = parse_f32(opt, val);
        else if (opt == "--seed") spec.seed = parse_u32(opt, val);
        else if (opt == "--gguf-version") spec.gguf_version = parse_u32(opt, val);
        else if (opt == "--type") {
            if (strcmp(val, "f32") == 0) spec.wtype = GGML_TYPE_F32;
            else if (strcmp(val, "f16") == 0) spec.wtype = GGML_TYPE_F16;
            else usage_error("--type: f32 or f16");
        } else if (opt == "--file-type") {
            spec.file_type = strcmp(val, "none") == 0 ? -2 : (int64_t)parse_u32(opt, val);
        } else if (opt == "--vocab") {
            if (strcmp(val, "spm") == 0) spec.vocab = mkmodel::Vocab::Spm;
            else if (strcmp(val, "bpe") == 0) spec.vocab = mkmodel::Vocab::Bpe;
            else if (strcmp(val, "none") == 0) spec.vocab = mkmodel::Vocab::None;
            else usage_error("--vocab: spm, bpe or none");
        } else if (opt == "--retype") {
            std::string key, type;
            split_eq(opt, val, &key, &type);
            gguf_type t;
            if (!mkmodel::parse_gguf_type(type, &t)) usage_error(opt + ": unknown type '" + type + "'");
            spec.retype_keys.push_back({key, t});
        } else if (opt == "--key") spec.set_keys.push_back(parse_key(opt, val));
        else if (opt == "--omit-key") spec.omit_keys.push_back(val);
        else if (opt == "--shape") spec.reshape_tensors.push_back(parse_tensor(opt, val));
        else if (opt == "--omit-tensor") spec.omit_tensors.push_back(val);
        else if (opt == "--add-tensor") spec.add_tensors.push_back(parse_tensor(opt, val));
        else usage_error("unknown option " + opt);
    }
    if (out.empty()) usage_error("no output file");

    try {
        mkmodel::write_model(spec, out);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
