// A thin recording layer over OpenCL for the tests of the GPU algorithms: the test binary defines the
// calls the algorithms make, so the program's calls land here first; each is journaled and handed on
// to the OpenCL library (or failed on request).
#pragma once

#include <CL/cl.h>
#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace clrec {

// Journals the OpenCL calls the GPU algorithms make and then hands each one on to the library. The
// extern "C" functions below define the same symbols as the OpenCL library, so the program's calls
// reach them first. Each one fills a Call and appends it to the shared vector under the mutex. It
// then calls the next definition of that symbol, looked up once through dlsym with RTLD_NEXT.
// Tests read and empty the journal with take(). Setting failNDRange or failRead makes the matching
// enqueue record itself and then return that code instead of calling the library.
struct Call {
    enum Op { SetArg, SetArgSvm, Write, Read, NDRange, Create, Release } op;
    cl_uint index = 0;      // argument index
    const void *ptr = nullptr;  // SVM pointer, host pointer of a write/read/create
    cl_mem mem = nullptr;   // the buffer of an argument, write, read or release
    size_t size = 0;        // bytes written, read or created
    bool blocking = false;
    cl_uint dims = 0;
    size_t offset[2]{}, global[2]{}, local[2]{};
};

inline std::mutex mutex;
inline std::vector<Call> calls;
// Stays set until a test resets it, so every kernel enqueue fails until then. The call is still
// journaled before the code is returned.
inline cl_int failNDRange = CL_SUCCESS;  // not CL_SUCCESS: the next enqueues fail with it
// Works like failNDRange, but for reads. The buffer's contents never reach the host pointer while
// it is set.
inline cl_int failRead = CL_SUCCESS;

// The mutex matters because the algorithm runs on its own thread while the test thread drains the
// journal.
inline void record(const Call &c) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(c);
}

// Swaps the journal out under the lock, so the caller gets every call since the previous take()
// and the journal is left empty.
inline std::vector<Call> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Call> out;
    out.swap(calls);
    return out;
}

// RTLD_NEXT searches the objects loaded after this one, so it finds the library's definition
// rather than the recorder's own.
template <typename F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace clrec

extern "C" {

CL_API_ENTRY cl_int CL_API_CALL clSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void *value) {
    // The static is resolved on the first call and reused afterwards. Every wrapper below follows
    // the same pattern.
    static auto real = clrec::next<decltype(&clSetKernelArg)>("clSetKernelArg");
    clrec::Call c{clrec::Call::SetArg};
    c.index = index;
    // Only an argument the size of a handle is copied as a buffer. A local-memory argument passes
    // a null value and leaves mem null. Any other argument of that exact size is also stored as
    // though it were a handle.
    if (size == sizeof(cl_mem) && value != nullptr) std::memcpy(&c.mem, value, sizeof(cl_mem));
    clrec::record(c);
    return real(kernel, index, size, value);
}

CL_API_ENTRY cl_int CL_API_CALL clSetKernelArgSVMPointer(cl_kernel kernel, cl_uint index, const void *value) {
    static auto real = clrec::next<decltype(&clSetKernelArgSVMPointer)>("clSetKernelArgSVMPointer");
    clrec::Call c{clrec::Call::SetArgSvm};
    c.index = index;
    c.ptr = value;
    clrec::record(c);
    return real(kernel, index, value);
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue q, cl_mem mem, cl_bool blocking, size_t offset,
                                                     size_t size, const void *ptr, cl_uint n, const cl_event *wait,
                                                     cl_event *ev) {
    static auto real = clrec::next<decltype(&clEnqueueWriteBuffer)>("clEnqueueWriteBuffer");
    clrec::Call c{clrec::Call::Write};
    c.mem = mem;
    c.size = size;
    c.ptr = ptr;
    c.blocking = blocking == CL_TRUE;
    clrec::record(c);
    return real(q, mem, blocking, offset, size, ptr, n, wait, ev);
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueReadBuffer(cl_command_queue q, cl_mem mem, cl_bool blocking, size_t offset,
                                                    size_t size, void *ptr, cl_uint n, const cl_event *wait,
                                                    cl_event *ev) {
    static auto real = clrec::next<decltype(&clEnqueueReadBuffer)>("clEnqueueReadBuffer");
    clrec::Call c{clrec::Call::Read};
    c.mem = mem;
    c.size = size;
    c.ptr = ptr;
    c.blocking = blocking == CL_TRUE;
    clrec::record(c);
    // The failure is returned after recording, so the journal still shows the read attempt, but
    // the library never runs it.
    if (clrec::failRead != CL_SUCCESS) return clrec::failRead;
    return real(q, mem, blocking, offset, size, ptr, n, wait, ev);
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue q, cl_kernel kernel, cl_uint dims,
                                                       const size_t *offset, const size_t *global,
                                                       const size_t *local, cl_uint n, const cl_event *wait,
                                                       cl_event *ev) {
    static auto real = clrec::next<decltype(&clEnqueueNDRangeKernel)>("clEnqueueNDRangeKernel");
    clrec::Call c{clrec::Call::NDRange};
    c.dims = dims;
    // Only the first two dimensions fit in Call. A null offset or local size is journaled as 0,
    // and global is read as given.
    for (cl_uint d = 0; d < dims && d < 2; ++d) {
        c.offset[d] = offset != nullptr ? offset[d] : 0;
        c.global[d] = global[d];
        c.local[d] = local != nullptr ? local[d] : 0;
    }
    clrec::record(c);
    if (clrec::failNDRange != CL_SUCCESS) return clrec::failNDRange;
    return real(q, kernel, dims, offset, global, local, n, wait, ev);
}

CL_API_ENTRY cl_mem CL_API_CALL clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void *host,
                                               cl_int *err) {
    static auto real = clrec::next<decltype(&clCreateBuffer)>("clCreateBuffer");
    // The library is called first, so the journal holds the handle it returned, which is null when
    // creation failed.
    cl_mem mem = real(context, flags, size, host, err);
    clrec::Call c{clrec::Call::Create};
    c.mem = mem;
    c.size = size;
    c.ptr = host;
    clrec::record(c);
    return mem;
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseMemObject(cl_mem mem) {
    static auto real = clrec::next<decltype(&clReleaseMemObject)>("clReleaseMemObject");
    clrec::Call c{clrec::Call::Release};
    c.mem = mem;
    clrec::record(c);
    return real(mem);
}

}  // extern "C"
