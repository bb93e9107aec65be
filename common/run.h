// Process-level conventions shared by every program: how a fatal failure ends the run,
// and the checked allocation of run-sized stores.
#pragma once

#include <cstddef>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

namespace fmri {

// Thrown after the message of a fatal failure has been printed; the program's main turns
// it into the exit status. Library code never calls exit() so that tests can call it.
struct RunExit {
    int status;
};

[[noreturn]] inline void end_run(int status = 1) { throw RunExit{status}; }

// Prints a printf-style message on standard error and ends the run with status 1.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Like perror(prefix): "prefix: <system error text>\n" on standard error, for errno `err`.
void print_system_error(const char* prefix, int err);

// Runs a program body, converting RunExit into its status and a failed allocation into a
// clear message with status 1. Standard output is flushed before returning.
int guarded_main(const char* progname, int (*body)(int, char**), int argc, char** argv);

// A run-sized store. Allocation failure is reported as a fatal error naming `what`
// rather than escaping as an exception (AddressSanitizer aborts where it would throw).
template <class T>
std::vector<T> make_store(std::size_t n, const char* what, T init = T{}) {
    std::vector<T> v;
    try {
        v.assign(n, init);
    } catch (const std::bad_alloc&) {
        fatal("Cannot allocate memory for %s (%zu elements)\n", what, n);
    } catch (const std::length_error&) {
        fatal("Cannot allocate memory for %s (%zu elements)\n", what, n);
    }
    return v;
}

}  // namespace fmri
