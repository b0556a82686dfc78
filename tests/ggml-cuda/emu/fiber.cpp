// The fiber switch of the host walker (fiber.h).
#include "fiber.h"

#include <cstdint>

// fiber_switch(from, to): push the callee-saved registers, store the stack
// pointer in from->sp, load to->sp, pop its registers and return into it.
// The floating-point control words stay as they are: kernel bodies never
// change them.
asm(R"(
    .text
    .globl fiber_switch
    .hidden fiber_switch
    .type fiber_switch, @function
fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq (%rsi), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size fiber_switch, .-fiber_switch
)");

void fiber_prepare(fiber& f, char* stack_top, void (*entry)()) {
    // 16-byte aligned top; entry is "returned into" with the stack as a
    // call leaves it: its return slot (never used) at top - 8.
    uintptr_t* top = (uintptr_t*)((uintptr_t)stack_top & ~(uintptr_t)15);
    *--top         = 0;                 // entry's return address
    *--top         = (uintptr_t)entry;  // popped by fiber_switch's ret
    for (int i = 0; i < 6; ++i) *--top = 0; // rbp, rbx, r12 .. r15
    f.sp = top;
}
