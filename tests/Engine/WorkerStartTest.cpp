// When the system refuses worker threads (a thread or memory limit), the engine must neither
// wait for threads that do not exist nor play a half-started filter: create fails, the engine
// is silent and refuses matrices, and a filter that cannot restart its workers for a new matrix
// leaves the old one playing. Thread starts are made to fail by the interposed pthread_create.

#include "EngineHarness.h"

#include <gtest/gtest.h>

extern "C" void pmTestSetThreadBudget (long n);

using namespace PM;
using namespace PMTest;

namespace
{
FixedProperties config (int ins, int outs)
{
    FixedProperties p;
    p.numInputs = ins;
    p.numOutputs = outs;
    p.fft = 1024;
    p.blockLength = 512;
    return p;
}

// One worker per output, whatever the machine's core count, so that the budgets below bite.
struct Unlimited
{
    Unlimited() { FilterWorkersPool::ms_threadsPerPool = 64; }
    ~Unlimited()
    {
        pmTestSetThreadBudget (-1);
        FilterWorkersPool::ms_threadsPerPool = 0;
    }
};

void expectConvolution (Convolver& cv, const Matrix& m, unsigned seed)
{
    const Channels x = { randomSignal (1500, seed), randomSignal (1500, seed + 1) };
    const auto ref = referenceOutput (m, x, false);
    const auto y = runEngine (cv, x, (int) m.size(), 4096, [] { return (size_t) 512; });
    for (size_t o = 0; o < m.size(); ++o)
        for (size_t t = 512; t < y[o].size(); ++t)
            ASSERT_NEAR (y[o][t], t - 512 < ref[o].size() ? 4.0 * ref[o][t - 512] : 0.0, 1e-3)
                << "output " << o << " sample " << t;
}
} // namespace

TEST (WorkerStart, RefusedThreadsFailCreateAndLeaveTheEngineSilent)
{
    Unlimited restore;
    TempFolder tmp;
    const Matrix m = randomMatrix (4, 2, 700, 3);
    ASSERT_TRUE (writeMultiFile (tmp.path ("m.wav"), m));
    auto log = std::make_shared<CaptureLogger>();
    Convolver cv;
    cv.setLogger (log);

    // Filter 0 gets its four workers, filter 1 only one of four.
    pmTestSetThreadBudget (5);
    EXPECT_FALSE (cv.create (config (2, 4)));
    EXPECT_FALSE (cv.workersRunning());
    EXPECT_TRUE (log->contains ("cannot start its 4 worker threads")) << log->all().joinIntoString ("\n");
    EXPECT_EQ (cv.setFilterMatrix (tmp.path ("m.wav"), 2, 4), 0);
    EXPECT_FALSE (cv.changeInProgress());
    EXPECT_EQ (cv.copyFilterMatrixItem (0, 0, 1, 1), nullptr);
    const Channels x = { randomSignal (2048, 1), randomSignal (2048, 2) };
    for (const auto& channel : runEngine (cv, x, 4, 2048, [] { return (size_t) 512; }))
        for (float v : channel)
            ASSERT_EQ (v, 0.0f);
    EXPECT_FALSE (cv.workersBusy());

    // Once threads can be had again, a rebuild plays normally.
    pmTestSetThreadBudget (-1);
    ASSERT_TRUE (cv.create (config (2, 4)));
    ASSERT_GT (cv.setFilterMatrix (tmp.path ("m.wav"), 2, 4), 0);
    ASSERT_TRUE (settle (cv, 2, 4, 512));
    expectConvolution (cv, m, 10);
}

TEST (WorkerStart, AFilterThatCannotRestartItsWorkersKeepsTheOldMatrixPlaying)
{
    Unlimited restore;
    TempFolder tmp;
    const Matrix shortOne = randomMatrix (2, 2, 300, 5);   // one partition at N = 1024
    const Matrix longOne = randomMatrix (2, 2, 2000, 6);   // four: the pool must restart
    ASSERT_TRUE (writeMultiFile (tmp.path ("short.wav"), shortOne));
    ASSERT_TRUE (writeMultiFile (tmp.path ("long.wav"), longOne));
    auto log = std::make_shared<CaptureLogger>();
    Convolver cv;
    cv.setLogger (log);
    ASSERT_TRUE (cv.create (config (2, 2)));
    ASSERT_GT (cv.setFilterMatrix (tmp.path ("short.wav"), 2, 2), 0);
    ASSERT_TRUE (settle (cv, 2, 2, 512));

    pmTestSetThreadBudget (0);
    EXPECT_EQ (cv.setFilterMatrix (tmp.path ("long.wav"), 2, 2), 0);
    EXPECT_FALSE (cv.changeInProgress());
    // The inactive filter has no workers now; an edit would need them too.
    EXPECT_EQ (cv.copyFilterMatrixItem (0, 0, 1, 1), nullptr);
    EXPECT_FALSE (cv.changeInProgress());
    EXPECT_TRUE (cv.workersRunning());
    expectConvolution (cv, shortOne, 20);

    pmTestSetThreadBudget (-1);
    ASSERT_GT (cv.setFilterMatrix (tmp.path ("long.wav"), 2, 2), 0);
    ASSERT_TRUE (settle (cv, 2, 2, 512));
    expectConvolution (cv, longOne, 30);
}
