#include "run.h"

#include <cstdarg>
#include <cstring>
#include <exception>

namespace fmri {

void fatal(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    end_run(1);
}

void print_system_error(const char* prefix, int err) {
    std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(err));
}

int guarded_main(const char* progname, int (*body)(int, char**), int argc, char** argv) {
    int status;
    try {
        status = body(argc, argv);
    } catch (const RunExit& e) {
        status = e.status;
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: out of memory\n", progname);
        status = 1;
    }
    if (std::fflush(stdout) != 0 && status == 0) {
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", progname,
                     std::strerror(errno));
        status = 1;
    }
    return status;
}

}  // namespace fmri
