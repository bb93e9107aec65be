/*
 * Turns printf-style messages into strings and ends a run by throwing RunExit rather than printing
 * or exiting. fail, refuse and fatal each throw status 1: refuse marks its line to be printed
 * after the program's name, while fatal's line is left unnamed. guarded_main is the one place that
 * catches: report_exit prints the lines on their streams, and any other exception becomes a
 * one-line message. Standard output is flushed before the status is returned.
 */
#include "run.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>

#include "version.h"

namespace fmri {

namespace {

// The first vsnprintf only measures the text and uses up ap, so the second, writing pass needs the
// copy. A negative length (an encoding error) gives an empty string.
std::string vformat(const char* fmt, std::va_list ap) {
    std::va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // size() + 1 lets vsnprintf write its terminator into the string's own final null.
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, again);
    va_end(again);
    return s;
}

// Whatever it costs, a failure report must not itself end in an exception.
void print_failure(const char* progname, const char* what) noexcept {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", progname, what);
}

}  // namespace

void fail(std::vector<RunLine> lines) { throw RunExit{1, std::move(lines)}; }

void refuse(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    throw RunExit{1, {{Stream::err, std::move(s), true}}};
}

std::string format(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

void fatal(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    fail({{Stream::err, std::move(s)}});
}

std::string system_error_line(const char* prefix, int err) {
    return std::string(prefix) + ": " + std::strerror(err) + "\n";
}

void print_system_error(const char* prefix, int err) {
    std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(err));
}

int report_exit(const RunExit& e) { return report_exit(e, nullptr); }

int report_exit(const RunExit& e, const char* progname) {
    for (const RunLine& line : e.lines) {
        std::FILE* to = line.stream == Stream::out ? stdout : stderr;
        if (line.named && progname) {
            // The report printed so far comes first where both streams go to one log.
            if (to == stderr) std::fflush(stdout);
            std::fprintf(to, "%s: ", progname);
        }
        std::fputs(line.text.c_str(), to);
    }
    return e.status;
}

int guarded_main(const char* own_name, int (*body)(int, char**), int argc, char** argv,
                 const char* shown_name) {
    if (asks_version(argc, argv)) return print_version(own_name);
    const char* progname = shown_name ? shown_name : own_name;
    // Starts at 1, so a run ended by any exception other than RunExit reports failure.
    int status = 1;
    try {
        status = body(argc, argv);
    } catch (const RunExit& e) {
        status = report_exit(e, progname);
    } catch (const std::bad_alloc&) {
        print_failure(progname, "out of memory");
    } catch (const std::exception& e) {
        print_failure(progname, e.what());
    } catch (...) {
        print_failure(progname, "unexpected failure");
    }
    // A failed final flush only turns a successful status into 1; an existing failure status is
    // kept.
    if (std::fflush(stdout) != 0 && status == 0) {
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", progname,
                     std::strerror(errno));
        status = 1;
    }
    return status;
}

}  // namespace fmri
