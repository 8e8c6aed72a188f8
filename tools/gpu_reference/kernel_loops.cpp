/*
 * Finds out how pocl compiled kernel_KZ's loop for one type by reading the vectoriser remarks pocl
 * prints while it compiles. kernelLoops turns the type into a constant in the source, builds the
 * program, and asks for its binary inside caughtOutput so that the remarks written to the standard
 * output are kept as text. It then splits that text into remarks with a regex and gathers them
 * into a LoopReport, which said() turns into one line. poclTarget reads the processor name out of
 * the device name by itself.
 */
#include "kernel_loops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace gpuref {

namespace {

// The kernel reads its type from argument 0 in this statement.
constexpr const char *kTypeRead = "uint t = type[0];";

}  // namespace

// If no temporary file can be made, f still runs, its output is not caught, and the result is
// empty.
std::string caughtOutput(const std::function<void()> &f) {
    char path[] = "/tmp/kernel_loops-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        f();
        return {};
    }
    // Unlinking at once lets the file vanish when fd is closed, while fd stays readable until
    // then.
    unlink(path);
    // Flushing before the redirect keeps output buffered earlier out of the file; flushing after f
    // gets f's buffered output into it.
    fflush(stdout);
    fflush(stderr);
    const int savedOut = dup(1), savedErr = dup(2);
    dup2(fd, 1);
    dup2(fd, 2);
    f();
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    std::string text;
    char buf[65536];
    // The redirected writes moved fd's shared offset to the end, so it is rewound before reading.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(fd);
    return text;
}

std::string LoopReport::said() const {
    if (!ok) return "unknown (" + why + ")";
    if (vector()) return "vector code, width " + std::to_string(width);
    std::string s = "scalar:";
    for (size_t i = 0; i < notVectorised.size(); i++) s += (i ? "; " : " ") + notVectorised[i];
    if (notVectorised.empty()) s += " no loop reported";
    return s;
}

std::string poclTarget(cl_device_id device) {
    char name[256] = {};
    clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
    // "pthread-skylake-avx512-AMD EPYC": the device kind, the processor, the model.
    std::string s = name;
    // For "pthread-skylake-avx512-AMD EPYC", a is 7 and b points at 'A', which gives
    // "skylake-avx512-" and then "skylake-avx512" once the trailing '-' is dropped; a name with no
    // '-' is returned whole.
    const size_t a = s.find('-');
    if (a == std::string::npos) return s;
    const size_t b = s.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", a + 1);
    std::string target = s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (!target.empty() && target.back() == '-') target.pop_back();
    return target;
}

LoopReport kernelLoops(cl_context ctx, cl_device_id device, const std::string &source, uint32_t type,
                       const std::string &cacheDir) {
    LoopReport r;
    std::string src = source;
    const size_t at = src.find(kTypeRead);
    if (at == std::string::npos) {
        r.why = std::string("the kernel has no \"") + kTypeRead + "\"";
        return r;
    }
    // With t a constant, the compiler can drop the other types' branches, so the remarks describe
    // only this type's loop.
    src.replace(at, std::string(kTypeRead).size(), "uint t = " + std::to_string(type) + "u;");
    cl_int built = CL_SUCCESS, bin = CL_SUCCESS;
    const std::string text = caughtOutput([&] {
        const char *s = src.c_str();
        cl_int err = CL_SUCCESS;
        cl_program prog = clCreateProgramWithSource(ctx, 1, &s, nullptr, &err);
        if (err != CL_SUCCESS) {
            built = err;
            return;
        }
        // Line numbers in the remarks tell the kernel's loops from those of pocl's own library.
        built = clBuildProgram(prog, 1, &device, "-g", nullptr, nullptr);
        size_t size = 0;
        if (built == CL_SUCCESS)
            bin = clGetProgramInfo(prog, CL_PROGRAM_BINARY_SIZES, sizeof size, &size, nullptr);
        // Asking for the binary is what makes pocl compile the work-group function; the size query
        // covers the one device that was built for.
        if (built == CL_SUCCESS && bin == CL_SUCCESS) {
            std::vector<unsigned char> binary(size);
            unsigned char *p = binary.data();
            bin = clGetProgramInfo(prog, CL_PROGRAM_BINARIES, sizeof p, &p, nullptr);
        }
        clReleaseProgram(prog);
    });
    if (built != CL_SUCCESS || bin != CL_SUCCESS) {
        r.why = "build " + std::to_string(built) + ", binary " + std::to_string(bin);
        return r;
    }
    // Remarks follow each other without a line break: "<file>.cl:L:C: message<file>.cl:L:C: ..."; the
    // file lies in the cache directory, whose name ends a message, as does a '/' or another remark.
    const std::string dirName = cacheDir.substr(cacheDir.find_last_of('/') + 1);
    const std::regex at_re(R"(\.cl:[0-9]+:[0-9]+: )");
    bool unexplained = false;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), at_re); it != std::sregex_iterator();
         ++it) {
        // A message runs from the end of "L:C: " to the earliest newline, '/', "<unknown>" or
        // cache directory name, because std::min picks the nearest position found and npos counts
        // as not found.
        const size_t from = size_t(it->position() + it->length());
        size_t to = std::min({text.find('\n', from), text.find('/', from), text.find("<unknown>", from),
                              dirName.empty() ? std::string::npos : text.find(dirName, from)});
        const std::string msg = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
        std::smatch m;
        if (std::regex_search(msg, m, std::regex(R"(^vectorized loop \(vectorization width: ([0-9]+))"))) {
            r.vectorised++;
            // When several loops are vectorised, the width of the last remark is the one kept.
            r.width = std::atoi(m[1].str().c_str());
            continue;
        }
        std::string reason;
        // A bare "loop not vectorized" gives no reason; it is used only if nothing else was
        // reported.
        unexplained = unexplained || msg == "loop not vectorized";
        if (msg.rfind("loop not vectorized: ", 0) == 0)
            reason = msg.substr(21);
        else if (msg.rfind("the cost-model indicates that vectorization is not beneficial", 0) == 0)
            reason = "not beneficial by the cost model";
        if (!reason.empty() &&
            std::find(r.notVectorised.begin(), r.notVectorised.end(), reason) == r.notVectorised.end())
            r.notVectorised.push_back(reason);
    }
    r.ok = true;
    if (r.vectorised == 0 && r.notVectorised.empty() && unexplained)
        r.notVectorised.push_back("no reason given");
    // No remarks at all means pocl did not compile here, so the report is marked as failed.
    if (r.vectorised == 0 && r.notVectorised.empty()) {
        r.ok = false;
        r.why = "no remarks: POCL_VECTORIZER_REMARKS unset or the kernel cached";
    }
    return r;
}

}  // namespace gpuref
