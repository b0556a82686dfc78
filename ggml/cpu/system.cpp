// Platform layer under the kernels: the monotonic timer, the build's CPU
// feature flags and the discovery of NUMA nodes from sysfs.
#include "cpu/cpu-impl.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

// ---------------------------------------------------------------------------
// Timer

void ggml_time_init(void) {}

// Milliseconds on the monotonic clock, so only differences between two calls mean anything and
// setting the system date does not disturb them.
int64_t ggml_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened to 64 bits before the multiplication, so a narrow time_t cannot overflow. The
    // division truncates: 2 s and 345678901 ns give 2345.
    return (int64_t)ts.tv_sec * 1000 + (int64_t)ts.tv_nsec / 1000000;
}

int64_t ggml_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + (int64_t)ts.tv_nsec / 1000;
}

// Processor time summed over the threads of the process, not elapsed time: it can run faster than
// the timers above when several threads compute, and stands still while they sleep.
int64_t ggml_cycles(void) { return (int64_t)clock(); }

int64_t ggml_cycles_per_ms(void) { return CLOCKS_PER_SEC / 1000; }

// ---------------------------------------------------------------------------
// Feature flags: what this build contains.

#if defined(__AVX__)
#define HAS_AVX 1
#else
#define HAS_AVX 0
#endif
#if defined(__AVX2__)
#define HAS_AVX2 1
#else
#define HAS_AVX2 0
#endif
#if defined(__FMA__)
#define HAS_FMA 1
#else
#define HAS_FMA 0
#endif
#if defined(__F16C__)
#define HAS_F16C 1
#else
#define HAS_F16C 0
#endif
#if defined(__SSE3__)
#define HAS_SSE3 1
#else
#define HAS_SSE3 0
#endif
#if defined(__SSSE3__)
#define HAS_SSSE3 1
#else
#define HAS_SSSE3 0
#endif
// BLAS here means the GPU matrix path: all three flags move together.
#if defined(GGML_USE_CUBLAS)
#define HAS_CUBLAS 1
#else
#define HAS_CUBLAS 0
#endif

int ggml_cpu_has_avx(void) { return HAS_AVX; }
int ggml_cpu_has_avx2(void) { return HAS_AVX2; }
int ggml_cpu_has_avx512(void) { return 0; }
int ggml_cpu_has_avx512_vbmi(void) { return 0; }
int ggml_cpu_has_avx512_vnni(void) { return 0; }
int ggml_cpu_has_fma(void) { return HAS_FMA; }
int ggml_cpu_has_neon(void) { return 0; }
int ggml_cpu_has_arm_fma(void) { return 0; }
int ggml_cpu_has_metal(void) { return 0; }
int ggml_cpu_has_f16c(void) { return HAS_F16C; }
int ggml_cpu_has_fp16_va(void) { return 0; }
int ggml_cpu_has_wasm_simd(void) { return 0; }
int ggml_cpu_has_blas(void) { return HAS_CUBLAS; }
int ggml_cpu_has_cublas(void) { return HAS_CUBLAS; }
int ggml_cpu_has_clblast(void) { return 0; }
// Derived from the two backends' answers, so it follows them if either changes.
int ggml_cpu_has_gpublas(void) { return ggml_cpu_has_cublas() || ggml_cpu_has_clblast(); }
int ggml_cpu_has_sse3(void) { return HAS_SSE3; }
int ggml_cpu_has_ssse3(void) { return HAS_SSSE3; }
int ggml_cpu_has_vsx(void) { return 0; }

// ---------------------------------------------------------------------------
// NUMA

static struct ggml_numa_nodes g_numa;

const struct ggml_numa_nodes* ggml_numa_get(void) { return &g_numa; }

// Returns n_nodes to 0, which is what lets ggml_numa_init_at run its discovery again.
void ggml_numa_reset(void) { memset(&g_numa, 0, sizeof(g_numa)); }

// A single node counts as no NUMA, as does the zeroed state before discovery.
bool ggml_is_numa(void) { return g_numa.n_nodes > 1; }

// The pattern may use one number or both: printf-style calls ignore surplus arguments, so callers
// with a single %u pass 0 for b. stat follows symbolic links, so a link counts when its target
// exists.
static bool path_exists(const char* root, const char* fmt, unsigned a, unsigned b) {
    char rel[256];
    char path[512];
    snprintf(rel, sizeof(rel), fmt, a, b);
    snprintf(path, sizeof(path), "%s%s", root, rel);
    struct stat st;
    return stat(path, &st) == 0;
}

// root is put in front of each absolute path, so an empty string reads the real system and a
// directory name reads a copy of the tree below it.
void ggml_numa_init_at(const char* root) {
    if (g_numa.n_nodes > 0) {
        fprintf(stderr, "ggml_numa_init: NUMA already initialized\n");
        return;
    }

    uint32_t n_nodes = 0;
    // Counts upwards from 0 and stops at the first missing number or at the cap: node0 and node1
    // without node2 give 2.
    while (n_nodes < GGML_NUMA_MAX_NODES &&
           path_exists(root, "/sys/devices/system/node/node%u", n_nodes, 0)) {
        ++n_nodes;
    }
    uint32_t n_cpus = 0;
    while (n_cpus < GGML_NUMA_MAX_CPUS &&
           path_exists(root, "/sys/devices/system/cpu/cpu%u", n_cpus, 0)) {
        ++n_cpus;
    }
    g_numa.n_nodes    = n_nodes;
    g_numa.total_cpus = n_cpus;
    // Without both nodes and CPUs the node count goes back to 0, so ggml_is_numa stays false and a
    // later call may try again.
    if (n_nodes == 0 || n_cpus == 0) {
        g_numa.n_nodes = 0;
        return;
    }

    for (uint32_t n = 0; n < n_nodes; ++n) {
        struct ggml_numa_node* node = &g_numa.nodes[n];
        node->n_cpus = 0;
        for (uint32_t c = 0; c < n_cpus; ++c) {
            // A CPU belongs to the node whose directory has an entry for it; the ids are stored in
            // ascending order.
            if (path_exists(root, "/sys/devices/system/node/node%u/cpu%u", n, c)) {
                node->cpus[node->n_cpus++] = c;
            }
        }
    }

    if (ggml_is_numa()) {
        char path[512];
        snprintf(path, sizeof(path), "%s/proc/sys/kernel/numa_balancing", root);
        FILE* f = fopen(path, "r");
        if (f) {
            char line[42];
            // fgets keeps the newline, hence "0\n". An unreadable or empty file gives no warning.
            if (fgets(line, sizeof(line), f) && strcmp(line, "0\n") != 0) {
                printf("WARNING: /proc/sys/kernel/numa_balancing is enabled, this has been "
                       "observed to impair performance\n");
            }
            fclose(f);
        }
    }
}

void ggml_numa_init(void) { ggml_numa_init_at(""); }
