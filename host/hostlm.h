/* The host interface of libhostlm: the three records a host program passes,
 * the model-format codes, and the plain entry points it calls (load a model,
 * run one request, poll and abort it from a second thread). Plain C; the
 * record layouts are fixed byte for byte (x86-64, little-endian). */
#ifndef HOSTLM_H
#define HOSTLM_H

#include <stdbool.h>
#include <stdint.h>

#define HOSTLM_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

#define HOSTLM_BANNED_STRINGS 16
#define HOSTLM_TENSOR_SPLIT   16
#define HOSTLM_SAMPLER_SLOTS  7
#define HOSTLM_STOP_STRINGS   16
#define HOSTLM_OUTPUT_TEXT    24576

/* The codes are 32-bit; C++ gets the fixed type so that any code a host
 * passes (a forced format, a sampler code) is a valid value. */
#ifdef __cplusplus
#define HOSTLM_CODE : int32_t
#else
#define HOSTLM_CODE
#endif

/* The detected (or forced) model format. */
typedef enum FileFormat HOSTLM_CODE {
    FF_UNKNOWN     = 0,   /* unreadable or unrecognised */
    FF_LLAMA_1     = 1,   /* LLaMA "ggml" file without version */
    FF_LLAMA_2     = 2,   /* LLaMA "ggmf" file */
    FF_LLAMA_3     = 3,   /* LLaMA "ggjt" version 1 */
    FF_LLAMA_4     = 4,   /* LLaMA "ggjt" version 2 */
    FF_LLAMA_5     = 5,   /* LLaMA "ggjt" version 3 or later */
    FF_LLAMA_GGUF  = 6,   /* GGUF, any architecture but falcon */
    FF_GPTJ_1      = 100, /* GPT-J, legacy tensor library v1 */
    FF_GPTJ_2      = 101, /* GPT-J, legacy tensor library v1 (retry only) */
    FF_GPTJ_3      = 102, /* GPT-J, legacy tensor library v2 */
    FF_GPTJ_4      = 103, /* GPT-J, legacy v2, unshuffled quantized blocks */
    FF_GPTJ_5      = 104, /* GPT-J, current tensor library */
    FF_GPT2_1      = 200, /* GPT-2, legacy tensor library v1 */
    FF_GPT2_2      = 201, /* GPT-2, legacy tensor library v2 */
    FF_GPT2_3      = 202, /* GPT-2, legacy v2, unshuffled */
    FF_GPT2_4      = 203, /* GPT-2, current tensor library */
    FF_RWKV_1      = 300, /* RWKV file version 100 */
    FF_RWKV_2      = 301, /* RWKV file version 101 */
    FF_NEOX_1      = 400, /* GPT-NeoX, legacy v2 (last retry) */
    FF_NEOX_2      = 401, /* GPT-NeoX, legacy v2, old layout */
    FF_NEOX_3      = 402, /* GPT-NeoX, legacy v2 (retry of 401) */
    FF_NEOX_4      = 403, /* GPT-NeoX, legacy v2, unshuffled, parallel residual */
    FF_NEOX_5      = 404, /* GPT-NeoX, legacy v2, unshuffled, no parallel residual */
    FF_NEOX_6      = 405, /* GPT-NeoX, current library, parallel residual */
    FF_NEOX_7      = 406, /* GPT-NeoX, current library, no parallel residual */
    FF_MPT_1       = 500, /* MPT */
    FF_FALCON_GGUF = 600  /* GGUF, architecture falcon */
} FileFormat;

/* Codes of the sampling order in generation_inputs.sampler_order. */
typedef enum samplers HOSTLM_CODE {
    SAMPLER_TOP_K   = 0,
    SAMPLER_TOP_A   = 1,
    SAMPLER_TOP_P   = 2, /* top-p followed by min-p */
    SAMPLER_TFS     = 3,
    SAMPLER_TYPICAL = 4,
    SAMPLER_TEMP    = 5,
    SAMPLER_REP_PEN = 6
} samplers;

/* Why the last request ended (get_last_stop_reason). */
typedef enum stop_reason HOSTLM_CODE {
    STOP_REASON_UNSET         = -1, /* no request since start-up */
    STOP_REASON_OUT_OF_TOKENS = 0,  /* budget used up, aborted, or failed */
    STOP_REASON_EOS_TOKEN     = 1,  /* also: the grammar allows no further token */
    STOP_REASON_STOP_SEQUENCE = 2
} stop_reason;

/* The load request, passed by value: 288 bytes. Text pointers point to
 * zero-terminated text; unused ones may be empty or NULL. */
struct load_model_inputs {
    int32_t     threads;            /* worker threads for evaluation */
    int32_t     blas_threads;       /* threads while a large prompt batch runs */
    int32_t     max_context_length; /* context size in tokens */
    int32_t     batch_size;         /* normal evaluation batch size */
    bool        f16_kv;             /* 16-bit KV cache */
    bool        low_vram;
    bool        use_mul_mat_q;
    const char* executable_path;    /* directory of the host program */
    const char* model_filename;
    const char* lora_filename;      /* empty: none */
    const char* lora_base;          /* empty: none */
    bool        use_mmap;
    bool        use_mlock;
    bool        use_smart_context;
    bool        use_context_shift;
    int32_t     opencl_device_selector; /* platform and device, two decimal digits */
    int32_t     cuda_main_device;
    int32_t     blas_batch_size;    /* prompt batch size; 0 or less means 8 */
    int32_t     debug_mode;         /* -1 quiet, 0 normal, 1 debug output */
    int32_t     forced_format;      /* non-zero replaces the detected FileFormat */
    int32_t     gpu_layers;
    float       rope_freq_scale;    /* above 0 selects custom RoPE settings */
    float       rope_freq_base;
    const char* banned_strings[HOSTLM_BANNED_STRINGS]; /* empty entries skipped */
    float       tensor_split[HOSTLM_TENSOR_SPLIT];     /* used when any is non-zero */
};

/* One request, passed by value: 264 bytes. */
struct generation_inputs {
    int32_t     seed;               /* 0 or -1: the current time */
    const char* prompt;
    int32_t     max_context_length;
    int32_t     max_new_tokens;
    float       temperature;
    int32_t     top_k;              /* below 1: the vocabulary size */
    float       top_a;
    float       top_p;
    float       min_p;
    float       typical_p;
    float       tail_free_z;
    float       repetition_penalty;
    int32_t     repetition_range;   /* below 1 means 1 */
    int32_t     mirostat;           /* 0 off, 1 or 2 */
    float       mirostat_eta;
    float       mirostat_tau;
    int32_t     sampler_order[HOSTLM_SAMPLER_SLOTS]; /* samplers codes */
    int32_t     sampler_count;      /* used entries (at most 7); below 1: default */
    bool        allow_eos_token;
    const char* stop_strings[HOSTLM_STOP_STRINGS]; /* empty entries skipped */
    bool        stream;             /* queue each token's text for new_token */
    const char* grammar;            /* empty: none */
    bool        keep_grammar_state;
};

/* The result: 24,580 bytes. */
struct generation_outputs {
    int32_t status;                   /* 1 success, 0 failure */
    char    text[HOSTLM_OUTPUT_TEXT]; /* zero-terminated, at most 24,575 chars */
};

/* Detects the format and loads the model; true when it loaded. Call once. */
HOSTLM_API bool load_model(const struct load_model_inputs inputs);

/* load_model, generate and token_count serve one caller at a time: a call
 * from another thread waits until the running one returns. */

/* Runs one request, filling *output, and returns a copy of it. Status 0
 * and no text when no load_model has succeeded. */
HOSTLM_API struct generation_outputs generate(const struct generation_inputs inputs,
                                              struct generation_outputs* output);

/* Polled from one other thread while generate runs. The pointer from
 * new_token stays valid until the next request starts; NULL outside the
 * queue. The pointer from get_pending_output stays valid until its next call. */
HOSTLM_API const char* new_token(int32_t index);
HOSTLM_API int32_t     get_stream_count(void);
HOSTLM_API bool        has_finished(void);
HOSTLM_API int32_t     get_last_stop_reason(void);
HOSTLM_API const char* get_pending_output(void);
HOSTLM_API bool        abort_generate(void);

/* Read once has_finished answers true. */
HOSTLM_API float   get_last_eval_time(void);    /* ms per generated token */
HOSTLM_API float   get_last_process_time(void); /* ms per prompt token */
HOSTLM_API int32_t get_last_token_count(void);

/* Tokens of the text under the loaded model's tokenizer. */
HOSTLM_API int32_t token_count(const char* input);

#ifdef __cplusplus
}
#endif

#endif /* HOSTLM_H */
