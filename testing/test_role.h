#pragma once
// A part a test's child process plays. A test that needs a process of its own
// (a server in another network namespace, say) re-executes its program with
// TIVANE_TEST_ROLE=name in the environment, and the main then runs the role
// instead of the tests: a fork of a program whose threads may hold locks
// could hang in the first log line, a fresh program cannot.

namespace tivane::testing {

// Returns the program's exit status.
using RoleMain = int (*)();

// Registers a role at static initialisation; the return value is for
// `const bool kRegistered = AddRole(...)`.
bool AddRole(const char* name, RoleMain main);

}  // namespace tivane::testing
