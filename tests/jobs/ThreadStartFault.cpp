/*
 * Defines pthread_create in the test program itself, so that thread starts pass through here and
 * chosen ones can be refused. FailedThreadStarts sets the text to look for, and the hook compares
 * it with the type behind each std::thread. The state is global, so keep one instance at a time.
 */
#include "tests/jobs/ThreadStartFault.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <typeinfo>

namespace {

using StartRoutine = void* (*)(void*);

std::atomic<const char*> armed{nullptr};
std::atomic<int> refused{0};
// The routine every std::thread starts on, learnt from a first thread: only
// its argument is known to be a std::thread's state.
std::atomic<bool> learning{false};
std::atomic<StartRoutine> threadRoutine{nullptr};

int RealCreate(pthread_t* thread, const pthread_attr_t* attributes, StartRoutine start, void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);
    // Finds the next definition after this one, once; calling pthread_create by name would come
    // straight back to the hook.
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, start, argument);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, StartRoutine start,
                              void* argument) {
    if (learning.load()) threadRoutine = start;
    const char* text = armed.load();
    if (text && start == threadRoutine.load()) {
        const auto* state = static_cast<std::thread::_State*>(argument);
        // _State is polymorphic, so typeid gives the derived type, whose mangled name contains
        // that of the callable.
        if (std::strstr(typeid(*state).name(), text)) {
            ++refused;
            // std::thread turns this code into a std::system_error.
            return EAGAIN;
        }
    }
    return RealCreate(thread, attributes, start, argument);
}

namespace tarnwick::test {

FailedThreadStarts::FailedThreadStarts(const char* typeNameHolds) {
    if (!threadRoutine.load()) {
        learning = true;
        std::thread([] {}).join();
        learning = false;
    }
    refused = 0;
    // Armed last, after the count is reset. Only the pointer is kept, so the text must outlive
    // this object.
    armed = typeNameHolds;
}

FailedThreadStarts::~FailedThreadStarts() { armed = nullptr; }

int FailedThreadStarts::Refused() const { return refused.load(); }

}  // namespace tarnwick::test
