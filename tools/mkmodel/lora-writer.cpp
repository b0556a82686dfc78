// "ggla" LoRA adapters: magic, version, r and alpha, then records of two
// factor matrices each, their data aligned to 32 bytes.
#include "writer-impl.h"

#include <algorithm>

namespace mkmodel {

// Makes seeded factor pairs for an adapter and serializes whole adapters. For n0 = 64, n1 = 32 and
// r = 4 the pair holds 4 x 64 = 256 and 4 x 32 = 128 values, seeded by record name so the two
// differ. Once in LoraAdapter::records, they are laid out in one buffer that reaches the disk in a
// single write.
std::vector<LoraRecord> seeded_lora_pair(const std::string& base, int32_t n0, int32_t n1, int32_t r,
                                         uint32_t seed) {
    std::vector<LoraRecord> pair;
    for (const auto& f : {std::make_pair(".loraA", n0), std::make_pair(".loraB", n1)}) {
        LoraRecord rec;
        rec.name = base + f.first;
        rec.ne   = {r, f.second};
        rec.data.resize((size_t)r * (size_t)f.second);
        seeded_values(seed, rec.name, Role::Matrix, r, rec.data.data(), (int64_t)rec.data.size());
        pair.push_back(rec);
    }
    return pair;
}

void write_lora_adapter(const LoraAdapter& a, const std::string& path) {
    Bytes b;
    b.u32(a.magic);
    b.u32(a.version);
    b.i32(a.r);
    b.i32(a.alpha);
    for (const LoraRecord& rec : a.records) {
        b.i32(rec.n_dims == -1 ? (int32_t)rec.ne.size() : rec.n_dims);
        b.i32(rec.name_len == -1 ? (int32_t)rec.name.size() : rec.name_len);
        b.i32(rec.ftype);
        for (int32_t d : rec.ne) b.i32(d);
        b.raw(rec.name);
        b.pad_to(32);
        std::string data;
        if (rec.ftype == 1) {
            data.resize(rec.data.size() * sizeof(ggml_fp16_t));
            ggml_fp32_to_fp16_row(rec.data.data(), (ggml_fp16_t*)&data[0], (int)rec.data.size());
        } else {
            data.assign((const char*)rec.data.data(), rec.data.size() * sizeof(float));
        }
        // The SIZE_MAX default becomes the full payload through min. A smaller count drops the end
        // of this record's data alone; later records and the tail follow directly.
        b.raw(data.substr(0, std::min(rec.data_bytes, data.size())));
    }
    b.raw(a.tail);
    write_file(path, b.s);
}

} // namespace mkmodel
