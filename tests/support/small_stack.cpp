/*
 * Runs a callable on a new pthread with a chosen stack size. A Job record carries the callable in
 * and any exception out: the thread fills the record, and the caller reads it only after joining.
 */
#include "tests/support/small_stack.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace plio::testing {
namespace {

struct Job {
    const std::function<void()>* work;
    std::exception_ptr failure;
};

void* run(void* argument) {
    auto* job = static_cast<Job*>(argument);
    try {
        (*job->work)();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

void check(int result, const char* call) {
    if (result != 0) throw std::runtime_error(std::string(call) + ": " + std::strerror(result));
}

}  // namespace

void run_on_stack(std::size_t bytes, const std::function<void()>& work) {
    Job job{&work, nullptr};
    pthread_attr_t attributes;
    check(pthread_attr_init(&attributes), "pthread_attr_init");
    check(pthread_attr_setstacksize(&attributes, bytes), "pthread_attr_setstacksize");
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, run, &job);
    // The attributes are destroyed before the creation result is checked, so a failed create does
    // not leave them behind.
    pthread_attr_destroy(&attributes);
    check(created, "pthread_create");
    check(pthread_join(thread, nullptr), "pthread_join");
    // The join orders the thread's write of failure before this read.
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace plio::testing
