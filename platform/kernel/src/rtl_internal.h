// Kernel-internal hooks between the run-time library and the machine.
#pragma once

namespace plat {
class Machine;
namespace detail {
// Drops the run-time state (rand_k) kept for a machine that goes away.
void ForgetCrtState(const Machine* machine);
}  // namespace detail
}  // namespace plat
