// What every file of the LLaMA-family runtime shares: text formatting and
// the logger. Failures inside the runtime are std::runtime_error (or
// std::out_of_range from a name table) carrying a message; the exported C
// functions catch them. The runtime's records have headers by concern:
// names.h, loader.h, model.h, context.h, graph.h, state.h, quantize.h and
// sampling.h, beside vocab.h and grammar.h.
#pragma once

#include "llama.h"
#include "ggml.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// ---------------------------------------------------------------------------
// Formatting and logging

// printf into a new string, never cut.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats the message and hands it whole to the installed callback.
void llama_log(enum llama_log_level level, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void llama_log_v(enum llama_log_level level, const char* fmt, va_list args);
void llama_log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void llama_log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats the message whole and hands it to emit: on the stack when it fits
// in 128 bytes, else on the heap; an encoding error hands nothing. Shared by
// the loggers of the runtime generations.
void llama_format_whole(const char* fmt, va_list args, void (*emit)(const char* text, void* data),
                        void* data);

// The callback installed at start and by llama_log_set(NULL, ...).
void llama_log_callback_default(enum llama_log_level level, const char* text, void* user_data);
