// The RWKV quantizer: an FP32 or FP16 model file streamed tensor by tensor
// through one buffer into a version-101 file whose matrices (all but emb and
// head) are in a block format; and the build's feature string.
#include "rwkv-impl.h"

#include <climits>
#include <cinttypes>
#include <cstring>
#include <new>

namespace {

// Bytes in 1024 * 1024, the unit behind the MB figures in the progress lines.
constexpr double k_mib = 1048576.0;

// Progress lines go where the errors go, under the same switch.
#define RWKV_MSG(...)                                     \
    do {                                                  \
        if (global_print_errors) fprintf(stderr, __VA_ARGS__); \
    } while (0)

bool is_float(ggml_type type) { return type == GGML_TYPE_F32 || type == GGML_TYPE_F16; }

// Both passes walk the same records: the first finds how large the buffer must be, the second
// converts and writes. The output is complete only when this returns true, since a failure partway
// leaves what was written so far.
bool quantize(const char* in_path, const char* out_path, const char* type_name) {
    global_last_error = RWKV_ERR_NONE;
    const ggml_type out_type = rwkv_type_to_ggml[rwkv_type_from_string(type_name)];
    // The COUNT test comes first so that ggml_is_quantized is never asked about a value that is no
    // tensor type. FP32 and FP16 are refused as targets because they are not block formats.
    RWKV_ENSURE(RWKV_ERR_ARGS | RWKV_ERR_DATA_TYPE, out_type != GGML_TYPE_COUNT && ggml_is_quantized(out_type),
                "Unsupported output data type (%s)", rwkv_type_to_string[rwkv_type_from_ggml[out_type]]);

    RWKV_MSG("Loading model from '%s'\n", in_path);

    rwkv_file in(fopen(in_path, "rb"));
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN, in.file != nullptr, "Failed to open %s for reading", in_path);
    uint64_t file_size = 0;
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_STAT, rwkv_file_size(in.file, file_size), "failed to stat file %s",
                in_path);
    // opening the input for writing would empty it before it is read
    RWKV_ENSURE(RWKV_ERR_ARGS | RWKV_ERR_FILE_OPEN, !rwkv_same_file(in.file, out_path),
                "Output %s is the input file", out_path);
    rwkv_file out(fopen(out_path, "wb"));
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN, out.file != nullptr, "Failed to open %s for writing", out_path);

    rwkv_file_header header;
    RWKV_ENSURE(RWKV_ERR_FILE, rwkv_fread_file_header(in.file, header, true), "Invalid file header");
    const ggml_type in_type = rwkv_type_to_ggml[header.data_type];
    RWKV_ENSURE(RWKV_ERR_FILE, is_float(in_type), "Unsupported input data type (%s); needs to be FP32 or FP16",
                rwkv_type_to_string[header.data_type]);

    // Vocabulary size, embedding width and layer count carry over from the input. Only the version
    // and the data type change.
    rwkv_file_header out_header = header;
    out_header.version          = 101;
    out_header.data_type        = rwkv_type_from_ggml[out_type];
    RWKV_ENSURE(RWKV_ERR_FILE, rwkv_fwrite_file_header(out.file, out_header), "Failed to write file header");

    // the tensor library's one-time tables (half precision among them)
    ggml_free(ggml_init({0, nullptr, true}));

    // First pass: the longest name and the two largest regions.
    size_t max_key = 0, max_in = 0, max_out = 0;
    {
        rwkv_tensor_header h;
        while ((uint64_t)ftello(in.file) < file_size) {
            RWKV_ENSURE_AT(RWKV_ERR_FILE, rwkv_fread_tensor_header(in.file, h));
            const ggml_type type = rwkv_type_to_ggml[h.data_type];
            // Block-format records are copied as they stand, but a version-100
            // file's blocks have the old layout: their size is not this
            // reader's, and copied they would be wrong in a version-101 file.
            if (header.version == 100 && !is_float(type)) {
                // The name is read just for the message. The branch is entered only for types that
                // are not float, so the second check below always fails.
                std::string name;
                RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_READ, rwkv_fread_string(in.file, h.key_length, name),
                            "Failed to read tensor name");
                RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DATA_TYPE, is_float(type),
                            "Tensor %s is in %s; a version-100 input needs FP32 or FP16 tensors", name.c_str(),
                            rwkv_type_to_string[h.data_type]);
            }
            RWKV_ENSURE_AT(RWKV_ERR_FILE | RWKV_ERR_DATA, rwkv_fskip_tensor_data(in.file, h));
            RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_READ, rwkv_record_fits(h, file_size),
                        "Tensor record of %" PRIu32 " name bytes and %zu data bytes is longer than the file (%" PRIu64
                        " bytes)",
                        h.key_length, h.size(), file_size);
            // An FP16 tensor is read into the output region and widened into the input region, so
            // each region must fit two forms of it. At [1024, 1024] it takes 2097152 bytes as FP16
            // and 4194304 as FP32: max_in must reach the larger figure, and max_out at least the
            // smaller, even if the quantized result is shorter.
            const size_t    f32  = rwkv_future_tensor::size(GGML_TYPE_F32, h.width, h.height);
            const size_t    dst  = rwkv_future_tensor::size(out_type, h.width, h.height);
            max_key = std::max<size_t>(max_key, h.key_length);
            max_in  = std::max(max_in, type == GGML_TYPE_F16 ? std::max(h.size(), f32) : h.size());
            max_out = std::max(max_out, type == GGML_TYPE_F16 ? std::max(dst, h.size()) : dst);
        }
    }
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_READ, fseeko(in.file, sizeof(rwkv_file_header), SEEK_SET) == 0,
                "Failed to seek in file");

    int64_t hist_all[16] = {0};
    // A sum that wraps is smaller than max_in and is treated as a failed allocation. With a 32-bit
    // size_t, 3 GiB + 2 GiB would wrap to 1 GiB, which is below 3 GiB.
    std::unique_ptr<uint8_t[]> buffer(max_in + max_out >= max_in ? new (std::nothrow) uint8_t[max_in + max_out]
                                                                 : nullptr);
    RWKV_ENSURE(RWKV_ERR_ALLOC, buffer != nullptr, "Failed to allocate buffer");
    uint8_t* in_region  = buffer.get();
    uint8_t* out_region = buffer.get() + max_in;

    // Second pass.
    size_t orig_total = 0, new_total = 0;
    while ((uint64_t)ftello(in.file) < file_size) {
        rwkv_tensor tensor;
        // A reference into tensor, so the new data type set after quantizing is the one that gets
        // written.
        rwkv_tensor_header& h = tensor.header;
        RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_tensor_header(in.file, h), "Failed to read tensor header");
        RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_string(in.file, h.key_length, tensor.name),
                    "Failed to read tensor name");
        const ggml_type type = rwkv_type_to_ggml[h.data_type];
        const char*     name = tensor.name.c_str();
        RWKV_MSG("%*s - [%5" PRIu32 ", %5" PRIu32 "], type = %6s ", (int)max_key, name, h.width, h.height,
                 rwkv_type_to_string[h.data_type]);

        const size_t orig_size = h.size();
        // FP16 data starts in the output region because the conversion needs the input region for
        // its result. A tensor that is only copied is written from wherever it was read.
        uint8_t*     data      = type == GGML_TYPE_F16 ? out_region : in_region;
        // The message opens with a newline because the progress line for this tensor is still
        // unfinished.
        RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_data(in.file, orig_size, data),
                    "\nFailed to read tensor data of %s", name);
        tensor.data = data;

        size_t new_size = orig_size;
        // One-dimensional tensors keep their type, as do emb.weight, head.weight and matrices
        // already in a block format.
        const bool quantized = is_float(type) && h.dim_count == 2 && tensor.name != "emb.weight" &&
                               tensor.name != "head.weight";
        if (quantized) {
            // Multiplied in 64 bits so the limit below sees the true count: 65536 * 65536 would
            // wrap to 0 in 32 bits. The limit is INT_MAX because both calls below take the count
            // as an int. With blocks of 32 values, a width of 768 gives 24 whole blocks, while 770
            // leaves 2 values over and is refused.
            const uint64_t n = (uint64_t)h.width * h.height;
            RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_SHAPE,
                        h.width % (uint32_t)ggml_blck_size(out_type) == 0 && n <= INT_MAX,
                        "\nTensor %s of [%" PRIu32 ", %" PRIu32 "] cannot be quantized: rows of whole %s blocks and at "
                        "most %d values",
                        name, h.width, h.height, type_name, INT_MAX);
            RWKV_MSG("quantizing... ");
            // FP32 data is already in the input region and needs no conversion.
            if (type == GGML_TYPE_F16) {
                ggml_fp16_to_fp32_row((const ggml_fp16_t*)out_region, (float*)in_region, (int)n);
            }
            int64_t hist[16] = {0};
            // Returns the number of bytes produced, which feeds the size line and the totals.
            new_size = ggml_quantize_chunk(out_type, (const float*)in_region, out_region, 0, (int)n, hist);
            tensor.data  = out_region;
            h.data_type  = rwkv_type_from_ggml[out_type];
            RWKV_MSG("size = %8.2f MB -> %8.2f MB | hist: ", orig_size / k_mib, new_size / k_mib);
            for (int i = 0; i < 16; ++i) {
                // Each figure is a bucket's share of this tensor's values: 128 out of 1024 prints
                // as 0.125.
                RWKV_MSG("%5.3f ", hist[i] / (float)n);
                hist_all[i] += hist[i];
            }
            RWKV_MSG("\n");
        } else {
            RWKV_MSG("size = %8.3f MB\n", orig_size / k_mib);
        }

        RWKV_ENSURE(RWKV_ERR_FILE_WRITE, rwkv_fwrite_tensor(out.file, tensor), "Failed to write tensor %s", name);
        // The totals count tensor data only, without headers and names. A copied tensor adds the
        // same amount to both, which pulls the ratio towards 1.
        orig_total += orig_size;
        new_total += new_size;
    }

    RWKV_MSG("original size     = %8.2f MB\n", orig_total / k_mib);
    RWKV_MSG("quantized size    = %8.2f MB\n", new_total / k_mib);
    // A file with no tensor data has nothing to divide by and reports 1.0.
    RWKV_MSG("compression ratio = %8.2f\n", new_total ? orig_total / (double)new_total : 1.0);
    // The sum stays zero when no tensor was quantized, and the line then shows zeros instead of
    // dividing by zero.
    int64_t sum = 0;
    for (int64_t h : hist_all) sum += h;
    RWKV_MSG("hist: ");
    for (int64_t h : hist_all) RWKV_MSG("%5.3f ", sum ? h / (float)sum : 0.0f);
    RWKV_MSG("\n");
    return true;
}

} // namespace

// Turns a failed allocation, such as that of a name string, into an error flag and false.
// Unwinding has closed both files by the time the handler runs.
bool rwkv_quantize_model_file(const char* in_path, const char* out_path, const char* type_name) {
    try {
        return quantize(in_path, out_path, type_name);
    } catch (const std::bad_alloc&) {
        RWKV_ENSURE(RWKV_ERR_ALLOC, false, "Out of memory");
    }
}

const char* rwkv_get_system_info_string(void) {
    // Static so that the returned pointer outlives the call. The caller does not free it, and each
    // call rewrites the same buffer.
    static char text[256];
    const struct {
        const char* name;
        int (*has)(void);
    } features[] = {
        {"AVX", ggml_cpu_has_avx},     {"AVX2", ggml_cpu_has_avx2},         {"AVX512", ggml_cpu_has_avx512},
        {"FMA", ggml_cpu_has_fma},     {"NEON", ggml_cpu_has_neon},         {"ARM_FMA", ggml_cpu_has_arm_fma},
        {"F16C", ggml_cpu_has_f16c},   {"FP16_VA", ggml_cpu_has_fp16_va},   {"WASM_SIMD", ggml_cpu_has_wasm_simd},
        {"BLAS", ggml_cpu_has_blas},   {"SSE3", ggml_cpu_has_sse3},         {"VSX", ggml_cpu_has_vsx},
    };
    size_t used = 0;
    text[0]     = '\0';
    for (const auto& f : features) {
        // Each entry is appended where the last one ended, with a space before all but the first,
        // as in "AVX=1 AVX2=0". With one-digit values the twelve entries take 93 characters. A
        // longer list must stay under 256, because the remaining size is an unsigned difference.
        used += (size_t)snprintf(text + used, sizeof text - used, "%s%s=%d", used ? " " : "", f.name, f.has());
    }
    return text;
}
