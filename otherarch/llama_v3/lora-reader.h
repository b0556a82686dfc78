// The "ggla" adapter file as both legacy LLaMA runtimes read it: header,
// records in order, their checks and messages, and the pairing of ".loraA"
// and ".loraB" by weight name. Each runtime supplies the tensor library
// side (the scratch tensors and the update of one weight) as a target.
#pragma once

#include "llama/lora-arena.h" // the scratch arena of one application

#include <cstddef>
#include <cstdint>
#include <string>

enum class llama_v3_lora_level { error, warn, info };

// Where the runtimes differ in what the reader does.
struct llama_v3_lora_policy {
    const char* fn; // the function named before each message's colon
    // v3: its logger at the given level; v2: standard error, no levels
    void (*print)(llama_v3_lora_level level, const char* text);
    int64_t (*time_us)();
};

// One factor as read: the runtime's tensor and its two extents.
struct llama_v3_lora_factor {
    void*   tensor = nullptr;
    int64_t ne[2]  = {0, 0};
};

// The runtime side of one application.
struct llama_v3_lora_target {
    virtual ~llama_v3_lora_target() = default;

    // Runs once the header has been read, before the first record: the
    // scratch arena and the base model. May throw.
    virtual void begin() = 0;
    // Whether the model has a weight of that name.
    virtual bool has_weight(const std::string& name) const = 0;
    // Whether an F32 factor of n values still fits in the scratch arena.
    virtual bool factor_fits(int64_t n) const = 0;
    // A new F32 factor [ne0, ne1] in the scratch arena; its data pointer in *data.
    virtual void* new_factor(int64_t ne0, int64_t ne1, void** data) = 0;
    // Adds the pair's scaled product to the weight, then empties the arena;
    // 0, or 1 after its message.
    virtual int apply(const std::string& name, const llama_v3_lora_factor& a,
                      const llama_v3_lora_factor& b, float scaling) = 0;
};

// Reads the adapter at path_lora and applies every complete pair through
// target, logging progress; 0, or 1 after an error message. What the
// target throws passes through.
int llama_v3_lora_read(const llama_v3_lora_policy& policy, const char* path_lora,
                       llama_v3_lora_target& target);

// printf into the policy's printer at a level.
void llama_v3_lora_print(const llama_v3_lora_policy& policy, llama_v3_lora_level level,
                         const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The checks of a complete pair against its weight [w_ne0, w_ne1], with
// their messages: equal ranks, then the extents. True when they hold.
bool llama_v3_lora_pair_fits_weight(const llama_v3_lora_policy& policy, const std::string& name,
                                    const llama_v3_lora_factor& a, const llama_v3_lora_factor& b,
                                    int64_t w_ne0, int64_t w_ne1);

// The message for a pair whose product and sum need more than the arena has left.
int llama_v3_lora_no_room(const llama_v3_lora_policy& policy, const std::string& name, int64_t ne0,
                          int64_t ne1);
