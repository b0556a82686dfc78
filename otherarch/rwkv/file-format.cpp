// The RWKV model file: a 24-byte header, then tensor records up to the end
// of the file. The type tables, the size rule, the checked primitives and
// the record readers and writers every RWKV reader and writer goes through.
#include "rwkv-impl.h"

#include <sys/stat.h>

#include <cstring>

// Translates between the file's type numbers and the tensor library's types, works out how many
// bytes a record's data takes, and moves headers and records through a FILE. A record is four
// header words, a fifth for the height when it has two dimensions, then the name without a
// terminator, then the data. Each reader starts where the one before stopped, so header, name and
// data must be taken in that order. The header readers check the type number first, because later
// steps use it as a table index unchecked.
const char* const rwkv_type_to_string[RWKV_TYPE_COUNT + 1] = {
    "FP32", "FP16", "Q4_0", "Q4_1", "Q4_1_O", "Q4_2", "Q4_3", "Q5_0", "Q5_1", "Q8_0", "unknown",
};

// Indexed by the file's type number, in the same order as rwkv_type_to_string. GGML_TYPE_COUNT
// marks a number without a usable type: the size rule turns it into 0 bytes and is_removed tests
// for it.
const enum ggml_type rwkv_type_to_ggml[RWKV_TYPE_COUNT + 1] = {
    GGML_TYPE_F32,   GGML_TYPE_F16,  GGML_TYPE_Q4_0,  GGML_TYPE_Q4_1,
    GGML_TYPE_COUNT, // Q4_1_O, removed
    GGML_TYPE_COUNT, // Q4_2, removed
    GGML_TYPE_COUNT, // Q4_3, removed
    GGML_TYPE_Q5_0,  GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
    GGML_TYPE_COUNT, // unknown
};

// By tensor type, up to and including the type count. The two retired slots
// after q4_1 were Q4_2 and Q4_3.
const uint32_t rwkv_type_from_ggml[GGML_TYPE_COUNT + 1] = {
    0,  // f32
    1,  // f16
    2,  // q4_0
    3,  // q4_1
    5,  // retired: Q4_2
    6,  // retired: Q4_3
    7,  // q5_0
    8,  // q5_1
    9,  // q8_0
    10, // q8_1
    10, 10, 10, 10, 10, 10, // q2_K .. q8_K
    10, 10, 10,             // i8, i16, i32
    10,                     // the type count
};

// The match is exact, so "q5_0" is not found. The loop stops short of the last table entry, and a
// name that matches nothing yields RWKV_TYPE_COUNT, the index of "unknown".
uint32_t rwkv_type_from_string(const char* name) {
    for (uint32_t i = 0; i < RWKV_TYPE_COUNT; ++i) {
        if (strcmp(name, rwkv_type_to_string[i]) == 0) return i;
    }
    return RWKV_TYPE_COUNT;
}

// ---------------------------------------------------------------------------
// Size rules

size_t rwkv_future_tensor::size(ggml_type type, uint64_t width, uint64_t height) {
    // Tested before the division below, since a type without a positive block size would divide by
    // zero.
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(type) <= 0) return 0;
    // 128 bits wide because file dimensions can pass 64: an F32 tensor with both sides 2^32 - 1
    // takes just under 2^66 bytes. Such a size saturates to SIZE_MAX, so later comparisons see it
    // as too large instead of as a small wrapped number.
    const unsigned __int128 bytes =
        (unsigned __int128)width * height * ggml_type_size(type) / (size_t)ggml_blck_size(type);
    return bytes > SIZE_MAX ? SIZE_MAX : (size_t)bytes;
}

size_t rwkv_tensor_header::size() const {
    // The table has one entry more than there are types, hence <=. Larger numbers take the same
    // path as "unknown" and give size 0.
    const ggml_type type = data_type <= RWKV_TYPE_COUNT ? rwkv_type_to_ggml[data_type] : GGML_TYPE_COUNT;
    return rwkv_future_tensor::size(type, width, height);
}

size_t rwkv_nbytes_old(const ggml_tensor* tensor) {
    // The extent by strides and the packed size can differ, and the larger one counts: two rows of
    // three floats set 16 bytes apart reach 32 bytes but hold 24.
    const size_t reach = (size_t)tensor->ne[3] * tensor->nb[3];
    const size_t data  = (size_t)ggml_nelements(tensor) * ggml_type_size(tensor->type) /
                        (size_t)ggml_blck_size(tensor->type);
    return reach > data ? reach : data;
}

bool rwkv_is_file_version_in_range(uint32_t version) { return version == 100 || version == 101; }

// ---------------------------------------------------------------------------
// Primitives

bool rwkv_fread_uint32(FILE* file, uint32_t& value) { return fread(&value, sizeof value, 1, file) == 1; }

// The whole length is one item, so a short read is a failure, not a partial success. A length of 0
// also returns false, because fread then reports no items.
bool rwkv_fread_data(FILE* file, size_t length, void* buffer) { return fread(buffer, length, 1, file) == 1; }

bool rwkv_file_size(FILE* file, uint64_t& size) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0) return false;
    size = (uint64_t)st.st_size;
    return true;
}

bool rwkv_same_file(FILE* file, const char* path) {
    struct stat open_file, named;
    // Compares device and inode, so another spelling of the path or a link to the file still
    // matches. A path that does not exist gives false.
    return fstat(fileno(file), &open_file) == 0 && stat(path, &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

bool rwkv_record_fits(const rwkv_tensor_header& header, uint64_t file_size) {
    // The first test keeps the subtraction from wrapping, and subtracting avoids a sum that could
    // overflow. With a 100-byte file and a 10-byte name, at most 90 bytes of data fit.
    return header.key_length <= file_size && header.size() <= file_size - header.key_length;
}

bool rwkv_fread_string(FILE* file, size_t length, std::string& value) {
    // a length read from the file is never larger than what is left of it
    uint64_t       size = 0;
    const off_t    pos  = ftello(file);
    // Checked before resize, so a corrupt length cannot cause a huge allocation. At position 90 of
    // a 100-byte file, 10 is the largest length accepted.
    if (!rwkv_file_size(file, size) || pos < 0 || (uint64_t)pos > size || length > size - (uint64_t)pos) {
        return false;
    }
    value.resize(length);
    return rwkv_fread_data(file, length, &value[0]);
}

bool rwkv_fwrite_uint32(FILE* file, uint32_t value) { return fwrite(&value, sizeof value, 1, file) == 1; }

bool rwkv_fwrite_data(FILE* file, const void* buffer, size_t length) {
    return fwrite(buffer, length, 1, file) == 1;
}

bool rwkv_fwrite_string(FILE* file, const std::string& value) {
    return rwkv_fwrite_data(file, value.data(), value.size());
}

// ---------------------------------------------------------------------------
// Headers

namespace {

const char* k_compatibility = "\nREADME.md (The RWKV runtime) lists the formats that still load.";

// data_type must already be in range; the table is indexed without a check.
bool is_removed(uint32_t data_type) { return rwkv_type_to_ggml[data_type] == GGML_TYPE_COUNT; }

} // namespace

bool rwkv_fread_file_header(FILE* file, rwkv_file_header& header, bool verify_data_type) {
    RWKV_ENSURE_AT(RWKV_ERR_FILE_READ, rwkv_fread_data(file, sizeof(rwkv_file_header), &header));
    RWKV_ENSURE_AT(RWKV_ERR_FILE_MAGIC, header.magic == 0x67676d66);
    RWKV_ENSURE(RWKV_ERR_FILE_VERSION, rwkv_is_file_version_in_range(header.version),
                "Unsupported file version %d", header.version);
    RWKV_ENSURE(RWKV_ERR_DATA_TYPE, header.data_type < RWKV_TYPE_COUNT,
                "Model data type out of range (%d > %d)", header.data_type, RWKV_TYPE_COUNT - 1);
    // Without this check a header naming a removed format still reads successfully, as long as its
    // number is in range.
    if (verify_data_type) {
        const ggml_type type = rwkv_type_to_ggml[header.data_type];
        RWKV_ENSURE(RWKV_ERR_DATA_TYPE, type != GGML_TYPE_COUNT,
                    "Models in %s format cannot be loaded anymore because the format was removed.\n"
                    "You need to quantize the model into another format or use an older version of "
                    "this library.%s",
                    rwkv_type_to_string[header.data_type], k_compatibility);
        // FP32 and FP16 pass in version 100 as well as 101, while a quantized type such as Q5_1
        // passes only in 101.
        RWKV_ENSURE(RWKV_ERR_DATA_TYPE, !ggml_is_quantized(type) || header.version == 101,
                    "The quantized model file in %s format was created with an old version of this "
                    "library and can not be loaded anymore.\n"
                    "You need to requantize the model or use an older version of this library.%s",
                    rwkv_type_to_string[header.data_type], k_compatibility);
    }
    return true;
}

bool rwkv_fwrite_file_header(FILE* file, const rwkv_file_header& header) {
    RWKV_ENSURE_AT(RWKV_ERR_FILE_WRITE, rwkv_fwrite_data(file, &header, sizeof header));
    return true;
}

bool rwkv_fread_tensor_header(FILE* file, rwkv_tensor_header& header) {
    // Fills the first four fields in place, so their order in the struct is the file's order. The
    // height follows as the fifth word, and only for two dimensions.
    RWKV_ENSURE_AT(RWKV_ERR_FILE_READ, rwkv_fread_data(file, 4 * sizeof(uint32_t), &header));
    // A one-dimensional record stores no height; 1 makes size() count its width once.
    header.height = 1;
    RWKV_ENSURE(RWKV_ERR_SHAPE, header.dim_count == 1 || header.dim_count == 2,
                "Tensor has an invalid shape (%d dimensions)", header.dim_count);
    RWKV_ENSURE(RWKV_ERR_DATA_TYPE, header.data_type < RWKV_TYPE_COUNT,
                "Tensor data type out of range (%d > %d)", header.data_type, RWKV_TYPE_COUNT - 1);
    // Must follow the range check above, which makes the table lookup in is_removed valid.
    RWKV_ENSURE(RWKV_ERR_DATA_TYPE, !is_removed(header.data_type),
                "Tensor data type (%s) is no longer supported", rwkv_type_to_string[header.data_type]);
    if (header.dim_count == 2) {
        RWKV_ENSURE_AT(RWKV_ERR_FILE_READ, rwkv_fread_uint32(file, header.height));
    }
    return true;
}

bool rwkv_fwrite_tensor_header(FILE* file, const rwkv_tensor_header& header) {
    const size_t length = header.dim_count == 1 ? 4 * sizeof(uint32_t) : 5 * sizeof(uint32_t);
    RWKV_ENSURE_AT(RWKV_ERR_FILE_WRITE, rwkv_fwrite_data(file, &header, length));
    return true;
}

// ---------------------------------------------------------------------------
// Records

bool rwkv_fread_ggml_tensor_data(FILE* file, const rwkv_tensor_header& header, ggml_context* ctx,
                                 std::string& name, ggml_tensor*& tensor) {
    // Expects the position right after the tensor header. The messages below quote the name, so it
    // has to be read by now.
    RWKV_ENSURE(RWKV_ERR_FILE_READ, rwkv_fread_string(file, header.key_length, name),
                "Failed to read tensor name");

    const ggml_type type = rwkv_type_to_ggml[header.data_type];
    RWKV_ENSURE(RWKV_ERR_UNSUPPORTED, type != GGML_TYPE_COUNT, "Unsupported tensor data type %s from %s",
                rwkv_type_to_string[header.data_type], name.c_str());
    // the tensor library keeps whole blocks in a row
    RWKV_ENSURE(RWKV_ERR_SHAPE, header.width % (uint32_t)ggml_blck_size(type) == 0,
                "Tensor %s has rows of %u elements, not a multiple of the %s block of %d", name.c_str(),
                header.width, rwkv_type_to_string[header.data_type], ggml_blck_size(type));

    tensor = header.dim_count == 1 ? ggml_new_tensor_1d(ctx, type, header.width)
                                   : ggml_new_tensor_2d(ctx, type, header.width, header.height);
    RWKV_ENSURE(RWKV_ERR_ALLOC, tensor != nullptr, "Failed to allocate tensor");
    ggml_set_name(tensor, name.c_str());

    // Reads straight into the tensor's own memory. If this fails, tensor is already set but its
    // contents are incomplete.
    RWKV_ENSURE(RWKV_ERR_FILE_READ, rwkv_fread_data(file, rwkv_nbytes_old(tensor), tensor->data),
                "Failed to read tensor data from %s", name.c_str());
    return true;
}

bool rwkv_fread_ggml_tensor(FILE* file, ggml_context* ctx, std::string& name, ggml_tensor*& tensor) {
    rwkv_tensor_header header;
    // RWKV_ERR_NONE adds no flag: the header reader has already recorded the cause.
    RWKV_ENSURE(RWKV_ERR_NONE, rwkv_fread_tensor_header(file, header), "Invalid tensor header");
    return rwkv_fread_ggml_tensor_data(file, header, ctx, name, tensor);
}

bool rwkv_fskip_tensor_data(FILE* file, const rwkv_tensor_header& header) {
    const size_t data = header.size();
    // The offset must fit a signed 64-bit off_t; a size saturated to SIZE_MAX is turned away here.
    // Seeking past the end of the file does not fail, so success does not show that the data is
    // present.
    if (data > (size_t)INT64_MAX - header.key_length) return false;
    return fseeko(file, (off_t)(header.key_length + data), SEEK_CUR) == 0;
}

bool rwkv_fread_tensor_header_and_skip(FILE* file, rwkv_tensor_header& header) {
    RWKV_ENSURE_AT(RWKV_ERR_NONE, rwkv_fread_tensor_header(file, header));
    RWKV_ENSURE_AT(RWKV_ERR_DATA, rwkv_fskip_tensor_data(file, header));
    return true;
}

bool rwkv_fread_tensor_data(FILE* file, rwkv_tensor& tensor, void* buffer) {
    const size_t size = tensor.header.size();
    RWKV_ENSURE_AT(RWKV_ERR_FILE_READ, rwkv_fread_string(file, tensor.header.key_length, tensor.name));
    // With a buffer, which must hold size bytes, tensor.data is left as it was. Without one the
    // data is skipped and the position still ends at the next record.
    if (buffer) {
        RWKV_ENSURE_AT(RWKV_ERR_FILE_READ, rwkv_fread_data(file, size, buffer));
    } else {
        tensor.data = nullptr;
        RWKV_ENSURE_AT(RWKV_ERR_FILE_READ, size <= (size_t)INT64_MAX && fseeko(file, (off_t)size, SEEK_CUR) == 0);
    }
    return true;
}

bool rwkv_fread_tensor(FILE* file, rwkv_tensor& tensor, void* buffer) {
    RWKV_ENSURE_AT(RWKV_ERR_NONE, rwkv_fread_tensor_header(file, tensor.header));
    RWKV_ENSURE_AT(RWKV_ERR_NONE, rwkv_fread_tensor_data(file, tensor, buffer));
    return true;
}

bool rwkv_fwrite_tensor(FILE* file, const rwkv_tensor& tensor) {
    // The header's key_length must equal the name's length and data must hold header.size() bytes,
    // since a reader finds the end of both from the header alone.
    RWKV_ENSURE_AT(RWKV_ERR_NONE, rwkv_fwrite_tensor_header(file, tensor.header));
    RWKV_ENSURE_AT(RWKV_ERR_NONE, rwkv_fwrite_string(file, tensor.name));
    RWKV_ENSURE_AT(RWKV_ERR_NONE, rwkv_fwrite_data(file, tensor.data, tensor.header.size()));
    return true;
}
