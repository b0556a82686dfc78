// The runtime's logger: levelled messages formatted printf-style and passed
// whole to a replaceable callback (standard error by default). Short
// messages are formatted on the stack, long ones on the heap.
#include "llama-impl.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// Process-wide and unlocked: set it before other threads log.
struct llama_logger_state {
    llama_log_callback callback  = llama_log_callback_default;
    void*              user_data = nullptr;
};

llama_logger_state g_logger;

} // namespace

void llama_log_callback_default(enum llama_log_level level, const char* text, void* user_data) {
    (void)level;
    (void)user_data;
    fputs(text, stderr);
    fflush(stderr);
}

void llama_log_set(llama_log_callback log_callback, void* user_data) {
    g_logger.callback  = log_callback ? log_callback : llama_log_callback_default;
    g_logger.user_data = user_data;
}

void llama_format_whole(const char* fmt, va_list args, void (*emit)(const char* text, void* data),
                        void* data) {
    va_list args_copy;
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), fmt, args);
    if (len < 0) {
        // an encoding error leaves nothing worth passing on
    } else if (len < (int)sizeof(buffer)) {
        emit(buffer, data);
    } else {
        std::vector<char> whole((size_t)len + 1);
        vsnprintf(whole.data(), whole.size(), fmt, args_copy);
        whole[(size_t)len] = '\0';
        emit(whole.data(), data);
    }
    va_end(args_copy);
}

void llama_log_v(enum llama_log_level level, const char* fmt, va_list args) {
    llama_format_whole(
        fmt, args,
        [](const char* text, void* data) {
            g_logger.callback(*(const llama_log_level*)data, text, g_logger.user_data);
        },
        &level);
}

void llama_log(enum llama_log_level level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    llama_log_v(level, fmt, args);
    va_end(args);
}

void llama_log_info(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    llama_log_v(LLAMA_LOG_LEVEL_INFO, fmt, args);
    va_end(args);
}

void llama_log_warn(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    llama_log_v(LLAMA_LOG_LEVEL_WARN, fmt, args);
    va_end(args);
}
