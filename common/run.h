// Process-level conventions shared by every program: how a fatal failure ends the run,
// and the checked allocation of run-sized stores.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace fmri {

enum class Stream { out, err };

struct RunLine {
    Stream stream;
    std::string text;
    // Printed after the program's name and ": " by guarded_main (the newer programs'
    // messages all name it; the legacy programs' never do).
    bool named = false;
};

// Thrown to end a run: its lines are the fatal messages, printed by the one place that
// catches it (report_exit), so that library code never prints half a failure nor calls
// exit(), and tests can call it. Lines keep the order the program has always printed them
// in on each stream.
struct RunExit {
    int status = 1;
    std::vector<RunLine> lines{};
};

[[noreturn]] inline void end_run(int status = 1) { throw RunExit{status}; }

// Ends the run with status 1 and these lines.
[[noreturn]] void fail(std::vector<RunLine> lines);

// Ends the run with status 1 and a printf-style message on standard error that
// guarded_main prints after the program's name: "<name>: <message>".
[[noreturn]] void refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the run with status 1 and a printf-style message on standard error.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Like perror(prefix): "prefix: <system error text>\n" on standard error, for errno `err`.
void print_system_error(const char* prefix, int err);
// The same line as text.
std::string system_error_line(const char* prefix, int err);

// Prints the lines of a finished run on their streams and returns its status.
int report_exit(const RunExit& e);
// The same, named lines after "<progname>: ".
int report_exit(const RunExit& e, const char* progname);

// Runs a program body. A command line of "--version" alone prints `own_name` and the
// suite's version instead. RunExit becomes its lines and status; any other exception a
// message naming the program (`shown_name`, or `own_name` when none is given) and status 1,
// so that no exception leaves main. Standard output is flushed before returning.
int guarded_main(const char* own_name, int (*body)(int, char**), int argc, char** argv,
                 const char* shown_name = nullptr);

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
