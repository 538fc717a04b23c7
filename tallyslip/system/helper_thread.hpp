#pragma once

#include <functional>
#include <memory>

namespace tallyslip {

// A second thread for the work of one receipt. The thread that renders,
// previews or prints a receipt hands part of it here and goes on with the
// rest, so that one receipt uses two cores; it then waits for its part.
// The jobs of one thread run one at a time, in the order it handed them
// over, on one thread that lives as long as the process (or on the waiting
// thread, see below).
//
// A job that the helper has not started by the time it is waited for is
// taken back, with every job still queued, and run by the waiting thread in
// the same order: on a busy machine, handing work over costs no more than
// doing it. A job handed over from the helper thread itself runs at once,
// there, so a job that waits for one of its own never waits for ever.
class HelperJob {
public:
    explicit HelperJob(std::function<void()> job);
    HelperJob(const HelperJob&) = delete;
    HelperJob& operator=(const HelperJob&) = delete;
    // Waits for the job; its failure, if any, is dropped: whoever needed it
    // called wait(), and whoever did not is on its way out with a failure of
    // its own.
    ~HelperJob();

    // Waits until the job has run; throws what the job threw.
    void wait();

    struct State;

private:
    void finish();

    std::shared_ptr<State> state_;
};

// While one of these is alive on a thread, the helper jobs that thread hands
// over run at once, on it: for work that is not urgent, done beside work
// that is and needs the other core (the printing worker renders the next
// receipt while the current one is converted, sent and taken by the printer).
class HelperJobsKeptHere {
public:
    HelperJobsKeptHere();
    ~HelperJobsKeptHere();
    HelperJobsKeptHere(const HelperJobsKeptHere&) = delete;
    HelperJobsKeptHere& operator=(const HelperJobsKeptHere&) = delete;
};

}  // namespace tallyslip
