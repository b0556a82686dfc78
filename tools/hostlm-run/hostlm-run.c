/* hostlm-run: a plain C host of libhostlm. It loads the library with dlopen,
 * declares the three records itself (as any host does), loads a model,
 * runs one request and streams the tokens to standard output from a second
 * thread that polls the library. Ctrl-C aborts the request (a second one
 * quits). Standard output carries the prompt and its continuation alone:
 * what the library prints while it loads goes to standard error, and its
 * lines of the request (the timing line) are held back and written to
 * standard error after the text, so that they never split it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The library's records, byte for byte. */
struct load_model_inputs {
    int32_t     threads, blas_threads, max_context_length, batch_size;
    bool        f16_kv, low_vram, use_mul_mat_q;
    const char* executable_path;
    const char* model_filename;
    const char* lora_filename;
    const char* lora_base;
    bool        use_mmap, use_mlock, use_smart_context, use_context_shift;
    int32_t     opencl_device_selector, cuda_main_device, blas_batch_size, debug_mode,
                forced_format, gpu_layers;
    float       rope_freq_scale, rope_freq_base;
    const char* banned_strings[16];
    float       tensor_split[16];
};

struct generation_inputs {
    int32_t     seed;
    const char* prompt;
    int32_t     max_context_length, max_new_tokens;
    float       temperature;
    int32_t     top_k;
    float       top_a, top_p, min_p, typical_p, tail_free_z, repetition_penalty;
    int32_t     repetition_range, mirostat;
    float       mirostat_eta, mirostat_tau;
    int32_t     sampler_order[7];
    int32_t     sampler_count;
    bool        allow_eos_token;
    const char* stop_strings[16];
    bool        stream;
    const char* grammar;
    bool        keep_grammar_state;
};

struct generation_outputs {
    int32_t status;
    char    text[24576];
};

_Static_assert(sizeof(struct load_model_inputs) == 288, "load_model_inputs layout");
_Static_assert(sizeof(struct generation_inputs) == 264, "generation_inputs layout");
_Static_assert(sizeof(struct generation_outputs) == 24580, "generation_outputs layout");

/* The entry points. */
static bool (*load_model)(const struct load_model_inputs);
static struct generation_outputs (*generate)(const struct generation_inputs,
                                             struct generation_outputs*);
static const char* (*new_token)(int32_t);
static bool (*abort_generate)(void);
static int32_t (*get_stream_count)(void);
static bool (*has_finished)(void);
static int32_t (*get_last_stop_reason)(void);
static int32_t (*get_last_token_count)(void);
static float (*get_last_eval_time)(void);
static float (*get_last_process_time)(void);

static void usage(FILE* out, const char* argv0, int threads) {
    fprintf(out,
            "usage: %s [options]\n"
            "  -m, --model PATH        model file (default models/tiny-licenses-f32.gguf)\n"
            "  -p, --prompt TEXT       prompt (default \"You may\")\n"
            "  -n, --max-new N         token budget, 0 or more (default 48)\n"
            "  -c, --ctx N             context size (default 512; 0: the model's own, for\n"
            "                          GGUF and GPT-family files)\n"
            "  -t, --threads N         threads (default %d, the physical cores)\n"
            "  -b, --batch N           prompt tokens per evaluation, 1 or more (default 512)\n"
            "sampling (numbers of 0 or more, top-p, min-p, tfs and typical at most 1):\n"
            "      --temp X            temperature (default 0.7; 0: greedy)\n"
            "      --top-k N           (default 40; 0: off)\n"
            "      --top-a X           (default 0.0: off)\n"
            "      --top-p X           (default 0.92)\n"
            "      --min-p X           (default 0.0)\n"
            "      --tfs X             tail-free z (default 1.0: off)\n"
            "      --typical X         typical p (default 1.0: off)\n"
            "      --rep-pen X         repetition penalty, above 0 (default 1.1; 1: off)\n"
            "      --rep-range N       repetition window in tokens (default 64)\n"
            "      --mirostat N        Mirostat mode: 0 off, 1 or 2 (default 0)\n"
            "      --mirostat-tau X    target surprise (default 5.0)\n"
            "      --mirostat-eta X    learning rate (default 0.1)\n"
            "      --sampler-order L   comma-separated codes, up to 7 (default 6,0,1,3,4,2,5):\n"
            "                          0 top-k, 1 top-a, 2 top-p, 3 tail-free, 4 typical,\n"
            "                          5 temperature, 6 repetition penalty\n"
            "      --seed N            sampler seed (default -1: the time)\n"
            "      --stop TEXT         stop string (up to 16)\n"
            "      --grammar TEXT      grammar text\n"
            "      --grammar-file F    grammar text from a file\n"
            "loading:\n"
            "      --forced-format N   load as FileFormat code N (default 0: the detected one)\n"
            "      --gpu-layers N      layers offloaded to a GPU (default 0)\n"
            "      --lora FILE         apply this LoRA adapter (the model is then read, not mapped)\n"
            "      --lora-base FILE    the adapter's base model, F16 or F32 for a quantized model\n"
            "      --exe-dir DIR       directory of side files such as the RWKV vocabularies\n"
            "                          (default this program's directory)\n"
            "output:\n"
            "      --no-stream         print the result at the end instead of streaming\n"
            "      --lib PATH          library (default libhostlm.so beside this program)\n"
            "      --verbose           the library's progress lines\n"
            "      --debug             the library's debug output\n",
            argv0, threads);
}

/* A whole decimal integer that fits in 32 bits. */
static bool parse_int(const char* text, int32_t* out) {
    char* end = NULL;
    errno     = 0;
    const long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *out = (int32_t)v;
    return true;
}

/* A whole finite number. */
static bool parse_float(const char* text, float* out) {
    char* end = NULL;
    errno     = 0;
    const float v = strtof(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !isfinite(v)) return false;
    *out = v;
    return true;
}

/* Up to 7 sampler codes 0 to 6, separated by commas. */
static bool parse_order(const char* text, int32_t* order, int32_t* count) {
    int32_t n = 0;
    char    buf[64];
    if (strlen(text) >= sizeof buf) return false;
    strcpy(buf, text);
    for (char* part = strtok(buf, ","); part; part = strtok(NULL, ",")) {
        int32_t code;
        if (n == 7 || !parse_int(part, &code) || code < 0 || code > 6) return false;
        order[n++] = code;
    }
    if (n == 0) return false;
    *count = n;
    return true;
}

/* The library's stop reasons, in words. */
static const char* stop_reason_text(int32_t reason) {
    switch (reason) {
        case 0: return "token budget used up";
        case 1: return "end of sequence";
        case 2: return "stop sequence";
        default: return "no request";
    }
}

/* The directory of this program, with a trailing '/'. */
static void program_dir(char* out, size_t cap) {
    char    path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        snprintf(out, cap, "./");
        return;
    }
    path[n]     = '\0';
    char* slash = strrchr(path, '/');
    if (slash) slash[1] = '\0';
    snprintf(out, cap, "%s", path);
}

/* DIR as the library wants it, in out (cap bytes): it appends file names
 * directly, so a '/' is added when missing; an empty DIR (the current
 * directory) stays empty. False when it does not fit. */
static bool dir_with_separator(const char* dir, char* out, size_t cap) {
    size_t     n   = strlen(dir);
    const bool add = n > 0 && dir[n - 1] != '/';
    if (n + add >= cap) return false;
    memmove(out, dir, n);
    if (add) out[n++] = '/';
    out[n] = '\0';
    return true;
}

static bool file_exists(const char* path) { return access(path, R_OK) == 0; }

static char* read_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = size >= 0 ? malloc((size_t)size + 1) : NULL;
    if (text) {
        size_t got = fread(text, 1, (size_t)size, f);
        text[got]  = '\0';
    }
    fclose(f);
    return text;
}

static void* symbol(void* lib, const char* name) {
    void* p = dlsym(lib, name);
    if (!p) fprintf(stderr, "hostlm-run: the library has no %s\n", name);
    return p;
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Ctrl-C presses: the first aborts the request, the second quits at once.
 * A lock-free atomic, so that the handler and the polling thread share it. */
static atomic_int interrupts;

static void on_interrupt(int sig) {
    (void)sig;
    if (atomic_fetch_add(&interrupts, 1) >= 1) _exit(130);
}

/* What the thread that polls the running request shares with main. */
struct poll_state {
    FILE*   out;     /* where the streamed text goes */
    bool    stream;  /* print the queued tokens */
    int32_t printed; /* tokens printed so far */
    bool    aborted; /* the request was asked to stop */
};

/* Until the request has finished: passes a Ctrl-C on as an abort and prints
 * every queued token as it appears, then drains the queue. */
static void* poll_request(void* arg) {
    struct poll_state* st = arg;
    for (;;) {
        const bool finished = has_finished();
        if (atomic_load(&interrupts) > 0 && !st->aborted) {
            st->aborted = abort_generate();
            fputs("\nhostlm-run: stopping the request (Ctrl-C again quits)\n", stderr);
        }
        const int32_t count = st->stream ? get_stream_count() : 0;
        while (st->printed < count) {
            const char* text = new_token(st->printed);
            if (!text) break;
            fputs(text, st->out);
            ++st->printed;
        }
        fflush(st->out);
        if (finished && st->printed >= (st->stream ? get_stream_count() : 0)) return NULL;
        sleep_ms(10);
    }
}

/* Standard output taken from the library while a request runs: the
 * streamed text goes to `terminal` (the real standard output), what the
 * library prints to a temporary file (or, without one, straight to standard
 * error), written to standard error once the text is done. */
struct held_output {
    FILE* file;     /* NULL: nothing held */
    int   saved_fd; /* the real standard output; -1: not taken */
    FILE* terminal;
};

static struct held_output hold_output(void) {
    struct held_output h = {NULL, -1, stdout};
    fflush(stdout);
    const int fd   = dup(STDOUT_FILENO);
    FILE*     term = fd >= 0 ? fdopen(fd, "w") : NULL;
    if (!term) {
        if (fd >= 0) close(fd);
        return h;
    }
    FILE* file = tmpfile();
    if (!file || dup2(fileno(file), STDOUT_FILENO) < 0) {
        if (file) fclose(file);
        file = NULL;
        if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            fclose(term);
            return h;
        }
    }
    h.file     = file;
    h.saved_fd = fd;
    h.terminal = term;
    return h;
}

/* Puts standard output back and writes what was held to standard error, its
 * leading line ends left out, ending a line. */
static void release_output(struct held_output* h) {
    if (h->saved_fd < 0) return;
    fflush(stdout);
    fflush(h->terminal);
    dup2(h->saved_fd, STDOUT_FILENO);
    fclose(h->terminal); /* closes saved_fd; standard output stays */
    h->saved_fd = -1;
    h->terminal = stdout;
    if (!h->file) return;

    rewind(h->file);
    char   buf[4096];
    size_t n;
    bool   skipping = true;
    bool   any      = false;
    while ((n = fread(buf, 1, sizeof buf, h->file)) > 0) {
        size_t from = 0;
        while (skipping && from < n && buf[from] == '\n') ++from;
        if (from < n) {
            skipping = false;
            any      = true;
            fwrite(buf + from, 1, n - from, stderr);
        }
    }
    if (any) fputc('\n', stderr);
    fflush(stderr);
    fclose(h->file);
    h->file = NULL;
}

/* The library's own default thread count, the physical cores
 * (get_num_physical_cores of common.h, a C++ name); 4 without it. */
static int32_t default_threads(void* lib) {
    int32_t (*cores)(void) = NULL;
    if (lib) *(void**)&cores = dlsym(lib, "_Z22get_num_physical_coresv");
    const int32_t n = cores ? cores() : 4;
    return n > 0 ? n : 4;
}

/* The usage text, with the default thread count of the library at lib_path. */
static void usage_of(FILE* out, const char* argv0, const char* lib_path) {
    void* lib = dlopen(lib_path, RTLD_NOW | RTLD_LOCAL);
    usage(out, argv0, default_threads(lib));
    if (lib) dlclose(lib);
}

int main(int argc, char** argv) {
    char dir[PATH_MAX];
    program_dir(dir, sizeof dir);

    char lib_path[PATH_MAX + 32];
    snprintf(lib_path, sizeof lib_path, "%slibhostlm.so", dir);
    const char* model  = NULL;
    const char* prompt = "You may";
    const char* stops[16];
    int         n_stops      = 0;
    char*       grammar_text = NULL;
    bool        stream       = true;
    int         debug        = -1; /* quiet: no progress lines among the tokens */
    const char* lora         = ""; /* empty: no adapter */
    const char* lora_base    = "";

    struct generation_inputs gen;
    memset(&gen, 0, sizeof gen);
    gen.seed               = -1;
    gen.max_new_tokens     = 48;
    gen.temperature        = 0.7f;
    gen.top_k              = 40;
    gen.top_p              = 0.92f;
    gen.typical_p          = 1.0f;
    gen.tail_free_z        = 1.0f;
    gen.repetition_penalty = 1.1f;
    gen.repetition_range   = 64;
    gen.mirostat_eta       = 0.1f;
    gen.mirostat_tau       = 5.0f;
    gen.allow_eos_token    = true;
    int32_t ctx            = 512; /* 0: the model's own */
    int32_t batch          = 512;
    int32_t threads        = 0;
    bool    threads_given  = false; /* else the library's default */
    bool    help           = false;
    int32_t forced_format  = 0; /* 0: the detected format */
    int32_t gpu_layers     = 0;

    for (int i = 1; i < argc; ++i) {
        const char* a    = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : NULL;
        /* An option's value; a number that does not parse is refused. */
#define TAKE()                                                      \
    do {                                                            \
        if (!next) {                                                \
            fprintf(stderr, "hostlm-run: %s needs a value\n", a);   \
            bad = true;                                             \
            break;                                                  \
        }                                                           \
        ++i;                                                        \
    } while (0)
/* ... and one outside the values the option means (ok false) too. */
#define NUMBER(parse, dst, kind, ok, range)                                                  \
    do {                                                                                     \
        TAKE();                                                                              \
        if (!next) break;                                                                    \
        if (!parse(next, &(dst))) {                                                          \
            fprintf(stderr, "hostlm-run: %s takes %s, not '%s'\n", a, kind, next);           \
            bad = true;                                                                      \
        } else if (!(ok)) {                                                                  \
            fprintf(stderr, "hostlm-run: %s takes %s %s, not '%s'\n", a, kind, range, next); \
            bad = true;                                                                      \
        }                                                                                    \
    } while (0)
#define INT(dst)                  NUMBER(parse_int, dst, "a whole number", true, "")
#define INT_IN(dst, ok, range)    NUMBER(parse_int, dst, "a whole number", ok, range)
#define FLOAT_IN(dst, ok, range)  NUMBER(parse_float, dst, "a number", ok, range)
#define INT_AT_LEAST_0(dst)       INT_IN(dst, (dst) >= 0, "of 0 or more")
#define FLOAT_AT_LEAST_0(dst)     FLOAT_IN(dst, (dst) >= 0.0f, "of 0 or more")
#define FLOAT_0_TO_1(dst)         FLOAT_IN(dst, (dst) >= 0.0f && (dst) <= 1.0f, "from 0 to 1")
        bool bad = false;
        if (!strcmp(a, "-m") || !strcmp(a, "--model")) { TAKE(); model = next; }
        else if (!strcmp(a, "-p") || !strcmp(a, "--prompt")) { TAKE(); prompt = next; }
        else if (!strcmp(a, "-n") || !strcmp(a, "--max-new")) INT_AT_LEAST_0(gen.max_new_tokens);
        else if (!strcmp(a, "-c") || !strcmp(a, "--ctx")) INT_AT_LEAST_0(ctx);
        else if (!strcmp(a, "-t") || !strcmp(a, "--threads")) {
            INT(threads);
            threads_given = true;
        }
        else if (!strcmp(a, "-b") || !strcmp(a, "--batch")) INT_IN(batch, batch >= 1, "of 1 or more");
        else if (!strcmp(a, "--temp")) FLOAT_AT_LEAST_0(gen.temperature);
        else if (!strcmp(a, "--top-k")) INT_AT_LEAST_0(gen.top_k);
        else if (!strcmp(a, "--top-a")) FLOAT_AT_LEAST_0(gen.top_a);
        else if (!strcmp(a, "--top-p")) FLOAT_0_TO_1(gen.top_p);
        else if (!strcmp(a, "--min-p")) FLOAT_0_TO_1(gen.min_p);
        else if (!strcmp(a, "--tfs")) FLOAT_0_TO_1(gen.tail_free_z);
        else if (!strcmp(a, "--typical")) FLOAT_0_TO_1(gen.typical_p);
        /* a penalty divides positive logits and multiplies negative ones */
        else if (!strcmp(a, "--rep-pen")) FLOAT_IN(gen.repetition_penalty, gen.repetition_penalty > 0.0f, "above 0");
        else if (!strcmp(a, "--rep-range")) INT_AT_LEAST_0(gen.repetition_range);
        else if (!strcmp(a, "--mirostat")) INT_IN(gen.mirostat, gen.mirostat >= 0 && gen.mirostat <= 2, "from 0 to 2");
        else if (!strcmp(a, "--mirostat-tau")) FLOAT_AT_LEAST_0(gen.mirostat_tau);
        else if (!strcmp(a, "--mirostat-eta")) FLOAT_AT_LEAST_0(gen.mirostat_eta);
        else if (!strcmp(a, "--sampler-order")) {
            TAKE();
            if (next && !parse_order(next, gen.sampler_order, &gen.sampler_count)) {
                fprintf(stderr, "hostlm-run: --sampler-order takes up to 7 codes 0 to 6, not '%s'\n", next);
                bad = true;
            }
        }
        else if (!strcmp(a, "--seed")) INT(gen.seed);
        else if (!strcmp(a, "--stop")) {
            TAKE();
            if (next && n_stops < 16) stops[n_stops++] = next;
        }
        else if (!strcmp(a, "--grammar")) {
            TAKE();
            if (next) {
                free(grammar_text);
                grammar_text = strdup(next);
            }
        }
        else if (!strcmp(a, "--grammar-file")) {
            TAKE();
            if (next) {
                free(grammar_text);
                grammar_text = read_file(next);
                if (!grammar_text) {
                    fprintf(stderr, "hostlm-run: cannot read %s\n", next);
                    return 2;
                }
            }
        }
        else if (!strcmp(a, "--forced-format")) INT_AT_LEAST_0(forced_format);
        else if (!strcmp(a, "--gpu-layers")) INT_AT_LEAST_0(gpu_layers);
        else if (!strcmp(a, "--lora")) { TAKE(); if (next) lora = next; }
        else if (!strcmp(a, "--lora-base")) { TAKE(); if (next) lora_base = next; }
        else if (!strcmp(a, "--exe-dir")) {
            TAKE();
            if (next && !dir_with_separator(next, dir, sizeof dir)) {
                fprintf(stderr, "hostlm-run: --exe-dir takes a path of at most %zu bytes\n", sizeof dir - 2);
                bad = true;
            }
        }
        else if (!strcmp(a, "--no-stream")) stream = false;
        else if (!strcmp(a, "--lib")) { TAKE(); if (next) snprintf(lib_path, sizeof lib_path, "%s", next); }
        else if (!strcmp(a, "--debug")) debug = 1;
        else if (!strcmp(a, "--verbose")) debug = 0;
        else if (!strcmp(a, "-h") || !strcmp(a, "--help")) help = true;
        else {
            fprintf(stderr, "hostlm-run: unknown option %s\n", a);
            bad = true;
        }
        if (bad) {
            usage_of(stderr, argv[0], lib_path);
            free(grammar_text);
            return 2;
        }
#undef FLOAT_0_TO_1
#undef FLOAT_AT_LEAST_0
#undef INT_AT_LEAST_0
#undef FLOAT_IN
#undef INT_IN
#undef INT
#undef NUMBER
#undef TAKE
    }
    if (help) {
        usage_of(stdout, argv[0], lib_path);
        return 0;
    }

    /* The shipped model: from the current directory, else from the sources. */
    char model_path[PATH_MAX + 64];
    if (model) {
        snprintf(model_path, sizeof model_path, "%s", model);
    } else {
        snprintf(model_path, sizeof model_path, "models/tiny-licenses-f32.gguf");
#ifdef HOSTLM_SOURCE_DIR
        if (!file_exists(model_path)) {
            snprintf(model_path, sizeof model_path, "%s/models/tiny-licenses-f32.gguf",
                     HOSTLM_SOURCE_DIR);
        }
#endif
    }

    void* lib = dlopen(lib_path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "hostlm-run: cannot load %s: %s\n", lib_path, dlerror());
        return 1;
    }
    *(void**)&load_model            = symbol(lib, "load_model");
    *(void**)&generate              = symbol(lib, "generate");
    *(void**)&new_token             = symbol(lib, "new_token");
    *(void**)&abort_generate        = symbol(lib, "abort_generate");
    *(void**)&get_stream_count      = symbol(lib, "get_stream_count");
    *(void**)&has_finished          = symbol(lib, "has_finished");
    *(void**)&get_last_stop_reason  = symbol(lib, "get_last_stop_reason");
    *(void**)&get_last_token_count  = symbol(lib, "get_last_token_count");
    *(void**)&get_last_eval_time    = symbol(lib, "get_last_eval_time");
    *(void**)&get_last_process_time = symbol(lib, "get_last_process_time");
    if (!load_model || !generate || !new_token || !abort_generate || !get_stream_count || !has_finished ||
        !get_last_stop_reason || !get_last_token_count || !get_last_eval_time ||
        !get_last_process_time) {
        return 1;
    }

    if (!threads_given) threads = default_threads(lib);

    struct load_model_inputs load;
    memset(&load, 0, sizeof load);
    load.threads            = threads;
    load.blas_threads       = threads;
    load.max_context_length = ctx;
    /* Without BLAS the batch size is what each prompt evaluation takes: the
     * blocked products are far faster on large batches than on 8 rows. */
    load.batch_size         = batch;
    load.f16_kv             = true;
    load.executable_path    = dir;
    load.model_filename     = model_path;
    load.lora_filename      = lora;
    load.lora_base          = lora_base;
    load.use_mmap           = true;
    load.blas_batch_size    = batch;
    load.debug_mode         = debug;
    load.forced_format      = forced_format;
    load.gpu_layers         = gpu_layers;
    for (int i = 0; i < 16; ++i) load.banned_strings[i] = "";

    /* What the library prints while it loads goes to standard error. */
    fflush(stdout);
    const int real_stdout = dup(STDOUT_FILENO);
    if (real_stdout >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(real_stdout);
        fprintf(stderr, "hostlm-run: cannot send the library's output to standard error\n");
        return 1;
    }
    const bool loaded = load_model(load);
    fflush(stdout);
    if (real_stdout >= 0) {
        dup2(real_stdout, STDOUT_FILENO);
        close(real_stdout);
    }
    if (!loaded) {
        fprintf(stderr, "hostlm-run: could not load %s\n", model_path);
        return 1;
    }

    /* The request names no context: it takes what the load made of -c (0:
     * the file's own, which only the library knows). */
    gen.max_context_length = 0;

    gen.prompt = prompt;
    gen.stream = stream;
    gen.grammar = grammar_text ? grammar_text : "";
    for (int i = 0; i < 16; ++i) gen.stop_strings[i] = i < n_stops ? stops[i] : "";

    /* The prompt, then its continuation as it comes. */
    fputs(prompt, stdout);
    fflush(stdout);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);

    struct held_output held = hold_output();
    struct poll_state  st   = {held.terminal, stream, 0, false};
    pthread_t          poller;
    const bool         polling = pthread_create(&poller, NULL, poll_request, &st) == 0;

    static struct generation_outputs out;
    generate(gen, &out);
    if (polling) pthread_join(poller, NULL);

    if (!stream && out.status == 1) fputs(out.text, held.terminal);
    fflush(held.terminal);

    /* The text ends a line of its own. */
    const char* last = prompt;
    if (stream && st.printed > 0) {
        last = new_token(st.printed - 1);
    } else if (!stream && out.status == 1 && out.text[0] != '\0') {
        last = out.text;
    }
    const bool at_line_start = !last || last[0] == '\0' || last[strlen(last) - 1] == '\n';
    if (!at_line_start) fputc('\n', held.terminal);
    fflush(held.terminal);
    release_output(&held);

    if (out.status != 1) {
        fprintf(stderr, "hostlm-run: the request failed (status %d)\n", out.status);
        free(grammar_text);
        return 1;
    }
    fprintf(stderr, "hostlm-run: %d tokens, stopped by %s, %.2f ms per prompt token, %.2f ms per "
            "token\n", get_last_token_count(),
            st.aborted ? "the interrupt" : stop_reason_text(get_last_stop_reason()),
            get_last_process_time(), get_last_eval_time());
    free(grammar_text);
    return st.aborted ? 130 : 0;
}
