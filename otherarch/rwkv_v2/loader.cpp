// The version-100 loader: reads the whole file into one tensor context of
// library v2, binds the named parameters to the model record, checks their
// shapes and builds the one-token graph.
#include "rwkv_v2-impl.h"

#include <memory>
#include <string>
#include <unordered_map>

// Takes four bytes in the host's own byte order. A short read returns false, and read_word below
// turns that into a 0.
bool rwkv_v2_read_int32(FILE* file, int32_t* dest) {
    RWKV_V2_ASSERT_FALSE(fread(dest, 4, 1, file) == 1, "Failed to read an int32 value from a file");
    return true;
}

// *dest is written only when the key is found, so a failed lookup leaves it as it was. The pointer
// handed out belongs to the tensor context, not to the map, and stays valid after the map is gone.
bool rwkv_v2_set_parameter(const rwkv_v2_tensor_map& map, const std::string& key, ggml_v2_tensor** dest) {
    const auto found = map.find(key);
    ggml_v2_tensor* parameter = found == map.end() ? nullptr : found->second;
    RWKV_V2_ASSERT_FALSE(parameter != NULL, "Parameter %s not found in model file", key.c_str());
    *dest = parameter;
    return true;
}

// Layer 3 with suffix "att.key.weight" looks up "blocks.3.att.key.weight".
bool rwkv_v2_set_block_parameter(const rwkv_v2_tensor_map& map, int32_t layer, const char* suffix,
                                 ggml_v2_tensor** dest) {
    char full_key[128];
    const int length = snprintf(full_key, sizeof(full_key), "blocks.%d.%s", layer, suffix);
    // snprintf returns the length the whole text needs, even when it had to cut it. A result of
    // 128 or more therefore means a truncated key, which must not be looked up; 127 characters is
    // the longest that passes.
    RWKV_V2_ASSERT_FALSE(length > 0 && length < (int)sizeof(full_key), "Parameter key blocks.%d.%s is too long",
                         layer, suffix);
    return rwkv_v2_set_parameter(map, full_key, dest);
}

namespace {

// One word of the file; a word that cannot be read (reported) stays 0 and
// the check that follows decides.
int32_t read_word(FILE* file) {
    int32_t value = 0;
    // A partial read may have filled some of the bytes, so the value is set back to 0. In a record
    // a 0 can pass as a data type, but the width read after it at the end of the file is 0 as well
    // and is refused.
    if (!rwkv_v2_read_int32(file, &value)) value = 0;
    return value;
}

// A record's shape and data size, checked against the file's size before
// any of it is allocated (a record cut short fails when its data is read).
bool tensor_fits(ggml_v2_type type, int32_t width, int32_t height, int64_t file_size) {
    const int64_t block = ggml_v2_blck_size(type);
    // Block formats store whole blocks only. With blocks of 32 values, a width of 100 would divide
    // to 3 blocks and lose 4 values, making the size below too small.
    RWKV_V2_ASSERT_FALSE(width % block == 0, "Width %d is not a multiple of the block size %lld of type %s", width,
                         (long long)block, ggml_v2_type_name(type));
    // a row is below 2^37 bytes; rows times height may pass 64 bits
    const uint64_t row = (uint64_t)(width / block) * ggml_v2_type_size(type);
    uint64_t bytes = 0;
    // The overflow flag is tested first, because after an overflow bytes holds only the wrapped
    // product, which could look small enough. An F32 tensor of [1024, 50] gives rows of 4096 bytes
    // and 204800 in all. Both extents must already be positive, since a negative one would turn
    // into a huge unsigned value.
    const bool fits = !__builtin_mul_overflow(row, (uint64_t)height, &bytes) && bytes <= (uint64_t)file_size;
    RWKV_V2_ASSERT_FALSE(fits, "Parameter data of [%d, %d] %s values is longer than the file of %lld bytes", width,
                         height, ggml_v2_type_name(type), (long long)file_size);
    return true;
}

// Reads the records from the current position to the end of the file into
// ctx and map.
bool read_tensors(FILE* file, int64_t file_size, ggml_v2_context* ctx, rwkv_v2_tensor_map& map) {
    // The format stores no record count, so the list of tensors ends where the file does.
    while (true) {
        int32_t dim_count     = 0;
        const size_t elements_read = fread(&dim_count, 4, 1, file);
        // The end of the file shows only after a read has run into it, so this test follows the
        // read. It also comes before the element check, which would report a normal end as a
        // failure.
        if (feof(file)) break;
        RWKV_V2_ASSERT_FALSE(elements_read == 1, "Failed to read dimension count");
        RWKV_V2_ASSERT_FALSE(dim_count == 1 || dim_count == 2, "Unsupported dimension count %d", dim_count);

        // The words of a record come in a fixed order: dimension count, key length, data type,
        // width, height for two dimensions only, then the key bytes and the data. The reads have
        // to keep that order.
        const int32_t key_length = read_word(file);
        RWKV_V2_ASSERT_FALSE(key_length > 0, "Non-positive key length %d", key_length);
        const int32_t data_type = read_word(file);
        RWKV_V2_ASSERT_FALSE(data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                             "Unsupported parameter data type %d", data_type);
        // The range check above must come first, as the type is used as an index here. UNKNOWN
        // entries mark codes that have no tensor type to load into.
        const ggml_v2_type ggml_v2_data_type = rwkv_v2_format_type_to_ggml_v2_type[data_type];
        RWKV_V2_ASSERT_FALSE(ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN, "Unsupported parameter data type %d",
                             data_type);

        const int32_t width  = read_word(file);
        // A one-dimensional record has no height word; reading one would swallow the first four
        // bytes of the key.
        const int32_t height = dim_count == 2 ? read_word(file) : 1;
        RWKV_V2_ASSERT_FALSE(width > 0 && height > 0, "Non-positive tensor extents [%d, %d]", width, height);

        // The key string is allocated from this length, so a nonsense value is stopped before it
        // can ask for up to 2 GB.
        RWKV_V2_ASSERT_FALSE(key_length <= file_size, "Key length %d is longer than the file", key_length);
        if (!tensor_fits(ggml_v2_data_type, width, height, file_size)) return false;

        ggml_v2_tensor* tensor = dim_count == 1
                                     ? ggml_v2_new_tensor_1d(ctx, ggml_v2_data_type, width)
                                     : ggml_v2_new_tensor_2d(ctx, ggml_v2_data_type, width, height);
        RWKV_V2_ASSERT_FALSE(tensor != NULL, "Failed to create a tensor of [%d, %d]", width, height);

        std::string key(key_length, 0);
        RWKV_V2_ASSERT_FALSE(fread(&key[0], 1, key_length, file) == uint32_t(key_length),
                             "Failed to read parameter key");
        // The data goes from the file straight into the tensor's memory with no conversion, so
        // values keep the layout they have in the file.
        RWKV_V2_ASSERT_FALSE(fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor),
                             "Failed to read parameter data");
        // When a key occurs twice the later record wins; the earlier tensor stays in the context's
        // memory until that is freed.
        map[key] = tensor;
    }
    return true;
}

// A vector the graph multiplies and adds element-wise: F32 of n_embed.
bool check_vector(const std::string& key, const ggml_v2_tensor* t, int64_t n_embed) {
    // The type matters as well as the shape, because the graph runs its own float functions over
    // some of these vectors.
    RWKV_V2_ASSERT_FALSE(t->type == GGML_V2_TYPE_F32 && t->ne[0] == n_embed && t->ne[1] == 1,
                         "Unexpected shape of %s: %s [%lld, %lld], expected F32 [%lld]", key.c_str(),
                         ggml_v2_type_name(t->type), (long long)t->ne[0], (long long)t->ne[1],
                         (long long)n_embed);
    return true;
}

// A matrix the graph multiplies a vector of ne0 values by.
bool check_matrix(const std::string& key, const ggml_v2_tensor* t, int64_t ne0, int64_t ne1) {
    // The type is left open, since matrices may be quantized. ne0 is the length of the input
    // vector and ne1 that of the result.
    RWKV_V2_ASSERT_FALSE(t->ne[0] == ne0 && t->ne[1] == ne1,
                         "Unexpected shape of %s: [%lld, %lld], expected [%lld, %lld]", key.c_str(),
                         (long long)t->ne[0], (long long)t->ne[1], (long long)ne0, (long long)ne1);
    return true;
}

bool bind_vector(const rwkv_v2_tensor_map& map, const std::string& key, int64_t n_embed, ggml_v2_tensor** dest) {
    // The order counts: check_vector reads through *dest, which is set only when the lookup
    // succeeded.
    return rwkv_v2_set_parameter(map, key, dest) && check_vector(key, *dest, n_embed);
}

// Binds every parameter by key and checks its shape against the header and
// the feed-forward width, so that building and computing the graph cannot
// fail on a file whose matrices do not fit each other. Layers are added as
// they bind, so a header's layer count alone allocates nothing.
bool bind_parameters(const rwkv_v2_tensor_map& map, rwkv_v2_model& model) {
    const int64_t E = model.n_embed;
    // Only the presence of emb, and of head at the end, is checked here; rwkv_v2_init_from_file
    // compares their shapes with the header afterwards.
    if (!rwkv_v2_set_parameter(map, "emb.weight", &model.emb)) return false;
    if (!bind_vector(map, "blocks.0.ln0.weight", E, &model.ln0_weight)) return false;
    if (!bind_vector(map, "blocks.0.ln0.bias", E, &model.ln0_bias)) return false;

    // With n_embed 4 and a feed-forward width of 16, vector is [4], square [4, 4], ffn_in [4, 16]
    // and ffn_out [16, 4].
    enum shape { vector, square, ffn_in, ffn_out };
    for (int32_t i = 0; i < model.n_layer; ++i) {
        rwkv_v2_layer layer{};
        // The table is rebuilt for each layer because its pointers lead into the local record
        // above.
        const struct {
            const char*      suffix;
            ggml_v2_tensor** dest;
            shape            expected;
        } keys[] = {
            {"ln1.weight", &layer.ln1_weight, vector},
            {"ln1.bias", &layer.ln1_bias, vector},
            {"att.time_mix_k", &layer.att_time_mix_k, vector},
            {"att.time_mix_v", &layer.att_time_mix_v, vector},
            {"att.time_mix_r", &layer.att_time_mix_r, vector},
            {"att.time_first", &layer.att_time_first, vector},
            {"att.time_decay", &layer.att_time_decay, vector},
            {"att.key.weight", &layer.att_key, square},
            {"att.value.weight", &layer.att_value, square},
            {"att.receptance.weight", &layer.att_receptance, square},
            {"att.output.weight", &layer.att_output, square},
            {"ln2.weight", &layer.ln2_weight, vector},
            {"ln2.bias", &layer.ln2_bias, vector},
            {"ffn.time_mix_k", &layer.ffn_time_mix_k, vector},
            {"ffn.time_mix_r", &layer.ffn_time_mix_r, vector},
            {"ffn.key.weight", &layer.ffn_key, ffn_in},
            {"ffn.value.weight", &layer.ffn_value, ffn_out},
            {"ffn.receptance.weight", &layer.ffn_receptance, square},
        };
        // All keys are bound before any shape is checked, because the feed-forward width is read
        // from one of the bound tensors.
        for (const auto& k : keys) {
            if (!rwkv_v2_set_block_parameter(map, i, k.suffix, k.dest)) return false;
        }
        // the feed-forward width is whatever the file's key matrix has
        const int64_t F = layer.ffn_key->ne[1];
        // For ffn.key the second extent is compared with itself, so only its first is really
        // tested; F takes effect on ffn.value, which must lead from F back to n_embed.
        for (const auto& k : keys) {
            const std::string key = "blocks." + std::to_string(i) + "." + k.suffix;
            const ggml_v2_tensor* t = *k.dest;
            const bool fits = k.expected == vector   ? check_vector(key, t, E)
                              : k.expected == square ? check_matrix(key, t, E, E)
                              : k.expected == ffn_in ? check_matrix(key, t, E, F)
                                                     : check_matrix(key, t, F, E);
            if (!fits) return false;
        }
        // The record is copied in only when complete, so model.layers holds no layer with an unset
        // tensor.
        model.layers.push_back(layer);
    }

    if (!bind_vector(map, "ln_out.weight", E, &model.ln_out_weight)) return false;
    if (!bind_vector(map, "ln_out.bias", E, &model.ln_out_bias)) return false;
    return rwkv_v2_set_parameter(map, "head.weight", &model.head);
}

} // namespace

// Works in stages that each rely on the one before: header, size check, tensor context, records,
// binding, graph. Returns NULL on failure; otherwise the caller owns the context and releases it
// with rwkv_v2_free.
rwkv_v2_context* rwkv_v2_init_from_file(const char* file_path, uint32_t n_threads) {
    // Whatever a failed check leaves behind goes with the partial context.
    std::unique_ptr<rwkv_v2_context, void (*)(rwkv_v2_context*)> result(new rwkv_v2_context{}, rwkv_v2_free);

    rwkv_file opened(fopen(file_path, "rb"));
    FILE* file = opened.file;
    RWKV_V2_ASSERT_NULL(file != NULL, "Failed to open file %s", file_path);

    const int32_t magic = read_word(file);
    RWKV_V2_ASSERT_NULL(magic == RWKV_V2_FILE_MAGIC, "Unexpected magic value %d", magic);
    const int32_t version = read_word(file);
    RWKV_V2_ASSERT_NULL(version == RWKV_V2_FILE_VERSION, "Unsupported file version %d", version);

    // The model is attached to the partial context at once, so that every early return below frees
    // it too.
    result->model = new rwkv_v2_model{};
    rwkv_v2_model* model = result->model;
    model->n_vocab = read_word(file);
    RWKV_V2_ASSERT_NULL(model->n_vocab > 0, "Non-positive n_vocab %d", model->n_vocab);
    model->n_embed = read_word(file);
    RWKV_V2_ASSERT_NULL(model->n_embed > 0, "Non-positive n_embed %d", model->n_embed);
    model->n_layer = read_word(file);
    RWKV_V2_ASSERT_NULL(model->n_layer > 0, "Non-positive n_layer %d", model->n_layer);
    model->data_type = read_word(file);
    RWKV_V2_ASSERT_NULL(model->data_type >= 0 && model->data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                        "Unsupported model data type %d", model->data_type);
    RWKV_V2_ASSERT_NULL(model->data_type != 4,
                        "Models in Q4_1_O format cannot be loaded anymore because the format was removed. You "
                        "need to quantize the model into another format");
    RWKV_V2_ASSERT_NULL(model->data_type != 6,
                        "Models in Q4_3 format cannot be loaded anymore because the format was removed. You "
                        "need to quantize the model into another format");

    uint64_t size = 0;
    // The header has been consumed by now and read_tensors goes on from the current position, so
    // taking the size must not move it.
    RWKV_V2_ASSERT_NULL(rwkv_file_size(file, size), "Failed to read the size of %s", file_path);
    const int64_t file_size = (int64_t)size;
    // Every layer holds eleven F32 vectors and the embedding at least half a
    // byte per value: a header that asks for more than the file can hold is
    // refused before the arena is sized from it.
    const double least_bytes = 44.0 * model->n_layer * model->n_embed + 0.5 * model->n_embed * model->n_vocab;
    // With 24 layers, n_embed 1024 and n_vocab 50277 the least is 1081344 + 25741824 = 26823168
    // bytes. The sum is done in double because the product of three header values could overflow
    // an integer.
    RWKV_V2_ASSERT_NULL(least_bytes <= (double)file_size,
                        "The file of %lld bytes is too small for n_vocab %d, n_embed %d, n_layer %d",
                        (long long)file_size, model->n_vocab, model->n_embed, model->n_layer);

    ggml_v2_init_params params;
    // The file's size covers the tensor data; the rest is room for tensor records, the graph's
    // results and its work buffer. For 24 layers and n_embed 1024 the middle term is (960 + 400) *
    // 1024 = 1392640 bytes. rwkv_v2_build_graph measures what is left and refuses a graph that may
    // not fit.
    params.mem_size   = (size_t)file_size + (40 * (size_t)model->n_layer + 400) * (size_t)model->n_embed +
                      4 * (size_t)model->n_vocab + 256 * 1024 * 1024;
    params.mem_buffer = NULL;
    // Tensors must get memory when they are created, since read_tensors reads file data directly
    // into them.
    params.no_alloc   = false;
    result->ctx       = ggml_v2_init(params);
    RWKV_V2_ASSERT_NULL(result->ctx != NULL, "Failed to create a tensor context of %zu bytes", params.mem_size);

    rwkv_v2_tensor_map map;
    if (!read_tensors(file, file_size, result->ctx, map)) return nullptr;
    if (!bind_parameters(map, *model)) return nullptr;

    const ggml_v2_tensor* emb = model->emb;
    RWKV_V2_ASSERT_NULL(emb->n_dims == 2, "Unexpected dimension count of embedding matrix %d", emb->n_dims);
    RWKV_V2_ASSERT_NULL(emb->ne[0] == model->n_embed, "Unexpected dimension of embedding matrix %ld",
                        (long)emb->ne[0]);
    // One row per token: rwkv_v2_eval accepts tokens up to n_vocab - 1, and this match keeps the
    // row lookup inside the matrix.
    RWKV_V2_ASSERT_NULL(emb->ne[1] == model->n_vocab, "Unexpected dimension of embedding matrix %ld",
                        (long)emb->ne[1]);
    // The head's second extent is the length of the logits, from which rwkv_v2_eval copies n_vocab
    // floats.
    if (!check_matrix("head.weight", model->head, model->n_embed, model->n_vocab)) return nullptr;

    // Needs the bound and checked layers, and the full context size to work out how much is still
    // free.
    if (!rwkv_v2_build_graph(*result, params.mem_size, n_threads)) return nullptr;
    return result.release();
}

// Also takes a context that failed halfway: members not yet set are null, and deleting null does
// nothing.
void rwkv_v2_free(rwkv_v2_context* ctx) {
    if (ctx == nullptr) return;
    delete ctx->model;
    // Only the array of pointers is deleted here; the tensors it points to live in the tensor
    // context, as do the weights, the state and the work buffer.
    delete[] ctx->state_parts;
    if (ctx->ctx) ggml_v2_free(ctx->ctx);
    delete ctx->graph;
    delete ctx;
}

// Counts floats, not bytes: five vectors of n_embed per layer, so 24 layers of 1024 give 122880.
// Both state buffers of rwkv_v2_eval need this length.
uint32_t rwkv_v2_get_state_buffer_element_count(const rwkv_v2_context* ctx) {
    return (uint32_t)ctx->model->n_layer * (uint32_t)ctx->model->n_embed * 5;
}

// The number of floats rwkv_v2_eval writes to logits_out on success.
uint32_t rwkv_v2_get_logits_buffer_element_count(const rwkv_v2_context* ctx) {
    return (uint32_t)ctx->model->n_vocab;
}
