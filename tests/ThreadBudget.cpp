// Makes pthread_create fail with EAGAIN once a budget of thread starts is spent, as a thread or
// memory limit (ulimit -u, ulimit -v) does. Linked into a test program (pmTestSetThreadBudget),
// or preloaded into a tool with LD_PRELOAD and the budget in PM_TEST_THREAD_BUDGET.
// Without a budget every thread starts.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace
{
std::atomic<long> budget { -1 };

using CreateFn = int (*) (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);

__attribute__ ((constructor)) void readBudgetFromEnvironment()
{
    if (const char* text = std::getenv ("PM_TEST_THREAD_BUDGET"))
        budget = std::strtol (text, nullptr, 10);
}
} // namespace

extern "C"
{
/** n threads may still start; a negative n lifts the limit. */
__attribute__ ((visibility ("default"))) void pmTestSetThreadBudget (long n)
{
    budget = n;
}

__attribute__ ((visibility ("default"))) int pthread_create (pthread_t* thread, const pthread_attr_t* attr,
                                                            void* (*body) (void*), void* arg)
{
    static const auto real = reinterpret_cast<CreateFn> (dlsym (RTLD_NEXT, "pthread_create"));
    long left = budget.load();
    while (left > 0 && ! budget.compare_exchange_weak (left, left - 1))
    {
    }
    if (left == 0)
        return EAGAIN;
    return real (thread, attr, body, arg);
}
}
