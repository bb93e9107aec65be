// Process-level conventions shared by every program: how a fatal failure ends the run,
// and the checked allocation of run-sized stores.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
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
// rather than escaping as an exception: the size is first tried with a non-throwing
// allocation (AddressSanitizer aborts where operator new would throw).
template <class T>
std::vector<T> make_store(std::size_t n, const char* what, T init = T{}) {
    std::vector<T> v;
    bool ok = n <= v.max_size();
    if (ok && n > 0) {
        void* probe = std::malloc(n * sizeof(T));
        ok = probe != nullptr;
        std::free(probe);
    }
    if (ok) {
        try {
            v.assign(n, init);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) fatal("Cannot allocate memory for %s (%zu elements)\n", what, n);
    return v;
}

}  // namespace fmri
