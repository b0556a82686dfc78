// The version-100 quantizer: an FP32 or FP16 version-100 file streamed record
// by record into a version-100 file whose matrices (all but emb and head) are
// in one of tensor library v2's block formats, in the old nibble order.
#include "rwkv_v2-impl.h"

#include <climits>
#include <cinttypes>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr double k_mib = 1048576.0;

// A target format: its exact name, its v2 type and the row quantizer that
// writes the old order whatever quants_unshuffled says.
struct rwkv_v2_target {
    const char*  name;
    ggml_v2_type type;
    size_t (*quantize)(const float* src, void* dst, int n, int k, int64_t* hist);
};

const rwkv_v2_target k_targets[] = {
    {"Q4_0", GGML_V2_TYPE_Q4_0, ggml_v2_quantize_q4_0_v2}, {"Q4_1", GGML_V2_TYPE_Q4_1, ggml_v2_quantize_q4_1_v2},
    {"Q4_2", GGML_V2_TYPE_Q4_2, ggml_v2_quantize_q4_2_v2}, {"Q5_0", GGML_V2_TYPE_Q5_0, ggml_v2_quantize_q5_0_v2},
    {"Q5_1", GGML_V2_TYPE_Q5_1, ggml_v2_quantize_q5_1_v2}, {"Q8_0", GGML_V2_TYPE_Q8_0, ggml_v2_quantize_q8_0_v2},
};

// The file's data type code of a v2 type (the table's one entry for it).
int32_t file_code(ggml_v2_type type) {
    for (int32_t code = 0; code < RWKV_V2_FORMAT_TYPE_COUNT; ++code) {
        if (rwkv_v2_format_type_to_ggml_v2_type[code] == type) return code;
    }
    return -1;
}

bool write_bytes(FILE* fout, const void* data, size_t size) {
    RWKV_V2_ASSERT_FALSE(size == 0 || fwrite(data, 1, size, fout) == size, "Failed to write %zu bytes to the output",
                         size);
    return true;
}

bool write_int32(FILE* fout, int32_t value) { return write_bytes(fout, &value, sizeof value); }

// Bytes left between the stream's position and the end of a file of size
// bytes.
int64_t bytes_left(FILE* file, uint64_t size) {
    const off_t pos = ftello(file);
    return pos < 0 || (uint64_t)pos > size ? 0 : (int64_t)(size - (uint64_t)pos);
}

bool quantize(const char* model_file_path_in, const char* model_file_path_out, const char* format_name) {
    const rwkv_v2_target* target = nullptr;
    for (const rwkv_v2_target& t : k_targets) {
        if (strcmp(t.name, format_name) == 0) target = &t;
    }
    const int format_type = target ? (int)target->type : -1;
    RWKV_V2_ASSERT_FALSE(format_type != -1, "Unsupported format \"%s\"", format_name);
    const int32_t target_code = file_code(target->type);

    // the library's one-time tables, the half-precision one among them
    ggml_v2_init_params params = {0, nullptr, false};
    ggml_v2_free(ggml_v2_init(params));

    printf("Loading model from '%s'\n", model_file_path_in);

    rwkv_file input(fopen(model_file_path_in, "rb"));
    FILE* finp = input.file;
    RWKV_V2_ASSERT_FALSE(finp, "Failed to open %s for reading", model_file_path_in);
    uint64_t file_size = 0;
    RWKV_V2_ASSERT_FALSE(rwkv_file_size(finp, file_size), "Failed to read the size of %s", model_file_path_in);
    // opening the input for writing would empty it before it is read
    RWKV_V2_ASSERT_FALSE(!rwkv_same_file(finp, model_file_path_out), "Output %s is the input file",
                         model_file_path_out);
    rwkv_file output(fopen(model_file_path_out, "wb"));
    FILE* fout = output.file;
    RWKV_V2_ASSERT_FALSE(fout, "Failed to open %s for writing", model_file_path_out);

    int32_t magic = 0, format_version = 0;
    if (!rwkv_v2_read_int32(finp, &magic)) return false;
    RWKV_V2_ASSERT_FALSE(magic == RWKV_V2_FILE_MAGIC, "Unexpected magic value %d", magic);
    if (!write_int32(fout, magic)) return false;
    if (!rwkv_v2_read_int32(finp, &format_version)) return false;
    RWKV_V2_ASSERT_FALSE(format_version == RWKV_V2_FILE_VERSION, "Unsupported file version %d", format_version);
    if (!write_int32(fout, format_version)) return false;

    int32_t n_vocab = 0, n_embed = 0, n_layer = 0, data_type = 0;
    if (!rwkv_v2_read_int32(finp, &n_vocab) || !rwkv_v2_read_int32(finp, &n_embed) ||
        !rwkv_v2_read_int32(finp, &n_layer) || !rwkv_v2_read_int32(finp, &data_type)) {
        return false;
    }
    RWKV_V2_ASSERT_FALSE(data_type == 0 || data_type == 1,
                         "Unsupported data type %d, only FP32 and FP16 can be quantized", data_type);
    if (!write_int32(fout, n_vocab) || !write_int32(fout, n_embed) || !write_int32(fout, n_layer) ||
        !write_int32(fout, target_code)) {
        return false;
    }

    // One record at a time; the buffers grow to the largest.
    std::string          key;
    std::vector<float>   values;
    std::vector<uint16_t> halves;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> quantized;
    uint64_t total_size_orig = 0, total_size_new = 0;
    int64_t  hist_all[16] = {0};

    while (bytes_left(finp, file_size) > 0) {
        int32_t n_dims = 0, key_length = 0, parameter_data_type = 0;
        if (!rwkv_v2_read_int32(finp, &n_dims) || !rwkv_v2_read_int32(finp, &key_length) ||
            !rwkv_v2_read_int32(finp, &parameter_data_type)) {
            return false;
        }
        RWKV_V2_ASSERT_FALSE(parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                             "Invalid parameter data type %d", parameter_data_type);
        const ggml_v2_type parameter_ggml_v2_type = rwkv_v2_format_type_to_ggml_v2_type[parameter_data_type];
        RWKV_V2_ASSERT_FALSE(parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN, "Invalid parameter data type %d",
                             parameter_data_type);

        // a record has room for two extents, as the file format has
        RWKV_V2_ASSERT_FALSE(n_dims == 1 || n_dims == 2, "Unsupported dimension count %d", n_dims);
        int32_t ne[2] = {1, 1};
        for (int32_t i = 0; i < n_dims; ++i) {
            if (!rwkv_v2_read_int32(finp, &ne[i])) return false;
            RWKV_V2_ASSERT_FALSE(ne[i] > 0, "Non-positive extent %d", ne[i]);
        }

        // lengths from the file are held to what is left of it before
        // anything is allocated for them
        RWKV_V2_ASSERT_FALSE(key_length >= 0 && key_length <= bytes_left(finp, file_size),
                             "Key length %d is negative or longer than the rest of the file", key_length);
        key.resize((size_t)key_length);
        RWKV_V2_ASSERT_FALSE(key_length == 0 || fread(&key[0], 1, (size_t)key_length, finp) == (size_t)key_length,
                             "Failed to read parameter key");

        printf("%48s - [%5d, %5d], type = %6s ", key.c_str(), ne[0], ne[1], ggml_v2_type_name(parameter_ggml_v2_type));

        // Only FP32 and FP16 data have a length the copy path knows: a block
        // record copied at two bytes a value would misplace every later one.
        RWKV_V2_ASSERT_FALSE(parameter_data_type == 0 || parameter_data_type == 1,
                             "Unsupported parameter data type %d, only FP32 and FP16 can be quantized",
                             parameter_data_type);
        const int64_t nelements = (int64_t)ne[0] * ne[1];
        const int64_t data_size = nelements * (parameter_data_type == 0 ? 4 : 2);
        RWKV_V2_ASSERT_FALSE(data_size <= bytes_left(finp, file_size),
                             "Parameter %s of %" PRId64 " data bytes is longer than the rest of the file",
                             key.c_str(), data_size);
        total_size_orig += (uint64_t)data_size;

        const bool quantize = n_dims == 2 && key != "emb.weight" && key != "head.weight";
        if (quantize) {
            // the quantizers place the blocks of row r at r * ne0 / block,
            // so a row of partial blocks would leave the data shifted with
            // bytes never written
            const int block = ggml_v2_blck_size(target->type);
            RWKV_V2_ASSERT_FALSE(ne[0] % block == 0, "Row length %d of %s is not a multiple of the %s block size %d",
                                 ne[0], key.c_str(), format_name, block);
            RWKV_V2_ASSERT_FALSE(nelements <= INT_MAX, "Parameter %s has %" PRId64 " values, more than %d",
                                 key.c_str(), nelements, INT_MAX);
            values.resize((size_t)nelements);
            if (parameter_data_type == 0) {
                RWKV_V2_ASSERT_FALSE(fread(values.data(), 4, (size_t)nelements, finp) == (size_t)nelements,
                                     "Failed to read parameter data");
            } else {
                halves.resize((size_t)nelements);
                RWKV_V2_ASSERT_FALSE(fread(halves.data(), 2, (size_t)nelements, finp) == (size_t)nelements,
                                     "Failed to read parameter data");
                ggml_v2_fp16_to_fp32_row(halves.data(), values.data(), (size_t)nelements);
            }
            parameter_data_type = target_code;
        } else {
            bytes.resize((size_t)data_size);
            RWKV_V2_ASSERT_FALSE(fread(bytes.data(), 1, (size_t)data_size, finp) == (size_t)data_size,
                                 "Failed to read parameter data");
        }

        if (!write_int32(fout, n_dims) || !write_int32(fout, key_length) || !write_int32(fout, parameter_data_type)) {
            return false;
        }
        for (int32_t i = 0; i < n_dims; ++i) {
            if (!write_int32(fout, ne[i])) return false;
        }
        if (!write_bytes(fout, key.data(), key.size())) return false;

        if (quantize) {
            printf("quantizing... ");
            // no block format takes more than four bytes a value
            quantized.resize((size_t)nelements * 4);
            int64_t hist[16] = {0};
            const size_t cur_size = target->quantize(values.data(), quantized.data(), (int)nelements, ne[0], hist);
            if (!write_bytes(fout, quantized.data(), cur_size)) return false;
            total_size_new += cur_size;
            printf("size = %8.2f MB -> %8.2f MB | hist: ", nelements * 4 / k_mib, cur_size / k_mib);
            for (int i = 0; i < 16; ++i) {
                printf("%5.3f ", hist[i] / (float)nelements);
                hist_all[i] += hist[i];
            }
            printf("\n");
        } else {
            printf("size = %8.3f MB\n", data_size / k_mib);
            if (!write_bytes(fout, bytes.data(), bytes.size())) return false;
            total_size_new += (uint64_t)data_size;
        }
    }

    printf("original size     = %8.2f MB\n", total_size_orig / k_mib);
    printf("quantized size    = %8.2f MB\n", total_size_new / k_mib);
    printf("compression ratio = %8.2f\n", total_size_new ? total_size_orig / (double)total_size_new : 1.0);
    int64_t sum_all = 0;
    for (int64_t count : hist_all) sum_all += count;
    printf("hist: ");
    for (int64_t count : hist_all) printf("%5.3f ", sum_all ? count / (float)sum_all : 0.0f);
    printf("\n");

    // a write the stream still buffers can fail here
    output.file = nullptr;
    RWKV_V2_ASSERT_FALSE(fclose(fout) == 0, "Failed to write %s", model_file_path_out);
    return true;
}

} // namespace

bool rwkv_v2_quantize_model_file(const char* model_file_path_in, const char* model_file_path_out,
                                 const char* format_name) {
    try {
        return quantize(model_file_path_in, model_file_path_out, format_name);
    } catch (const std::bad_alloc&) {
        RWKV_V2_ASSERT_FALSE(false, "Out of memory");
    }
}
