// The error record of the current RWKV runtime: per-thread flags and print
// switch, the per-context copies, and the one report every check goes
// through.
#include "rwkv-impl.h"

#include <cstdarg>

// Failures collect as flag bits in a record, one per context plus one per thread, until
// rwkv_get_last_error hands them over and clears them. Printing hangs on a separate switch and
// does not affect what is recorded.
thread_local uint32_t global_last_error   = RWKV_ERR_NONE;
thread_local bool     global_print_errors = true;

void rwkv_report(uint32_t& record, bool print, uint32_t flag, const char* unit, int line,
                 const char* condition, const char* format, ...) {
    // Set before the print test, so a silenced failure is still recorded, and ORed in so that
    // earlier flags survive.
    record |= flag;
    if (!print) return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n%s:%d: %s\n", unit, line, condition);
}

void rwkv_report_location(uint32_t& record, bool print, uint32_t flag, const char* unit, int line,
                          const char* condition) {
    record |= flag;
    if (print) fprintf(stderr, "\n%s:%d: %s\n", unit, line, condition);
}

void rwkv_set_print_errors(rwkv_context* ctx, bool print_errors) {
    if (ctx) {
        ctx->print_errors = print_errors;
    } else {
        global_print_errors = print_errors;
    }
}

bool rwkv_get_print_errors(const rwkv_context* ctx) {
    return ctx ? ctx->print_errors : global_print_errors;
}

uint32_t rwkv_get_last_error(rwkv_context* ctx) {
    uint32_t& record = ctx ? ctx->last_error : global_last_error;
    // Copied out before the reset: a second call in a row returns RWKV_ERR_NONE.
    const uint32_t value = record;
    record = RWKV_ERR_NONE;
    return value;
}
