// Fibers of the host walker: a stack and its saved stack pointer. A switch
// saves the callee-saved registers on one stack and resumes the other; unlike
// swapcontext it makes no system call, which matters at millions of switches
// per launch. x86-64 System V only.
#pragma once

#include <cstddef>

struct fiber {
    void* sp = nullptr;
};

// Prepares `f` to run entry() on the stack that ends at stack_top; entry
// must never return (it switches away for the last time instead).
void fiber_prepare(fiber& f, char* stack_top, void (*entry)());

// Saves the running code into `from` and resumes `to`.
extern "C" void fiber_switch(fiber* from, fiber* to);
